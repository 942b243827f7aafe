// SPDX-License-Identifier: Apache-2.0
// TCP transport, receives that fail, time out or are interrupted: the stream is never
// left misaligned, a receive time-out bounds a whole frame, signals do not end
// a transfer.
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

// ---------------------------------------------------------------- receive failures

TEST_F(TcpTransport, TimeoutBeforeAFrameLeavesTheStreamAligned)
{
    // The host's receive timeout expires before the first byte: nothing is
    // taken from the stream, the connection stays and the next frame arrives
    // whole.
    ASSERT_NO_FATAL_FAILURE(start_server(2));
    int client = add_one();
    set_timeouts(client, host_timeout_ms);
    set_timeouts(table_.client_socket[0], host_timeout_ms);
    const int16_t frame[4] = {5, 6, 7, 8};
    int16_t buf[4];
    struct Case {
        const char *name;
        std::function<int()> receive;
        std::function<void()> send_frame;
    };
    const Case cases[] = {
        {"receive_int16_TCP_server", [&] { return receive_int16_TCP_server(&table_, buf, 4, 0); },
         [&] { send_int16_TCP_client(&client, frame, 4); }},
        {"receive_int16_TCP_client", [&] { return receive_int16_TCP_client(&client, buf, 4); },
         [&] { send_int16_TCP_server(&table_, frame, 4, 0); }},
        {"receive_TCP_client", [&] { return receive_TCP_client(&client, buf, 8); },
         [&] { send_int16_TCP_server(&table_, frame, 4, 0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CaptureStdout();
        CaptureStderr();
        EXPECT_EQ(c.receive(), 1);
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(GetCapturedStdout(), "");
        EXPECT_EQ(err.rfind("recv(): ", 0), 0u) << err;
        EXPECT_EQ(table_.count, 1u);

        c.send_frame();
        std::fill(std::begin(buf), std::end(buf), 0);
        EXPECT_EQ(c.receive(), 0);
        EXPECT_TRUE(std::equal(std::begin(buf), std::end(buf), frame));
    }
}

TEST_F(TcpTransport, FrameCutShortOnTheServerDropsTheClient)
{
    // Part of a frame has been consumed when the receive fails: the rest
    // would be read as the start of the next frame, so the client is dropped
    // and its connection ended.
    struct Case {
        const char *name;
        bool reset; // the peer resets the connection instead of pausing
    };
    for (const Case &c : {Case{"pause past the host's timeout", false}, Case{"reset", true}}) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start_server(2));
        int client = add_one();
        const int accepted = table_.client_socket[0];
        forget(accepted);
        set_timeouts(accepted, host_timeout_ms);
        const int16_t frames[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        send_int16_TCP_client(&client, frames, 2);
        if (c.reset) {
            forget(client);
            reset_connection(client, accepted);
        }

        int16_t buf[4];
        CaptureStdout();
        CaptureStderr();
        EXPECT_EQ(receive_int16_TCP_server(&table_, buf, 4, 0), 1);
        GetCapturedStderr();
        EXPECT_EQ(GetCapturedStdout(), "client disconnected\n");
        EXPECT_EQ(table_.count, 0u);
        EXPECT_FALSE(is_open(accepted));
        if (!c.reset) {
            // The peer sees the end of the connection instead of a server
            // that waits for the rest of the frame.
            CaptureStdout();
            EXPECT_EQ(receive_int16_TCP_client(&client, buf, 1), 1);
            EXPECT_EQ(GetCapturedStdout(), "server closed\n");
        }
    }
}

TEST_F(TcpTransport, FrameCutShortOnTheClientMakesTheConnectionUnusable)
{
    // The server sends two samples of a four-sample frame and pauses past the
    // client's timeout, then sends the rest and the next frame. No later
    // receive may read [3, 4, 5, 6] as a frame, and the caller can still
    // close its descriptor.
    struct Case {
        const char *name;
        std::function<int(int *, int16_t *)> receive;
    };
    const Case cases[] = {
        {"receive_int16_TCP_client",
         [](int *fd, int16_t *buf) { return receive_int16_TCP_client(fd, buf, 4); }},
        {"receive_TCP_client",
         [](int *fd, int16_t *buf) { return receive_TCP_client(fd, buf, 8); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start_server(1));
        int client = add_one();
        set_timeouts(client, host_timeout_ms);
        const int16_t frames[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        EXPECT_EQ(send_int16_TCP_server(&table_, frames, 2, 0), 0);

        int16_t buf[4];
        CaptureStdout();
        CaptureStderr();
        EXPECT_EQ(c.receive(&client, buf), 1);
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(GetCapturedStdout(), "frame incomplete, connection shut down\n");
        EXPECT_EQ(err.rfind("recv(): ", 0), 0u) << err;

        send_int16_TCP_server(&table_, frames + 2, 6, 0);
        std::fill(std::begin(buf), std::end(buf), 0);
        CaptureStdout();
        CaptureStderr();
        EXPECT_EQ(c.receive(&client, buf), 1);
        EXPECT_EQ(c.receive(&client, buf), 1);
        GetCapturedStderr();
        GetCapturedStdout();
        EXPECT_NE(buf[0], 3);

        forget(client);
        const int number = client;
        CaptureStderr();
        EXPECT_EQ(close_TCP_client(&client), 0);
        EXPECT_EQ(GetCapturedStderr(), "");
        EXPECT_FALSE(is_open(number));
    }
}

TEST_F(TcpTransport, PeerClosingInTheMiddleOfAFrame)
{
    ASSERT_NO_FATAL_FAILURE(start_server(2));
    int client = add_one();
    const int accepted = table_.client_socket[0];
    int16_t buf[4];

    CaptureStdout();
    send_TCP_server(&table_, "abc", 3, 0);
    GetCapturedStdout();
    shutdown(accepted, SHUT_WR);
    CaptureStdout();
    EXPECT_EQ(receive_int16_TCP_client(&client, buf, 4), 1);
    EXPECT_EQ(GetCapturedStdout(), "server closed\n");

    send_TCP_client(&client, "ab", 2);
    shutdown(client, SHUT_WR);
    forget(accepted);
    CaptureStdout();
    EXPECT_EQ(receive_int16_TCP_server(&table_, buf, 4, 0), 1);
    EXPECT_EQ(GetCapturedStdout(), "client disconnected\n");
    EXPECT_EQ(table_.count, 0u);
    EXPECT_FALSE(is_open(accepted));
}

TEST_F(TcpTransport, EmptyFramesNeedNoData)
{
    ASSERT_NO_FATAL_FAILURE(start_server(2));
    int client = add_one();
    int16_t buf[1] = {7};
    CaptureStdout();
    EXPECT_EQ(receive_int16_TCP_server(&table_, buf, 0, 0), 0);
    EXPECT_EQ(receive_int16_TCP_client(&client, buf, 0), 0);
    EXPECT_EQ(receive_TCP_client(&client, buf, 0), 0);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(table_.count, 1u);
    EXPECT_EQ(buf[0], 7);
}

// ---------------------------------------------------------------- interrupted transfers

TEST_F(TcpTransport, InterruptedSendsDeliverTheWholeBuffer)
{
    const size_t n = 2 * 1024 * 1024; // samples: 4 MiB, far beyond the socket buffers
    const std::vector<int16_t> out = sample_pattern(n);
    const size_t bytes = 2 * n;
    struct Case {
        const char *name;
        bool from_server;
        std::function<int(struct_client *, int *)> send;
    };
    const Case cases[] = {
        {"send_TCP_server", true,
         [&](struct_client *t, int *) {
             return send_TCP_server(t, out.data(), static_cast<int>(bytes), 0);
         }},
        {"send_int16_TCP_server", true,
         [&](struct_client *t, int *) {
             return send_int16_TCP_server(t, out.data(), static_cast<int>(n), 0);
         }},
        {"send_TCP_client", false,
         [&](struct_client *, int *fd) {
             return send_TCP_client(fd, out.data(), static_cast<int>(bytes) - 1);
         }},
        {"send_int16_TCP_client", false,
         [&](struct_client *, int *fd) {
             return send_int16_TCP_client(fd, out.data(), static_cast<int>(n));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start_server(1));
        int client = add_one();
        const int accepted = table_.client_socket[0];
        const int sender = c.from_server ? accepted : client;
        const int receiver = c.from_server ? client : accepted;
        const int small = 16 * 1024;
        setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));

        int result = -1;
        std::vector<unsigned char> in(bytes);
        size_t got = 0;
        CaptureStdout();
        run_interrupted([&] { result = c.send(&table_, &client); },
                        [&] {
                            int reads = 0;
                            while (got < bytes) {
                                const size_t want = std::min<size_t>(bytes - got, 32 * 1024);
                                const ssize_t r = recv(receiver, in.data() + got, want, 0);
                                if (r <= 0)
                                    break; // timeout or end: the check below reports it
                                got += static_cast<size_t>(r);
                                if (++reads % 4 == 0)
                                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                            }
                        });
        GetCapturedStdout();
        EXPECT_EQ(result, 0);
        EXPECT_EQ(got, bytes);
        EXPECT_TRUE(std::memcmp(in.data(), out.data(), got) == 0);
        EXPECT_EQ(table_.count, 1u);
    }
}

TEST_F(TcpTransport, InterruptedReceivesCompleteTheFrame)
{
    const size_t n = 64 * 1024;
    const std::vector<int16_t> out = sample_pattern(n);
    struct Case {
        const char *name;
        bool at_client;
        std::function<int(struct_client *, int *, int16_t *)> receive;
    };
    const Case cases[] = {
        {"receive_int16_TCP_client", true,
         [&](struct_client *, int *fd, int16_t *buf) {
             return receive_int16_TCP_client(fd, buf, static_cast<int>(n));
         }},
        {"receive_TCP_client", true,
         [&](struct_client *, int *fd, int16_t *buf) {
             return receive_TCP_client(fd, buf, static_cast<int>(2 * n));
         }},
        {"receive_int16_TCP_server", false,
         [&](struct_client *t, int *, int16_t *buf) {
             return receive_int16_TCP_server(t, buf, static_cast<int>(n), 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start_server(1));
        int client = add_one();
        const int accepted = table_.client_socket[0];
        const int sender = c.at_client ? accepted : client;

        std::vector<int16_t> in(n);
        int result = -1;
        run_interrupted([&] { result = c.receive(&table_, &client, in.data()); },
                        [&] {
                            // The frame arrives in small chunks, slowly.
                            const auto *p = reinterpret_cast<const char *>(out.data());
                            const size_t chunk = 4096;
                            for (size_t off = 0; off < 2 * n; off += chunk) {
                                send(sender, p + off, chunk, MSG_NOSIGNAL);
                                std::this_thread::sleep_for(std::chrono::microseconds(500));
                            }
                        });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(in, out);
        EXPECT_EQ(table_.count, 1u);
    }
}

// ---------------------------------------------------------------- a time-out bounds the whole
// frame

// Sends one byte of data every 150 ms on fd until stopped, the connection
// fails, or three seconds have passed.
// Bytes a Trickler sends at most, one per 150 ms: 30 s of trickling, so that
// a receive the trickle could stretch would last far longer than the bound
// below, whatever the machine's load.
const size_t trickled_bytes = 200;
// The frame's time-out ends such a receive in about 0.2 s; a stretched one
// lasts 30 s. Half of that tells them apart on a loaded machine too.
const double stretched_receive_s = 15.0;

class Trickler {
public:
    Trickler(int fd, const std::vector<unsigned char> &data)
        : worker_([this, fd, data] {
              for (size_t i = 0; i < data.size() && i < trickled_bytes && !stop_; ++i) {
                  if (send(fd, &data[i], 1, MSG_NOSIGNAL) != 1)
                      return;
                  for (int slice = 0; slice < 15 && !stop_; ++slice)
                      std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
          })
    {
    }
    ~Trickler()
    {
        stop_ = true;
        worker_.join();
    }
    Trickler(const Trickler &) = delete;
    Trickler &operator=(const Trickler &) = delete;

private:
    std::atomic<bool> stop_{false};
    std::thread worker_;
};

const int trickle_timeout_ms = 200;

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(TcpTransport, TricklingPeerCannotStretchAFrameOnTheServer)
{
    // A 2 KiB frame trickled at one byte per 150 ms against a 200 ms
    // time-out: each byte comes before the time-out, but the frame cannot.
    // The receive ends within about the time-out as a cut frame does (the
    // client dropped), and the other client of the table is served next.
    ASSERT_NO_FATAL_FAILURE(start_server(2));
    int trickling = add_one();
    int steady = add_one();
    const int accepted = table_.client_socket[0];
    forget(accepted);
    set_timeouts(accepted, trickle_timeout_ms);
    set_timeouts(table_.client_socket[1], trickle_timeout_ms);
    const std::vector<int16_t> frame = sample_pattern(1024);

    int result = -1;
    double elapsed = 0;
    std::vector<int16_t> in(frame.size());
    {
        Trickler trickler(trickling, std::vector<unsigned char>(2048, 0x5A));
        CaptureStdout();
        CaptureStderr();
        const auto start = std::chrono::steady_clock::now();
        result = receive_int16_TCP_server(&table_, in.data(), 1024, 0);
        elapsed = seconds_since(start);
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(GetCapturedStdout(), "client disconnected\n");
        EXPECT_EQ(err, std::string("recv(): ") + std::strerror(EAGAIN) + "\n");
    }
    EXPECT_EQ(result, 1);
    EXPECT_LT(elapsed, stretched_receive_s);
    EXPECT_FALSE(is_open(accepted));
    ASSERT_EQ(table_.count, 1u);

    // The other client: its frames arrive whole, each within the time-out.
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(send_int16_TCP_client(&steady, frame.data(), 1024), 0);
        std::fill(in.begin(), in.end(), 0);
        EXPECT_EQ(receive_int16_TCP_server(&table_, in.data(), 1024, 0), 0);
        EXPECT_EQ(in, frame);
    }
}

TEST_F(TcpTransport, TricklingPeerCannotStretchAFrameOnTheClient)
{
    struct Case {
        const char *name;
        std::function<int(int *, int16_t *)> receive;
    };
    const Case cases[] = {
        {"receive_int16_TCP_client",
         [](int *fd, int16_t *buf) { return receive_int16_TCP_client(fd, buf, 1024); }},
        {"receive_TCP_client",
         [](int *fd, int16_t *buf) { return receive_TCP_client(fd, buf, 2048); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start_server(1));
        int client = add_one();
        set_timeouts(client, trickle_timeout_ms);
        std::vector<int16_t> in(1024);
        int result = -1;
        double elapsed = 0;
        {
            Trickler trickler(table_.client_socket[0], std::vector<unsigned char>(2048, 0x5A));
            CaptureStdout();
            CaptureStderr();
            const auto start = std::chrono::steady_clock::now();
            result = c.receive(&client, in.data());
            elapsed = seconds_since(start);
            const std::string err = GetCapturedStderr();
            EXPECT_EQ(GetCapturedStdout(), "frame incomplete, connection shut down\n");
            EXPECT_EQ(err, std::string("recv(): ") + std::strerror(EAGAIN) + "\n");
        }
        EXPECT_EQ(result, 1);
        EXPECT_LT(elapsed, stretched_receive_s);
    }
}

TEST_F(TcpTransport, SteadyPeerIsUnaffectedByTheFrameTimeOut)
{
    // Frames that come promptly, each in a few pieces and with pauses
    // between frames shorter than the time-out, all arrive whole, both ways.
    // A frame takes about 30 ms, far within the time-out even on a loaded
    // machine, while the ten rounds take longer than it: a deadline carried
    // from one frame to the next would cut one.
    const int steady_timeout_ms = 500;
    ASSERT_NO_FATAL_FAILURE(start_server(1));
    int client = add_one();
    const int accepted = table_.client_socket[0];
    set_timeouts(client, steady_timeout_ms);
    set_timeouts(accepted, steady_timeout_ms);
    const std::vector<int16_t> frame = sample_pattern(4096);
    const auto *bytes = reinterpret_cast<const char *>(frame.data());
    auto send_in_pieces = [&](int fd) {
        for (size_t off = 0; off < 8192; off += 2048) {
            send(fd, bytes + off, 2048, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    for (int k = 0; k < 10; ++k) {
        std::vector<int16_t> in(frame.size());
        int at_server = -1, at_client = -1;
        std::thread peer([&] { send_in_pieces(client); });
        at_server = receive_int16_TCP_server(&table_, in.data(), 4096, 0);
        peer.join();
        EXPECT_EQ(at_server, 0);
        EXPECT_EQ(in, frame);

        std::fill(in.begin(), in.end(), 0);
        std::thread server([&] { send_in_pieces(accepted); });
        at_client = receive_int16_TCP_client(&client, in.data(), 4096);
        server.join();
        EXPECT_EQ(at_client, 0);
        EXPECT_EQ(in, frame);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(table_.count, 1u);
}

// ---------------------------------------------------------------- receive_TCP_server's wait

TEST_F(TcpTransport, TextReceiveThatTimesOutKeepsTheClient)
{
    // Nothing comes within the host's time-out: the trace says what the
    // receive saw, standard error why, and the client is still there.
    ASSERT_NO_FATAL_FAILURE(start_server(2));
    int client = add_one();
    set_timeouts(table_.client_socket[0], host_timeout_ms);
    char buf[11];
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(receive_TCP_server(&table_, buf, 10, 0), 1);
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(GetCapturedStdout(), "tcp size = -1\n");
    EXPECT_EQ(err, std::string("recv(): ") + std::strerror(EAGAIN) + "\n");
    EXPECT_EQ(table_.count, 1u);

    EXPECT_EQ(send_TCP_client(&client, "hello", 5), 0);
    CaptureStdout();
    EXPECT_EQ(receive_TCP_server(&table_, buf, 10, 0), 0);
    EXPECT_EQ(GetCapturedStdout(), "tcp size = 6\n");
    EXPECT_EQ(std::memcmp(buf, "hello", 6), 0);
}

TEST_F(TcpTransport, TextReceiveGoesOnThroughSignals)
{
    // Signals hit the waiting receive again and again; the text sent later
    // still arrives, with or without a time-out on the socket.
    for (const int timeout_ms : {0, io_timeout_ms}) {
        SCOPED_TRACE(timeout_ms);
        ASSERT_NO_FATAL_FAILURE(start_server(1));
        int client = add_one();
        set_timeouts(table_.client_socket[0], timeout_ms);
        char buf[11];
        int result = -1;
        CaptureStdout();
        run_interrupted([&] { result = receive_TCP_server(&table_, buf, 10, 0); },
                        [&] {
                            std::this_thread::sleep_for(std::chrono::milliseconds(300));
                            send_TCP_client(&client, "hello", 5);
                        });
        EXPECT_EQ(GetCapturedStdout(), "tcp size = 6\n");
        EXPECT_EQ(result, 0);
        EXPECT_EQ(std::memcmp(buf, "hello", 6), 0);
        EXPECT_EQ(table_.count, 1u);
    }
}

TEST_F(TcpTransport, TextInTwoPartsArrivesAsTwoResults)
{
    // receive_TCP_server takes the bytes that have arrived: a text whose
    // parts come apart is received in two calls, the first without its
    // terminator.
    ASSERT_NO_FATAL_FAILURE(start_server(1));
    int client = add_one();
    char buf[11] = {0};
    ASSERT_EQ(send(client, "hel", 3, MSG_NOSIGNAL), 3);
    CaptureStdout();
    EXPECT_EQ(receive_TCP_server(&table_, buf, 10, 0), 0);
    EXPECT_EQ(GetCapturedStdout(), "tcp size = 3\n");
    EXPECT_EQ(std::string(buf, 3), "hel");
    ASSERT_EQ(send(client, "lo", 3, MSG_NOSIGNAL), 3);
    CaptureStdout();
    EXPECT_EQ(receive_TCP_server(&table_, buf, 10, 0), 0);
    EXPECT_EQ(GetCapturedStdout(), "tcp size = 3\n");
    EXPECT_EQ(std::string(buf, 3), std::string("lo", 3));
}

} // namespace
