// SPDX-License-Identifier: Apache-2.0
// TCP transport: server with a client table, single-client server, client.
//
// Every call blocks in the system call it makes. Trace and failure lines go to
// the trace stream (standard output unless the host chose another, see
// transport_trace.h) and are flushed at once so that they interleave
// correctly with the host's own output; system failures go to standard error
// through perror.
#include "TCP_API.h"
#include "internal/socket_common.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

using namespace transport_detail;

const int settings_count = 14; // setting bytes per message
const int settings_message_size = 2 * settings_count;
const socklen_t ipv4_addr_size = 16; // sizeof(struct sockaddr)

const int accept_failed = 5; // set-up code of init_TCP_server_simple: accept failed

// Results of add_client.
const int add_accepted = 0;         // a client was accepted into the table
const int add_nothing_accepted = 1; // table full or unusable: accept not tried
const int add_accept_passed = 2;    // accept failed in a way that passes
const int add_accept_failed = 3;    // any other accept failure (fatal path)

// Sends the whole buffer, going on after partial sends and interrupted calls.
// At least one send is made, so that a zero-length send still probes the
// connection. Returns 0 when every byte was accepted, -1 on a failure (errno
// tells which).
int send_all(int fd, const void *data, size_t len, int flags)
{
    const char *p = static_cast<const char *>(data);
    size_t sent = 0;
    do {
        const ssize_t r = send(fd, p + sent, len - sent, flags);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (r == 0 && len - sent > 0) {
            // No progress on a blocking stream socket: treat as a failure
            // rather than spin.
            errno = EPIPE;
            return -1;
        }
        sent += static_cast<size_t>(r);
    } while (sent < len);
    return 0;
}

// The bound on the receives of one frame. A receive time-out that the host
// set on the socket (SO_RCVTIMEO, read when the frame starts) bounds the
// whole frame, not each partial read: a peer that trickles bytes cannot keep
// a receive waiting past it. Without a time-out the receives block as the
// socket does.
class frame_deadline {
public:
    explicit frame_deadline(int fd) : fd_(fd)
    {
        timeval timeout{};
        socklen_t size = sizeof(timeout);
        if (getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, &size) == 0 &&
            (timeout.tv_sec > 0 || timeout.tv_usec > 0)) {
            bounded_ = true;
            end_ = clock::now() + std::chrono::seconds(timeout.tv_sec) +
                   std::chrono::microseconds(timeout.tv_usec);
        }
    }

    // Flags for each receive: with a deadline the receives never block, the
    // waits are made by wait_for_data.
    int receive_flags() const { return bounded_ ? MSG_DONTWAIT : 0; }

    // After a receive that failed with errno: true when that was only "no
    // data yet" and data (or the end of the stream) has come before the
    // deadline, so that the receive should be made again. Otherwise false,
    // with errno telling why (EAGAIN once the deadline has passed).
    bool wait_for_data()
    {
        if (!bounded_ || (errno != EAGAIN && errno != EWOULDBLOCK))
            return false;
        if (blocking_ < 0) {
            // A socket that the host made non-blocking never waits.
            const int flags = fcntl(fd_, F_GETFL);
            blocking_ = flags == -1 || (flags & O_NONBLOCK) == 0 ? 1 : 0;
        }
        if (blocking_ == 0) {
            errno = EAGAIN;
            return false;
        }
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - clock::now());
            if (left.count() <= 0) {
                errno = EAGAIN;
                return false;
            }
            struct pollfd readable;
            readable.fd = fd_;
            readable.events = POLLIN;
            readable.revents = 0;
            const int wait_ms = left.count() < INT_MAX ? static_cast<int>(left.count()) : INT_MAX;
            const int ready = poll(&readable, 1, wait_ms);
            if (ready > 0)
                return true; // data, the end of the stream or an error: the receive tells
            if (ready == -1 && errno != EINTR)
                return false;
        }
    }

private:
    using clock = std::chrono::steady_clock;
    int fd_;
    bool bounded_ = false;
    int blocking_ = -1; // not yet known
    clock::time_point end_{};
};

// One receive of at most len bytes: waits until at least one byte or the end
// of the stream is there, until the deadline at most. A signal does not end
// the wait. The result of recv.
ssize_t receive_some(int fd, void *buf, size_t len, int flags, frame_deadline &deadline)
{
    for (;;) {
        const ssize_t r = recv(fd, buf, len, flags | deadline.receive_flags());
        if (r >= 0 || (errno != EINTR && !deadline.wait_for_data()))
            return r;
    }
}

// Outcome of a receive of a fixed number of bytes. A failure before the first
// byte leaves the stream where it was; a failure after it has consumed part
// of a frame, so that a later receive could only read from inside a frame.
enum recv_status { recv_complete, recv_end_of_stream, recv_failed, recv_failed_mid_frame };

// Receives exactly len bytes, going on after a short count until the frame is
// whole, the peer closes the connection, the receive fails or the frame's
// deadline passes (a failure with errno EAGAIN).
recv_status recv_all(int fd, void *buf, size_t len, frame_deadline &deadline)
{
    char *p = static_cast<char *>(buf);
    size_t got = 0;
    while (got < len) {
        const ssize_t r = receive_some(fd, p + got, len - got, MSG_WAITALL, deadline);
        if (r > 0)
            got += static_cast<size_t>(r);
        else if (r == 0)
            return recv_end_of_stream;
        else
            return got == 0 ? recv_failed : recv_failed_mid_frame;
    }
    return recv_complete;
}

recv_status recv_all(int fd, void *buf, size_t len)
{
    frame_deadline deadline(fd);
    return recv_all(fd, buf, len, deadline);
}

// True when the arrays of a table with clients are there and the counts are
// consistent; otherwise prints a warning for the calling function.
bool table_usable(const struct_client *table, const char *function)
{
    if (table == nullptr) {
        trace_printf("Warning %s: no client table given, nothing done\n", function);
        trace_flush();
        return false;
    }
    if (table->count > table->capacity ||
        (table->count > 0 && (table->client_socket == nullptr || table->client_addr == nullptr))) {
        trace_printf("Warning %s: client table not initialised, nothing done\n", function);
        trace_flush();
        return false;
    }
    return true;
}

// True when index designates a client of the table; otherwise prints a warning.
bool index_valid(const struct_client *table, long long index, const char *function)
{
    if (index < 0 || index >= static_cast<long long>(table->count)) {
        trace_printf("Warning %s: client index %lld not below the client count %u, nothing done\n",
                     function, index, table->count);
        trace_flush();
        return false;
    }
    return true;
}

// True when a caller's size argument is not negative; otherwise prints a warning.
bool size_valid(long long size, const char *function)
{
    if (size < 0) {
        trace_printf("Warning %s: negative size %lld, nothing done\n", function, size);
        trace_flush();
        return false;
    }
    return true;
}

// Drops a client that the library found gone or unusable: its connection is
// ended and its entry removed. The peer has usually gone already, so the
// shutdown (ENOTCONN) and the close may fail; neither matters here.
void drop_client(struct_client *table, unsigned int index)
{
    const int fd = table->client_socket[index];
    shutdown(fd, SHUT_RDWR);
    close(fd);
    clear_client(table, index);
}

// accept with the 16-byte address length, retried when a signal interrupts
// the wait.
int accept_retrying(int server_fd, struct sockaddr *addr)
{
    int fd;
    do {
        socklen_t addr_len = ipv4_addr_size;
        fd = accept(server_fd, addr, &addr_len);
    } while (fd == -1 && errno == EINTR);
    return fd;
}

// Accept failures that a peer or the system's load cause and that pass: the
// listening socket stays usable, a connection that was waiting stays in the
// listen queue, and a later accept may succeed. Besides the shortage of
// descriptors, buffers or memory, a connection aborted before it was taken,
// and a refusal by a firewall rule, accept(2) reports the network errors of
// a pending connection, which it says to treat like EAGAIN. EAGAIN itself
// comes from a receive time-out or non-blocking mode on the listening socket.
bool accept_failure_passes(int err)
{
    if (err == EAGAIN || err == EWOULDBLOCK)
        return true;
    switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH: return true;
    default: return false;
    }
}

// Reports a failed accept: perror("accept()"), and for a failure that does
// not pass, the fatal path with the error number. true when it passes.
bool report_accept_failure()
{
    if (accept_failure_passes(errno)) {
        report_errno("accept()");
        return true;
    }
    fatal_errno("accept()");
    return false;
}

// Client sends: 0 when every byte was sent, else the fatal path "send()",
// whose status is the error number.
int client_send(int fd, const void *data, size_t len)
{
    if (send_all(fd, data, len, MSG_NOSIGNAL) == 0)
        return 0;
    return fatal_errno("send()");
}

// Common body of the server sends: len bytes to one client (target >= 0) or
// to every client (target < 0). Clients whose send fails are announced and
// dropped; the result is 1 if any send failed.
int server_send(struct_client *table, const void *data, size_t len, int target,
                const char *function)
{
    if (target >= 0) {
        if (!index_valid(table, target, function))
            return 1;
        if (send_all(table->client_socket[target], data, len, MSG_NOSIGNAL) == 0)
            return 0;
        trace_printf("Client %i disconnected\n", target + 1);
        trace_flush();
        drop_client(table, static_cast<unsigned int>(target));
        return 1;
    }

    const uint32_t count = table->count;
    if (count == 0)
        return 0;
    // One flag per entry: the table stays unchanged during the pass.
    unsigned char *failed = static_cast<unsigned char *>(std::calloc(count, 1));
    int result = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (send_all(table->client_socket[i], data, len, MSG_NOSIGNAL) != 0) {
            trace_printf("Client %i disconnected\n", static_cast<int>(i) + 1);
            trace_flush();
            if (failed != nullptr)
                failed[i] = 1;
            result = 1;
        }
    }
    if (failed == nullptr) {
        if (result != 0) {
            trace_printf("Warning %s: out of memory, failed clients kept in the table\n", function);
            trace_flush();
        }
        return result;
    }
    // Drop by falling index so that the indexes still to drop stay valid.
    for (uint32_t i = count; i-- > 0;) {
        if (failed[i])
            drop_client(table, i);
    }
    std::free(failed);
    return result;
}

// connect, seeing an attempt that a signal interrupted through. After EINTR
// the system goes on establishing the connection in the background, and a
// second connect would only report that (EALREADY): wait instead until the
// socket is writable, which it becomes when the attempt is over, retrying the
// wait after further signals, and take the attempt's outcome from SO_ERROR.
// The wait has no limit of its own; the system ends an attempt that gets no
// answer, as it does for an uninterrupted connect. 0, or -1 with errno set.
int connect_through_signals(int fd, const struct sockaddr *addr, socklen_t addr_len)
{
    if (connect(fd, addr, addr_len) == 0)
        return 0;
    if (errno != EINTR)
        return -1;
    struct pollfd writable;
    writable.fd = fd;
    writable.events = POLLOUT;
    writable.revents = 0;
    int ready;
    do {
        ready = poll(&writable, 1, -1);
    } while (ready == -1 && errno == EINTR);
    if (ready == -1)
        return -1;
    int outcome = 0;
    socklen_t outcome_len = sizeof(outcome);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &outcome, &outcome_len) != 0)
        return -1;
    if (outcome != 0) {
        errno = outcome;
        return -1;
    }
    return 0;
}

// Closes a listening socket, its result ignored, and sets the caller's
// variable to -1; -1 counts as already closed.
void close_listening_socket(int *fd)
{
    if (*fd == -1)
        return;
    close(*fd);
    *fd = -1;
}

// Server-side socket creation, option, bind and listen: 0 or the failing step.
int open_listening_socket(int *server_fd, int port, int backlog)
{
    const int step = open_bound_socket(server_fd, SOCK_STREAM, port, "error using socket()");
    if (step != 0)
        return step;
    if (listen(*server_fd, backlog) != 0) {
        trace_printf("error using listen()");
        trace_flush();
        return 4;
    }
    return 0;
}

// Makes a connection unusable while its descriptor stays with the caller:
// shut down both ways, and the bytes already queued are discarded. Bytes that
// arrive after the shutdown are refused by the system (the connection is
// reset), so no later receive can read any of them.
void shut_down_and_discard(int fd)
{
    shutdown(fd, SHUT_RDWR);
    char scratch[4096];
    for (;;) {
        const ssize_t r = recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT);
        if (r <= 0 && !(r < 0 && errno == EINTR))
            break;
    }
}

// Client receives: 0 for a whole frame, 1 otherwise. The caller owns the
// descriptor, so a receive that failed in the middle of a frame makes the
// connection unusable instead of closing it: no later receive can read the
// rest of the cut frame as the start of a frame.
int client_receive(int *fd, void *buf, size_t len)
{
    if (len == 0)
        return 0; // nothing to wait for
    switch (recv_all(*fd, buf, len)) {
    case recv_complete: return 0;
    case recv_end_of_stream:
        trace_puts("server closed");
        trace_flush();
        return 1;
    case recv_failed:
        // Nothing was taken out of the stream: the connection stays usable.
        std::perror("recv()");
        return 1;
    case recv_failed_mid_frame: break;
    }
    std::perror("recv()");
    shut_down_and_discard(*fd);
    trace_puts("frame incomplete, connection shut down");
    trace_flush();
    return 1;
}

} // namespace

extern "C" {

void init_struct_client(struct_client *table, unsigned int n)
{
    table->capacity = n;
    table->count = 0;
    table->client_socket = static_cast<int *>(std::calloc(n, sizeof(int)));
    table->client_addr = static_cast<struct sockaddr *>(std::calloc(n, sizeof(struct sockaddr)));
    if (n > 0 && (table->client_socket == nullptr || table->client_addr == nullptr)) {
        trace_printf("Warning init_struct_client: cannot allocate %u entries, capacity set to 0\n",
                     n);
        trace_flush();
        std::free(table->client_socket);
        std::free(table->client_addr);
        table->client_socket = nullptr;
        table->client_addr = nullptr;
        table->capacity = 0;
    }
}

void clear_struct_client(struct_client *table)
{
    if (table->client_socket != nullptr) {
        std::free(table->client_socket);
        table->client_socket = nullptr;
    }
    if (table->client_addr != nullptr) {
        std::free(table->client_addr);
        table->client_addr = nullptr;
    }
}

int init_TCP_server(int *server_fd, int port, struct_client *table, int max_client)
{
    // The table is emptied before the first step that can fail, so that
    // close_TCP_server is safe after any failure: the caller's record may
    // hold anything (a stack variable never initialised), and the close would
    // walk and free it.
    if (table != nullptr)
        *table = struct_client{};
    const int code = open_listening_socket(server_fd, port, max_client);
    if (code != 0)
        return code;
    unsigned int capacity = static_cast<unsigned int>(max_client);
    if (max_client < 0) {
        trace_printf("Warning init_TCP_server: negative client count %i, table capacity set to 0\n",
                     max_client);
        trace_flush();
        capacity = 0;
    }
    init_struct_client(table, capacity);
    return 0;
}

int init_TCP_server_simple(int *server_fd, int *client_fd, struct sockaddr *client_addr, int port)
{
    // No client yet, before the first step that can fail: after a failure,
    // close_TCP_server_simple would otherwise shut down and close whatever
    // number the caller's variable held, one of the host's own descriptors
    // included.
    *client_fd = -1;
    const int code = open_listening_socket(server_fd, port, 1);
    if (code != 0)
        return code;
    *client_fd = accept_retrying(*server_fd, client_addr);
    if (*client_fd == -1) {
        report_accept_failure();
        return accept_failed;
    }
    return 0;
}

int add_client(struct_client *table, const char *settings, int server_fd)
{
    trace_puts("start add client function");
    trace_flush();

    static const char no_settings[settings_count] = {0};
    if (settings == nullptr) {
        trace_printf("Warning add_client: no settings given, zero bytes sent instead\n");
        trace_flush();
        settings = no_settings;
    }
    char message[settings_message_size];
    for (int i = 0; i < settings_count; ++i) {
        trace_printf("i loop %i on %i\n", i, settings_count);
        message[2 * i] = static_cast<char>(i);
        message[2 * i + 1] = settings[i];
    }
    trace_flush();

    if (table == nullptr) {
        trace_printf("Warning add_client: no client table given, nothing accepted\n");
        trace_flush();
        return add_nothing_accepted;
    }
    if (table->count >= table->capacity) {
        trace_puts("too many clients");
        trace_flush();
        return add_nothing_accepted;
    }
    if (table->client_socket == nullptr || table->client_addr == nullptr) {
        trace_printf("Warning add_client: client table not initialised, nothing accepted\n");
        trace_flush();
        return add_nothing_accepted;
    }

    struct sockaddr peer;
    std::memset(&peer, 0, sizeof(peer));
    const int client = accept_retrying(server_fd, &peer);
    if (client == -1) {
        // No client this time (a time-out on the listening socket, or a
        // failure that passes, such as a shortage of descriptors): the
        // table stays as it was.
        return report_accept_failure() ? add_accept_passed : add_accept_failed;
    }

    table->client_addr[table->count] = peer;
    table->client_socket[table->count] = client;
    trace_puts("send settings via tcp");
    table->count += 1;
    trace_printf("Client number %i on %i, connected on socket = %i\n",
                 static_cast<int>(table->count), static_cast<int>(table->capacity), client);
    trace_flush();

    send_TCP_server(table, message, settings_message_size, static_cast<int>(table->count) - 1);
    trace_puts("settings sent");
    trace_flush();
    return add_accepted;
}

void clear_client(struct_client *table, unsigned int index)
{
    if (!table_usable(table, "clear_client") || !index_valid(table, index, "clear_client"))
        return;
    const uint32_t last = table->count - 1;
    if (index < last) {
        const size_t moved = last - index;
        std::memmove(table->client_socket + index, table->client_socket + index + 1,
                     moved * sizeof(int));
        std::memmove(table->client_addr + index, table->client_addr + index + 1,
                     moved * sizeof(struct sockaddr));
    }
    table->count = last;
}

int send_TCP_server(struct_client *table, const void *data, int len, int target)
{
    trace_printf("send_TCP_server function, target = %i\n", target);
    trace_flush();
    if (!table_usable(table, "send_TCP_server") || !size_valid(len, "send_TCP_server"))
        return 1;
    return server_send(table, data, static_cast<size_t>(len), target, "send_TCP_server");
}

int send_int16_TCP_server(struct_client *table, const int16_t *samples, int n, int target)
{
    if (!table_usable(table, "send_int16_TCP_server") || !size_valid(n, "send_int16_TCP_server"))
        return 1;
    return server_send(table, samples, 2 * static_cast<size_t>(n), target, "send_int16_TCP_server");
}

int receive_TCP_server(struct_client *table, void *buf, int len, int client)
{
    if (!table_usable(table, "receive_TCP_server") ||
        !index_valid(table, client, "receive_TCP_server") || !size_valid(len, "receive_TCP_server"))
        return 1;
    const int fd = table->client_socket[client];
    frame_deadline deadline(fd);
    const ssize_t seen = receive_some(fd, buf, static_cast<size_t>(len) + 1, MSG_PEEK, deadline);
    const int err = errno;
    trace_printf("tcp size = %i\n", static_cast<int>(seen));
    trace_flush();
    if (seen > 0) {
        // The bytes are already queued: this only takes them out of the stream.
        recv_all(fd, buf, static_cast<size_t>(seen), deadline);
        return 0;
    }
    if (seen < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
        // Nothing came in time (the host's receive time-out, or a
        // non-blocking socket): the client is still connected.
        errno = err;
        std::perror("recv()");
        return 1;
    }
    trace_puts("client disconnected");
    trace_flush();
    return 1;
}

int receive_int16_TCP_server(struct_client *table, int16_t *buf, int n, int client)
{
    if (!table_usable(table, "receive_int16_TCP_server") ||
        !index_valid(table, client, "receive_int16_TCP_server") ||
        !size_valid(n, "receive_int16_TCP_server"))
        return 1;
    if (n == 0)
        return 0; // an empty frame: nothing to wait for
    switch (recv_all(table->client_socket[client], buf, 2 * static_cast<size_t>(n))) {
    case recv_complete: return 0;
    case recv_failed:
        // Nothing was taken out of the stream (typically the host's receive
        // timeout expired first): the next receive starts on a frame, so the
        // client stays. A connection that has really gone shows it at the
        // next receive or send, which drops it.
        std::perror("recv()");
        return 1;
    case recv_failed_mid_frame:
        // Part of the frame is consumed and the rest would be read as the
        // start of the next frame: the connection cannot be used any more.
        std::perror("recv()");
        break;
    case recv_end_of_stream: break;
    }
    trace_puts("client disconnected");
    trace_flush();
    drop_client(table, static_cast<unsigned int>(client));
    return 1;
}

int close_TCP_server(int *server_fd, struct_client *table)
{
    int result = 0;
    // A table whose arrays are freed has been closed already.
    const bool freed =
        table != nullptr && table->client_socket == nullptr && table->client_addr == nullptr;
    if (!freed && table_usable(table, "close_TCP_server")) {
        for (uint32_t i = 0; i < table->count; ++i) {
            if (shut_down_and_close(&table->client_socket[i], "shutdown server",
                                    close_failure::fatal) != 0)
                result = 1;
        }
    }
    close_listening_socket(server_fd);
    if (table != nullptr)
        clear_struct_client(table);
    return result;
}

int close_TCP_server_simple(int *server_fd, int *client_fd)
{
    const int result = shut_down_and_close(client_fd, "shutdown server", close_failure::fatal);
    close_listening_socket(server_fd);
    return result;
}

int init_TCP_client(int *fd, const char *server_ip, int port)
{
    *fd = socket(AF_INET, SOCK_STREAM, 0);
    if (*fd == -1) {
        trace_printf("error using socket()");
        trace_flush();
        return 1;
    }
    if (server_ip == nullptr) {
        trace_printf("error using connect()");
        trace_flush();
        return 2;
    }
    struct sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = port_to_network(port);
    addr.sin_addr.s_addr = inet_addr(server_ip);
    if (connect_through_signals(*fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) !=
        0) {
        trace_printf("error using connect()");
        trace_flush();
        return 2;
    }
    trace_puts("Connected");
    trace_flush();
    return 0;
}

int close_TCP_client(int *fd)
{
    return shut_down_and_close(fd, "shutdown client", close_failure::fatal);
}

int send_TCP_client(int *fd, const void *data, int len)
{
    // The text goes with the byte after it (its terminator): len + 1 bytes.
    if (!size_valid(static_cast<long long>(len) + 1, "send_TCP_client"))
        return EINVAL;
    return client_send(*fd, data, static_cast<size_t>(len) + 1);
}

int send_int16_TCP_client(int *fd, const int16_t *samples, int n)
{
    if (!size_valid(n, "send_int16_TCP_client"))
        return EINVAL;
    return client_send(*fd, samples, 2 * static_cast<size_t>(n));
}

int receive_TCP_client(int *fd, void *buf, int len)
{
    if (!size_valid(len, "receive_TCP_client"))
        return 1;
    return client_receive(fd, buf, static_cast<size_t>(len));
}

int receive_int16_TCP_client(int *fd, int16_t *buf, int n)
{
    if (!size_valid(n, "receive_int16_TCP_client"))
        return 1;
    return client_receive(fd, buf, 2 * static_cast<size_t>(n));
}

int peek_TCP_client(int *fd, int bits)
{
    if (bits != 32) {
        trace_printf("peek_TCP_client not implemented yet for %i bits longs data", bits);
        trace_flush();
        return 0;
    }
    unsigned char header[4];
    const ssize_t seen = recv(*fd, header, sizeof(header), MSG_PEEK);
    if (seen == 0) {
        trace_puts("server closed");
        trace_flush();
        return 0;
    }
    if (seen < static_cast<ssize_t>(sizeof(header)))
        return 0;
    uint32_t count;
    std::memcpy(&count, header, sizeof(count));
    count = ntohl(count);
    // Size of the announced 32-bit items in bytes; a size that an int cannot
    // hold is refused rather than returned negative or wrapped.
    const uint32_t largest_count = static_cast<uint32_t>(INT_MAX) / 4u;
    if (count > largest_count) {
        trace_printf("Warning peek_TCP_client: announced count %u too large for a size in bytes, "
                     "0 returned\n",
                     count);
        trace_flush();
        return 0;
    }
    return static_cast<int>(count * 4u);
}

int int_converter(char c) { return (static_cast<int>(c) + 256) % 256; }

} // extern "C"
