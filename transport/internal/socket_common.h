// SPDX-License-Identifier: Apache-2.0
// Pieces shared by the TCP and UDP transport modules; internal, never
// installed. Header-only, so that each module still compiles alone into its
// own object; the shared settings themselves live in the transport_trace
// library that both link.
#ifndef ECHO_TRANSPORT_SOCKET_COMMON_H
#define ECHO_TRANSPORT_SOCKET_COMMON_H

#include "transport_trace.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace transport_detail {

// Trace lines: printf and puts onto the stream the host chose, nothing when
// it silenced them. Each line is one stdio call, so that lines of calls on
// different threads do not mix.
__attribute__((format(printf, 1, 2))) inline void trace_printf(const char *format, ...)
{
    FILE *const out = echo_transport_get_trace();
    if (out == nullptr)
        return;
    va_list args;
    va_start(args, format);
    std::vfprintf(out, format, args);
    va_end(args);
}

// The text and a line end, as puts writes them.
inline void trace_puts(const char *line) { trace_printf("%s\n", line); }

// Trace lines are flushed as soon as a group is written, so that they
// interleave correctly with the host's own output.
inline void trace_flush()
{
    FILE *const out = echo_transport_get_trace();
    if (out != nullptr)
        std::fflush(out);
}

// A fatal path: prints the system error text (perror) and ends the process
// with status, unless the host turned the fatal paths off
// (echo_transport_set_exit_on_failure(0)); then returns status, with errno
// still holding the failure's error number.
inline int fatal_failure(const char *what, int status)
{
    const int err = errno;
    std::perror(what);
    if (echo_transport_get_exit_on_failure() != 0)
        std::exit(status);
    errno = err;
    return status;
}

// A fatal path whose status is the error number.
inline int fatal_errno(const char *what) { return fatal_failure(what, errno); }

// perror that leaves errno as it was, for failures that the caller reports
// further.
inline void report_errno(const char *what)
{
    const int err = errno;
    std::perror(what);
    errno = err;
}

// How a close function treats a shutdown or close that fails.
enum class close_failure {
    reported, // perror, and the function goes on
    fatal     // a fatal path with status 1 (see fatal_failure)
};

// Shuts a socket down in both directions and closes it; the caller's
// variable is then -1, and -1 counts as already closed (nothing is done or
// printed). A socket that is not connected cannot be shut down (ENOTCONN):
// an unconnected datagram socket, or a connection that the peer has already
// reset. It needs nothing more than its close, so that is no failure. The
// close is made even after a failed shutdown whenever the function goes on,
// and the system releases the descriptor even when close reports a failure.
// 0, or 1 after a failure was printed.
inline int shut_down_and_close(int *fd, const char *shutdown_what, close_failure kind)
{
    if (*fd == -1)
        return 0;
    int result = 0;
    auto report_failure = [&](const char *what) {
        if (kind == close_failure::fatal)
            fatal_failure(what, 1);
        else
            report_errno(what);
        result = 1;
    };
    if (shutdown(*fd, SHUT_RDWR) != 0 && errno != ENOTCONN)
        report_failure(shutdown_what);
    if (close(*fd) != 0)
        report_failure("close");
    *fd = -1;
    return result;
}

// Port in network byte order: the low 16 bits of the caller's value.
inline uint16_t port_to_network(int port)
{
    return htons(static_cast<uint16_t>(static_cast<unsigned int>(port) & 0xFFFFu));
}

// Socket of the given type, address-reuse option and bind on every
// interface: 0, or the failing step (1 socket, 2 option, 3 bind) after its
// message without a line end. The socket stays open on failure.
inline int open_bound_socket(int *fd, int type, int port, const char *socket_message)
{
    *fd = socket(AF_INET, type, 0);
    if (*fd == -1) {
        trace_printf("%s", socket_message);
        trace_flush();
        return 1;
    }
    const int enable = 1;
    if (setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &enable, sizeof(enable)) != 0) {
        trace_printf("error using setsockopt()");
        trace_flush();
        return 2;
    }
    struct sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = port_to_network(port);
    if (bind(*fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
        trace_printf("error using bind()");
        trace_flush();
        return 3;
    }
    return 0;
}

} // namespace transport_detail

#endif // ECHO_TRANSPORT_SOCKET_COMMON_H
