// SPDX-License-Identifier: Apache-2.0
// Test helpers shared by the transport tests: signals, descriptors, ports,
// and the TCP tests' fixture.
#ifndef TESTS_TRANSPORT_TEST_SUPPORT_H
#define TESTS_TRANSPORT_TEST_SUPPORT_H

#include "TCP_API.h"
#include "transport_trace.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Installs a SIGALRM handler (without SA_RESTART, so that a blocking call of
// the process is interrupted with EINTR) and fires it after first_us, then
// every every_us if that is not 0. The handler does nothing unless given.
inline void arm_interrupting_timer(long first_us = 100000, long every_us = 0,
                                   void (*handler)(int) = nullptr)
{
    struct sigaction sa {};
    sa.sa_handler = handler != nullptr ? handler : [](int) {};
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    itimerval timer{};
    timer.it_value.tv_sec = first_us / 1000000;
    timer.it_value.tv_usec = first_us % 1000000;
    timer.it_interval.tv_sec = every_us / 1000000;
    timer.it_interval.tv_usec = every_us % 1000000;
    setitimer(ITIMER_REAL, &timer, nullptr);
}

// Starts fn in a thread that SIGALRM never interrupts, so that the
// interrupting timer hits the thread under test.
inline std::thread thread_without_alarm(std::function<void()> fn)
{
    sigset_t alarm_only, saved;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm_only, &saved);
    std::thread t(std::move(fn)); // inherits the blocked mask
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return t;
}

// Closes fd from a SIGALRM handler after after_us: a blocking call on fd is
// interrupted, and a retry then meets a descriptor that is gone (EBADF).
inline void close_at_alarm(int fd, long after_us)
{
    static int doomed = -1;
    doomed = fd;
    arm_interrupting_timer(after_us, 0, [](int) { close(doomed); });
}

// Number of descriptors open in the process.
inline int open_descriptor_count()
{
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    int n = 0;
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++n;
    }
    closedir(dir);
    return n - 1; // the directory's own descriptor
}

// The descriptor that the next socket or open call will get.
inline int lowest_free_descriptor()
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    close(fd);
    return fd;
}

// Runs fn while no file descriptor can be created.
inline void without_free_descriptors(const std::function<void()> &fn)
{
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free_descriptor());
    setrlimit(RLIMIT_NOFILE, &tight);
    fn();
    setrlimit(RLIMIT_NOFILE, &saved);
}

inline int local_port(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

inline bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A TCP socket listening on 127.0.0.1, on a port that the system chooses,
// with the given accept backlog; -1 if it cannot be set up.
inline int loopback_listener(int backlog)
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
        listen(s, backlog) != 0) {
        if (s >= 0)
            close(s);
        return -1;
    }
    return s;
}

// ---------------------------------------------------------------- TCP tests
//
// A server and clients of the TCP module talking to each other on 127.0.0.1.
// Every socket has send and receive timeouts and every test arms an alarm,
// so that no test can hang.

const char *const loopback = "127.0.0.1";
const char *const letters = "ABCDEFGHIJKLMN";
const int io_timeout_ms = 5000;
const int host_timeout_ms = 150; // a receive timeout that a host might set

// A port that was free a moment ago: a throwaway socket bound to port 0 on
// loopback, read back and released.
inline int free_tcp_port()
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof(a);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        ADD_FAILURE() << "cannot pick a free port: " << std::strerror(errno);
    }
    close(s);
    return ntohs(a.sin_port);
}

inline void set_timeouts(int fd, int ms)
{
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// Reads up to n bytes (the socket has a receive timeout) and returns them.
inline std::vector<unsigned char> read_bytes(int fd, size_t n)
{
    std::vector<unsigned char> out(n);
    size_t got = 0;
    while (got < n) {
        const ssize_t r = recv(fd, out.data() + got, n - got, 0);
        if (r > 0)
            got += static_cast<size_t>(r);
        else if (r < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    out.resize(got);
    return out;
}

inline std::vector<unsigned char> bytes_of(const void *data, size_t n)
{
    const auto *p = static_cast<const unsigned char *>(data);
    return std::vector<unsigned char>(p, p + n);
}

// Closes one end with a reset and waits until the other end has seen it, so
// that the next send on the other end fails.
inline void reset_connection(int closing_fd, int other_fd)
{
    linger lg{};
    lg.l_onoff = 1;
    lg.l_linger = 0;
    setsockopt(closing_fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    close(closing_fd);
    pollfd p{other_fd, POLLIN, 0};
    poll(&p, 1, io_timeout_ms);
}

// The lines that add_client prints while building the settings message.
inline std::string building_trace()
{
    std::string s = "start add client function\n";
    for (int i = 0; i < 14; ++i)
        s += "i loop " + std::to_string(i) + " on 14\n";
    return s;
}

class TcpTransport : public testing::Test {
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        alarm(60); // last resort: a stuck test ends the program instead of CI
    }

    void TearDown() override
    {
        for (int fd : owned_)
            close(fd);
        clear_struct_client(&table_);
        echo_transport_set_exit_on_failure(1);
        alarm(0);
    }

    void own(int fd) { owned_.insert(fd); }
    void forget(int fd) { owned_.erase(fd); }

    // A listening server on a free port with a table of the given capacity.
    void start_server(int capacity)
    {
        clear_struct_client(&table_);
        for (int attempt = 0; attempt < 20; ++attempt) {
            port_ = free_tcp_port();
            int fd = -1;
            testing::internal::CaptureStdout();
            const int code = init_TCP_server(&fd, port_, &table_, capacity);
            testing::internal::GetCapturedStdout();
            if (code == 0) {
                server_fd_ = fd;
                own(fd);
                set_timeouts(fd, io_timeout_ms); // bounds accept as well
                return;
            }
            if (fd >= 0)
                close(fd); // the port was taken meanwhile: try another
        }
        FAIL() << "no free port found";
    }

    // Connects a client and lets add_client accept it; returns the client's
    // socket, with the settings message already read from it.
    int add_one(std::string *trace = nullptr, std::vector<unsigned char> *message = nullptr)
    {
        int fd = -1;
        testing::internal::CaptureStdout();
        const int code = init_TCP_client(&fd, loopback, port_);
        add_client(&table_, letters, server_fd_);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(code, 0);
        own(fd);
        set_timeouts(fd, io_timeout_ms);
        if (table_.count > 0) {
            const int accepted = table_.client_socket[table_.count - 1];
            own(accepted);
            set_timeouts(accepted, io_timeout_ms);
        }
        const std::vector<unsigned char> settings = read_bytes(fd, 28);
        if (trace != nullptr)
            *trace = out;
        if (message != nullptr)
            *message = settings;
        return fd;
    }

    int send_kind(bool samples, const int16_t *data, int n, int target)
    {
        return samples ? send_int16_TCP_server(&table_, data, n, target)
                       : send_TCP_server(&table_, data, 2 * n, target);
    }

    struct_client table_{};
    int server_fd_ = -1;
    int port_ = 0;
    std::set<int> owned_;
};

// Interrupts one thread again and again with a signal whose handler does
// nothing and that does not restart system calls: blocking calls in that
// thread return early with partial counts or EINTR.
class Interrupter {
public:
    Interrupter()
    {
        struct sigaction sa {};
        sa.sa_handler = [](int) {};
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGUSR1, &sa, &saved_);
    }
    ~Interrupter()
    {
        stop();
        sigaction(SIGUSR1, &saved_, nullptr);
    }
    void start(pthread_t target)
    {
        worker_ = std::thread([this, target] {
            while (!stop_) {
                pthread_kill(target, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    void stop()
    {
        stop_ = true;
        if (worker_.joinable())
            worker_.join();
    }

private:
    struct sigaction saved_ {};
    std::atomic<bool> stop_{false};
    std::thread worker_;
};

// Runs fn in a new thread that is interrupted by signals while main_side runs
// in the calling thread.
inline void run_interrupted(const std::function<void()> &fn, const std::function<void()> &main_side)
{
    Interrupter interrupter;
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    pthread_t handle{};
    std::thread worker([&] {
        handle = pthread_self();
        started = true;
        fn();
        finished = true;
    });
    while (!started)
        std::this_thread::yield();
    interrupter.start(handle);
    main_side();
    // Stop signalling while the worker thread still exists, then join it.
    while (!finished)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    interrupter.stop();
    worker.join();
}

inline std::vector<int16_t> sample_pattern(size_t n)
{
    std::vector<int16_t> v(n);
    uint32_t x = 12345;
    for (auto &s : v) {
        x = x * 1103515245u + 12345u;
        s = static_cast<int16_t>(x >> 16);
    }
    return v;
}

// A descriptor that is not a socket (the read end of a pipe): shutting it
// down fails.
inline int not_a_socket()
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    close(fds[1]);
    return fds[0];
}

#endif // TESTS_TRANSPORT_TEST_SUPPORT_H
