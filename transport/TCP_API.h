/*
 * TCP transport: a server with a fixed-capacity table of clients and a
 * client, over IPv4 stream sockets owned by the caller.
 *
 * Wire formats:
 *  - settings message (server to each new client, once): 28 bytes,
 *    byte 2i = i and byte 2i + 1 = settings[i] for i = 0..13;
 *  - text message (client to server): the len bytes of a text and the byte
 *    after them (its terminating zero), len + 1 bytes;
 *  - sample frame (both ways): n 16-bit samples in host byte order, 2n bytes,
 *    no header;
 *  - count header (server to client): big-endian 32-bit count of 32-bit
 *    items, peeked at the head of the stream without being consumed.
 *
 * Set-up functions return 0 or the failing step (1 socket, 2 socket option
 * or connect, 3 bind, 4 listen) after printing a message without line end.
 * The declarations are plain C so that C and C++ hosts can both use them.
 */
#ifndef ECHO_TRANSPORT_TCP_API_H
#define ECHO_TRANSPORT_TCP_API_H

#include <stdint.h>
#include <sys/socket.h>
#include <netinet/in.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Client table. The record belongs to the caller; the arrays are allocated
 * by init_struct_client and freed by clear_struct_client. Entries 0 to
 * count - 1 are in use, in the order the clients were accepted. */
typedef struct struct_client {
    uint32_t capacity;            /* entries of each array */
    uint32_t count;               /* clients in the table */
    int *client_socket;           /* connected socket of each client */
    struct sockaddr *client_addr; /* peer address of each client */
} struct_client;

void init_struct_client(struct_client *table, unsigned int n);
void clear_struct_client(struct_client *table);

int init_TCP_server(int *server_fd, int port, struct_client *table, int max_client);
int init_TCP_server_simple(int *server_fd, int *client_fd, struct sockaddr *client_addr, int port);
void add_client(struct_client *table, const char *settings, int server_fd);
void clear_client(struct_client *table, unsigned int index);

int send_TCP_server(struct_client *table, const void *data, int len, int target);
int send_int16_TCP_server(struct_client *table, const int16_t *samples, int n, int target);
int receive_TCP_server(struct_client *table, void *buf, int len, int client);
int receive_int16_TCP_server(struct_client *table, int16_t *buf, int n, int client);

void close_TCP_server(int *server_fd, struct_client *table);
void close_TCP_server_simple(int *server_fd, int *client_fd);

int init_TCP_client(int *fd, const char *server_ip, int port);
void close_TCP_client(int *fd);
void send_TCP_client(int *fd, const void *data, int len);
void send_int16_TCP_client(int *fd, const int16_t *samples, int n);
int receive_TCP_client(int *fd, void *buf, int len);
int receive_int16_TCP_client(int *fd, int16_t *buf, int n);
int peek_TCP_client(int *fd, int bits);

int int_converter(char c);

#ifdef __cplusplus
}
#endif

#endif /* ECHO_TRANSPORT_TCP_API_H */
