// SPDX-License-Identifier: Apache-2.0
// Fuzz target of the TCP receive path. The fuzzer's bytes are the peer's
// stream on a connected pair of local stream sockets (socketpair, no
// network): the peer writes chunks of it, and may end it, while the server
// side (receive_TCP_server, receive_int16_TCP_server on a client table) and
// the client side (receive_TCP_client, receive_int16_TCP_client,
// peek_TCP_client) read it with sizes and indexes from the input.
//
// The harness keeps a model of the bytes in flight and checks every result,
// every byte received, the bytes of the caller's buffer that must stay
// untouched (the buffers are heap blocks of exactly the size the caller
// promises, so that the address sanitizer sees one byte too many), the
// table, and the exact trace text, which the library writes to a stream of
// the harness.
//
// A receive is only made when it cannot block: when too few bytes are in
// flight, the peer ends its stream first. Sizes stay below 10000 bytes.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "TCP_API.h"
#include "fuzz_common.h"

namespace {

using fuzz::ByteReader;

const int largest_size = 9999;    // bytes of a chunk or a receive
const unsigned char guard = 0xA5; // fills the caller's buffers

// ---- the library's trace lines, written into a string of the harness

std::string trace_text;

ssize_t append_to_trace(void*, const char* buf, size_t size)
{
    trace_text.append(buf, size);
    return static_cast<ssize_t>(size);
}

void start_up()
{
    cookie_io_functions_t io{};
    io.write = append_to_trace;
    FILE* const stream = fopencookie(nullptr, "w", io);
    if (stream == nullptr)
        fuzz::fail(__FILE__, __LINE__, "cannot open the trace stream");
    echo_transport_set_trace(stream);
}

// The trace text of the call just made.
std::string take_trace()
{
    std::fflush(echo_transport_get_trace());
    std::string text;
    text.swap(trace_text);
    return text;
}

// ---- the connection and its model

struct Connection {
    int near = -1;              // the receiving side: table entry and client
    int far = -1;               // the peer
    bool ended = false;         // the peer has shut its sending side down
    std::deque<uint8_t> flight; // bytes sent by the peer and not yet taken
    struct_client table{};

    explicit Connection(unsigned int capacity) { init_struct_client(&table, capacity); }

    ~Connection()
    {
        drop();
        clear_struct_client(&table);
    }

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool open() const { return near >= 0; }

    // A new connection in entry 0 of the table.
    void connect()
    {
        drop();
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
            fuzz::fail(__FILE__, __LINE__, "socketpair failed");
        near = fds[0];
        far = fds[1];
        ended = false;
        flight.clear();
        if (table.capacity > 0) {
            table.client_socket[0] = near;
            table.count = 1;
        }
    }

    // Closes both sides, unless the library has closed the near side itself.
    void drop()
    {
        if (near >= 0)
            close(near);
        if (far >= 0)
            close(far);
        near = far = -1;
        table.count = 0;
        flight.clear();
    }

    void end_stream()
    {
        if (!ended)
            shutdown(far, SHUT_WR);
        ended = true;
    }

    // The peer sends what the socket takes of bytes, without waiting.
    void send_bytes(const std::string& bytes)
    {
        if (ended || bytes.empty())
            return;
        const ssize_t r = send(far, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r < 0) {
            FUZZ_CHECK(errno == EAGAIN || errno == EWOULDBLOCK, "the peer's send failed");
            return;
        }
        flight.insert(flight.end(), bytes.begin(), bytes.begin() + r);
    }

    // Makes sure that a receive waiting for want bytes returns at once.
    void make_receivable(size_t want)
    {
        if (flight.size() < want)
            end_stream();
    }

    // Takes n bytes off the model and checks them against got.
    void take(const unsigned char* got, size_t n, const char* what)
    {
        FUZZ_CHECK(n <= flight.size(), what);
        for (size_t i = 0; i < n; ++i) {
            FUZZ_CHECK(got[i] == flight.front(), what);
            flight.pop_front();
        }
    }
};

// A heap block of exactly n bytes, filled with the guard byte.
std::unique_ptr<unsigned char[]> guarded(size_t n)
{
    std::unique_ptr<unsigned char[]> p(new unsigned char[n == 0 ? 1 : n]);
    std::memset(p.get(), guard, n == 0 ? 1 : n);
    return p;
}

bool untouched(const unsigned char* p, size_t from, size_t to)
{
    for (size_t i = from; i < to; ++i)
        if (p[i] != guard)
            return false;
    return true;
}

// A size: small, up to the largest, or hostile (negative ones included).
int size_argument(ByteReader& in)
{
    switch (in.u8() % 8) {
    case 0: return in.range(0, largest_size);
    case 1: {
        const int v = in.hostile_int();
        return v > largest_size ? v % (largest_size + 1) : v;
    }
    default: return in.range(0, 64);
    }
}

// An entry index: mostly the connection's, sometimes any.
int index_argument(ByteReader& in) { return in.u8() % 8 == 0 ? in.hostile_int() : 0; }

// The peer's next chunk: bytes of the input, or a longer pseudo-random run.
std::string chunk(ByteReader& in)
{
    std::string bytes;
    if (in.flag()) {
        const int n = in.range(0, 256);
        for (int i = 0; i < n && !in.empty(); ++i)
            bytes.push_back(static_cast<char>(in.u8()));
    } else {
        const int n = in.range(0, largest_size);
        uint32_t seed = in.u32() | 1u;
        for (int i = 0; i < n; ++i)
            bytes.push_back(static_cast<char>(fuzz::xorshift(seed) >> 24));
    }
    return bytes;
}

bool warned(const std::string& trace, const char* function)
{
    return trace.rfind(std::string("Warning ") + function, 0) == 0;
}

void receive_text_on_server(Connection& c, ByteReader& in)
{
    const int len = size_argument(in);
    const int index = index_argument(in);
    const bool valid = len >= 0 && index >= 0 && static_cast<long long>(index) < c.table.count;
    if (valid)
        c.make_receivable(1);
    const size_t room = len >= 0 ? static_cast<size_t>(len) + 1 : 1; // buf must hold len + 1
    auto buf = guarded(room);
    const uint32_t count = c.table.count;

    const int r = receive_TCP_server(&c.table, buf.get(), len, index);
    const std::string trace = take_trace();

    FUZZ_CHECK(c.table.count == count, "receive_TCP_server changed the table");
    if (!valid) {
        FUZZ_CHECK(r == 1 && warned(trace, "receive_TCP_server"), "refused receive_TCP_server");
        FUZZ_CHECK(untouched(buf.get(), 0, room), "refused receive_TCP_server wrote");
        return;
    }
    const std::string prefix = "tcp size = ";
    FUZZ_CHECK(trace.rfind(prefix, 0) == 0, "receive_TCP_server trace");
    const long seen = std::strtol(trace.c_str() + prefix.size(), nullptr, 10);
    if (c.flight.empty()) {
        FUZZ_CHECK(r == 1 && trace == "tcp size = 0\nclient disconnected\n",
                   "receive_TCP_server at the end of the stream");
        FUZZ_CHECK(untouched(buf.get(), 0, room), "receive_TCP_server wrote at the end");
        return;
    }
    FUZZ_CHECK(r == 0 && trace == prefix + std::to_string(seen) + "\n",
               "receive_TCP_server result");
    FUZZ_CHECK(seen >= 1 && static_cast<size_t>(seen) <= room &&
                   static_cast<size_t>(seen) <= c.flight.size(),
               "receive_TCP_server took more than len + 1 bytes or than were sent");
    c.take(buf.get(), static_cast<size_t>(seen), "receive_TCP_server bytes");
    FUZZ_CHECK(untouched(buf.get(), static_cast<size_t>(seen), room),
               "receive_TCP_server wrote past the bytes it took");
}

void receive_frame_on_server(Connection& c, ByteReader& in)
{
    const int n = size_argument(in) / 2;
    const int index = index_argument(in);
    const bool valid = n >= 0 && index >= 0 && static_cast<long long>(index) < c.table.count;
    const size_t bytes = n > 0 ? 2 * static_cast<size_t>(n) : 0;
    if (valid)
        c.make_receivable(bytes);
    auto buf = guarded(bytes);
    const uint32_t count = c.table.count;
    const size_t in_flight = c.flight.size();

    const int r =
        receive_int16_TCP_server(&c.table, reinterpret_cast<int16_t*>(buf.get()), n, index);
    const std::string trace = take_trace();

    if (!valid) {
        FUZZ_CHECK(r == 1 && warned(trace, "receive_int16_TCP_server"),
                   "refused receive_int16_TCP_server");
        FUZZ_CHECK(c.table.count == count && untouched(buf.get(), 0, bytes),
                   "refused receive_int16_TCP_server acted");
        return;
    }
    if (in_flight >= bytes) {
        FUZZ_CHECK(r == 0 && trace.empty() && c.table.count == count,
                   "receive_int16_TCP_server frame");
        c.take(buf.get(), bytes, "receive_int16_TCP_server bytes");
        return;
    }
    // The stream ended inside the frame: the client is dropped, its socket
    // closed by the library.
    FUZZ_CHECK(r == 1 && trace == "client disconnected\n" && c.table.count == count - 1,
               "receive_int16_TCP_server at the end of the stream");
    c.take(buf.get(), in_flight, "receive_int16_TCP_server bytes before the end");
    FUZZ_CHECK(untouched(buf.get(), in_flight, bytes),
               "receive_int16_TCP_server wrote past the bytes it took");
    FUZZ_CHECK(fcntl(c.near, F_GETFD) == -1, "dropped client's socket left open");
    c.near = -1;
    c.drop();
}

void receive_on_client(Connection& c, ByteReader& in, bool samples)
{
    if (!c.open())
        c.connect();
    const int size = size_argument(in);
    const int n = samples ? size / 2 : size;
    const size_t bytes = n > 0 ? static_cast<size_t>(n) * (samples ? 2 : 1) : 0;
    const char* const function = samples ? "receive_int16_TCP_client" : "receive_TCP_client";
    if (n >= 0)
        c.make_receivable(bytes);
    auto buf = guarded(bytes);
    const size_t in_flight = c.flight.size();
    int fd = c.near;

    const int r = samples ? receive_int16_TCP_client(&fd, reinterpret_cast<int16_t*>(buf.get()), n)
                          : receive_TCP_client(&fd, buf.get(), n);
    const std::string trace = take_trace();

    FUZZ_CHECK(fd == c.near, "a client receive changed the caller's descriptor");
    if (n < 0) {
        FUZZ_CHECK(r == 1 && warned(trace, function), "refused client receive");
        return;
    }
    if (in_flight >= bytes) {
        FUZZ_CHECK(r == 0 && trace.empty(), "client receive of a whole frame");
        c.take(buf.get(), bytes, "client receive bytes");
        return;
    }
    FUZZ_CHECK(r == 1 && trace == "server closed\n", "client receive at the end of the stream");
    c.take(buf.get(), in_flight, "client receive bytes before the end");
    FUZZ_CHECK(untouched(buf.get(), in_flight, bytes),
               "client receive wrote past the bytes it took");
}

void peek_on_client(Connection& c, ByteReader& in)
{
    if (!c.open())
        c.connect();
    const int bits = in.u8() % 4 == 0 ? in.hostile_int() : 32;
    if (bits == 32)
        c.make_receivable(1);
    const size_t in_flight = c.flight.size();
    int fd = c.near;

    const int r = peek_TCP_client(&fd, bits);
    const std::string trace = take_trace();

    FUZZ_CHECK(c.flight.size() == in_flight, "peek took bytes");
    if (bits != 32) {
        FUZZ_CHECK(r == 0 && trace == "peek_TCP_client not implemented yet for " +
                                          std::to_string(bits) + " bits longs data",
                   "peek of other widths");
        return;
    }
    if (in_flight == 0) {
        FUZZ_CHECK(r == 0 && trace == "server closed\n", "peek at the end of the stream");
        return;
    }
    if (in_flight < 4) {
        FUZZ_CHECK(r == 0 && trace.empty(), "peek of a short header");
        return;
    }
    const uint32_t count = (static_cast<uint32_t>(c.flight[0]) << 24) |
                           (static_cast<uint32_t>(c.flight[1]) << 16) |
                           (static_cast<uint32_t>(c.flight[2]) << 8) | c.flight[3];
    if (count <= static_cast<uint32_t>(INT_MAX) / 4u) {
        FUZZ_CHECK(r == static_cast<int>(count * 4u) && trace.empty(), "peeked size");
    } else {
        FUZZ_CHECK(r == 0 && warned(trace, "peek_TCP_client"), "peeked size too large for an int");
    }
}

void run_input(ByteReader& in)
{
    Connection c(1u + in.u8() % 3u);
    c.connect();
    while (!in.empty()) {
        switch (in.u8() % 9) {
        case 0:
        case 1:
            if (!c.open())
                c.connect();
            c.send_bytes(chunk(in));
            break;
        case 2: {
            const bool renew = in.u8() % 4 == 0;
            if (renew || !c.open())
                c.connect();
            else
                c.end_stream();
            break;
        }
        case 3: receive_text_on_server(c, in); break;
        case 4: receive_frame_on_server(c, in); break;
        case 5: receive_on_client(c, in, false); break;
        case 6: receive_on_client(c, in, true); break;
        default: peek_on_client(c, in); break;
        }
    }
}

} // namespace

FUZZ_ENTRY_POINTS(start_up, run_input)
