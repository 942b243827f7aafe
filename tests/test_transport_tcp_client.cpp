// SPDX-License-Identifier: Apache-2.0
// TCP transport, the client and the exchanges: texts, sample frames and count
// headers both ways, set-ups and their failures, a long stream.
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

// ---------------------------------------------------------------- texts and frames

TEST_F(TcpTransport, TextArrivesWithItsTerminator)
{
    ASSERT_NO_FATAL_FAILURE(start_server(4));
    int client = add_one();
    send_TCP_client(&client, "hello", 5);

    char buf[11];
    std::memset(buf, 'x', sizeof(buf));
    CaptureStdout();
    EXPECT_EQ(receive_TCP_server(&table_, buf, 10, 0), 0);
    EXPECT_EQ(GetCapturedStdout(), "tcp size = 6\n");
    EXPECT_EQ(std::memcmp(buf, "hello", 6), 0); // the text and its zero byte
    EXPECT_EQ(buf[6], 'x');

    // The client goes: end of stream, the entry stays.
    forget(client);
    close(client);
    CaptureStdout();
    EXPECT_EQ(receive_TCP_server(&table_, buf, 10, 0), 1);
    EXPECT_EQ(GetCapturedStdout(), "tcp size = 0\nclient disconnected\n");
    EXPECT_EQ(table_.count, 1u);
}

TEST_F(TcpTransport, SampleFramesTravelBothWays)
{
    ASSERT_NO_FATAL_FAILURE(start_server(4));
    int client = add_one();
    const std::vector<int16_t> out = sample_pattern(1000);
    std::vector<int16_t> in(out.size());

    EXPECT_EQ(send_int16_TCP_server(&table_, out.data(), 1000, 0), 0);
    EXPECT_EQ(receive_int16_TCP_client(&client, in.data(), 1000), 0);
    EXPECT_EQ(in, out);

    std::fill(in.begin(), in.end(), 0);
    send_int16_TCP_client(&client, out.data(), 1000);
    EXPECT_EQ(receive_int16_TCP_server(&table_, in.data(), 1000, 0), 0);
    EXPECT_EQ(in, out);

    // Byte texts through the client's plain receive.
    CaptureStdout();
    EXPECT_EQ(send_TCP_server(&table_, "abcd", 4, 0), 0);
    GetCapturedStdout();
    char text[4];
    EXPECT_EQ(receive_TCP_client(&client, text, 4), 0);
    EXPECT_EQ(std::memcmp(text, "abcd", 4), 0);
}

TEST_F(TcpTransport, PeekReadsTheCountHeaderAndLeavesItInTheStream)
{
    ASSERT_NO_FATAL_FAILURE(start_server(4));
    int client = add_one();
    struct Case {
        unsigned char header[4];
        int bytes;
        bool refused; // the size in bytes does not fit an int
    };
    const Case cases[] = {
        {{0x00, 0x00, 0x01, 0x00}, 1024, false},
        {{0x00, 0x00, 0x00, 0x00}, 0, false},
        {{0x00, 0x00, 0x00, 0x03}, 12, false},
        {{0x1F, 0xFF, 0xFF, 0xFF}, 0x7FFFFFFC, false}, // the largest count that fits
        {{0x20, 0x00, 0x00, 0x00}, 0, true},           // 2^31 bytes
        {{0x40, 0x00, 0x00, 0x01}, 0, true},           // would wrap to 4
        {{0xFF, 0xFF, 0xFF, 0xFF}, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        CaptureStdout();
        send_TCP_server(&table_, c.header, 4, 0);
        GetCapturedStdout();
        for (int twice = 0; twice < 2; ++twice) {
            CaptureStdout();
            EXPECT_EQ(peek_TCP_client(&client, 32), c.bytes);
            const std::string out = GetCapturedStdout();
            if (c.refused)
                EXPECT_EQ(out.rfind("Warning", 0), 0u) << out;
            else
                EXPECT_EQ(out, "");
        }
        unsigned char got[4];
        ASSERT_EQ(receive_TCP_client(&client, got, 4), 0);
        EXPECT_EQ(bytes_of(got, 4), bytes_of(c.header, 4));
    }

    CaptureStdout();
    EXPECT_EQ(peek_TCP_client(&client, 16), 0);
    EXPECT_EQ(GetCapturedStdout(), "peek_TCP_client not implemented yet for 16 bits longs data");
}

// ---------------------------------------------------------------- set-up failures

TEST_F(TcpTransport, SetUpFailuresReturnTheFailingStep)
{
    // Step 3: the port is held by a listening socket.
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    own(holder);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    const int busy = local_port(holder);

    int fd = -1;
    CaptureStdout();
    EXPECT_EQ(init_TCP_server(&fd, busy, &table_, 2), 3);
    EXPECT_EQ(GetCapturedStdout(), "error using bind()");
    EXPECT_TRUE(is_open(fd));                 // the socket stays open
    EXPECT_EQ(table_.client_socket, nullptr); // the table is left empty
    close(fd);

    int client_fd = -1;
    sockaddr peer{};
    CaptureStdout();
    EXPECT_EQ(init_TCP_server_simple(&fd, &client_fd, &peer, busy), 3);
    EXPECT_EQ(GetCapturedStdout(), "error using bind()");
    close(fd);

    // Client step 2: nothing listens on a fresh free port.
    CaptureStdout();
    EXPECT_EQ(init_TCP_client(&fd, loopback, free_tcp_port()), 2);
    EXPECT_EQ(GetCapturedStdout(), "error using connect()");
    EXPECT_TRUE(is_open(fd));
    close(fd);

    // Step 1: no descriptor can be created.
    int codes[3] = {0, 0, 0};
    CaptureStdout();
    without_free_descriptors([&] {
        int s = -1, c = -1;
        codes[0] = init_TCP_server(&s, busy, &table_, 2);
        codes[1] = init_TCP_server_simple(&s, &c, &peer, busy);
        codes[2] = init_TCP_client(&c, loopback, busy);
    });
    EXPECT_EQ(GetCapturedStdout(), "error using socket()error using socket()error using socket()");
    EXPECT_EQ(codes[0], 1);
    EXPECT_EQ(codes[1], 1);
    EXPECT_EQ(codes[2], 1);
}

TEST_F(TcpTransport, ConnectionInterruptedBySignalsIsSeenThrough)
{
    // A loopback listener whose accept queue is full drops the connection
    // request, so that connect waits for its retransmission (about a second)
    // while signals without SA_RESTART hit the connecting thread: connect
    // returns EINTR and the attempt goes on in the background. init_TCP_client
    // must wait for its outcome, whichever it is.
    struct Case {
        const char *name;
        bool server_makes_room; // else the listener goes away
        int code;
        const char *trace;
    };
    const Case cases[] = {
        {"the server makes room", true, 0, "Connected\n"},
        {"the server goes away", false, 2, "error using connect()"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int listener = loopback_listener(0); // room for one waiting connection
        ASSERT_GE(listener, 0) << std::strerror(errno);
        own(listener);
        set_timeouts(listener, io_timeout_ms);
        const int port = local_port(listener);
        int filler = -1;
        CaptureStdout();
        const int filled = init_TCP_client(&filler, loopback, port);
        GetCapturedStdout();
        own(filler);
        ASSERT_EQ(filled, 0);
        pollfd queued{listener, POLLIN, 0};
        ASSERT_EQ(poll(&queued, 1, io_timeout_ms), 1); // the queue is full now

        int fd = -1;
        int code = -1;
        CaptureStdout();
        run_interrupted([&] { code = init_TCP_client(&fd, loopback, port); },
                        [&] {
                            // Let the signals land during connect, then decide
                            // the attempt's fate before the request is sent again.
                            std::this_thread::sleep_for(std::chrono::milliseconds(300));
                            if (c.server_makes_room) {
                                own(accept(listener, nullptr, nullptr));
                            } else {
                                forget(listener);
                                close(listener);
                            }
                        });
        const std::string trace = GetCapturedStdout();
        own(fd);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(trace, c.trace);
        if (c.server_makes_room) {
            const int accepted = accept(listener, nullptr, nullptr);
            ASSERT_GE(accepted, 0) << std::strerror(errno);
            own(accepted);
            set_timeouts(accepted, io_timeout_ms);
            send_TCP_client(&fd, "up", 2);
            EXPECT_EQ(read_bytes(accepted, 3), bytes_of("up", 3));
        }
    }
}

TEST_F(TcpTransport, ServerAddressTextsAreConvertedAsInetAddrReadsThem)
{
    ASSERT_NO_FATAL_FAILURE(start_server(8));
    // Other spellings of the loopback address: short, octal, hexadecimal,
    // with a leading zero, with a trailing blank.
    const char *const texts[] = {"127.1", "0177.0.0.1", "0x7f.0.0.1", "127.0.0.01", "127.0.0.1 "};
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        int fd = -1;
        CaptureStdout();
        EXPECT_EQ(init_TCP_client(&fd, text, port_), 0);
        EXPECT_EQ(GetCapturedStdout(), "Connected\n");
        own(fd);
        set_timeouts(fd, io_timeout_ms);
        CaptureStdout();
        add_client(&table_, letters, server_fd_);
        GetCapturedStdout();
        EXPECT_EQ(read_bytes(fd, 28).size(), 28u);
    }
    EXPECT_EQ(table_.count, 5u);
    for (unsigned int i = 0; i < table_.count; ++i)
        own(table_.client_socket[i]);

    // No text at all: nothing to connect to.
    int fd = -1;
    CaptureStdout();
    EXPECT_EQ(init_TCP_client(&fd, nullptr, port_), 2);
    EXPECT_EQ(GetCapturedStdout(), "error using connect()");
    close(fd);
}

// ---------------------------------------------------------------- load and faults

// FNV-1a over the samples of a stream, frame after frame.
struct StreamChecksum {
    uint64_t value = 1469598103934665603ull;
    void add(const int16_t *samples, size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            value ^= static_cast<uint16_t>(samples[i]);
            value *= 1099511628211ull;
        }
    }
};

TEST_F(TcpTransport, LongStreamBothWaysArrivesIntact)
{
    // Frames of varying length go both ways at once, some tens of megabytes
    // each way; each side checksums what it sent and what it received.
    ASSERT_NO_FATAL_FAILURE(start_server(1));
    int client = add_one();
    const int frames = 1800;
    const int longest = 16384;
    auto frame_length = [](int k) { return 2048 + (k * 7919) % 14336; };
    auto fill = [](std::vector<int16_t> &v, int n, uint32_t seed) {
        for (int i = 0; i < n; ++i) {
            seed = seed * 1664525u + 1013904223u;
            v[static_cast<size_t>(i)] = static_cast<int16_t>(seed >> 16);
        }
    };
    struct Side {
        StreamChecksum sent, received;
        int frames_done = 0;
    };
    Side server_side, client_side;
    size_t bytes_each_way = 0;
    for (int k = 0; k < frames; ++k)
        bytes_each_way += 2 * static_cast<size_t>(frame_length(k));

    std::thread server([&] {
        std::vector<int16_t> out(longest), in(longest);
        for (int k = 0; k < frames; ++k) {
            const int n = frame_length(k);
            fill(out, n, 2u * static_cast<uint32_t>(k) + 1u);
            if (send_int16_TCP_server(&table_, out.data(), n, 0) != 0 ||
                receive_int16_TCP_server(&table_, in.data(), n, 0) != 0)
                break;
            server_side.sent.add(out.data(), static_cast<size_t>(n));
            server_side.received.add(in.data(), static_cast<size_t>(n));
            ++server_side.frames_done;
        }
    });
    std::vector<int16_t> out(longest), in(longest);
    for (int k = 0; k < frames; ++k) {
        const int n = frame_length(k);
        fill(out, n, 2u * static_cast<uint32_t>(k));
        send_int16_TCP_client(&client, out.data(), n);
        if (receive_int16_TCP_client(&client, in.data(), n) != 0)
            break;
        client_side.sent.add(out.data(), static_cast<size_t>(n));
        client_side.received.add(in.data(), static_cast<size_t>(n));
        ++client_side.frames_done;
    }
    server.join();

    EXPECT_GE(bytes_each_way, 30u * 1000 * 1000);
    EXPECT_EQ(server_side.frames_done, frames);
    EXPECT_EQ(client_side.frames_done, frames);
    EXPECT_EQ(client_side.received.value, server_side.sent.value);
    EXPECT_EQ(server_side.received.value, client_side.sent.value);
    EXPECT_EQ(table_.count, 1u);
}

TEST_F(TcpTransport, IntConverterGivesTheUnsignedByteValue)
{
    const struct {
        char c;
        int value;
    } cases[] = {{'\0', 0},
                 {'A', 65},
                 {'\x7f', 127},
                 {static_cast<char>(0x80), 128},
                 {static_cast<char>(0xFF), 255}};
    for (const auto &c : cases)
        EXPECT_EQ(int_converter(c.c), c.value);
}

} // namespace
