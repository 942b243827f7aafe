// SPDX-License-Identifier: Apache-2.0
/*
 * UDP transport: set-up and closing of IPv4 datagram endpoints, with a
 * start-up exchange, and the packing of 12-bit samples.
 *
 * The host exchanges its own datagrams on the descriptors and addresses that
 * these functions prepare.
 *
 * Start-up datagram (client to server): exactly the two bytes of the start-up
 * word, nothing else.
 *
 * Packed group: four 12-bit samples s0..s3 in three 16-bit words, most
 * significant bits first: word 0 = s0:s1[11..8], word 1 = s1[7..0]:s2[11..4],
 * word 2 = s2[3..0]:s3; words and samples in host byte order.
 *
 * The declarations are plain C so that C and C++ hosts can both use them.
 *
 * What the functions do to the host process
 * -----------------------------------------
 * Every call blocks in the system call it makes; none starts a thread, takes
 * a lock or keeps state of its own (the trace stream and the fatal-path
 * setting are the host's, shared with the TCP module).
 *
 * Trace lines, on standard output unless the host chose another stream or
 * silenced them with echo_transport_set_trace (transport_trace.h); flushed at
 * once:
 *  - server set-up failures, without a line end: "error unsing socket()"
 *    (init_UDP_server) or "error using socket()"
 *    (init_UDP_server_no_validation), "error using setsockopt()",
 *    "error using bind()";
 *  - init_UDP_server: "waiting for "OK" to validate server initialisation"
 *    before it waits; init_UDP_server_no_validation: "UDP server ready";
 *  - init_UDP_client: "ret = <result>" for each of its twenty start-up sends
 *    (2 when sent, -1 when not); init_UDP_client2 and init_UDP_client3:
 *    "UDP client ready";
 *  - compress_data and extract_data: "Warning wrong size of raw data, must
 *    be a multiple of 4" when n is not a multiple of 4 (the samples left over
 *    are not packed or written).
 *
 * Standard error, whatever the trace setting: "shutdown client: ..." and
 * "close: ..." from the close functions, which go on (the close is attempted
 * after a failed shutdown), and the lines of the fatal paths. A datagram
 * socket that was never connected cannot be shut down (ENOTCONN); that is
 * the normal case and prints nothing.
 *
 * Fatal paths: perror, then exit with the error number as the status, as
 * long as echo_transport_set_exit_on_failure (transport_trace.h) keeps its
 * default. With the setting at 0 each prints the same line and returns
 * instead, errno still holding the error number:
 *  - init_UDP_server: a receive failing while it waits, "recvfrom()": the
 *    set-up code 5, the socket left open in the caller's variable. A signal
 *    is not a failure: the wait goes on;
 *  - init_UDP_client, init_UDP_client2, init_UDP_client3: the socket cannot
 *    be created, "socket() client": the error number (for example EMFILE),
 *    with *fd = -1 and nothing else done (no address written, nothing sent).
 *
 * Results:
 *  - server set-ups: 0, or the failing step (1 socket, 2 socket option,
 *    3 bind, 5 the wait for the start-up datagram, see above) with the socket
 *    left open in the caller's variable;
 *  - client set-ups: 0, or the error number of a socket that could not be
 *    created (only with the fatal paths turned off);
 *  - close_UDP_server and close_UDP_client: 0, or 1 when a failure of the
 *    shutdown or the close was printed. Either way the descriptor is closed
 *    and the caller's variable set to -1; a descriptor of -1 counts as
 *    already closed: nothing is done or printed and the result is 0, so a
 *    second close is harmless;
 *  - the packing functions return nothing. Callers that ignore a result
 *    compile and link as before.
 *
 * extract_data overwrites its input: each packed group keeps only the low 4,
 * 8 and 12 bits of its three words. Unpack a copy to keep the packed data.
 *
 * Exposure. The servers bind every local interface (INADDR_ANY) and
 * init_UDP_server takes as its peer the first sender of the start-up word,
 * whoever it is: there is no authentication. Address reuse is set, so a
 * second local server (of this library, or any socket with address reuse)
 * can bind the same port and take datagrams meant for the first one.
 *
 * Server address. init_UDP_client aims its start-up datagrams at
 * UDP_SERVER_ADDRESS, 127.0.0.1 unless the build defines it (with CMake:
 * -DECHO_UDP_SERVER_ADDRESS=<IPv4 address>, which the object and the code
 * including this header both see). CMake refuses, when configuring, any
 * value but four decimal numbers from 0 to 255 separated by dots, without
 * leading zeros; a build without CMake that defines the macro itself is not
 * checked.
 */
#ifndef ECHO_TRANSPORT_UDP_API_H
#define ECHO_TRANSPORT_UDP_API_H

#include "transport_trace.h"

#include <stdint.h>
#include <sys/socket.h>
#include <netinet/in.h>

/* The start-up word, sent by the client and awaited by the server. */
#define UDP_STARTUP_WORD "OK"
#define UDP_STARTUP_WORD_SIZE 2

/* Address at which init_UDP_client aims its start-up datagrams: a build
 * choice, the loopback address by default. */
#ifndef UDP_SERVER_ADDRESS
#define UDP_SERVER_ADDRESS "127.0.0.1"
#endif

#ifdef __cplusplus
extern "C" {
#endif

ECHO_TRANSPORT_API int init_UDP_server(int *fd, struct sockaddr *client_addr, socklen_t *addrlen,
                                       int port);
ECHO_TRANSPORT_API int init_UDP_server_no_validation(int *fd, void *unused, int port);
ECHO_TRANSPORT_API int close_UDP_server(int *fd);

ECHO_TRANSPORT_API int init_UDP_client(int *fd, struct sockaddr_in *server_addr, void *unused,
                                       int port);
ECHO_TRANSPORT_API int init_UDP_client2(int *fd, struct sockaddr_in *addr, void *unused, int port);
ECHO_TRANSPORT_API int init_UDP_client3(int *fd, struct sockaddr_in *addr, int port);
ECHO_TRANSPORT_API int close_UDP_client(int *fd);

ECHO_TRANSPORT_API void compress_data(const uint16_t *raw, uint16_t *packed, unsigned int n);
ECHO_TRANSPORT_API void extract_data(uint16_t *raw, uint16_t *packed, unsigned int n);

#ifdef __cplusplus
}
#endif

#endif /* ECHO_TRANSPORT_UDP_API_H */
