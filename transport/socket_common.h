// Pieces shared by the TCP and UDP transport modules. Header-only, so that
// each module still compiles alone into its own object; the trace setting
// itself lives in the transport_trace library that both link.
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

// Prints the system error text and ends the process with the error number.
[[noreturn]] inline void die_with_errno(const char *what)
{
    const int err = errno;
    std::perror(what);
    std::exit(err);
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
