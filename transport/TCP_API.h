// SPDX-License-Identifier: Apache-2.0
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
 * The declarations are plain C so that C and C++ hosts can both use them.
 *
 * What the functions do to the host process
 * -----------------------------------------
 * Every call blocks in the system call it makes; none starts a thread or
 * takes a lock, and a client table is driven by one thread at a time.
 *
 * Trace lines, on standard output unless the host chose another stream or
 * silenced them with echo_transport_set_trace (transport_trace.h); flushed at
 * once:
 *  - set-up failures, without a line end: "error using socket()",
 *    "error using setsockopt()", "error using bind()", "error using listen()",
 *    "error using connect()"; init_TCP_client prints "Connected" on success;
 *  - add_client: "start add client function", "i loop <i> on 14" for each
 *    setting byte, then "too many clients" (table full, nothing accepted), or
 *    "send settings via tcp", "Client number <k> on <capacity>, connected on
 *    socket = <fd>", the send_TCP_server trace and "settings sent";
 *  - send_TCP_server: "send_TCP_server function, target = <target>";
 *  - a server send that fails: "Client <k> disconnected" (k = index + 1);
 *  - receive_TCP_server: "tcp size = <bytes peeked>", and "client
 *    disconnected" at the end of the stream or on a broken connection;
 *    receive_int16_TCP_server: "client disconnected" when it drops the
 *    client;
 *  - client receives: "server closed" at the end of the stream, "frame
 *    incomplete, connection shut down" (see below); peek_TCP_client: "server
 *    closed", or "peek_TCP_client not implemented yet for <bits> bits longs
 *    data" (no line end) for bits other than 32;
 *  - "Warning ..." lines for a missing table, an index not below count, a
 *    negative size, and a peeked count whose size in bytes exceeds INT_MAX.
 *
 * Standard error, whatever the trace setting: perror lines "recv(): ..." for
 * failed receives, "accept(): ..." for failed accepts, and the lines of the
 * fatal paths.
 *
 * Accept failures that pass. A failure that a peer or the system's load
 * causes is never fatal: a receive time-out or non-blocking mode on the
 * listening socket (EAGAIN), a shortage of descriptors or memory (EMFILE,
 * ENFILE, ENOBUFS, ENOMEM), a connection aborted before it was taken
 * (ECONNABORTED), a protocol error or a firewall refusal (EPROTO, EPERM), and
 * the network errors of a pending connection (ENETDOWN, ENOPROTOOPT,
 * EHOSTDOWN, ENONET, EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH). "accept(): ..." is
 * printed and the call returns: add_client with 2 and the table unchanged,
 * init_TCP_server_simple with the set-up code 5. A connection that was
 * waiting stays in the listen queue, so a server at its descriptor limit
 * accepts it at a later call, once descriptors are free. A signal is not a
 * failure: the wait goes on.
 *
 * Fatal paths: perror, then exit, as long as
 * echo_transport_set_exit_on_failure (transport_trace.h) keeps its default.
 * With the setting at 0 each prints the same line and returns the status
 * given here instead, and the process goes on (after a failed accept or send,
 * errno still holds its error number):
 *  - accept failing otherwise (for example EBADF, EINVAL, ENOTSOCK on a
 *    descriptor that is no listening socket): "accept()", exit status = the
 *    error number; returns 3 from add_client (table unchanged) and the set-up
 *    code 5 from init_TCP_server_simple (the listening socket stays open in
 *    the caller's variable, *client_fd is -1);
 *  - send_TCP_client and send_int16_TCP_client failing: "send()", exit status
 *    = the error number (EPIPE for a connection the server has closed: no
 *    SIGPIPE is raised, whatever the setting; EAGAIN when a send time-out set
 *    by the host expires); returns the error number. The connection may have
 *    taken part of the data: close it;
 *  - shutdown or close failing in close_TCP_server or close_TCP_server_simple
 *    ("shutdown server", "close") or in close_TCP_client ("shutdown client",
 *    "close"): exit status 1; returns 1 after the close has gone on (every
 *    socket closed, the table freed). A connection that the peer has already
 *    reset or that was shut down before is closed without failure.
 *
 * Closing. Each close function sets every descriptor it has closed to -1 in
 * the caller's variables (close_TCP_server: *server_fd and the table's
 * entries, before it frees the table), and takes -1 as already closed:
 * nothing is done or printed for it. A second close of the same variables,
 * close_TCP_server on a table that it has freed included, is harmless: it
 * returns 0 and prints nothing.
 *
 * Results: 0 and 1 are never byte counts.
 *  - set-ups: 0, or the failing step (1 socket, 2 socket option or connect,
 *    3 bind, 4 listen, 5 accept in init_TCP_server_simple, see above); the
 *    socket stays open in the caller's variable. Before its first step,
 *    init_TCP_server empties the caller's table (capacity and count 0, no
 *    arrays) and init_TCP_server_simple sets *client_fd to -1, so that the
 *    matching close function, called after any failure, closes the socket
 *    and nothing else, whatever the caller's variables held before.
 *    init_TCP_client converts the server's text with inet_addr, so the
 *    short and octal forms ("127.1", "0177.0.0.1") are taken; a text that is
 *    not an address fails to connect (2). A signal of the host that
 *    interrupts the connection attempt is not a failure: the attempt goes on
 *    and init_TCP_client waits for its outcome (0, or 2 if it fails);
 *  - add_client: 0 when a client was accepted into the table (its settings
 *    were sent, or the send failed and the client was dropped again, as its
 *    "Client <k> disconnected" line says), 1 when nothing was tried (table
 *    full, or a Warning line), 2 when accept failed in a way that passes,
 *    3 when it failed otherwise (fatal paths turned off);
 *  - server sends: 0 when every client took the whole buffer, 1 when at least
 *    one send failed; those clients are dropped;
 *  - client sends: 0 when every byte was sent, the error number of a failed
 *    send (fatal paths turned off), EINVAL after a Warning line for a
 *    negative size;
 *  - close functions: 0, or 1 (fatal paths turned off, see above);
 *  - receives: 0 when the whole frame arrived (receive_TCP_server: the bytes
 *    that were queued, see below), 1 when it did not, also after a "Warning"
 *    line for a bad argument. Once a frame receive (any receive but
 *    receive_TCP_server, which has no frame size) has consumed part of a
 *    frame, the frame completes or the connection ends, so that no later
 *    receive reads from inside a frame:
 *      receive_int16_TCP_server drops the client (see below) at the end of
 *      the stream and when a receive fails after part of the frame came. A
 *      failure before the first byte (typically a receive timeout set by the
 *      host) takes nothing from the stream and keeps the client; a connection
 *      that has really gone is dropped by the next receive or send. The
 *      table's count tells the caller which case it met;
 *      receive_TCP_client and receive_int16_TCP_client: the end of the stream
 *      prints "server closed"; a failure before the first byte leaves the
 *      connection usable; a failure after part of the frame came shuts the
 *      connection down both ways and discards what had already arrived, but
 *      does not close the descriptor (the caller owns it): every later
 *      receive returns 1 ("server closed", or a "recv()" reset line if the
 *      server sent more), and the caller ends it with close_TCP_client;
 *      receive_TCP_server keeps the entry in every case. It waits for the
 *      first byte, then takes the bytes that have arrived, up to len + 1:
 *      it has no frame size, so nothing can be cut. A text that arrives in
 *      parts comes out as several results of 0, each with the bytes of one
 *      part, the first without the terminator: a host that needs whole
 *      texts looks for the terminator and calls again. The end of the stream
 *      or a broken connection prints "client disconnected"; a receive
 *      time-out before the first byte prints "recv(): ..." instead (the
 *      client is still connected); either way the trace line before it is
 *      "tcp size = <peek result>" (0 or -1);
 *  - peek_TCP_client: the announced size in bytes, or 0 (nothing announced,
 *    end of stream, failure, or a size that an int cannot hold).
 *
 * Receive time-outs. A receive time-out (SO_RCVTIMEO) that the host set on a
 * socket bounds a whole frame: each receive function reads the time-out when
 * it starts and waits, for the first byte and for every later part of the
 * frame together, at most about that long (on a monotonic clock). A peer that
 * trickles bytes cannot keep a receive, and so a single-threaded server and
 * the other clients of its table, waiting longer. When the time-out passes
 * within a frame, the receive ends as a failure after part of a frame does
 * (see Results; errno EAGAIN, "recv(): Resource temporarily unavailable").
 * Without a time-out the receives wait as long as the socket does. Signals
 * never end a wait early. peek_TCP_client waits once, as the socket does.
 *
 * Dropped clients. When the library itself drops a client (a failed server
 * send, the end of the stream or a cut frame in receive_int16_TCP_server,
 * the settings send of add_client), it shuts down and closes that client's
 * socket and removes its entry; later entries move down one place, so their
 * indexes drop by one. clear_client called by the host only edits the table:
 * the host keeps and closes that socket itself.
 *
 * Exposure. The servers listen on every local interface (INADDR_ANY) with
 * address reuse set, and accept any peer that connects: there is no
 * authentication and no encryption. Restrict who can reach the port (for
 * example with a firewall) where that matters.
 *
 * Slow peers. The sends block until the peer's socket takes the data, so a
 * client that never reads blocks send_TCP_server and send_int16_TCP_server,
 * broadcasts to every other client included. A host may set SO_SNDTIMEO and
 * SO_RCVTIMEO on the sockets of table->client_socket (and on the listening
 * socket, which bounds add_client's wait): a send timeout then counts as a
 * failed send, and the client is dropped and its socket closed; a receive
 * timeout bounds each whole frame (see Receive time-outs) and behaves as
 * described under Results.
 */
#ifndef ECHO_TRANSPORT_TCP_API_H
#define ECHO_TRANSPORT_TCP_API_H

#include "transport_trace.h"

#include <stdint.h>
#include <sys/socket.h>
#include <netinet/in.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Client table. The record belongs to the caller and needs no
 * initialisation before init_TCP_server; the arrays are allocated by
 * init_struct_client and freed by clear_struct_client. Entries 0 to
 * count - 1 are in use, in the order the clients were accepted. */
typedef struct struct_client {
    uint32_t capacity;            /* entries of each array */
    uint32_t count;               /* clients in the table */
    int *client_socket;           /* connected socket of each client */
    struct sockaddr *client_addr; /* peer address of each client */
} struct_client;

ECHO_TRANSPORT_API void init_struct_client(struct_client *table, unsigned int n);
ECHO_TRANSPORT_API void clear_struct_client(struct_client *table);

ECHO_TRANSPORT_API int init_TCP_server(int *server_fd, int port, struct_client *table,
                                       int max_client);
ECHO_TRANSPORT_API int init_TCP_server_simple(int *server_fd, int *client_fd,
                                              struct sockaddr *client_addr, int port);
ECHO_TRANSPORT_API int add_client(struct_client *table, const char *settings, int server_fd);
ECHO_TRANSPORT_API void clear_client(struct_client *table, unsigned int index);

ECHO_TRANSPORT_API int send_TCP_server(struct_client *table, const void *data, int len, int target);
ECHO_TRANSPORT_API int send_int16_TCP_server(struct_client *table, const int16_t *samples, int n,
                                             int target);
/* Receives one text with its terminator: at most len + 1 bytes, the same len
 * as the sender's send_TCP_client. buf must hold len + 1 bytes. */
ECHO_TRANSPORT_API int receive_TCP_server(struct_client *table, void *buf, int len, int client);
ECHO_TRANSPORT_API int receive_int16_TCP_server(struct_client *table, int16_t *buf, int n,
                                                int client);

ECHO_TRANSPORT_API int close_TCP_server(int *server_fd, struct_client *table);
ECHO_TRANSPORT_API int close_TCP_server_simple(int *server_fd, int *client_fd);

ECHO_TRANSPORT_API int init_TCP_client(int *fd, const char *server_ip, int port);
ECHO_TRANSPORT_API int close_TCP_client(int *fd);
/* Sends the len bytes of a text and the byte after them (its terminator):
 * data must hold len + 1 bytes. */
ECHO_TRANSPORT_API int send_TCP_client(int *fd, const void *data, int len);
ECHO_TRANSPORT_API int send_int16_TCP_client(int *fd, const int16_t *samples, int n);
/* Receives exactly len bytes (no terminator added): buf holds len bytes. */
ECHO_TRANSPORT_API int receive_TCP_client(int *fd, void *buf, int len);
ECHO_TRANSPORT_API int receive_int16_TCP_client(int *fd, int16_t *buf, int n);
ECHO_TRANSPORT_API int peek_TCP_client(int *fd, int bits);

ECHO_TRANSPORT_API int int_converter(char c);

#ifdef __cplusplus
}
#endif

#endif /* ECHO_TRANSPORT_TCP_API_H */
