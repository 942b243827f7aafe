// SPDX-License-Identifier: Apache-2.0
// The trace stream of the transport: one setting for the TCP and the UDP
// module, the exact texts on the chosen stream, silence with NULL, and the
// perror lines left on standard error. Built twice: against the modules'
// objects, and against the transport libraries themselves (static archives
// or shared libraries, as the build makes them).
#include "TCP_API.h"
#include "UDP_API.h"
#include "transport_trace.h"
#include "support/transport_test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// A connected pair of stream sockets; the far end plays the peer.
struct SocketPair {
    int near = -1;
    int far = -1;
    SocketPair()
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
            ADD_FAILURE() << "socketpair: " << std::strerror(errno);
            return;
        }
        near = fds[0];
        far = fds[1];
    }
    ~SocketPair()
    {
        close(near);
        close(far);
    }
    SocketPair(const SocketPair &) = delete;
    SocketPair &operator=(const SocketPair &) = delete;
};

// The trace captured while alive, in memory (open_memstream) or in a
// temporary file: chosen at construction, standard output chosen again at
// the end.
class CapturedTrace {
public:
    enum Kind { in_memory, in_file };

    explicit CapturedTrace(Kind kind)
        : kind_(kind),
          stream_(kind == in_memory ? open_memstream(&memory_, &size_) : std::tmpfile())
    {
        if (stream_ == nullptr)
            ADD_FAILURE() << "cannot open the trace stream: " << std::strerror(errno);
        echo_transport_set_trace(stream_);
    }
    ~CapturedTrace()
    {
        echo_transport_set_trace(stdout);
        if (stream_ != nullptr)
            std::fclose(stream_);
        std::free(memory_);
    }
    CapturedTrace(const CapturedTrace &) = delete;
    CapturedTrace &operator=(const CapturedTrace &) = delete;

    FILE *stream() const { return stream_; }

    // In memory: the bytes that the library has flushed, without flushing
    // again.
    std::string flushed() const { return memory_ != nullptr ? std::string(memory_, size_) : ""; }

    // Everything written so far.
    std::string text()
    {
        if (stream_ == nullptr)
            return "";
        std::fflush(stream_);
        if (kind_ == in_memory)
            return flushed();
        std::rewind(stream_);
        std::string bytes;
        char chunk[4096];
        for (size_t n; (n = std::fread(chunk, 1, sizeof(chunk), stream_)) > 0;)
            bytes.append(chunk, n);
        std::fseek(stream_, 0, SEEK_END);
        return bytes;
    }

private:
    Kind kind_;
    char *memory_ = nullptr;
    size_t size_ = 0;
    FILE *stream_;
};

// One call of the transport, self-contained, with its result and the exact
// trace text it writes.
struct Traced {
    const char *name;
    std::function<int()> call;
    int result;
    std::string text;
};

// Calls of both modules, among them lines without a line end and lines of
// the library's own warnings.
std::vector<Traced> traced_calls()
{
    return {
        {"compress_data, 3 samples",
         [] {
             const uint16_t raw[3] = {1, 2, 3};
             uint16_t packed[3] = {0, 0, 0};
             compress_data(raw, packed, 3);
             return 0;
         },
         0, "Warning wrong size of raw data, must be a multiple of 4\n"},
        {"init_UDP_client2",
         [] {
             int fd = -1;
             sockaddr_in addr{};
             init_UDP_client2(&fd, &addr, nullptr, 5000);
             close(fd);
             return 0;
         },
         0, "UDP client ready\n"},
        {"peek_TCP_client, 16 bits",
         [] {
             int fd = -1;
             return peek_TCP_client(&fd, 16);
         },
         0, "peek_TCP_client not implemented yet for 16 bits longs data"},
        {"receive_TCP_server",
         [] {
             SocketPair pair;
             send(pair.far, "hi", 3, MSG_NOSIGNAL);
             struct_client table{};
             init_struct_client(&table, 1);
             table.client_socket[0] = pair.near;
             table.count = 1;
             char buf[9];
             const int r = receive_TCP_server(&table, buf, 8, 0);
             clear_struct_client(&table);
             return r;
         },
         0, "tcp size = 3\n"},
        {"send_TCP_server",
         [] {
             SocketPair pair;
             struct_client table{};
             init_struct_client(&table, 1);
             table.client_socket[0] = pair.near;
             table.count = 1;
             const int r = send_TCP_server(&table, "abc", 3, 0);
             clear_struct_client(&table);
             return r;
         },
         0, "send_TCP_server function, target = 0\n"},
        {"receive_int16_TCP_client at the end of the stream",
         [] {
             SocketPair pair;
             shutdown(pair.far, SHUT_WR);
             int16_t buf[2];
             return receive_int16_TCP_client(&pair.near, buf, 2);
         },
         1, "server closed\n"},
        {"clear_client past the count",
         [] {
             struct_client table{};
             init_struct_client(&table, 1);
             clear_client(&table, 0);
             clear_struct_client(&table);
             return 0;
         },
         0, "Warning clear_client: client index 0 not below the client count 0, nothing done\n"},
        {"init_TCP_client, connected",
         [] {
             const int listener = loopback_listener(4);
             int fd = -1;
             const int r = init_TCP_client(&fd, "127.0.0.1", local_port(listener));
             close(fd);
             close(listener);
             return r;
         },
         0, "Connected\n"},
        {"init_TCP_client, refused",
         [] {
             const int listener = loopback_listener(4);
             const int port = local_port(listener);
             close(listener);
             int fd = -1;
             const int r = init_TCP_client(&fd, "127.0.0.1", port);
             close(fd);
             return r;
         },
         2, "error using connect()"},
    };
}

// Runs every call, checks its result, and returns the concatenated texts
// that the calls should have written.
std::string run_all(const std::vector<Traced> &calls)
{
    std::string expected;
    for (const Traced &c : calls) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.result);
        expected += c.text;
    }
    return expected;
}

class TransportTrace : public testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    // Every test leaves the setting as a host that never chose would have it.
    void TearDown() override
    {
        echo_transport_set_trace(stdout);
        echo_transport_set_exit_on_failure(1);
    }
};

TEST_F(TransportTrace, LinesOfBothModulesGoToTheChosenStream)
{
    const std::vector<Traced> calls = traced_calls();

    // A memory stream: the exact bytes, and nothing on standard output.
    std::string expected;
    {
        CapturedTrace trace(CapturedTrace::in_memory);
        EXPECT_EQ(echo_transport_get_trace(), trace.stream());
        CaptureStdout();
        expected = run_all(calls);
        EXPECT_EQ(GetCapturedStdout(), "");
        // The library flushed: the bytes are there before the test flushes.
        EXPECT_EQ(trace.flushed(), expected);
    }

    // A temporary file, read back.
    {
        CapturedTrace trace(CapturedTrace::in_file);
        CaptureStdout();
        run_all(calls);
        EXPECT_EQ(GetCapturedStdout(), "");
        EXPECT_EQ(trace.text(), expected);
    }

    // Standard output chosen again: the same bytes there.
    CaptureStdout();
    run_all(calls);
    EXPECT_EQ(GetCapturedStdout(), expected);
}

TEST_F(TransportTrace, NullSilencesEveryLine)
{
    echo_transport_set_trace(nullptr);
    EXPECT_EQ(echo_transport_get_trace(), nullptr);
    CaptureStdout();
    CaptureStderr();
    run_all(traced_calls()); // the same results, silently
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(GetCapturedStdout(), "");
}

TEST_F(TransportTrace, StandardOutputUntilAStreamIsChosen)
{
    // A new process, in which nothing was chosen: the lines go to whatever
    // stdout is when they are written.
    auto fresh_process = [] {
        if (echo_transport_get_trace() != stdout)
            std::exit(2);
        FILE *const file = std::tmpfile();
        const int saved = dup(STDOUT_FILENO);
        std::fflush(stdout);
        dup2(fileno(file), STDOUT_FILENO);
        compress_data(nullptr, nullptr, 1);
        dup2(saved, STDOUT_FILENO);
        std::rewind(file);
        char line[128] = {0};
        const size_t n = std::fread(line, 1, sizeof(line) - 1, file);
        std::exit(std::string(line, n) ==
                          "Warning wrong size of raw data, must be a multiple of 4\n"
                      ? 0
                      : 3);
    };
    EXPECT_EXIT(fresh_process(), testing::ExitedWithCode(0), "");
}

TEST_F(TransportTrace, PerrorLinesStayOnStandardError)
{
    CapturedTrace trace(CapturedTrace::in_memory);

    // A close that reports its failures and goes on: a descriptor that is no
    // socket cannot be shut down.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]);
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(close_UDP_client(&fds[0]), 1);
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(err, std::string("shutdown client: ") + std::strerror(ENOTSOCK) + "\n");
    EXPECT_EQ(trace.text(), "");
}

// Fatal paths with the trace silenced: the perror line still reaches
// standard error before the process ends.
void silenced_send_on_invalid_descriptor()
{
    echo_transport_set_trace(nullptr);
    int bad = -1;
    send_TCP_client(&bad, "x", 1);
    std::exit(100);
}

void silenced_close_of_a_pipe()
{
    echo_transport_set_trace(nullptr);
    int fds[2];
    if (pipe(fds) != 0)
        std::exit(90);
    close_TCP_client(&fds[0]);
    std::exit(100);
}

TEST_F(TransportTrace, FatalPerrorLinesStayOnStandardErrorWhenSilenced)
{
    EXPECT_EXIT(silenced_send_on_invalid_descriptor(), testing::ExitedWithCode(EBADF),
                "send\\(\\): ");
    EXPECT_EXIT(silenced_close_of_a_pipe(), testing::ExitedWithCode(1), "shutdown client: ");
}

TEST_F(TransportTrace, FatalPathsEndTheProcessUntilTheHostTurnsThemOff)
{
    // A new process, in which nothing was chosen: the fatal paths end it.
    auto fresh_process = [] { std::exit(echo_transport_get_exit_on_failure() == 1 ? 0 : 2); };
    EXPECT_EXIT(fresh_process(), testing::ExitedWithCode(0), "");

    // One setting for both modules: turned off once, a fatal path of each
    // returns its status instead of ending the process.
    echo_transport_set_exit_on_failure(0);
    EXPECT_EQ(echo_transport_get_exit_on_failure(), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]);
    int status[2] = {0, 0};
    int fd = -1;
    sockaddr_in addr{};
    CaptureStderr();
    status[0] = close_TCP_client(&fds[0]);
    without_free_descriptors([&] { status[1] = init_UDP_client3(&fd, &addr, 9); });
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(status[0], 1);
    EXPECT_EQ(status[1], EMFILE);
    EXPECT_EQ(err, std::string("shutdown client: ") + std::strerror(ENOTSOCK) +
                       "\nsocket() client: " + std::strerror(EMFILE) + "\n");

    // Any nonzero value turns them on again.
    echo_transport_set_exit_on_failure(7);
    EXPECT_EQ(echo_transport_get_exit_on_failure(), 1);
}

TEST_F(TransportTrace, LinesOfCallsOnSeveralThreadsDoNotMix)
{
    // Set before the threads start, as the header asks; each thread calls
    // both modules, and every line arrives whole. (A file: stdio's own lock
    // orders the writes, and a file's buffer is never reallocated, so that a
    // thread checker that cannot see that lock has nothing to report.)
    CapturedTrace trace(CapturedTrace::in_file);
    const int threads = 4;
    const int rounds = 500;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([] {
            struct_client empty{};
            init_struct_client(&empty, 1);
            for (int i = 0; i < rounds; ++i) {
                compress_data(nullptr, nullptr, 2);
                send_TCP_server(&empty, "x", 1, -1);
            }
            clear_struct_client(&empty);
        });
    }
    for (std::thread &w : workers)
        w.join();

    const std::string udp_line = "Warning wrong size of raw data, must be a multiple of 4";
    const std::string tcp_line = "send_TCP_server function, target = -1";
    int udp_lines = 0, tcp_lines = 0, other_lines = 0;
    const std::string all = trace.text();
    for (size_t start = 0; start < all.size();) {
        size_t end = all.find('\n', start);
        if (end == std::string::npos)
            end = all.size();
        const std::string line = all.substr(start, end - start);
        if (line == udp_line)
            ++udp_lines;
        else if (line == tcp_line)
            ++tcp_lines;
        else
            ++other_lines;
        start = end + 1;
    }
    EXPECT_EQ(udp_lines, threads * rounds);
    EXPECT_EQ(tcp_lines, threads * rounds);
    EXPECT_EQ(other_lines, 0);
}

} // namespace
