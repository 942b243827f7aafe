/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Where the socket transport writes its trace lines, and whether its fatal
 * paths end the process.
 *
 * The TCP and UDP modules print trace and failure lines (the lines that
 * TCP_API.h and UDP_API.h list under "Trace lines"). They go to one
 * stream that the host chooses, standard output unless it chooses another.
 * One setting governs both modules: it lives in the transport_trace library,
 * which both transport libraries link, so a process that links both (as
 * static archives or as shared libraries) has exactly one.
 *
 * Linking: the CMake targets and the pkg-config file bring the trace library
 * along; a host that links by hand names it after the transport libraries
 * (-lecho_tcp_transport -lecho_udp_transport -lecho_transport_trace).
 *
 * The texts do not depend on the stream, and every group of lines is flushed
 * as soon as it is written. The perror lines (standard error) are not trace
 * lines: they go to standard error whatever the setting, the ones before a
 * fatal exit included.
 *
 * Plain C, for C and C++ hosts.
 */
#ifndef ECHO_TRANSPORT_TRACE_H
#define ECHO_TRANSPORT_TRACE_H

#include <stdio.h>

/* Marks the transport's public functions. The library is built with hidden
 * symbols by default; these stay visible to hosts of the shared libraries. */
#ifndef ECHO_TRANSPORT_API
#if defined(__GNUC__)
#define ECHO_TRANSPORT_API __attribute__((visibility("default")))
#else
#define ECHO_TRANSPORT_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Sends the trace lines of both transport modules to f from now on.
 *
 *  - f = NULL silences them: nothing is formatted, written or kept for
 *    later (the lines of that time are lost, a stream set afterwards only
 *    gets later lines), and every function otherwise behaves the same (same
 *    results, same perror lines on standard error, same exits);
 *  - until a stream is set, and after echo_transport_set_trace(stdout), the
 *    lines go to standard output.
 *
 * The library neither closes f nor changes its buffering; it flushes f after
 * each group of lines, as it would standard output. f must stay open as long
 * as any transport call may still write to it, that is until another stream
 * is set and every call that was running has returned.
 *
 * Threads: set the stream before any transport call runs on another thread
 * (typically once, at start-up). Transport calls may then run on several
 * threads at once: each line is written with one stdio call, so lines do not
 * mix. Changing the stream while calls run elsewhere is not a data race, but
 * each of those calls may write to either stream.
 */
ECHO_TRANSPORT_API void echo_transport_set_trace(FILE *f);

/* The stream that trace lines go to now: stdout unless another was set,
 * NULL when silenced. */
ECHO_TRANSPORT_API FILE *echo_transport_get_trace(void);

/*
 * Whether the fatal paths of both transport modules end the process.
 *
 * A few failures end the process with exit after their perror line (TCP_API.h
 * and UDP_API.h list them under "Fatal paths", each with its exit status).
 * Like the trace stream, this is one setting for the TCP and the UDP module,
 * held by the transport_trace library.
 *
 *  - nonzero, the default: every fatal path ends the process as documented;
 *  - zero: every fatal path prints the same perror line and returns to the
 *    caller instead, with the status that the headers give for it (nonzero;
 *    after a failed set-up, accept or send, errno still holds the failure's
 *    error number). The host keeps running and decides what to do.
 *
 * Accept failures that a peer or the system's load cause (EMFILE and the
 * like, see TCP_API.h) and a second close are never fatal, whatever this
 * setting. A client send on a connection that its server has closed is a
 * fatal path (EPIPE, never a SIGPIPE): a host that must outlive its server
 * turns the fatal paths off and reads the send's status.
 *
 * Threads: set it before transport calls run on other threads; a call that
 * runs while it changes follows either setting.
 */
ECHO_TRANSPORT_API void echo_transport_set_exit_on_failure(int exit_on_failure);

/* 1 when the fatal paths end the process (the default), 0 when they return. */
ECHO_TRANSPORT_API int echo_transport_get_exit_on_failure(void);

#ifdef __cplusplus
}
#endif

#endif /* ECHO_TRANSPORT_TRACE_H */
