// Pieces shared by the TCP and UDP transport modules. Header-only, so that
// each module still compiles alone into its own object.
#ifndef ECHO_TRANSPORT_SOCKET_COMMON_H
#define ECHO_TRANSPORT_SOCKET_COMMON_H

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace transport_detail {

inline void flush_out() { std::fflush(stdout); }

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
        std::printf("%s", socket_message);
        flush_out();
        return 1;
    }
    const int enable = 1;
    if (setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &enable, sizeof(enable)) != 0) {
        std::printf("error using setsockopt()");
        flush_out();
        return 2;
    }
    struct sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = port_to_network(port);
    if (bind(*fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
        std::printf("error using bind()");
        flush_out();
        return 3;
    }
    return 0;
}

} // namespace transport_detail

#endif // ECHO_TRANSPORT_SOCKET_COMMON_H
