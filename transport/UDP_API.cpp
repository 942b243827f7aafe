// SPDX-License-Identifier: Apache-2.0
// UDP transport: endpoint set-up with the start-up exchange, closing, and the
// packing of four 12-bit samples into three 16-bit words.
//
// Trace and failure lines go to the trace stream (standard output unless the
// host chose another, see transport_trace.h) and are flushed at once; system
// failures go to standard error through perror.
#include "UDP_API.h"
#include "internal/socket_common.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>
#include <unistd.h>

namespace {

using namespace transport_detail;

const char startup_word[UDP_STARTUP_WORD_SIZE] = {UDP_STARTUP_WORD[0], UDP_STARTUP_WORD[1]};
const int startup_sends = 20;        // copies of the start-up datagram
const socklen_t ipv4_addr_size = 16; // sizeof(struct sockaddr_in)
const int udp_wait_failed = 5;       // set-up code: the wait for the peer failed

// Client socket: 0, or a fatal path (socket() client) whose status is the
// error number, with *fd left at -1.
int open_client_socket(int *fd)
{
    *fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (*fd == -1)
        return fatal_errno("socket() client");
    return 0;
}

// Shared by both close functions: neither failure ends the process.
int close_endpoint(int *fd)
{
    return shut_down_and_close(fd, "shutdown client", close_failure::reported);
}

// Number of whole groups of four samples; warns when samples are left over.
unsigned int group_count(unsigned int n)
{
    if (n % 4 != 0) {
        trace_puts("Warning wrong size of raw data, must be a multiple of 4");
        trace_flush();
    }
    return n / 4;
}

} // namespace

extern "C" {

int init_UDP_server(int *fd, struct sockaddr *client_addr, socklen_t *addrlen, int port)
{
    const int code = open_bound_socket(fd, SOCK_DGRAM, port, "error unsing socket()");
    if (code != 0)
        return code;
    trace_printf("waiting for \"%.*s\" to validate server initialisation\n", UDP_STARTUP_WORD_SIZE,
                 startup_word);
    trace_flush();

    const socklen_t caller_len = *addrlen;
    char buf[UDP_STARTUP_WORD_SIZE];
    for (;;) {
        *addrlen = caller_len;
        // MSG_TRUNC gives the datagram's real length, so that a longer
        // datagram that merely begins with the word is not taken for it.
        const ssize_t r = recvfrom(*fd, buf, sizeof(buf), MSG_TRUNC, client_addr, addrlen);
        if (r < 0) {
            if (errno == EINTR)
                continue; // a signal of the host interrupted the wait
            // A fatal path; when the host keeps the process, the wait
            // ends as a failed step of the set-up.
            fatal_errno("recvfrom()");
            return udp_wait_failed;
        }
        if (r == UDP_STARTUP_WORD_SIZE && std::memcmp(buf, startup_word, sizeof(buf)) == 0)
            return 0;
    }
}

int init_UDP_server_no_validation(int *fd, void *unused, int port)
{
    (void)unused;
    const int code = open_bound_socket(fd, SOCK_DGRAM, port, "error using socket()");
    if (code != 0)
        return code;
    trace_puts("UDP server ready");
    trace_flush();
    return 0;
}

int close_UDP_server(int *fd) { return close_endpoint(fd); }

int init_UDP_client(int *fd, struct sockaddr_in *server_addr, void *unused, int port)
{
    (void)unused;
    const int status = open_client_socket(fd);
    if (status != 0)
        return status;
    server_addr->sin_addr.s_addr = inet_addr(UDP_SERVER_ADDRESS);
    server_addr->sin_family = AF_INET;
    server_addr->sin_port = port_to_network(port);
    for (int i = 0; i < startup_sends; ++i) {
        const ssize_t ret =
            sendto(*fd, startup_word, sizeof(startup_word), 0,
                   reinterpret_cast<const struct sockaddr *>(server_addr), ipv4_addr_size);
        trace_printf("ret = %i\n", static_cast<int>(ret));
        trace_flush();
    }
    return 0;
}

int init_UDP_client2(int *fd, struct sockaddr_in *addr, void *unused, int port)
{
    (void)unused;
    const int status = open_client_socket(fd);
    if (status != 0)
        return status;
    addr->sin_addr.s_addr = htonl(INADDR_ANY);
    addr->sin_family = AF_INET;
    addr->sin_port = port_to_network(port);
    trace_puts("UDP client ready");
    trace_flush();
    return 0;
}

int init_UDP_client3(int *fd, struct sockaddr_in *addr, int port)
{
    const int status = open_client_socket(fd);
    if (status != 0)
        return status;
    addr->sin_family = AF_INET;
    addr->sin_port = port_to_network(port);
    trace_puts("UDP client ready");
    trace_flush();
    return 0;
}

int close_UDP_client(int *fd) { return close_endpoint(fd); }

void compress_data(const uint16_t *raw, uint16_t *packed, unsigned int n)
{
    const unsigned int groups = group_count(n);
    for (unsigned int g = 0; g < groups; ++g) {
        const unsigned int r0 = raw[4 * g];
        const unsigned int r1 = raw[4 * g + 1];
        const unsigned int r2 = raw[4 * g + 2];
        const unsigned int r3 = raw[4 * g + 3];
        // Sums modulo 65536: samples above 12 bits mix into the next field.
        packed[3 * g] = static_cast<uint16_t>(r0 * 16u + r1 / 256u);
        packed[3 * g + 1] = static_cast<uint16_t>(r1 * 256u + r2 / 16u);
        packed[3 * g + 2] = static_cast<uint16_t>(r2 * 4096u + r3);
    }
}

void extract_data(uint16_t *raw, uint16_t *packed, unsigned int n)
{
    const unsigned int groups = group_count(n);
    for (unsigned int g = 0; g < groups; ++g) {
        uint16_t *word = packed + 3 * g;
        uint16_t *sample = raw + 4 * g;
        const uint16_t p0 = word[0];
        const uint16_t p1 = word[1];
        const uint16_t p2 = word[2];
        // Each word keeps only the bits not yet taken by an earlier sample.
        sample[0] = static_cast<uint16_t>(p0 >> 4);
        word[0] = static_cast<uint16_t>(p0 & 0x000Fu);
        sample[1] = static_cast<uint16_t>((word[0] << 8) + (p1 >> 8));
        word[1] = static_cast<uint16_t>(p1 & 0x00FFu);
        sample[2] = static_cast<uint16_t>((word[1] << 4) + (p2 >> 12));
        word[2] = static_cast<uint16_t>(p2 & 0x0FFFu);
        sample[3] = word[2];
    }
}

} // extern "C"
