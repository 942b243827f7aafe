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
 * Server set-ups return 0 or the failing step (1 socket, 2 socket option,
 * 3 bind) after printing a message without line end. The declarations are
 * plain C so that C and C++ hosts can both use them.
 */
#ifndef ECHO_TRANSPORT_UDP_API_H
#define ECHO_TRANSPORT_UDP_API_H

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

int init_UDP_server(int *fd, struct sockaddr *client_addr, socklen_t *addrlen, int port);
int init_UDP_server_no_validation(int *fd, void *unused, int port);
void close_UDP_server(int *fd);

void init_UDP_client(int *fd, struct sockaddr_in *server_addr, void *unused, int port);
void init_UDP_client2(int *fd, struct sockaddr_in *addr, void *unused, int port);
void init_UDP_client3(int *fd, struct sockaddr_in *addr, int port);
void close_UDP_client(int *fd);

void compress_data(const uint16_t *raw, uint16_t *packed, unsigned int n);
void extract_data(uint16_t *raw, uint16_t *packed, unsigned int n);

#ifdef __cplusplus
}
#endif

#endif /* ECHO_TRANSPORT_UDP_API_H */
