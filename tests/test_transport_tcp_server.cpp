// SPDX-License-Identifier: Apache-2.0
// TCP transport, the server: its client table, its sends, accepting and dropping clients,
// the single-client server.
// A server and clients of the module talk to each other on 127.0.0.1 (the
// fixture is in transport_test_support.h).
#include "TCP_API.h"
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

// ---------------------------------------------------------------- server table

TEST_F(TcpTransport, FirstClientGetsTheSettingsMessage)
{
    // The table is built with room for four clients; the test checks below that this number
    // becomes its capacity and that the first accept fills entry 0.
    ASSERT_NO_FATAL_FAILURE(start_server(4));
    std::string trace;
    std::vector<unsigned char> message;
    // add_one hands back the client's own descriptor and also fills trace with the server's
    // standard output and message with the bytes the client received on connecting.
    const int client = add_one(&trace, &message);

    ASSERT_EQ(table_.count, 1u);
    EXPECT_EQ(table_.capacity, 4u);
    const int accepted = table_.client_socket[0];
    // The trace runs in this order: the accept, the settings being built, the settings being sent,
    // the client's number over the capacity (1 on 4) with its accepted socket, and then the
    // targeted send to entry 0.
    EXPECT_EQ(trace, "Connected\n" + building_trace() + "send settings via tcp\n" +
                         "Client number 1 on 4, connected on socket = " + std::to_string(accepted) +
                         "\n" + "send_TCP_server function, target = 0\n" + "settings sent\n");

    // The settings message is 28 bytes: 14 pairs of an index byte and a letter. For example, i = 0
    // gives 0 and 'A', and i = 13 gives 13 and 'N'.
    std::vector<unsigned char> expected;
    for (int i = 0; i < 14; ++i) {
        expected.push_back(static_cast<unsigned char>(i));
        expected.push_back(static_cast<unsigned char>('A' + i));
    }
    EXPECT_EQ(message, expected);

    // The stored peer address belongs to this client: its port is the client socket's own local
    // port, in network byte order.
    const auto *peer = reinterpret_cast<const sockaddr_in *>(&table_.client_addr[0]);
    EXPECT_EQ(peer->sin_family, AF_INET);
    EXPECT_EQ(ntohl(peer->sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(ntohs(peer->sin_port), local_port(client));
}

TEST_F(TcpTransport, ClientsAreNumberedAndAFullTableAcceptsNothing)
{
    ASSERT_NO_FATAL_FAILURE(start_server(2));
    for (int i = 1; i <= 2; ++i) {
        std::string trace;
        add_one(&trace);
        // Entry i - 1 holds the client numbered i, so the numbering in the trace is one-based.
        const std::string line =
            "Client number " + std::to_string(i) +
            " on 2, connected on socket = " + std::to_string(table_.client_socket[i - 1]) + "\n";
        EXPECT_NE(trace.find(line), std::string::npos) << trace;
    }
    ASSERT_EQ(table_.count, 2u);

    int third = -1;
    CaptureStdout();
    // The connection still completes through the listen backlog while the table is full, so the
    // client-side set-up succeeds.
    ASSERT_EQ(init_TCP_client(&third, loopback, port_), 0);
    GetCapturedStdout();
    own(third);

    CaptureStdout();
    // No accept happens here: add_client prints the refusal and leaves the table at two entries.
    add_client(&table_, letters, server_fd_);
    EXPECT_EQ(GetCapturedStdout(), building_trace() + "too many clients\n");
    EXPECT_EQ(table_.count, 2u);
    // The third connection still waits in the listen queue.
    pollfd p{server_fd_, POLLIN, 0};
    // POLLIN on the listening socket within one second shows that the refused connection is still
    // queued and was not accepted and dropped.
    EXPECT_EQ(poll(&p, 1, 1000), 1);
}

TEST_F(TcpTransport, ClearClientKeepsTheOrderOfTheOthers)
{
    struct Case {
        unsigned int entries;
        unsigned int index;
        std::vector<int> left;
    };
    // Entries 10, 11 and 12 are fake descriptor numbers. For example, removing index 0 of three
    // leaves 11 and 12, moved down one place.
    const Case cases[] = {
        {3, 2, {10, 11}}, // the last entry: nothing moves
        {3, 0, {11, 12}}, // the first of three: the others move down
        {3, 1, {10, 12}},
        {1, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("entries " + std::to_string(c.entries) + ", index " + std::to_string(c.index));
        struct_client t{};
        init_struct_client(&t, 4);
        for (unsigned int i = 0; i < c.entries; ++i) {
            t.client_socket[i] = 10 + static_cast<int>(i);
            // Each address is tagged with its socket's number in its first byte, so the check
            // below can see that the address moved together with its socket.
            t.client_addr[i].sa_data[0] = static_cast<char>(10 + i);
        }
        t.count = c.entries;
        clear_client(&t, c.index);
        ASSERT_EQ(t.count, c.left.size());
        for (unsigned int i = 0; i < t.count; ++i) {
            EXPECT_EQ(t.client_socket[i], c.left[i]);
            EXPECT_EQ(t.client_addr[i].sa_data[0], c.left[i]); // address moved with its socket
        }
        // After clear_struct_client both arrays are released and their pointers are null.
        clear_struct_client(&t);
        EXPECT_EQ(t.client_socket, nullptr);
        EXPECT_EQ(t.client_addr, nullptr);
    }
}

TEST_F(TcpTransport, OutOfRangeRequestsAreIgnoredWithAWarning)
{
    // A full table of two entries, so that any access past count is also past
    // the arrays. The descriptors are invalid: a send that slipped through
    // would fail and remove an entry.
    struct Case {
        const char *name;
        std::function<int(struct_client *)> call;
    };
    int16_t samples[2] = {1, 2};
    char buf[8];
    // Every call must return 1, and clear_client's lambda returns 1 itself so that it fits the
    // same shape. Indexes 2 and 7 are at or past count 2, and -3 and -1 are negative for the
    // receives.
    const Case cases[] = {
        {"clear_client past count",
         [](struct_client *t) {
             clear_client(t, 2);
             return 1;
         }},
        {"send_TCP_server past count",
         [](struct_client *t) { return send_TCP_server(t, "abc", 3, 2); }},
        {"send_int16_TCP_server past count",
         [&](struct_client *t) { return send_int16_TCP_server(t, samples, 2, 7); }},
        {"receive_TCP_server past count",
         [&](struct_client *t) { return receive_TCP_server(t, buf, 4, 2); }},
        {"receive_TCP_server negative index",
         [&](struct_client *t) { return receive_TCP_server(t, buf, 4, -3); }},
        {"receive_int16_TCP_server past count",
         [&](struct_client *t) { return receive_int16_TCP_server(t, samples, 2, 2); }},
        {"receive_int16_TCP_server negative index",
         [&](struct_client *t) { return receive_int16_TCP_server(t, samples, 2, -1); }},
        {"send_TCP_server negative length",
         [](struct_client *t) { return send_TCP_server(t, "abc", -4, 0); }},
        {"receive_TCP_server negative length",
         [&](struct_client *t) { return receive_TCP_server(t, buf, -2, 0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        struct_client t{};
        init_struct_client(&t, 2);
        // The descriptors -1 and -2 are distinct invalid values, so a shifted or removed entry
        // would show up in the checks after the call.
        t.client_socket[0] = -1;
        t.client_socket[1] = -2;
        t.count = 2;
        CaptureStdout();
        EXPECT_EQ(c.call(&t), 1);
        const std::string out = GetCapturedStdout();
        EXPECT_NE(out.find("Warning"), std::string::npos) << out;
        // A warning but no disconnection line means the request was refused before any socket
        // call.
        EXPECT_EQ(out.find("disconnected"), std::string::npos) << out;
        EXPECT_EQ(t.count, 2u);
        EXPECT_EQ(t.client_socket[0], -1);
        EXPECT_EQ(t.client_socket[1], -2);
        clear_struct_client(&t);
    }

    // An empty table, and a table whose arrays were already freed.
    struct_client empty{};
    init_struct_client(&empty, 2);
    CaptureStdout();
    // Clearing index 0 of an empty table warns at the very start of its output and leaves count at
    // 0.
    clear_client(&empty, 0);
    EXPECT_EQ(GetCapturedStdout().rfind("Warning", 0), 0u);
    EXPECT_EQ(empty.count, 0u);
    clear_struct_client(&empty);

    struct_client freed{};
    init_struct_client(&freed, 2);
    // count is set to 1 before the arrays are freed, so the broadcast and the clear below meet an
    // entry count with no arrays behind it and must still only warn.
    freed.count = 1;
    clear_struct_client(&freed);
    CaptureStdout();
    EXPECT_EQ(send_TCP_server(&freed, "abc", 3, -1), 1);
    clear_client(&freed, 0);
    const std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("Warning"), std::string::npos) << out;
}

// ---------------------------------------------------------------- server sends

TEST_F(TcpTransport, BroadcastRemovesTheClientsThatHaveGoneInOrder)
{
    // Each round checks one send kind. send_kind takes a count of samples: 3 samples come out as 6
    // bytes for both kinds.
    for (const bool samples : {false, true}) {
        SCOPED_TRACE(samples ? "send_int16_TCP_server" : "send_TCP_server");
        ASSERT_NO_FATAL_FAILURE(start_server(4));
        int client[4];
        int accepted[4];
        for (int i = 0; i < 4; ++i) {
            client[i] = add_one();
            accepted[i] = table_.client_socket[i];
        }
        const int kept_port[2] = {local_port(client[0]), local_port(client[2])};
        // The clients at positions 2 and 4 (indexes 1 and 3) reset their connections, so the
        // broadcast meets a failure first at index 1 and then at index 3.
        for (int gone : {1, 3}) {
            forget(client[gone]);
            forget(accepted[gone]);
            reset_connection(client[gone], accepted[gone]);
        }

        const int16_t frame[3] = {0x0102, -2, 0x7FFF};
        CaptureStdout();
        const int result = send_kind(samples, frame, 3, -1);
        const std::string trace = samples ? "" : "send_TCP_server function, target = -1\n";
        // The dropped clients are reported by their one-based positions in the table as it was
        // before the broadcast, 2 and then 4. Only the byte variant prints its own trace line.
        EXPECT_EQ(GetCapturedStdout(), trace + "Client 2 disconnected\nClient 4 disconnected\n");
        // The broadcast still reaches the live clients, but the result is 1 because at least one
        // client was dropped.
        EXPECT_EQ(result, 1);
        ASSERT_EQ(table_.count, 2u);
        // Removal keeps the order of the survivors, accepted[0] before accepted[2], and each
        // address moved with its socket, as the port check shows.
        EXPECT_EQ(table_.client_socket[0], accepted[0]);
        EXPECT_EQ(table_.client_socket[1], accepted[2]);
        for (int i = 0; i < 2; ++i) {
            const auto *peer = reinterpret_cast<const sockaddr_in *>(&table_.client_addr[i]);
            EXPECT_EQ(ntohs(peer->sin_port), kept_port[i]);
        }
        for (int gone : {1, 3})
            EXPECT_FALSE(is_open(accepted[gone])) << "dropped client " << gone << " left open";
        for (int i : {0, 2})
            EXPECT_EQ(read_bytes(client[i], 6), bytes_of(frame, 6));

        // With every client alive the broadcast succeeds.
        CaptureStdout();
        // With no gone clients left, the same broadcast returns 0 and the table keeps both
        // entries.
        EXPECT_EQ(send_kind(samples, frame, 3, -1), 0);
        GetCapturedStdout();
        EXPECT_EQ(table_.count, 2u);
    }
}

TEST_F(TcpTransport, TargetedSendToAGoneClientRemovesIt)
{
    for (const bool samples : {false, true}) {
        SCOPED_TRACE(samples ? "send_int16_TCP_server" : "send_TCP_server");
        ASSERT_NO_FATAL_FAILURE(start_server(4));
        const int client = add_one();
        const int accepted = table_.client_socket[0];
        const int16_t frame[2] = {0x0102, 0x0304};

        CaptureStdout();
        EXPECT_EQ(send_kind(samples, frame, 2, 0), 0);
        GetCapturedStdout();
        // Host byte order on the wire, no header.
        EXPECT_EQ(read_bytes(client, 4), (std::vector<unsigned char>{0x02, 0x01, 0x04, 0x03}));

        forget(client);
        forget(accepted);
        reset_connection(client, accepted);
        CaptureStdout();
        // The targeted send to the reset client fails, returns 1, closes the accepted socket and
        // empties the table.
        EXPECT_EQ(send_kind(samples, frame, 2, 0), 1);
        const std::string trace = samples ? "" : "send_TCP_server function, target = 0\n";
        EXPECT_EQ(GetCapturedStdout(), trace + "Client 1 disconnected\n");
        EXPECT_EQ(table_.count, 0u);
        EXPECT_FALSE(is_open(accepted));
    }
}

TEST_F(TcpTransport, SendTimeOutDropsAClientThatNeverReads)
{
    // A client that never reads fills its buffers, and a broadcast then
    // blocks on it: the host's send time-out on that client's socket makes
    // its send fail, so that it is dropped and the clients after it are
    // served. The buffer is far larger than what the small socket buffers
    // of the stuck connection can hold.
    ASSERT_NO_FATAL_FAILURE(start_server(2));
    const int stuck = add_one();
    const int reading = add_one();
    const int stuck_accepted = table_.client_socket[0];
    forget(stuck_accepted);
    // Both ends of the stuck connection get 4096-byte buffers, so the 4 MiB broadcast (4 << 20 =
    // 4194304 bytes) fills them long before it is done.
    const int small = 4096;
    setsockopt(stuck, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    setsockopt(stuck_accepted, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    // The send time-out is set on the server's accepted socket, so the blocked send to the stuck
    // client fails instead of hanging the broadcast.
    set_timeouts(stuck_accepted, host_timeout_ms);

    const std::vector<unsigned char> data(4 << 20, 0xC3);
    std::vector<unsigned char> received;
    // The second client must be drained at the same time as the broadcast, or the send to it would
    // block as well once its buffers filled.
    std::thread reader([&] { received = read_bytes(reading, data.size()); });
    CaptureStdout();
    const int result = send_TCP_server(&table_, data.data(), static_cast<int>(data.size()), -1);
    const std::string out = GetCapturedStdout();
    reader.join();
    EXPECT_EQ(result, 1);
    // The stuck client is entry 0, so it is dropped first, and the reading client still receives
    // all 4194304 bytes intact.
    EXPECT_EQ(out, "send_TCP_server function, target = -1\nClient 1 disconnected\n");
    ASSERT_EQ(table_.count, 1u);
    EXPECT_FALSE(is_open(stuck_accepted));
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data);
}

TEST_F(TcpTransport, PortsAreTakenModulo65536)
{
    const int port = free_tcp_port();
    int fd = -1;
    // A port past 65535 is taken modulo 65536. For example, a free port 40000 passed as 105536
    // binds 40000.
    ASSERT_EQ(init_TCP_server(&fd, port + 65536, &table_, 2), 0);
    own(fd);
    set_timeouts(fd, io_timeout_ms);
    EXPECT_EQ(local_port(fd), port);
    server_fd_ = fd;
    // The fixture's client connects to port_, which is set to port - 65536 (for example -25536),
    // so the client side wraps to the same port too.
    port_ = port - 65536;
    add_one();
    EXPECT_EQ(table_.count, 1u);
}

// ---------------------------------------------------------------- accepting and dropping clients

TEST_F(TcpTransport, ClientsThatComeAndVanishLeaveNoDescriptorBehind)
{
    // A thousand clients connect, get their settings and vanish; each is
    // dropped by the library on one of its three paths. The process ends
    // with the descriptors it had.
    ASSERT_NO_FATAL_FAILURE(start_server(1));
    // Each cycle drops its client by one of three paths, chosen by i % 3, so each path runs about
    // 333 times.
    const int cycles = 1000;
    const int16_t sample[1] = {1};
    int16_t buf[1];
    int cycles_done = 0;
    // The descriptor count is taken before the loop, so any socket the library fails to close in
    // some cycle shows up at the end.
    const int descriptors_before = open_descriptor_count();
    CaptureStdout();
    for (int i = 0; i < cycles; ++i) {
        int client = -1;
        // A failed connect or accept breaks the loop, and the shortfall in cycles_done then fails
        // the test.
        if (init_TCP_client(&client, loopback, port_) != 0) {
            close(client);
            break;
        }
        set_timeouts(client, io_timeout_ms);
        add_client(&table_, letters, server_fd_);
        if (table_.count != 1) {
            close(client);
            break;
        }
        const int accepted = table_.client_socket[0];
        set_timeouts(accepted, io_timeout_ms);
        switch (i % 3) {
        case 0: // the client closes: the server's receive meets the end of the stream
            // The 28-byte settings message is read first, so the close sends an orderly end of
            // stream, and the server's receive then drops the client.
            read_bytes(client, 28);
            close(client);
            receive_int16_TCP_server(&table_, buf, 1, 0);
            break;
        case 1: // the client resets its connection: a targeted send fails
            reset_connection(client, accepted);
            send_int16_TCP_server(&table_, sample, 1, 0);
            break;
        default: // the same for a send to every client
            reset_connection(client, accepted);
            // Two bytes, the one sample, are broadcast to every client.
            send_TCP_server(&table_, sample, 2, -1);
            break;
        }
        // The table has room for one client only, so each cycle must leave it empty or the next
        // accept would be refused.
        if (table_.count != 0)
            break;
        ++cycles_done;
    }
    GetCapturedStdout();
    EXPECT_EQ(cycles_done, cycles);
    EXPECT_EQ(open_descriptor_count(), descriptors_before);
}

TEST_F(TcpTransport, AddClientReturnsWhenNoClientComesInTime)
{
    // The host bounds the wait on the listening socket: add_client reports it
    // and returns without a client, and the socket takes the next one.
    struct Case {
        const char *name;
        std::function<void(int)> bound;
    };
    const Case cases[] = {
        {"receive timeout", [](int fd) { set_timeouts(fd, host_timeout_ms); }},
        {"non-blocking", [](int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start_server(2));
        // The bound goes on the listening socket itself. Either a receive time-out or non-blocking
        // mode makes accept fail with no client waiting instead of waiting forever.
        c.bound(server_fd_);
        CaptureStdout();
        CaptureStderr();
        add_client(&table_, letters, server_fd_);
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(GetCapturedStdout(), building_trace());
        // The failed accept is reported on standard error with the accept() prefix, and no entry
        // is added.
        EXPECT_EQ(err.rfind("accept(): ", 0), 0u) << err;
        EXPECT_EQ(table_.count, 0u);

        std::vector<unsigned char> message;
        // The same listening socket then accepts the next client normally and sends it the full
        // 28-byte settings message.
        add_one(nullptr, &message);
        EXPECT_EQ(table_.count, 1u);
        EXPECT_EQ(message.size(), 28u);
    }
}

TEST_F(TcpTransport, HostClearClientLeavesTheSocketToTheHost)
{
    ASSERT_NO_FATAL_FAILURE(start_server(2));
    int client = add_one();
    const int accepted = table_.client_socket[0];
    // clear_client removes the entry without closing its socket; the socket stays open and usable
    // by whoever holds it.
    clear_client(&table_, 0);
    EXPECT_EQ(table_.count, 0u);
    ASSERT_TRUE(is_open(accepted));
    // The connection still works for the host that holds the socket.
    EXPECT_EQ(send(accepted, "xy", 2, MSG_NOSIGNAL), 2);
    EXPECT_EQ(read_bytes(client, 2), bytes_of("xy", 2));
}

TEST_F(TcpTransport, SimpleServerServesOneClient)
{
    const int port = free_tcp_port();
    int server_fd = -1, accepted = -1, code = -1;
    sockaddr peer{};
    // init_TCP_server_simple blocks until one client connects, so it runs on its own thread while
    // this thread connects.
    std::thread server([&] { code = init_TCP_server_simple(&server_fd, &accepted, &peer, port); });

    int client = -1;
    CaptureStdout();
    // The server may not be listening yet, so the connect is retried every 10 ms, up to 300 times
    // (about 3 s), closing each failed socket.
    for (int attempt = 0; attempt < 300; ++attempt) {
        if (init_TCP_client(&client, loopback, port) == 0)
            break;
        close(client);
        client = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    GetCapturedStdout();
    server.join();
    ASSERT_EQ(code, 0);
    ASSERT_GE(client, 0);
    own(client);
    set_timeouts(client, io_timeout_ms);
    set_timeouts(accepted, io_timeout_ms);

    const auto *peer_in = reinterpret_cast<const sockaddr_in *>(&peer);
    EXPECT_EQ(peer_in->sin_family, AF_INET);
    EXPECT_EQ(ntohs(peer_in->sin_port), local_port(client));

    send_TCP_client(&client, "ping", 4);
    // Five bytes are expected, the fifth being the string's terminating zero, although
    // send_TCP_client was given 4.
    EXPECT_EQ(read_bytes(accepted, 5), bytes_of("ping", 5));

    // The numbers are saved first, because the close sets both variables to -1.
    const int closed[2] = {server_fd, accepted};
    EXPECT_EQ(close_TCP_server_simple(&server_fd, &accepted), 0);
    EXPECT_EQ(server_fd, -1);
    EXPECT_EQ(accepted, -1);
    EXPECT_FALSE(is_open(closed[0]));
    EXPECT_FALSE(is_open(closed[1]));
    CaptureStdout();
    char buf[4];
    // After the server side closes, the client's receive returns 1 and prints its "server closed"
    // line.
    EXPECT_EQ(receive_TCP_client(&client, buf, 4), 1);
    EXPECT_EQ(GetCapturedStdout(), "server closed\n");
}

} // namespace
