// TCP transport: a server and clients of this module talking to each other on
// 127.0.0.1. Every socket has send and receive timeouts and every test arms an
// alarm, so that no test can hang.
#include "TCP_API.h"
#include "transport_test_support.h"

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

// Loopback address given as text to init_TCP_client by the clients here, apart from the
// address-spelling test.
const char *const loopback = "127.0.0.1";
// The 14 characters add_client sends: the settings message carries each with its index, 28 bytes
// in all, and add_client prints one loop line per character.
const char *const letters = "ABCDEFGHIJKLMN";
// Send and receive timeout put on the sockets the fixture creates or accepts, so a blocked call
// fails after five seconds instead of hanging the run.
const int io_timeout_ms = 5000;
// Short timeout that tests put on one end to make a receive or an accept give up while data or a
// client is missing.
const int host_timeout_ms = 150; // a receive timeout that a host might set

// A port that was free a moment ago: a throwaway socket bound to port 0 on
// loopback, read back and released.
int pick_free_port()
{
    // Port 0 lets the system choose a free port; getsockname reads it back and close releases it,
    // so another socket may take it before the caller binds, which start_server answers by trying
    // again.
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof(a);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        // The failure is recorded without stopping the test; the port returned is then 0 when
        // socket or bind failed.
        ADD_FAILURE() << "cannot pick a free port: " << std::strerror(errno);
    }
    close(s);
    return ntohs(a.sin_port);
}

void set_timeouts(int fd, int ms)
{
    // Splits milliseconds into seconds and microseconds: 5000 gives 5 s and 0 µs, 150 gives 0 s
    // and 150000 µs.
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    // Both directions get the same bound; on a listening socket the receive timeout also bounds
    // accept.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// Reads up to n bytes (the socket has a receive timeout) and returns them.
std::vector<unsigned char> read_bytes(int fd, size_t n)
{
    std::vector<unsigned char> out(n);
    size_t got = 0;
    // recv may return fewer bytes than asked, so it is called until n bytes came; EINTR is
    // retried, while a timeout, an error or the end of the stream (0) ends the loop.
    while (got < n) {
        const ssize_t r = recv(fd, out.data() + got, n - got, 0);
        if (r > 0)
            got += static_cast<size_t>(r);
        else if (r < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    // The result is cut to the bytes received, so a short read shows as a shorter vector in the
    // comparisons.
    out.resize(got);
    return out;
}

// Copies n bytes from any object for comparison with read_bytes; bytes_of("up", 3) includes the
// text's zero byte.
std::vector<unsigned char> bytes_of(const void *data, size_t n)
{
    const auto *p = static_cast<const unsigned char *>(data);
    return std::vector<unsigned char>(p, p + n);
}

// Closes one end with a reset and waits until the other end has seen it, so
// that the next send on the other end fails.
void reset_connection(int closing_fd, int other_fd)
{
    linger lg{};
    lg.l_onoff = 1;
    lg.l_linger = 0;
    // A linger time of 0 makes close reset the connection instead of ending it in order.
    setsockopt(closing_fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    close(closing_fd);
    pollfd p{other_fd, POLLIN, 0};
    // The reset makes other_fd readable; waiting for that, at most io_timeout_ms, means the other
    // end already holds the reset when the test's next call runs.
    poll(&p, 1, io_timeout_ms);
}

// The lines that add_client prints while building the settings message.
std::string building_trace()
{
    // Lines for 0 to 13, one per character of letters.
    std::string s = "start add client function\n";
    for (int i = 0; i < 14; ++i)
        s += "i loop " + std::to_string(i) + " on 14\n";
    return s;
}

// Fixture owning a server table, its listening socket and the descriptors a test opens; TearDown
// frees the table, closes the registered descriptors and cancels the alarm.
class TcpTransport : public testing::Test {
protected:
    void SetUp() override
    {
        // Death tests then run in a fresh run of the test program rather than in a fork of this
        // process, which has threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // The default action of SIGALRM ends the process.
        alarm(60); // last resort: a stuck test ends the program instead of CI
    }

    void TearDown() override
    {
        // Each descriptor still registered is closed; tests forget the ones the library or the
        // test closed itself, so a number reused since then is not closed by mistake.
        for (int fd : owned_)
            close(fd);
        // Frees the table arrays of the last server started.
        clear_struct_client(&table_);
        alarm(0);
    }

    void own(int fd) { owned_.insert(fd); }
    void forget(int fd) { owned_.erase(fd); }

    // A listening server on a free port with a table of the given capacity.
    void start_server(int capacity)
    {
        // A test may start several servers in turn; the table starts empty for each.
        clear_struct_client(&table_);
        for (int attempt = 0; attempt < 20; ++attempt) {
            port_ = pick_free_port();
            int fd = -1;
            CaptureStdout();
            // The set-up output is captured and dropped; only the code matters.
            const int code = init_TCP_server(&fd, port_, &table_, capacity);
            GetCapturedStdout();
            if (code == 0) {
                server_fd_ = fd;
                own(fd);
                set_timeouts(fd, io_timeout_ms); // bounds accept as well
                return;
            }
            // The socket may exist even when a later step failed; it is closed before the next
            // port is tried.
            if (fd >= 0)
                close(fd); // the port was taken meanwhile: try another
        }
        // FAIL leaves only this helper, so callers wrap start_server in ASSERT_NO_FATAL_FAILURE to
        // stop the test.
        FAIL() << "no free port found";
    }

    // Connects a client and lets add_client accept it; returns the client's
    // socket, with the settings message already read from it.
    int add_one(std::string *trace = nullptr, std::vector<unsigned char> *message = nullptr)
    {
        int fd = -1;
        CaptureStdout();
        // The client connects before add_client runs: the connection waits in the listen queue, so
        // add_client's accept returns at once in this same thread.
        const int code = init_TCP_client(&fd, loopback, port_);
        add_client(&table_, letters, server_fd_);
        const std::string out = GetCapturedStdout();
        EXPECT_EQ(code, 0);
        own(fd);
        set_timeouts(fd, io_timeout_ms);
        // The last entry is the one add_client just added; if it added none, an entry already
        // registered is registered again, which the set ignores.
        if (table_.count > 0) {
            const int accepted = table_.client_socket[table_.count - 1];
            own(accepted);
            set_timeouts(accepted, io_timeout_ms);
        }
        // Takes the 28-byte settings message off the client's stream so that later reads start at
        // the next frame.
        const std::vector<unsigned char> settings = read_bytes(fd, 28);
        if (trace != nullptr)
            *trace = out;
        if (message != nullptr)
            *message = settings;
        return fd;
    }

    // Sends n samples either as samples or as 2n raw bytes, so one test covers both server sends;
    // 3 samples go as 6 bytes.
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
        struct sigaction sa{};
        // A capture-free lambda converts to a plain handler; doing nothing, it only makes blocking
        // calls return early.
        sa.sa_handler = [](int) {};
        sigemptyset(&sa.sa_mask);
        // No SA_RESTART: an interrupted call returns EINTR or a partial count instead of
        // restarting.
        sa.sa_flags = 0;
        sigaction(SIGUSR1, &sa, &saved_);
    }
    ~Interrupter()
    {
        // Signalling stops before the old action is restored, so no SIGUSR1 arrives under the old
        // action, which by default ends the process.
        stop();
        sigaction(SIGUSR1, &saved_, nullptr);
    }
    void start(pthread_t target)
    {
        // Sends SIGUSR1 to target every 200 µs until stop is called.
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
        // stop runs twice, from run_interrupted and from the destructor; only the first call
        // joins.
        if (worker_.joinable())
            worker_.join();
    }

private:
    struct sigaction saved_{};
    std::atomic<bool> stop_{false};
    std::thread worker_;
};

// Runs fn in a new thread that is interrupted by signals while main_side runs
// in the calling thread.
void run_interrupted(const std::function<void()> &fn, const std::function<void()> &main_side)
{
    Interrupter interrupter;
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    pthread_t handle{};
    std::thread worker([&] {
        // The worker publishes its own handle before setting started, so after the wait below the
        // interrupter gets a valid handle.
        handle = pthread_self();
        started = true;
        fn();
        finished = true;
    });
    while (!started)
        std::this_thread::yield();
    interrupter.start(handle);
    // main_side runs in this thread while fn runs under the signals, typically as the peer whose
    // progress fn waits for.
    main_side();
    // Stop signalling while the worker thread still exists, then join it.
    while (!finished)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    interrupter.stop();
    worker.join();
}

// The same pattern on every call, from the fixed seed 12345, so sender and receiver compare
// against equal vectors; each sample takes bits 16 to 31 of the state.
std::vector<int16_t> sample_pattern(size_t n)
{
    std::vector<int16_t> v(n);
    uint32_t x = 12345;
    for (auto &s : v) {
        x = x * 1103515245u + 12345u;
        s = static_cast<int16_t>(x >> 16);
    }
    return v;
}

// ---------------------------------------------------------------- server table

TEST_F(TcpTransport, FirstClientGetsTheSettingsMessage)
{
    // The table's capacity is 4 and only one client is added.
    ASSERT_NO_FATAL_FAILURE(start_server(4));
    std::string trace;
    std::vector<unsigned char> message;
    const int client = add_one(&trace, &message);

    ASSERT_EQ(table_.count, 1u);
    EXPECT_EQ(table_.capacity, 4u);
    const int accepted = table_.client_socket[0];
    // The trace follows the calls in order: the client's Connected, the building lines, the
    // settings send, the new entry's number out of the capacity with its socket, then the trace of
    // the send to entry 0.
    EXPECT_EQ(trace, "Connected\n" + building_trace() + "send settings via tcp\n" +
                         "Client number 1 on 4, connected on socket = " + std::to_string(accepted) +
                         "\n" + "send_TCP_server function, target = 0\n" + "settings sent\n");

    // 0, 'A', 1, 'B' up to 13, 'N': each character of letters after its index.
    std::vector<unsigned char> expected;
    for (int i = 0; i < 14; ++i) {
        expected.push_back(static_cast<unsigned char>(i));
        expected.push_back(static_cast<unsigned char>('A' + i));
    }
    EXPECT_EQ(message, expected);

    // The table keeps each peer address as a sockaddr; read as sockaddr_in it names the client's
    // loopback address and its local port.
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
        const std::string line = "Client number " + std::to_string(i) +
                                 " on 2, connected on socket = " +
                                 std::to_string(table_.client_socket[i - 1]) + "\n";
        // Numbering counts from 1 while table indexes count from 0.
        EXPECT_NE(trace.find(line), std::string::npos) << trace;
    }
    ASSERT_EQ(table_.count, 2u);

    int third = -1;
    CaptureStdout();
    // The kernel completes the third connection although the table is full, so init_TCP_client
    // succeeds.
    ASSERT_EQ(init_TCP_client(&third, loopback, port_), 0);
    GetCapturedStdout();
    own(third);

    CaptureStdout();
    add_client(&table_, letters, server_fd_);
    // The building lines come before the refusal; no accept is made and the count stays 2.
    EXPECT_EQ(GetCapturedStdout(), building_trace() + "too many clients\n");
    EXPECT_EQ(table_.count, 2u);
    // The third connection still waits in the listen queue.
    pollfd p{server_fd_, POLLIN, 0};
    // A readable listening socket means the connection is still queued, not accepted.
    EXPECT_EQ(poll(&p, 1, 1000), 1);
}

TEST_F(TcpTransport, ClearClientKeepsTheOrderOfTheOthers)
{
    struct Case {
        unsigned int entries;
        unsigned int index;
        std::vector<int> left;
    };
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
            // Fake descriptors 10, 11, 12 with address bytes of the same number; clear_client
            // leaves sockets open, as HostClearClientLeavesTheSocketToTheHost shows, so these
            // numbers are never closed.
            t.client_socket[i] = 10 + static_cast<int>(i);
            t.client_addr[i].sa_data[0] = static_cast<char>(10 + i);
        }
        t.count = c.entries;
        clear_client(&t, c.index);
        ASSERT_EQ(t.count, c.left.size());
        for (unsigned int i = 0; i < t.count; ++i) {
            EXPECT_EQ(t.client_socket[i], c.left[i]);
            EXPECT_EQ(t.client_addr[i].sa_data[0], c.left[i]); // address moved with its socket
        }
        clear_struct_client(&t);
        // clear_struct_client frees both arrays and sets them to null.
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
    // Targets equal to count, beyond it or negative, and negative lengths; target -1 is left out
    // because the send functions take it as a broadcast.
    const Case cases[] = {
        {"clear_client past count", [](struct_client *t) { clear_client(t, 2); return 1; }},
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
        t.client_socket[0] = -1;
        t.client_socket[1] = -2;
        t.count = 2;
        CaptureStdout();
        // Each call must report 1; the clear_client case returns 1 from its own lambda.
        EXPECT_EQ(c.call(&t), 1);
        const std::string out = GetCapturedStdout();
        // Warned, and no entry dropped as a disconnected client.
        EXPECT_NE(out.find("Warning"), std::string::npos) << out;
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
    clear_client(&empty, 0);
    // rfind(..., 0) == 0 means the output starts with Warning.
    EXPECT_EQ(GetCapturedStdout().rfind("Warning", 0), 0u);
    EXPECT_EQ(empty.count, 0u);
    clear_struct_client(&empty);

    struct_client freed{};
    init_struct_client(&freed, 2);
    // count is set before the arrays are freed; whatever clear_struct_client leaves in it, the
    // broadcast and the removal must warn instead of using the arrays.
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
    // Run once per server send: bytes, then samples.
    for (const bool samples : {false, true}) {
        SCOPED_TRACE(samples ? "send_int16_TCP_server" : "send_TCP_server");
        ASSERT_NO_FATAL_FAILURE(start_server(4));
        int client[4];
        int accepted[4];
        for (int i = 0; i < 4; ++i) {
            client[i] = add_one();
            accepted[i] = table_.client_socket[i];
        }
        // Ports of the clients that stay, kept to check that each address moved down with its
        // socket.
        const int kept_port[2] = {local_port(client[0]), local_port(client[2])};
        for (int gone : {1, 3}) {
            // Both ends are forgotten: reset_connection closes the client, and the library closes
            // the accepted socket when it drops the entry.
            forget(client[gone]);
            forget(accepted[gone]);
            reset_connection(client[gone], accepted[gone]);
        }

        const int16_t frame[3] = {0x0102, -2, 0x7FFF};
        CaptureStdout();
        // Target -1 sends to every entry.
        const int result = send_kind(samples, frame, 3, -1);
        // Only the byte send prints a trace line.
        const std::string trace = samples ? "" : "send_TCP_server function, target = -1\n";
        // Entries 2 and 4, counting from 1, are reported in table order.
        EXPECT_EQ(GetCapturedStdout(), trace + "Client 2 disconnected\nClient 4 disconnected\n");
        // 1 because at least one send failed, though the others received the frame.
        EXPECT_EQ(result, 1);
        // The table is compacted to the survivors, accepted[0] and accepted[2], in their order.
        ASSERT_EQ(table_.count, 2u);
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
        // 0 once no send fails.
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
        // Target 0 is the first entry.
        EXPECT_EQ(send_kind(samples, frame, 2, 0), 0);
        GetCapturedStdout();
        // Host byte order on the wire, no header.
        EXPECT_EQ(read_bytes(client, 4), (std::vector<unsigned char>{0x02, 0x01, 0x04, 0x03}));

        forget(client);
        forget(accepted);
        reset_connection(client, accepted);
        CaptureStdout();
        // A failed send to the target drops its entry and closes its socket.
        EXPECT_EQ(send_kind(samples, frame, 2, 0), 1);
        const std::string trace = samples ? "" : "send_TCP_server function, target = 0\n";
        EXPECT_EQ(GetCapturedStdout(), trace + "Client 1 disconnected\n");
        EXPECT_EQ(table_.count, 0u);
        EXPECT_FALSE(is_open(accepted));
    }
}

// ---------------------------------------------------------------- texts and frames

TEST_F(TcpTransport, TextArrivesWithItsTerminator)
{
    ASSERT_NO_FATAL_FAILURE(start_server(4));
    int client = add_one();
    // send_TCP_client sends the text's zero byte too: 6 bytes for "hello".
    send_TCP_client(&client, "hello", 5);

    char buf[11];
    // The fill shows how far the receive wrote: it takes the 6 bytes at hand, though 10 were
    // allowed, and stops.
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
    // The end of the stream gives 1 and reports the client, but this receive keeps the entry,
    // unlike the sample receives below.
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
    // 1000 samples each way, compared sample by sample.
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
    // The header is a 4-byte count, most significant byte first, of 4-byte items: 0x100 = 256
    // gives 1024, 3 gives 12, 0x1FFFFFFF gives 0x7FFFFFFC; 0x20000000 would be 2^31 bytes and
    // 0x40000001 wraps to 4, so both give 0 with a warning.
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
        // Peeking twice gives the same answer, and the whole header can then still be received.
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
    // Width 16 is refused with a message that ends without a newline.
    EXPECT_EQ(GetCapturedStdout(), "peek_TCP_client not implemented yet for 16 bits longs data");
}

TEST_F(TcpTransport, PortsAreTakenModulo65536)
{
    const int port = pick_free_port();
    int fd = -1;
    // The port is taken modulo 65536, so port + 65536 binds to port itself.
    ASSERT_EQ(init_TCP_server(&fd, port + 65536, &table_, 2), 0);
    own(fd);
    set_timeouts(fd, io_timeout_ms);
    EXPECT_EQ(local_port(fd), port);
    server_fd_ = fd;
    // port - 65536 reaches the same port: for 40000 both 105536 and -25536 give 40000.
    port_ = port - 65536;
    add_one();
    EXPECT_EQ(table_.count, 1u);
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
    // Bound to every address on a port the system picks, then listening, so the server's bind on
    // that port fails.
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    const int busy = local_port(holder);

    int fd = -1;
    CaptureStdout();
    // 3 is the bind step; the message has no newline.
    EXPECT_EQ(init_TCP_server(&fd, busy, &table_, 2), 3);
    EXPECT_EQ(GetCapturedStdout(), "error using bind()");
    // The socket from the failed set-up stays open for the caller to close.
    EXPECT_TRUE(is_open(fd)); // the socket stays open
    EXPECT_EQ(table_.client_socket, nullptr); // the table is not touched
    close(fd);

    int client_fd = -1;
    sockaddr peer{};
    CaptureStdout();
    EXPECT_EQ(init_TCP_server_simple(&fd, &client_fd, &peer, busy), 3);
    EXPECT_EQ(GetCapturedStdout(), "error using bind()");
    close(fd);

    // Client step 2: nothing listens on a fresh free port.
    CaptureStdout();
    // A free port with no listener refuses the connection: step 2.
    EXPECT_EQ(init_TCP_client(&fd, loopback, pick_free_port()), 2);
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
    // One message per call, in call order, with nothing between them.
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
        // Listener with room for one queued connection, which filler takes.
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
        // The listener turns readable once filler's connection is queued.
        ASSERT_EQ(poll(&queued, 1, io_timeout_ms), 1); // the queue is full now

        int fd = -1;
        int code = -1;
        CaptureStdout();
        // The connect runs in the interrupted worker thread while the main side decides its
        // outcome.
        run_interrupted([&] { code = init_TCP_client(&fd, loopback, port); },
                        [&] {
                            // Let the signals land during connect, then decide
                            // the attempt's fate before the request is sent again.
                            std::this_thread::sleep_for(std::chrono::milliseconds(300));
                            if (c.server_makes_room) {
                                // accept takes filler's queued connection and frees the room for
                                // the request sent again; the descriptor is registered so TearDown
                                // closes it.
                                own(accept(listener, nullptr, nullptr));
                            } else {
                                // The listener is closed here, so it is forgotten first.
                                forget(listener);
                                close(listener);
                            }
                        });
        const std::string trace = GetCapturedStdout();
        // fd is registered whatever the outcome: it exists after a failed connect too.
        own(fd);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(trace, c.trace);
        if (c.server_makes_room) {
            // The second accept yields the connection init_TCP_client made.
            const int accepted = accept(listener, nullptr, nullptr);
            ASSERT_GE(accepted, 0) << std::strerror(errno);
            own(accepted);
            set_timeouts(accepted, io_timeout_ms);
            send_TCP_client(&fd, "up", 2);
            // "up" arrives with its zero byte, 3 bytes.
            EXPECT_EQ(read_bytes(accepted, 3), bytes_of("up", 3));
        }
    }
}

TEST_F(TcpTransport, ServerAddressTextsAreConvertedAsInetAddrReadsThem)
{
    // Capacity 8 holds the 5 clients of this test.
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
        // Each accepted client gets the full 28-byte settings message.
        EXPECT_EQ(read_bytes(fd, 28).size(), 28u);
    }
    EXPECT_EQ(table_.count, 5u);
    // add_one was not used, so the accepted sockets are registered here.
    for (unsigned int i = 0; i < table_.count; ++i)
        own(table_.client_socket[i]);

    // No text at all: nothing to connect to.
    int fd = -1;
    CaptureStdout();
    // A null text connects to nothing: step 2, with the socket left for the caller.
    EXPECT_EQ(init_TCP_client(&fd, nullptr, port_), 2);
    EXPECT_EQ(GetCapturedStdout(), "error using connect()");
    close(fd);
}

// ---------------------------------------------------------------- receive failures

TEST_F(TcpTransport, TimeoutBeforeAFrameLeavesTheStreamAligned)
{
    // The host's receive timeout expires before the first byte: nothing is
    // taken from the stream, the connection stays and the next frame arrives
    // whole.
    ASSERT_NO_FATAL_FAILURE(start_server(2));
    int client = add_one();
    // Short timeouts on both ends make a receive give up after 150 ms when nothing has arrived.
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
        // The timeout gives 1, an error text on stderr starting with recv(): and nothing on
        // stdout; the entry stays.
        EXPECT_EQ(c.receive(), 1);
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(GetCapturedStdout(), "");
        EXPECT_EQ(err.rfind("recv(): ", 0), 0u) << err;
        EXPECT_EQ(table_.count, 1u);

        // The frame sent after the timeout arrives whole, so the stream was not shifted.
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
        // The short timeout ends the server's wait for the missing half in the pause case; the
        // socket is forgotten since the library closes it.
        set_timeouts(accepted, host_timeout_ms);
        const int16_t frames[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        // Two of the four samples the server waits for.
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
        // The library closed the accepted socket when it dropped the client.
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
        {"receive_int16_TCP_client", [](int *fd, int16_t *buf) { return receive_int16_TCP_client(fd, buf, 4); }},
        {"receive_TCP_client", [](int *fd, int16_t *buf) { return receive_TCP_client(fd, buf, 8); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start_server(1));
        int client = add_one();
        // Only the client's timeout is short, so its receive gives up after the first half.
        set_timeouts(client, host_timeout_ms);
        const int16_t frames[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        EXPECT_EQ(send_int16_TCP_server(&table_, frames, 2, 0), 0);

        int16_t buf[4];
        CaptureStdout();
        CaptureStderr();
        EXPECT_EQ(c.receive(&client, buf), 1);
        const std::string err = GetCapturedStderr();
        // A partial frame makes the library shut the connection down and report it.
        EXPECT_EQ(GetCapturedStdout(), "frame incomplete, connection shut down\n");
        EXPECT_EQ(err.rfind("recv(): ", 0), 0u) << err;

        // Samples 3 and 4, the rest of the cut frame, followed by the next frame 5 to 8.
        send_int16_TCP_server(&table_, frames + 2, 6, 0);
        std::fill(std::begin(buf), std::end(buf), 0);
        CaptureStdout();
        CaptureStderr();
        // Both receives fail on the shut connection; buf[0] not 3 shows the rest of the cut frame
        // was not taken as a frame.
        EXPECT_EQ(c.receive(&client, buf), 1);
        EXPECT_EQ(c.receive(&client, buf), 1);
        GetCapturedStderr();
        GetCapturedStdout();
        EXPECT_NE(buf[0], 3);

        forget(client);
        CaptureStderr();
        // The descriptor stays the caller's after the shutdown and closes without error text.
        close_TCP_client(&client);
        EXPECT_EQ(GetCapturedStderr(), "");
        EXPECT_FALSE(is_open(client));
    }
}

TEST_F(TcpTransport, PeerClosingInTheMiddleOfAFrame)
{
    ASSERT_NO_FATAL_FAILURE(start_server(2));
    int client = add_one();
    const int accepted = table_.client_socket[0];
    int16_t buf[4];

    CaptureStdout();
    // Three bytes, then the server's write side ends: the client's 8-byte receive gets 3 and meets
    // the end.
    send_TCP_server(&table_, "abc", 3, 0);
    GetCapturedStdout();
    shutdown(accepted, SHUT_WR);
    CaptureStdout();
    EXPECT_EQ(receive_int16_TCP_client(&client, buf, 4), 1);
    EXPECT_EQ(GetCapturedStdout(), "server closed\n");

    // "ab" with its zero byte is 3 bytes, fewer than the 8 the server's receive asks for; the
    // receive drops the client and closes its socket.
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
    // A count of 0 returns 0 without reading or printing and leaves buf as it was.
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
    // The sockets are shrunk to 16 KiB below, so the sender blocks many times while signals hit
    // it.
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
         [&](struct_client *t, int *) { return send_TCP_server(t, out.data(), static_cast<int>(bytes), 0); }},
        {"send_int16_TCP_server", true,
         [&](struct_client *t, int *) { return send_int16_TCP_server(t, out.data(), static_cast<int>(n), 0); }},
        {"send_TCP_client", false,
         [&](struct_client *, int *fd) { send_TCP_client(fd, out.data(), static_cast<int>(bytes) - 1); return 0; }},
        {"send_int16_TCP_client", false,
         [&](struct_client *, int *fd) { send_int16_TCP_client(fd, out.data(), static_cast<int>(n)); return 0; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start_server(1));
        int client = add_one();
        const int accepted = table_.client_socket[0];
        const int sender = c.from_server ? accepted : client;
        const int receiver = c.from_server ? client : accepted;
        const int small = 16 * 1024;
        // Small buffers force many partial sends.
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
                                // The reader takes at most 32 KiB per recv and pauses every fourth
                                // read, so the sender keeps finding full buffers.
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
        // Interrupted sends still report success and keep the client.
        EXPECT_EQ(result, 0);
        EXPECT_EQ(got, bytes);
        EXPECT_TRUE(std::memcmp(in.data(), out.data(), got) == 0);
        EXPECT_EQ(table_.count, 1u);
    }
}

TEST_F(TcpTransport, InterruptedReceivesCompleteTheFrame)
{
    // 64 Ki samples, 128 KiB.
    const size_t n = 64 * 1024;
    const std::vector<int16_t> out = sample_pattern(n);
    struct Case {
        const char *name;
        bool at_client;
        std::function<int(struct_client *, int *, int16_t *)> receive;
    };
    const Case cases[] = {
        {"receive_int16_TCP_client", true,
         [&](struct_client *, int *fd, int16_t *buf) { return receive_int16_TCP_client(fd, buf, static_cast<int>(n)); }},
        {"receive_TCP_client", true,
         [&](struct_client *, int *fd, int16_t *buf) { return receive_TCP_client(fd, buf, static_cast<int>(2 * n)); }},
        {"receive_int16_TCP_server", false,
         [&](struct_client *t, int *, int16_t *buf) { return receive_int16_TCP_server(t, buf, static_cast<int>(n), 0); }},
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
                            // 32 chunks of 4096 bytes 500 µs apart: the receiver waits between
                            // chunks while signals arrive every 200 µs.
                            for (size_t off = 0; off < 2 * n; off += chunk) {
                                // MSG_NOSIGNAL: a closed peer gives an error instead of SIGPIPE.
                                send(sender, p + off, chunk, MSG_NOSIGNAL);
                                std::this_thread::sleep_for(std::chrono::microseconds(500));
                            }
                        });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(in, out);
        EXPECT_EQ(table_.count, 1u);
    }
}

// ---------------------------------------------------------------- load and faults

// FNV-1a over the samples of a stream, frame after frame.
struct StreamChecksum {
    // FNV-1a 64-bit offset basis and prime; the hash depends on order, so a lost, doubled or
    // reordered sample changes it.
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
    // Lengths from 2048 to 16383 samples, within longest; k = 1 gives 2048 + 7919 = 9967.
    auto frame_length = [](int k) { return 2048 + (k * 7919) % 14336; };
    // A linear congruential sequence per frame; the server uses odd seeds 2k + 1, the client even
    // ones 2k, so the two directions carry different data.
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
    // Roughly 33 MB each way: 1800 frames of about 9200 samples of 2 bytes.
    for (int k = 0; k < frames; ++k)
        bytes_each_way += 2 * static_cast<size_t>(frame_length(k));

    std::thread server([&] {
        std::vector<int16_t> out(longest), in(longest);
        for (int k = 0; k < frames; ++k) {
            const int n = frame_length(k);
            fill(out, n, 2u * static_cast<uint32_t>(k) + 1u);
            // The server sends then receives each frame; a failure stops its loop, and frames_done
            // shows how far it got.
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
        // The client sends its frame before receiving the server's, the same order as the server
        // thread.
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
    // Each side's received checksum must equal the other side's sent checksum.
    EXPECT_EQ(client_side.received.value, server_side.sent.value);
    EXPECT_EQ(server_side.received.value, client_side.sent.value);
    EXPECT_EQ(table_.count, 1u);
}

TEST_F(TcpTransport, ClientsThatComeAndVanishLeaveNoDescriptorBehind)
{
    // A thousand clients connect, get their settings and vanish; each is
    // dropped by the library on one of its three paths. The process ends
    // with the descriptors it had.
    ASSERT_NO_FATAL_FAILURE(start_server(1));
    const int cycles = 1000;
    const int16_t sample[1] = {1};
    int16_t buf[1];
    int cycles_done = 0;
    // Taken before the loop; after 1000 drops the count must be the same.
    const int descriptors_before = open_descriptor_count();
    CaptureStdout();
    for (int i = 0; i < cycles; ++i) {
        int client = -1;
        // On failure the client's socket is closed and the loop stops; cycles_done shows where.
        if (init_TCP_client(&client, loopback, port_) != 0) {
            close(client);
            break;
        }
        set_timeouts(client, io_timeout_ms);
        add_client(&table_, letters, server_fd_);
        // Capacity 1: the entry must be free again after each cycle, else add_client finds the
        // table full.
        if (table_.count != 1) {
            close(client);
            break;
        }
        const int accepted = table_.client_socket[0];
        set_timeouts(accepted, io_timeout_ms);
        switch (i % 3) {
        case 0: // the client closes: the server's receive meets the end of the stream
            // The settings are read first, so the client closes with nothing unread.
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
            send_TCP_server(&table_, sample, 2, -1);
            break;
        }
        // Each path must have dropped the entry.
        if (table_.count != 0)
            break;
        ++cycles_done;
    }
    GetCapturedStdout();
    EXPECT_EQ(cycles_done, cycles);
    // Equal counts show the library closed each accepted socket it dropped.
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
        c.bound(server_fd_);
        CaptureStdout();
        CaptureStderr();
        add_client(&table_, letters, server_fd_);
        const std::string err = GetCapturedStderr();
        // The message is built before the accept, so the loop lines appear although no client
        // comes.
        EXPECT_EQ(GetCapturedStdout(), building_trace());
        // The failed accept is reported on stderr and add_client returns without an entry.
        EXPECT_EQ(err.rfind("accept(): ", 0), 0u) << err;
        EXPECT_EQ(table_.count, 0u);

        std::vector<unsigned char> message;
        // The same listening socket then accepts a client normally.
        add_one(nullptr, &message);
        EXPECT_EQ(table_.count, 1u);
        EXPECT_EQ(message.size(), 28u);
    }
}

// ---------------------------------------------------------------- closing

TEST_F(TcpTransport, CloseServerEndsEveryConnection)
{
    ASSERT_NO_FATAL_FAILURE(start_server(3));
    int clients[2] = {add_one(), add_one()};
    // The library closes these sockets and the listening socket, so the fixture forgets them.
    for (unsigned int i = 0; i < table_.count; ++i)
        forget(table_.client_socket[i]);
    forget(server_fd_);

    CaptureStdout();
    // close_TCP_server ends both connections, closes the listening socket and frees the arrays,
    // printing nothing.
    close_TCP_server(&server_fd_, &table_);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_FALSE(is_open(server_fd_));
    EXPECT_EQ(table_.client_socket, nullptr);
    EXPECT_EQ(table_.client_addr, nullptr);

    int16_t buf[2];
    CaptureStdout();
    // At the end of the stream peek returns 0; each of the three calls prints server closed.
    EXPECT_EQ(peek_TCP_client(&clients[0], 32), 0);
    EXPECT_EQ(receive_TCP_client(&clients[0], buf, 4), 1);
    EXPECT_EQ(receive_int16_TCP_client(&clients[1], buf, 2), 1);
    EXPECT_EQ(GetCapturedStdout(), "server closed\nserver closed\nserver closed\n");

    // An empty table: only the listening socket is closed.
    ASSERT_NO_FATAL_FAILURE(start_server(3));
    forget(server_fd_);
    close_TCP_server(&server_fd_, &table_);
    EXPECT_FALSE(is_open(server_fd_));
    EXPECT_EQ(table_.client_socket, nullptr);
}

TEST_F(TcpTransport, CloseClientEndsTheConnection)
{
    ASSERT_NO_FATAL_FAILURE(start_server(2));
    int client = add_one();
    const int accepted = table_.client_socket[0];
    forget(client);
    // The library closes the client end, so it is forgotten first.
    close_TCP_client(&client);
    EXPECT_FALSE(is_open(client));

    int16_t buf[2];
    forget(accepted);
    CaptureStdout();
    // The server's sample receive meets the end of the stream, drops the entry and closes its
    // socket.
    EXPECT_EQ(receive_int16_TCP_server(&table_, buf, 2, 0), 1);
    EXPECT_EQ(GetCapturedStdout(), "client disconnected\n");
    EXPECT_EQ(table_.count, 0u);
    EXPECT_FALSE(is_open(accepted));
}

TEST_F(TcpTransport, HostClearClientLeavesTheSocketToTheHost)
{
    ASSERT_NO_FATAL_FAILURE(start_server(2));
    int client = add_one();
    const int accepted = table_.client_socket[0];
    // clear_client only removes the entry; the socket stays open and registered with the test.
    clear_client(&table_, 0);
    EXPECT_EQ(table_.count, 0u);
    ASSERT_TRUE(is_open(accepted));
    // The connection still works for the host that holds the socket.
    EXPECT_EQ(send(accepted, "xy", 2, MSG_NOSIGNAL), 2);
    EXPECT_EQ(read_bytes(client, 2), bytes_of("xy", 2));
}

TEST_F(TcpTransport, ClosingAfterThePeerResetTheConnectionGoesOn)
{
    // Server side: one of two clients has reset its connection and is still
    // in the table.
    ASSERT_NO_FATAL_FAILURE(start_server(2));
    int gone = add_one();
    int kept = add_one();
    forget(gone);
    // gone's end resets; entry 0 still holds the accepted socket of that connection.
    reset_connection(gone, table_.client_socket[0]);
    const int accepted[2] = {table_.client_socket[0], table_.client_socket[1]};
    forget(accepted[0]);
    forget(accepted[1]);
    forget(server_fd_);
    CaptureStderr();
    // Closing both entries, one of them reset, prints nothing to stderr and closes every socket.
    close_TCP_server(&server_fd_, &table_);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_FALSE(is_open(accepted[0]));
    EXPECT_FALSE(is_open(accepted[1]));
    EXPECT_FALSE(is_open(server_fd_));
    char buf[4];
    CaptureStdout();
    // The other client sees its connection end.
    EXPECT_EQ(receive_TCP_client(&kept, buf, 4), 1);
    EXPECT_EQ(GetCapturedStdout(), "server closed\n");

    // Client side: the server reset the connection.
    ASSERT_NO_FATAL_FAILURE(start_server(1));
    int client = add_one();
    forget(table_.client_socket[0]);
    // The accepted socket is closed by the reset, so the entry is emptied by hand and TearDown
    // only frees the arrays.
    reset_connection(table_.client_socket[0], client);
    table_.count = 0;
    forget(client);
    CaptureStderr();
    // close_TCP_client on a connection the server reset closes it without error text.
    close_TCP_client(&client);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_FALSE(is_open(client));
}

TEST_F(TcpTransport, SimpleServerServesOneClient)
{
    const int port = pick_free_port();
    int server_fd = -1, accepted = -1, code = -1;
    sockaddr peer{};
    // init_TCP_server_simple binds, listens and waits for one client in its own thread.
    std::thread server([&] { code = init_TCP_server_simple(&server_fd, &accepted, &peer, port); });

    int client = -1;
    CaptureStdout();
    // The server may not listen yet: up to 300 attempts 10 ms apart, each failed socket closed.
    for (int attempt = 0; attempt < 300; ++attempt) {
        if (init_TCP_client(&client, loopback, port) == 0)
            break;
        close(client);
        client = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    GetCapturedStdout();
    // Joined before checking: the server returns after accepting.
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
    // "ping" plus its zero byte.
    EXPECT_EQ(read_bytes(accepted, 5), bytes_of("ping", 5));

    // Closes both sockets; the client then reads the end of the stream.
    close_TCP_server_simple(&server_fd, &accepted);
    EXPECT_FALSE(is_open(accepted));
    EXPECT_FALSE(is_open(server_fd));
    CaptureStdout();
    char buf[4];
    EXPECT_EQ(receive_TCP_client(&client, buf, 4), 1);
    EXPECT_EQ(GetCapturedStdout(), "server closed\n");
}

TEST_F(TcpTransport, IntConverterGivesTheUnsignedByteValue)
{
    const struct {
        char c;
        int value;
    } cases[] = {{'\0', 0}, {'A', 65}, {'\x7f', 127}, {static_cast<char>(0x80), 128},
                 {static_cast<char>(0xFF), 255}};
    // The char is taken as unsigned: 0x80 gives 128 and 0xFF 255, never a negative number.
    for (const auto &c : cases)
        EXPECT_EQ(int_converter(c.c), c.value);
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
        // Reading SO_ERROR takes the pending reset error off the socket, so the send below fails
        // with EPIPE.
        getsockopt(client, SOL_SOCKET, SO_ERROR, &pending, &len);
        const int16_t frame[2] = {1, 2};
        if (samples)
            send_int16_TCP_client(&client, frame, 2);
        else
            send_TCP_client(&client, "x", 1);
        // Reached only if the send returned; the test expects an exit code of EPIPE, so 100 fails
        // it.
        std::exit(100);
    }
};

void send_on_invalid_descriptor()
{
    // -1 is no descriptor: the send fails with EBADF.
    int bad = -1;
    send_TCP_client(&bad, "x", 1);
    std::exit(100);
}

void add_client_on_invalid_descriptor()
{
    struct_client t{};
    init_struct_client(&t, 1);
    // accept on descriptor -1 fails with EBADF.
    add_client(&t, letters, -1);
    std::exit(100);
}

// The single-client server's listening socket is closed while it waits: the
// accept fails with EBADF.
void simple_server_losing_its_socket()
{
    const int port = pick_free_port();
    // The server's socket will take the lowest free number; close_at_alarm closes that number
    // later, while init_TCP_server_simple waits in accept.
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
    // Port 0 lets the system pick; exit code 90 marks a set-up failure, apart from the 3 of a
    // failed wait.
    if (init_TCP_server(&server, 0, &t, 1) != 0)
        std::exit(90);
    const int port = local_port(server);
    // The peer connects after 300 ms, while add_client is already waiting.
    std::thread peer = thread_without_alarm([port] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        int fd = -1;
        init_TCP_client(&fd, loopback, port);
    });
    arm_interrupting_timer(20000, 20000);
    add_client(&t, letters, server);
    peer.join();
    // 0 only if the wait, interrupted many times, still ended with the one client in the table.
    std::exit(t.count == 1 ? 0 : 3);
}

// The same for the single-client server.
void simple_server_under_signals()
{
    const int port = pick_free_port();
    std::thread peer = thread_without_alarm([port] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The server may not be listening yet, so the client retries.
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
    // 0 only if the set-up succeeded and a client descriptor came back.
    std::exit(code == 0 && c >= 0 ? 0 : 3);
}

// A descriptor that is not a socket: shutting it down fails.
int not_a_socket()
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    // The read end of a pipe: a valid descriptor on which shutdown fails; the write end stays
    // open.
    return fds[0];
}

void close_client_on_non_socket()
{
    int fd = not_a_socket();
    // close_TCP_client must end the process when its shutdown fails.
    close_TCP_client(&fd);
    std::exit(100);
}

void close_server_with_non_socket_entry()
{
    struct_client t{};
    init_struct_client(&t, 1);
    // A pipe in the table makes close_TCP_server's shutdown of that entry fail.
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
    // An invalid descriptor takes the same path with EBADF.
    EXPECT_EXIT(send_on_invalid_descriptor(), testing::ExitedWithCode(EBADF), "send\\(\\): ");
}

TEST_F(TcpTransportDeathTest, AcceptFailureEndsTheProcess)
{
    // Both accept failures end the process with EBADF after an accept(): text.
    EXPECT_EXIT(add_client_on_invalid_descriptor(), testing::ExitedWithCode(EBADF),
                "accept\\(\\): ");
    EXPECT_EXIT(simple_server_losing_its_socket(), testing::ExitedWithCode(EBADF), "accept\\(\\): ");
}

TEST_F(TcpTransportDeathTest, SignalsWhileWaitingForAClientAreNotFailures)
{
    // Interrupted waits end normally with code 0, whatever the output.
    EXPECT_EXIT(add_client_under_signals(), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(simple_server_under_signals(), testing::ExitedWithCode(0), "");
}

TEST_F(TcpTransportDeathTest, ShutdownFailuresEndTheProcess)
{
    // A failed shutdown ends the process with status 1 and a message naming the side.
    EXPECT_EXIT(close_client_on_non_socket(), testing::ExitedWithCode(1), "shutdown client: ");
    EXPECT_EXIT(close_server_with_non_socket_entry(), testing::ExitedWithCode(1),
                "shutdown server: ");
    EXPECT_EXIT(close_simple_server_with_non_socket_client(), testing::ExitedWithCode(1),
                "shutdown server: ");
}

} // namespace
