// SPDX-License-Identifier: Apache-2.0
// UDP endpoints: the start-up exchange between server and client on
// 127.0.0.1, the client set-ups, the closes and the fatal paths. A server
// that waits runs in a child process with an alarm, watched with timeouts.
#include "UDP_API.h"
#include "support/transport_test_support.h"
#include "transport_trace.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifdef EXPECTED_UDP_SERVER_ADDRESS
#include <dlfcn.h>

// This program's object aims init_UDP_client at an address that the build
// chose, other than 127.0.0.1, and no datagram may go there: this sendto
// takes the C library's place in the whole program. Datagrams for 127.0.0.1
// (the tests' own) go on through the library's sendto; any other is kept in
// held_datagrams and never sent.
struct HeldDatagram {
    sockaddr_in to;
    std::string bytes;
};
std::vector<HeldDatagram> held_datagrams;

extern "C" ssize_t sendto(int fd, const void *buf, size_t len, int flags, const sockaddr *to,
                          socklen_t to_len)
{
    using sendto_function =
        ssize_t (*)(int, const void *, size_t, int, const sockaddr *, socklen_t);
    static const auto library_sendto =
        reinterpret_cast<sendto_function>(dlsym(RTLD_NEXT, "sendto"));
    sockaddr_in target{};
    if (to != nullptr && to_len >= sizeof(target))
        std::memcpy(&target, to, sizeof(target));
    if (target.sin_family == AF_INET && target.sin_addr.s_addr == htonl(INADDR_LOOPBACK))
        return library_sendto(fd, buf, len, flags, to, to_len);
    held_datagrams.push_back({target, std::string(static_cast<const char *>(buf), len)});
    return static_cast<ssize_t>(len);
}
#endif

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

const std::string waiting_line =
    "waiting for \"" UDP_STARTUP_WORD "\" to validate server initialisation\n";

// A datagram socket bound to a port of its own on loopback.
int bound_socket(int port = 0)
{
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0)
        ADD_FAILURE() << "bind: " << std::strerror(errno);
    timeval tv{2, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return s;
}

// A port that was free a moment ago.
int pick_free_port()
{
    const int s = bound_socket();
    const int port = local_port(s);
    close(s);
    return port;
}

void send_to_port(int from, int port, const std::string &bytes)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    sendto(from, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
}

// A child process running body with its standard output sent back through a
// pipe. The child ends itself after ten seconds at the latest.
class Child {
public:
    explicit Child(const std::function<void()> &body)
    {
        std::fflush(stdout);
        std::fflush(stderr);
        int fds[2];
        if (pipe(fds) != 0)
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            dup2(fds[1], 1);
            close(fds[1]);
            alarm(10);
            body();
            std::fflush(stdout);
            _exit(0);
        }
        close(fds[1]);
        out_ = fds[0];
    }

    ~Child()
    {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
    }

    // Reads the child's output until it contains text; false on a timeout.
    bool wait_for(const std::string &text, int ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (output_.find(text) == std::string::npos) {
            if (!read_some(deadline))
                return false;
        }
        return true;
    }

    // Reads the output to its end and reaps the child; returns its wait
    // status, or -1 when it had to be killed.
    int finish(int ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (read_some(deadline)) {
        }
        int status = -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        } else {
            waitpid(pid_, &status, 0);
        }
        reaped_ = true;
        return status;
    }

    const std::string &output() const { return output_; }

private:
    // One read with a deadline; false at the end of the output or the deadline.
    bool read_some(std::chrono::steady_clock::time_point deadline)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char buf[512];
        const ssize_t r = read(out_, buf, sizeof(buf));
        if (r <= 0)
            return false;
        output_.append(buf, static_cast<size_t>(r));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
    std::string output_;
};

// Child body: waits for the start-up datagram, then reports the peer and how
// many more datagrams are queued on the socket.
void serve_and_report(int port)
{
    int fd = -1;
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    const int code = init_UDP_server(&fd, reinterpret_cast<sockaddr *>(&peer), &len, port);
    std::printf("code %d peer %d len %u\n", code, ntohs(peer.sin_port), static_cast<unsigned>(len));
    timeval tv{0, 300000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    int queued = 0;
    char buf[64];
    while (recv(fd, buf, sizeof(buf), 0) >= 0)
        ++queued;
    std::printf("queued %d\n", queued);
}

class UdpTransport : public testing::Test {
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        alarm(60); // last resort: a stuck test ends the program instead of CI
    }
    void TearDown() override
    {
        echo_transport_set_exit_on_failure(1);
        alarm(0);
    }
};

// The tests that let init_UDP_client send run only when the build aims it at
// this machine: they must not send anywhere else.
#define SKIP_UNLESS_CLIENT_AIMS_AT_LOOPBACK()                                                      \
    do {                                                                                           \
        if (inet_addr(UDP_SERVER_ADDRESS) != htonl(INADDR_LOOPBACK))                               \
            GTEST_SKIP() << "this build aims init_UDP_client at " UDP_SERVER_ADDRESS;              \
    } while (0)

class UdpTransportDeathTest : public UdpTransport {};

TEST_F(UdpTransport, ServerTakesTheSenderOfTheStartUpWordAsItsPeer)
{
    const int port = pick_free_port();
    Child child([port] { serve_and_report(port); });
    ASSERT_TRUE(child.wait_for(waiting_line, 5000)) << child.output();

    // Other bytes from one sender first: another word, the word with more
    // bytes after it, a single byte, an empty datagram.
    const int other = bound_socket();
    const int peer = bound_socket();
    const std::string word(UDP_STARTUP_WORD, UDP_STARTUP_WORD_SIZE);
    for (const std::string &bytes :
         {std::string("NO"), word + "xy", word.substr(0, 1), std::string()})
        send_to_port(other, port, bytes);
    send_to_port(peer, port, word);
    send_to_port(other, port, "later");

    const int status = child.finish(5000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(child.output(), waiting_line + "code 0 peer " + std::to_string(local_port(peer)) +
                                  " len 16\nqueued 1\n");
    close(other);
    close(peer);
}

TEST_F(UdpTransport, ClientAndServerCompleteTheStartUpExchange)
{
    SKIP_UNLESS_CLIENT_AIMS_AT_LOOPBACK();
    const int port = pick_free_port();
    Child child([port] { serve_and_report(port); });
    ASSERT_TRUE(child.wait_for(waiting_line, 5000)) << child.output();

    int fd = -1;
    sockaddr_in server{};
    CaptureStdout();
    init_UDP_client(&fd, &server, nullptr, port);
    const std::string out = GetCapturedStdout();
    std::string twenty;
    for (int i = 0; i < 20; ++i)
        twenty += "ret = 2\n";
    EXPECT_EQ(out, twenty);

    // The server took the first copy; the other nineteen wait on its socket.
    const int status = child.finish(5000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(child.output(), waiting_line + "code 0 peer " + std::to_string(local_port(fd)) +
                                  " len 16\nqueued 19\n");
    CaptureStderr();
    close_UDP_client(&fd);
    GetCapturedStderr();
}

// Sets up a UDP client on a server record filled with 0xAB: it traces its
// twenty start-up datagrams and fills in the server's family, port and
// address (nothing else of the record is written).
void set_up_client(int *fd, sockaddr_in *server, int port_argument, int port, const char *address)
{
    std::memset(server, 0xAB, sizeof(*server));
    CaptureStdout();
    init_UDP_client(fd, server, nullptr, port_argument);
    const std::string out = GetCapturedStdout();
    std::string twenty;
    for (int i = 0; i < 20; ++i)
        twenty += "ret = 2\n";
    EXPECT_EQ(out, twenty);
    EXPECT_EQ(server->sin_family, AF_INET);
    EXPECT_EQ(ntohs(server->sin_port), port);
    EXPECT_EQ(server->sin_addr.s_addr, inet_addr(address));
}

TEST_F(UdpTransport, ClientSendsTheStartUpDatagramTwentyTimes)
{
    SKIP_UNLESS_CLIENT_AIMS_AT_LOOPBACK();
    const int receiver = bound_socket();
    const int port = local_port(receiver);
    sockaddr_in server;
    int fd = -1;
    // Ports are taken modulo 65536.
    set_up_client(&fd, &server, port + 65536, port, UDP_SERVER_ADDRESS);
    for (unsigned char b : server.sin_zero)
        EXPECT_EQ(b, 0xAB); // nothing else of the record is written

    for (int i = 0; i < 20; ++i) {
        char buf[8];
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        const ssize_t r = recvfrom(receiver, buf, sizeof(buf), MSG_TRUNC,
                                   reinterpret_cast<sockaddr *>(&from), &len);
        ASSERT_EQ(r, UDP_STARTUP_WORD_SIZE) << "datagram " << i;
        EXPECT_EQ(std::string(buf, 2), UDP_STARTUP_WORD);
        EXPECT_EQ(ntohs(from.sin_port), local_port(fd));
    }
    CaptureStderr();
    close_UDP_client(&fd);
    GetCapturedStderr();
    close(receiver);
}

#ifdef EXPECTED_UDP_SERVER_ADDRESS
TEST_F(UdpTransport, ServerAddressIsTheOneTheBuildChose)
{
    // This program is built against an object whose server address the
    // build chose: the header seen here carries the same choice, and the
    // client aims at it. Its twenty datagrams are held, not sent (see sendto
    // above).
    EXPECT_STREQ(UDP_SERVER_ADDRESS, EXPECTED_UDP_SERVER_ADDRESS);
    EXPECT_NE(inet_addr(EXPECTED_UDP_SERVER_ADDRESS), htonl(INADDR_LOOPBACK));

    const int port = 40000;
    sockaddr_in server;
    int fd = -1;
    held_datagrams.clear();
    set_up_client(&fd, &server, port, port, EXPECTED_UDP_SERVER_ADDRESS);
    ASSERT_EQ(held_datagrams.size(), 20u);
    for (const HeldDatagram &d : held_datagrams) {
        EXPECT_EQ(d.to.sin_addr.s_addr, inet_addr(EXPECTED_UDP_SERVER_ADDRESS));
        EXPECT_EQ(ntohs(d.to.sin_port), port);
        EXPECT_EQ(d.bytes, std::string(UDP_STARTUP_WORD, UDP_STARTUP_WORD_SIZE));
    }
    CaptureStderr();
    close_UDP_client(&fd);
    GetCapturedStderr();
}
#endif

TEST_F(UdpTransport, SignalsWhileWaitingDoNotEndTheWait)
{
    // A host's signal handler (without SA_RESTART) runs every 20 ms while
    // the server waits for its start-up datagram.
    const int port = pick_free_port();
    Child child([port] {
        arm_interrupting_timer(20000, 20000);
        serve_and_report(port);
    });
    ASSERT_TRUE(child.wait_for(waiting_line, 5000)) << child.output();
    usleep(300000); // several interruptions
    const int peer = bound_socket();
    send_to_port(peer, port, std::string(UDP_STARTUP_WORD, UDP_STARTUP_WORD_SIZE));
    const int status = child.finish(5000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(child.output(), waiting_line + "code 0 peer " + std::to_string(local_port(peer)) +
                                  " len 16\nqueued 0\n");
    close(peer);
}

TEST_F(UdpTransport, PlainClientSetUps)
{
    const int port = 40000;
    int fd = -1;
    sockaddr_in addr;
    std::memset(&addr, 0xAB, sizeof(addr));
    CaptureStdout();
    init_UDP_client2(&fd, &addr, nullptr, port);
    EXPECT_EQ(GetCapturedStdout(), "UDP client ready\n");
    EXPECT_EQ(addr.sin_family, AF_INET);
    EXPECT_EQ(ntohs(addr.sin_port), port);
    EXPECT_EQ(addr.sin_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_EQ(local_port(fd), 0); // neither bound nor connected
    close(fd);

    // The third form keeps the address the caller put in the record.
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    CaptureStdout();
    init_UDP_client3(&fd, &addr, port + 65536);
    EXPECT_EQ(GetCapturedStdout(), "UDP client ready\n");
    EXPECT_EQ(addr.sin_family, AF_INET);
    EXPECT_EQ(ntohs(addr.sin_port), port);
    EXPECT_EQ(addr.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(local_port(fd), 0);
    close(fd);
}

TEST_F(UdpTransport, ServerWithoutValidationIsReadyAtOnce)
{
    const int port = pick_free_port();
    int fd = -1;
    CaptureStdout();
    ASSERT_EQ(init_UDP_server_no_validation(&fd, nullptr, port - 65536), 0);
    EXPECT_EQ(GetCapturedStdout(), "UDP server ready\n");
    EXPECT_EQ(local_port(fd), port);
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

    const int sender = bound_socket();
    send_to_port(sender, port, "sample");
    char buf[16];
    EXPECT_EQ(recv(fd, buf, sizeof(buf), 0), 6);
    close(sender);
    CaptureStderr();
    close_UDP_server(&fd);
    GetCapturedStderr();
}

TEST_F(UdpTransport, ServerSetUpFailuresReturnTheFailingStep)
{
    // Step 3: the port is held by a socket without address reuse.
    const int holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    const int busy = local_port(holder);

    int fd = -1;
    sockaddr peer{};
    socklen_t len = sizeof(peer);
    CaptureStdout();
    EXPECT_EQ(init_UDP_server(&fd, &peer, &len, busy), 3);
    EXPECT_EQ(GetCapturedStdout(), "error using bind()");
    EXPECT_TRUE(is_open(fd)); // the socket stays open
    close(fd);
    CaptureStdout();
    EXPECT_EQ(init_UDP_server_no_validation(&fd, nullptr, busy), 3);
    EXPECT_EQ(GetCapturedStdout(), "error using bind()");
    close(fd);
    close(holder);

    // Step 1: each server has its own message.
    int codes[2] = {0, 0};
    CaptureStdout();
    without_free_descriptors([&] {
        int s = -1;
        codes[0] = init_UDP_server(&s, &peer, &len, busy);
        codes[1] = init_UDP_server_no_validation(&s, nullptr, busy);
    });
    EXPECT_EQ(GetCapturedStdout(), "error unsing socket()error using socket()");
    EXPECT_EQ(codes[0], 1);
    EXPECT_EQ(codes[1], 1);
}

TEST_F(UdpTransport, ClosesReportFailuresAndGoOn)
{
    struct Case {
        const char *name;
        int (*close_fn)(int *);
    };
    const Case cases[] = {{"close_UDP_server", close_UDP_server},
                          {"close_UDP_client", close_UDP_client}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A connected socket shuts down cleanly.
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(9);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 0);
        int number = fd;
        CaptureStderr();
        EXPECT_EQ(c.close_fn(&fd), 0);
        EXPECT_EQ(GetCapturedStderr(), "");
        EXPECT_EQ(fd, -1);
        EXPECT_FALSE(is_open(number));

        // An unconnected socket, the normal case of a datagram endpoint: it
        // cannot be shut down (ENOTCONN), which is no failure: nothing is
        // printed, and it is closed.
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        number = fd;
        CaptureStderr();
        EXPECT_EQ(c.close_fn(&fd), 0);
        EXPECT_EQ(GetCapturedStderr(), "");
        EXPECT_EQ(fd, -1);
        EXPECT_FALSE(is_open(number));

        // A descriptor that is no socket: the shutdown failure is reported,
        // and it is closed all the same.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        close(fds[1]);
        fd = fds[0];
        CaptureStderr();
        EXPECT_EQ(c.close_fn(&fd), 1);
        const std::string non_socket = GetCapturedStderr();
        EXPECT_EQ(non_socket, std::string("shutdown client: ") + std::strerror(ENOTSOCK) + "\n");
        EXPECT_EQ(fd, -1);
        EXPECT_FALSE(is_open(fds[0]));

        // A number that is no open descriptor: both failures are reported,
        // the process goes on.
        fd = 999999;
        CaptureStderr();
        EXPECT_EQ(c.close_fn(&fd), 1);
        const std::string invalid = GetCapturedStderr();
        EXPECT_EQ(invalid.rfind("shutdown client: ", 0), 0u) << invalid;
        EXPECT_NE(invalid.find("\nclose: "), std::string::npos) << invalid;
        EXPECT_EQ(fd, -1);

        // -1 is closed already: a second close does nothing and says nothing.
        CaptureStderr();
        CaptureStdout();
        EXPECT_EQ(c.close_fn(&fd), 0);
        EXPECT_EQ(GetCapturedStdout(), "");
        EXPECT_EQ(GetCapturedStderr(), "");
        EXPECT_EQ(fd, -1);
    }
}

TEST_F(UdpTransport, EndpointsOfTheSetUpsCloseSilently)
{
    // Every set-up followed by its close, as a host does it: nothing on
    // standard error.
    struct Case {
        const char *name;
        std::function<int(int *)> set_up;
        int (*close_fn)(int *);
    };
    sockaddr_in addr{};
    const Case cases[] = {
        {"init_UDP_server_no_validation",
         [](int *fd) { return init_UDP_server_no_validation(fd, nullptr, 0); }, close_UDP_server},
        {"init_UDP_client2", [&](int *fd) { return init_UDP_client2(fd, &addr, nullptr, 9); },
         close_UDP_client},
        {"init_UDP_client3", [&](int *fd) { return init_UDP_client3(fd, &addr, 9); },
         close_UDP_client},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int fd = -1;
        CaptureStdout();
        EXPECT_EQ(c.set_up(&fd), 0);
        GetCapturedStdout();
        const int number = fd;
        CaptureStderr();
        EXPECT_EQ(c.close_fn(&fd), 0);
        EXPECT_EQ(c.close_fn(&fd), 0);
        EXPECT_EQ(GetCapturedStderr(), "");
        EXPECT_EQ(fd, -1);
        EXPECT_FALSE(is_open(number));
    }
}

TEST_F(UdpTransport, ClientSocketFailureReturnsWhenTheHostKeepsTheProcess)
{
    echo_transport_set_exit_on_failure(0);
    struct Case {
        const char *name;
        std::function<int(int *, sockaddr_in *)> set_up;
    };
    const Case cases[] = {
        {"init_UDP_client",
         [](int *fd, sockaddr_in *a) { return init_UDP_client(fd, a, nullptr, 9); }},
        {"init_UDP_client2",
         [](int *fd, sockaddr_in *a) { return init_UDP_client2(fd, a, nullptr, 9); }},
        {"init_UDP_client3", [](int *fd, sockaddr_in *a) { return init_UDP_client3(fd, a, 9); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sockaddr_in addr{};
        addr.sin_port = 77;
        int fd = 7777;
        int status = 0;
        CaptureStdout();
        CaptureStderr();
        without_free_descriptors([&] { status = c.set_up(&fd, &addr); });
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(GetCapturedStdout(), ""); // nothing sent, nothing ready
        EXPECT_EQ(status, EMFILE);
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(addr.sin_port, 77); // nothing written
        EXPECT_EQ(err, std::string("socket() client: ") + std::strerror(EMFILE) + "\n");
    }
    echo_transport_set_exit_on_failure(1);
}

// ---------------------------------------------------------------- fatal paths

rlimit limit_at_start{};

void restore_descriptor_limit() { setrlimit(RLIMIT_NOFILE, &limit_at_start); }

void client_without_descriptors(int form)
{
    // The process ends while descriptors are short: give them back before
    // the exit handlers and the sanitizers' reports need them.
    getrlimit(RLIMIT_NOFILE, &limit_at_start);
    std::atexit(restore_descriptor_limit);
    sockaddr_in addr{};
    int fd = -1;
    without_free_descriptors([&] {
        if (form == 1)
            init_UDP_client(&fd, &addr, nullptr, 9);
        else if (form == 2)
            init_UDP_client2(&fd, &addr, nullptr, 9);
        else
            init_UDP_client3(&fd, &addr, 9);
    });
    std::exit(100);
}

// The server's socket is closed while it waits: the receive fails with EBADF.
void server_losing_its_socket()
{
    const int port = pick_free_port();
    close_at_alarm(lowest_free_descriptor(), 100000); // the socket the server creates
    int fd = -1;
    sockaddr peer{};
    socklen_t len = sizeof(peer);
    init_UDP_server(&fd, &peer, &len, port);
    std::exit(100);
}

TEST_F(UdpTransportDeathTest, ClientSocketFailureEndsTheProcess)
{
    EXPECT_EXIT(client_without_descriptors(1), testing::ExitedWithCode(EMFILE),
                "socket\\(\\) client: ");
    EXPECT_EXIT(client_without_descriptors(2), testing::ExitedWithCode(EMFILE),
                "socket\\(\\) client: ");
    EXPECT_EXIT(client_without_descriptors(3), testing::ExitedWithCode(EMFILE),
                "socket\\(\\) client: ");
}

TEST_F(UdpTransportDeathTest, ReceiveFailureWhileWaitingEndsTheProcess)
{
    EXPECT_EXIT(server_losing_its_socket(), testing::ExitedWithCode(EBADF), "recvfrom\\(\\): ");
}

// The same with the fatal paths turned off: the set-up returns its step 5.
void server_losing_its_socket_returns()
{
    echo_transport_set_exit_on_failure(0);
    const int port = pick_free_port();
    close_at_alarm(lowest_free_descriptor(), 100000); // the socket the server creates
    int fd = -1;
    sockaddr peer{};
    socklen_t len = sizeof(peer);
    const int code = init_UDP_server(&fd, &peer, &len, port);
    std::exit(code == 5 && errno == EBADF ? 0 : 3);
}

TEST_F(UdpTransportDeathTest, ReceiveFailureWhileWaitingReturnsWhenTheHostKeepsTheProcess)
{
    EXPECT_EXIT(server_losing_its_socket_returns(), testing::ExitedWithCode(0), "recvfrom\\(\\): ");
}

} // namespace
