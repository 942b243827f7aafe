// Test helpers shared by the transport tests.
#ifndef TESTS_TRANSPORT_TEST_SUPPORT_H
#define TESTS_TRANSPORT_TEST_SUPPORT_H

#include <arpa/inet.h>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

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
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(s, backlog) != 0) {
        if (s >= 0)
            close(s);
        return -1;
    }
    return s;
}

#endif // TESTS_TRANSPORT_TEST_SUPPORT_H
