// SPDX-License-Identifier: Apache-2.0
// TCP transport, closing, and the failure paths: a second close, closing after
// a failed set-up (UDP set-ups included), a server at its descriptor limit,
// the fatal paths with their default and turned off.
// A server and clients of the module talk to each other on 127.0.0.1 (the
// fixture is in transport_test_support.h).
#include "TCP_API.h"
#include "UDP_API.h"
#include "support/transport_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// ---------------------------------------------------------------- closing

TEST_F(TcpTransport, CloseServerEndsEveryConnection)
{
    ASSERT_NO_FATAL_FAILURE(start_server(3));
    int clients[2] = {add_one(), add_one()};
    for (unsigned int i = 0; i < table_.count; ++i)
        forget(table_.client_socket[i]);
    forget(server_fd_);
    const int listening = server_fd_;
    const int accepted[2] = {table_.client_socket[0], table_.client_socket[1]};

    CaptureStdout();
    EXPECT_EQ(close_TCP_server(&server_fd_, &table_), 0);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(server_fd_, -1);
    for (const int fd : {listening, accepted[0], accepted[1]})
        EXPECT_FALSE(is_open(fd)) << fd;
    EXPECT_EQ(table_.client_socket, nullptr);
    EXPECT_EQ(table_.client_addr, nullptr);

    int16_t buf[2];
    CaptureStdout();
    EXPECT_EQ(peek_TCP_client(&clients[0], 32), 0);
    EXPECT_EQ(receive_TCP_client(&clients[0], buf, 4), 1);
    EXPECT_EQ(receive_int16_TCP_client(&clients[1], buf, 2), 1);
    EXPECT_EQ(GetCapturedStdout(), "server closed\nserver closed\nserver closed\n");

    // An empty table: only the listening socket is closed.
    ASSERT_NO_FATAL_FAILURE(start_server(3));
    forget(server_fd_);
    const int empty_listening = server_fd_;
    EXPECT_EQ(close_TCP_server(&server_fd_, &table_), 0);
    EXPECT_EQ(server_fd_, -1);
    EXPECT_FALSE(is_open(empty_listening));
    EXPECT_EQ(table_.client_socket, nullptr);
}

TEST_F(TcpTransport, CloseClientEndsTheConnection)
{
    ASSERT_NO_FATAL_FAILURE(start_server(2));
    int client = add_one();
    const int accepted = table_.client_socket[0];
    forget(client);
    const int number = client;
    EXPECT_EQ(close_TCP_client(&client), 0);
    EXPECT_EQ(client, -1);
    EXPECT_FALSE(is_open(number));

    int16_t buf[2];
    forget(accepted);
    CaptureStdout();
    EXPECT_EQ(receive_int16_TCP_server(&table_, buf, 2, 0), 1);
    EXPECT_EQ(GetCapturedStdout(), "client disconnected\n");
    EXPECT_EQ(table_.count, 0u);
    EXPECT_FALSE(is_open(accepted));
}

TEST_F(TcpTransport, ClosingAfterThePeerResetTheConnectionGoesOn)
{
    // Server side: one of two clients has reset its connection and is still
    // in the table.
    ASSERT_NO_FATAL_FAILURE(start_server(2));
    int gone = add_one();
    int kept = add_one();
    forget(gone);
    reset_connection(gone, table_.client_socket[0]);
    const int accepted[2] = {table_.client_socket[0], table_.client_socket[1]};
    forget(accepted[0]);
    forget(accepted[1]);
    forget(server_fd_);
    const int listening = server_fd_;
    CaptureStderr();
    EXPECT_EQ(close_TCP_server(&server_fd_, &table_), 0);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_FALSE(is_open(accepted[0]));
    EXPECT_FALSE(is_open(accepted[1]));
    EXPECT_FALSE(is_open(listening));
    char buf[4];
    CaptureStdout();
    EXPECT_EQ(receive_TCP_client(&kept, buf, 4), 1);
    EXPECT_EQ(GetCapturedStdout(), "server closed\n");

    // Client side: the server reset the connection.
    ASSERT_NO_FATAL_FAILURE(start_server(1));
    int client = add_one();
    forget(table_.client_socket[0]);
    reset_connection(table_.client_socket[0], client);
    table_.count = 0;
    forget(client);
    const int number = client;
    CaptureStderr();
    EXPECT_EQ(close_TCP_client(&client), 0);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_FALSE(is_open(number));
}

// ---------------------------------------------------------------- closing twice

TEST_F(TcpTransport, SecondCloseIsHarmless)
{
    // Each close function sets the descriptors it closed to -1 and takes -1
    // as closed already: a second close does nothing and prints nothing,
    // whether the fatal paths end the process or not.
    struct Case {
        const char *name;
        std::function<int()> close_once; // closes what the case set up
        std::function<std::vector<int>()> variables;
    };
    for (const int exit_on_failure : {1, 0}) {
        SCOPED_TRACE(exit_on_failure ? "fatal paths end the process" : "fatal paths return");
        echo_transport_set_exit_on_failure(exit_on_failure);

        ASSERT_NO_FATAL_FAILURE(start_server(2));
        int client = add_one();
        int listening = server_fd_;
        forget(listening);
        forget(table_.client_socket[0]);
        const int accepted = table_.client_socket[0];
        forget(client);
        const int client_number = client;

        int simple_listening = loopback_listener(1);
        int simple_client = -1;
        CaptureStdout();
        ASSERT_EQ(init_TCP_client(&simple_client, loopback, local_port(simple_listening)), 0);
        GetCapturedStdout();
        const int simple_numbers[2] = {simple_listening, simple_client};
        int unused = -1;

        const Case cases[] = {
            {"close_TCP_client", [&] { return close_TCP_client(&client); },
             [&] { return std::vector<int>{client}; }},
            {"close_TCP_server", [&] { return close_TCP_server(&listening, &table_); },
             [&] { return std::vector<int>{listening}; }},
            {"close_TCP_server_simple",
             [&] { return close_TCP_server_simple(&simple_listening, &simple_client); },
             [&] {
                 return std::vector<int>{simple_listening, simple_client};
             }},
            {"close_TCP_client on -1", [&] { return close_TCP_client(&unused); },
             [&] { return std::vector<int>{unused}; }},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            for (int round = 0; round < 2; ++round) {
                CaptureStdout();
                CaptureStderr();
                EXPECT_EQ(c.close_once(), 0);
                EXPECT_EQ(GetCapturedStderr(), "");
                EXPECT_EQ(GetCapturedStdout(), "");
                for (const int fd : c.variables())
                    EXPECT_EQ(fd, -1);
            }
        }
        EXPECT_EQ(table_.client_socket, nullptr);
        for (const int fd : {client_number, accepted, simple_numbers[0], simple_numbers[1]})
            EXPECT_FALSE(is_open(fd)) << fd;
    }
}

// ---------------------------------------------------------------- closing after a failed set-up

// The variables that a host hands to a set-up and then to its close, before
// the set-up: never initialised, they hold whatever the stack held.
struct HostVariables {
    int server_fd;
    int fd; // the simple server's client socket, or the only socket of the others
    struct_client table;
    sockaddr peer;
    socklen_t peer_len;
    sockaddr_in addr;
};

// How a set-up is made to fail, on loopback.
enum class SetUpFailure {
    busy_port,      // bind: the port is held (a TCP listener, a UDP socket without reuse)
    no_descriptors, // socket: no descriptor can be created
    nobody_listens  // connect: nothing listens on the port
};

// The variables that a set-up fills and its close takes.
enum class Closes {
    server_and_table,  // init_TCP_server and close_TCP_server
    server_and_client, // init_TCP_server_simple and close_TCP_server_simple
    one_socket         // every other set-up and its close
};

struct FailedSetUp {
    const char *name;
    SetUpFailure failure;
    bool udp;             // the port to hold is a UDP one
    bool fatal_paths_off; // the set-up fails through a fatal path otherwise
    int code;             // the set-up's result
    Closes closes;
    int (*set_up)(HostVariables &v, int port);
    int (*close_all)(HostVariables &v);
};

const FailedSetUp failed_set_ups[] = {
    {"init_TCP_server at bind", SetUpFailure::busy_port, false, false, 3, Closes::server_and_table,
     [](HostVariables &v, int port) { return init_TCP_server(&v.server_fd, port, &v.table, 4); },
     [](HostVariables &v) { return close_TCP_server(&v.server_fd, &v.table); }},
    {"init_TCP_server at socket", SetUpFailure::no_descriptors, false, false, 1,
     Closes::server_and_table,
     [](HostVariables &v, int port) { return init_TCP_server(&v.server_fd, port, &v.table, 4); },
     [](HostVariables &v) { return close_TCP_server(&v.server_fd, &v.table); }},
    {"init_TCP_server_simple at bind", SetUpFailure::busy_port, false, false, 3,
     Closes::server_and_client,
     [](HostVariables &v, int port) {
         return init_TCP_server_simple(&v.server_fd, &v.fd, &v.peer, port);
     },
     [](HostVariables &v) { return close_TCP_server_simple(&v.server_fd, &v.fd); }},
    {"init_TCP_server_simple at socket", SetUpFailure::no_descriptors, false, false, 1,
     Closes::server_and_client,
     [](HostVariables &v, int port) {
         return init_TCP_server_simple(&v.server_fd, &v.fd, &v.peer, port);
     },
     [](HostVariables &v) { return close_TCP_server_simple(&v.server_fd, &v.fd); }},
    {"init_TCP_client at connect", SetUpFailure::nobody_listens, false, false, 2,
     Closes::one_socket,
     [](HostVariables &v, int port) { return init_TCP_client(&v.fd, loopback, port); },
     [](HostVariables &v) { return close_TCP_client(&v.fd); }},
    {"init_TCP_client at socket", SetUpFailure::no_descriptors, false, false, 1, Closes::one_socket,
     [](HostVariables &v, int port) { return init_TCP_client(&v.fd, loopback, port); },
     [](HostVariables &v) { return close_TCP_client(&v.fd); }},
    {"init_UDP_server at bind", SetUpFailure::busy_port, true, false, 3, Closes::one_socket,
     [](HostVariables &v, int port) { return init_UDP_server(&v.fd, &v.peer, &v.peer_len, port); },
     [](HostVariables &v) { return close_UDP_server(&v.fd); }},
    {"init_UDP_server at socket", SetUpFailure::no_descriptors, true, false, 1, Closes::one_socket,
     [](HostVariables &v, int port) { return init_UDP_server(&v.fd, &v.peer, &v.peer_len, port); },
     [](HostVariables &v) { return close_UDP_server(&v.fd); }},
    {"init_UDP_server_no_validation at bind", SetUpFailure::busy_port, true, false, 3,
     Closes::one_socket,
     [](HostVariables &v, int port) { return init_UDP_server_no_validation(&v.fd, nullptr, port); },
     [](HostVariables &v) { return close_UDP_server(&v.fd); }},
    {"init_UDP_server_no_validation at socket", SetUpFailure::no_descriptors, true, false, 1,
     Closes::one_socket,
     [](HostVariables &v, int port) { return init_UDP_server_no_validation(&v.fd, nullptr, port); },
     [](HostVariables &v) { return close_UDP_server(&v.fd); }},
    {"init_UDP_client at socket", SetUpFailure::no_descriptors, true, true, EMFILE,
     Closes::one_socket,
     [](HostVariables &v, int port) { return init_UDP_client(&v.fd, &v.addr, nullptr, port); },
     [](HostVariables &v) { return close_UDP_client(&v.fd); }},
    {"init_UDP_client2 at socket", SetUpFailure::no_descriptors, true, true, EMFILE,
     Closes::one_socket,
     [](HostVariables &v, int port) { return init_UDP_client2(&v.fd, &v.addr, nullptr, port); },
     [](HostVariables &v) { return close_UDP_client(&v.fd); }},
    {"init_UDP_client3 at socket", SetUpFailure::no_descriptors, true, true, EMFILE,
     Closes::one_socket,
     [](HostVariables &v, int port) { return init_UDP_client3(&v.fd, &v.addr, port); },
     [](HostVariables &v) { return close_UDP_client(&v.fd); }},
};

// A loopback port that the set-up cannot bind: held by a TCP listener, or by
// a UDP socket without address reuse. The holder's descriptor goes to *holder.
int held_port(bool udp, int *holder)
{
    if (!udp) {
        *holder = loopback_listener(1);
        return local_port(*holder);
    }
    *holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(*holder, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    return local_port(*holder);
}

// Child body: the host's variables hold garbage (every byte 0xA5, and with
// live_descriptor each descriptor variable the number of a connection the
// host uses), the set-up fails, and the host calls the matching close. The
// close must return 0 silently, leave the variables at -1, close what the
// set-up opened and nothing of the host's. Exits 0 when all of that holds,
// else 1 after saying what did not.
void close_after_failed_set_up(const FailedSetUp &c, bool live_descriptor)
{
    alarm(10);
    echo_transport_set_exit_on_failure(c.fatal_paths_off ? 0 : 1);
    int host_pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, host_pair) != 0)
        std::exit(90);
    int holder = -1;
    const int port =
        c.failure == SetUpFailure::busy_port ? held_port(c.udp, &holder) : free_tcp_port();
    const int open_before = open_descriptor_count();

    HostVariables v;
    std::memset(&v, 0xA5, sizeof(v));
    if (live_descriptor) {
        v.server_fd = host_pair[0];
        v.fd = host_pair[0];
    }
    int code = -1;
    CaptureStdout(); // the set-up's failure line
    if (c.failure == SetUpFailure::no_descriptors)
        without_free_descriptors([&] { code = c.set_up(v, port); });
    else
        code = c.set_up(v, port);
    GetCapturedStdout();

    CaptureStdout();
    CaptureStderr();
    const int closed = c.close_all(v);
    const std::string err = GetCapturedStderr();
    const std::string out = GetCapturedStdout();

    std::string wrong;
    if (code != c.code)
        wrong += "set-up result " + std::to_string(code) + "; ";
    if (closed != 0)
        wrong += "close result " + std::to_string(closed) + "; ";
    if (!out.empty() || !err.empty())
        wrong += "the close printed [" + out + "][" + err + "]; ";
    if (c.closes != Closes::one_socket && v.server_fd != -1)
        wrong += "listening socket variable " + std::to_string(v.server_fd) + "; ";
    if (c.closes != Closes::server_and_table && v.fd != -1)
        wrong += "socket variable " + std::to_string(v.fd) + "; ";
    if (c.closes == Closes::server_and_table &&
        (v.table.client_socket != nullptr || v.table.client_addr != nullptr))
        wrong += "the table's arrays are still there; ";
    if (open_descriptor_count() != open_before)
        wrong += "descriptors open: " + std::to_string(open_descriptor_count()) + " instead of " +
                 std::to_string(open_before) + "; ";
    char byte = 0;
    if (send(host_pair[0], "x", 1, MSG_DONTWAIT) != 1 ||
        recv(host_pair[1], &byte, 1, MSG_DONTWAIT) != 1 || byte != 'x')
        wrong += "the host's connection was closed; ";
    if (!wrong.empty()) {
        std::fprintf(stderr, "%s\n", wrong.c_str());
        std::exit(1);
    }
    std::exit(0);
}

TEST(TransportSetUpDeathTest, CloseAfterAFailedSetUpIsSafe)
{
    // Each row in a child process of its own, so that a close that crashes
    // or ends the process fails its row only.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const FailedSetUp &c : failed_set_ups) {
        for (const bool live_descriptor : {false, true}) {
            SCOPED_TRACE(std::string(c.name) +
                         (live_descriptor ? ", variables holding a host's descriptor" : ""));
            EXPECT_EXIT(close_after_failed_set_up(c, live_descriptor), testing::ExitedWithCode(0),
                        "");
        }
    }
}

// ---------------------------------------------------------------- accept at the descriptor limit

TEST_F(TcpTransport, ServerAtItsDescriptorLimitSurvivesAndAcceptsLater)
{
    // A peer connects while the server cannot create one more descriptor:
    // the accept fails with EMFILE, the server reports it and goes on with
    // its table as it was. Once descriptors are free, the next add_client
    // accepts the peer that waited, and the one after it a new peer.
    ASSERT_NO_FATAL_FAILURE(start_server(3));
    int waiting = -1;
    CaptureStdout();
    ASSERT_EQ(init_TCP_client(&waiting, loopback, port_), 0);
    GetCapturedStdout();
    own(waiting);
    set_timeouts(waiting, io_timeout_ms);

    int result = -1;
    CaptureStdout();
    CaptureStderr();
    without_free_descriptors([&] { result = add_client(&table_, letters, server_fd_); });
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(GetCapturedStdout(), building_trace());
    EXPECT_EQ(result, 2);
    EXPECT_EQ(err, std::string("accept(): ") + std::strerror(EMFILE) + "\n");
    EXPECT_EQ(table_.count, 0u);

    CaptureStdout();
    EXPECT_EQ(add_client(&table_, letters, server_fd_), 0);
    GetCapturedStdout();
    ASSERT_EQ(table_.count, 1u);
    own(table_.client_socket[0]);
    EXPECT_EQ(read_bytes(waiting, 28).size(), 28u);
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in *>(&table_.client_addr[0])->sin_port),
              local_port(waiting));

    add_one();
    EXPECT_EQ(table_.count, 2u);
}

TEST_F(TcpTransport, SimpleServerAtItsDescriptorLimitReturnsStepFive)
{
    // Room for the listening socket only: the accept of the connecting peer
    // fails with EMFILE and the set-up returns its accept step.
    const int port = free_tcp_port();
    const int peer = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(peer, 0);
    own(peer);
    std::atomic<bool> connected{false};
    std::thread connecting([&] {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(port));
        for (int attempt = 0; attempt < 500 && !connected; ++attempt) {
            if (connect(peer, reinterpret_cast<sockaddr *>(&to), sizeof(to)) == 0)
                connected = true;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    int server = -1, accepted = 7777, code = -1;
    sockaddr peer_addr{};
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    CaptureStderr();
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free_descriptor()) + 1;
    setrlimit(RLIMIT_NOFILE, &tight);
    code = init_TCP_server_simple(&server, &accepted, &peer_addr, port);
    setrlimit(RLIMIT_NOFILE, &saved);
    connecting.join();
    const std::string err = GetCapturedStderr();
    own(server);
    EXPECT_TRUE(connected);
    EXPECT_EQ(code, 5);
    EXPECT_EQ(accepted, -1);
    EXPECT_EQ(err, std::string("accept(): ") + std::strerror(EMFILE) + "\n");
    EXPECT_TRUE(is_open(server)); // the listening socket stays with the caller
}

// ---------------------------------------------------------------- fatal paths turned off

TEST_F(TcpTransport, ClientSendToAGoneServerReturnsWhenTheHostKeepsTheProcess)
{
    // With the fatal paths turned off, a send on a connection that the server
    // has closed returns the error number and the process goes on: no
    // broken-pipe signal under its default disposition either.
    signal(SIGPIPE, SIG_DFL);
    echo_transport_set_exit_on_failure(0);
    EXPECT_EQ(echo_transport_get_exit_on_failure(), 0);
    for (const bool samples : {false, true}) {
        SCOPED_TRACE(samples ? "send_int16_TCP_client" : "send_TCP_client");
        ASSERT_NO_FATAL_FAILURE(start_server(1));
        int client = add_one();
        forget(table_.client_socket[0]);
        reset_connection(table_.client_socket[0], client);
        table_.count = 0;
        int pending = 0;
        socklen_t len = sizeof(pending);
        getsockopt(client, SOL_SOCKET, SO_ERROR, &pending, &len); // takes the reset
        const int16_t frame[2] = {1, 2};
        for (int again = 0; again < 2; ++again) {
            CaptureStderr();
            const int status = samples ? send_int16_TCP_client(&client, frame, 2)
                                       : send_TCP_client(&client, "x", 1);
            const std::string err = GetCapturedStderr();
            EXPECT_EQ(status, EPIPE);
            EXPECT_EQ(err, std::string("send(): ") + std::strerror(EPIPE) + "\n");
        }
        forget(client);
        EXPECT_EQ(close_TCP_client(&client), 0);
        EXPECT_EQ(client, -1);
    }

    // A descriptor that is no socket at all, and a size below zero.
    int bad = -1;
    CaptureStderr();
    EXPECT_EQ(send_TCP_client(&bad, "x", 1), EBADF);
    EXPECT_EQ(GetCapturedStderr(), std::string("send(): ") + std::strerror(EBADF) + "\n");
    CaptureStdout();
    EXPECT_EQ(send_int16_TCP_client(&bad, nullptr, -1), EINVAL);
    EXPECT_EQ(GetCapturedStdout().rfind("Warning send_int16_TCP_client", 0), 0u);
}

TEST_F(TcpTransport, FatalPathsReturnTheirStatusWhenTheHostKeepsTheProcess)
{
    // Each remaining fatal path prints its line and returns its documented
    // status; the close functions still close everything.
    echo_transport_set_exit_on_failure(0);
    struct Case {
        const char *name;
        std::function<int()> call;
        int status;
        const char *line; // the perror text, before ": "
    };
    int pipe_client = -1;
    int pipe_entry = -1;
    int listening = -1;
    int simple_listening = -1;
    int simple_pipe = -1;
    struct_client table{};
    struct_client full{};
    const Case cases[] = {
        {"close_TCP_client on a non-socket",
         [&] {
             pipe_client = not_a_socket();
             return close_TCP_client(&pipe_client);
         },
         1, "shutdown client"},
        {"close_TCP_server with a non-socket entry",
         [&] {
             init_struct_client(&table, 2);
             table.client_socket[0] = not_a_socket();
             pipe_entry = table.client_socket[0];
             table.client_socket[1] = socket(AF_INET, SOCK_STREAM, 0);
             table.count = 2;
             listening = socket(AF_INET, SOCK_STREAM, 0);
             return close_TCP_server(&listening, &table);
         },
         1, "shutdown server"},
        {"close_TCP_server_simple with a non-socket client",
         [&] {
             simple_listening = socket(AF_INET, SOCK_STREAM, 0);
             simple_pipe = not_a_socket();
             return close_TCP_server_simple(&simple_listening, &simple_pipe);
         },
         1, "shutdown server"},
        {"add_client on a descriptor that is no socket",
         [&] {
             init_struct_client(&full, 1);
             CaptureStdout();
             const int r = add_client(&full, letters, -1);
             GetCapturedStdout();
             return r;
         },
         3, "accept()"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CaptureStderr();
        EXPECT_EQ(c.call(), c.status);
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(err.rfind(std::string(c.line) + ": ", 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    for (const int fd : {pipe_client, listening, simple_listening, simple_pipe})
        EXPECT_EQ(fd, -1);
    EXPECT_FALSE(is_open(pipe_entry));
    EXPECT_EQ(table.client_socket, nullptr);
    EXPECT_EQ(full.count, 0u);
    clear_struct_client(&full);
}

// The single-client server's listening socket is closed while it waits;
// with the fatal paths turned off the set-up returns its accept step.
void simple_server_losing_its_socket_returns()
{
    echo_transport_set_exit_on_failure(0);
    const int port = free_tcp_port();
    close_at_alarm(lowest_free_descriptor(), 100000); // the socket the server creates
    int s = -1;
    int c = 7777;
    sockaddr peer{};
    const int code = init_TCP_server_simple(&s, &c, &peer, port);
    std::exit(code == 5 && c == -1 && errno == EBADF ? 0 : 3);
}

TEST(TcpTransportSwitchDeathTest, SimpleServerAcceptFailureReturnsStepFive)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(simple_server_losing_its_socket_returns(), testing::ExitedWithCode(0),
                "accept\\(\\): ");
}

// ---------------------------------------------------------------- fatal paths

class TcpTransportDeathTest : public TcpTransport {
protected:
    // The server resets the connection and the client has already taken
    // note of the reset: its next send meets a broken pipe.
    void client_send_after_reset(bool samples)
    {
        start_server(1);
        int client = add_one();
        reset_connection(table_.client_socket[0], client);
        int pending = 0;
        socklen_t len = sizeof(pending);
        getsockopt(client, SOL_SOCKET, SO_ERROR, &pending, &len);
        const int16_t frame[2] = {1, 2};
        if (samples)
            send_int16_TCP_client(&client, frame, 2);
        else
            send_TCP_client(&client, "x", 1);
        std::exit(100);
    }
};

void send_on_invalid_descriptor()
{
    int bad = -1;
    send_TCP_client(&bad, "x", 1);
    std::exit(100);
}

void add_client_on_invalid_descriptor()
{
    struct_client t{};
    init_struct_client(&t, 1);
    add_client(&t, letters, -1);
    std::exit(100);
}

// The single-client server's listening socket is closed while it waits: the
// accept fails with EBADF.
void simple_server_losing_its_socket()
{
    const int port = free_tcp_port();
    close_at_alarm(lowest_free_descriptor(), 100000); // the socket the server creates
    int s = -1;
    int c = -1;
    sockaddr peer{};
    init_TCP_server_simple(&s, &c, &peer, port);
    std::exit(100);
}

// A host's signal handler (without SA_RESTART) runs every 20 ms while
// add_client waits; the client connects after 300 ms.
void add_client_under_signals()
{
    struct_client t{};
    int server = -1;
    if (init_TCP_server(&server, 0, &t, 1) != 0)
        std::exit(90);
    const int port = local_port(server);
    std::thread peer = thread_without_alarm([port] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        int fd = -1;
        init_TCP_client(&fd, loopback, port);
    });
    arm_interrupting_timer(20000, 20000);
    add_client(&t, letters, server);
    peer.join();
    std::exit(t.count == 1 ? 0 : 3);
}

// The same for the single-client server.
void simple_server_under_signals()
{
    const int port = free_tcp_port();
    std::thread peer = thread_without_alarm([port] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (int attempt = 0; attempt < 300; ++attempt) {
            int fd = -1;
            if (init_TCP_client(&fd, loopback, port) == 0)
                return;
            close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    arm_interrupting_timer(20000, 20000);
    int s = -1;
    int c = -1;
    sockaddr peer_addr{};
    const int code = init_TCP_server_simple(&s, &c, &peer_addr, port);
    peer.join();
    std::exit(code == 0 && c >= 0 ? 0 : 3);
}

// A descriptor that is not a socket: shutting it down fails.
void close_client_on_non_socket()
{
    int fd = not_a_socket();
    close_TCP_client(&fd);
    std::exit(100);
}

void close_server_with_non_socket_entry()
{
    struct_client t{};
    init_struct_client(&t, 1);
    t.client_socket[0] = not_a_socket();
    t.count = 1;
    int listening = socket(AF_INET, SOCK_STREAM, 0);
    close_TCP_server(&listening, &t);
    std::exit(100);
}

void close_simple_server_with_non_socket_client()
{
    int listening = socket(AF_INET, SOCK_STREAM, 0);
    int fd = not_a_socket();
    close_TCP_server_simple(&listening, &fd);
    std::exit(100);
}

TEST_F(TcpTransportDeathTest, ClientSendToAClosedServerEndsThroughTheErrorPath)
{
    // No broken-pipe signal: the process ends with the error number after
    // the system's error text.
    EXPECT_EXIT(client_send_after_reset(false), testing::ExitedWithCode(EPIPE), "send\\(\\): ");
    EXPECT_EXIT(client_send_after_reset(true), testing::ExitedWithCode(EPIPE), "send\\(\\): ");
    EXPECT_EXIT(send_on_invalid_descriptor(), testing::ExitedWithCode(EBADF), "send\\(\\): ");
}

TEST_F(TcpTransportDeathTest, AcceptFailureEndsTheProcess)
{
    EXPECT_EXIT(add_client_on_invalid_descriptor(), testing::ExitedWithCode(EBADF),
                "accept\\(\\): ");
    EXPECT_EXIT(simple_server_losing_its_socket(), testing::ExitedWithCode(EBADF),
                "accept\\(\\): ");
}

TEST_F(TcpTransportDeathTest, SignalsWhileWaitingForAClientAreNotFailures)
{
    EXPECT_EXIT(add_client_under_signals(), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(simple_server_under_signals(), testing::ExitedWithCode(0), "");
}

TEST_F(TcpTransportDeathTest, ShutdownFailuresEndTheProcess)
{
    EXPECT_EXIT(close_client_on_non_socket(), testing::ExitedWithCode(1), "shutdown client: ");
    EXPECT_EXIT(close_server_with_non_socket_entry(), testing::ExitedWithCode(1),
                "shutdown server: ");
    EXPECT_EXIT(close_simple_server_with_non_socket_client(), testing::ExitedWithCode(1),
                "shutdown server: ");
}

} // namespace
