// SPDX-License-Identifier: Apache-2.0
// The settings that the TCP and UDP modules share: the trace stream and
// whether the fatal paths end the process. They are their own library so that
// a process holds them once, whichever of the transport libraries it links.
#include "transport_trace.h"

#include <atomic>
#include <cstdio>

namespace {

// Stands for "no stream chosen": the lines go to stdout, looked up at each
// line, since stdout is not a constant that could initialise the setting.
char standard_output_marker;

// Atomic so that a reading transport call never races with the setter; the
// order of settings and calls is the host's (see the header).
std::atomic<void *> trace_stream{&standard_output_marker};

// Nonzero: the fatal paths end the process (the documented default).
std::atomic<int> exit_on_failure{1};

} // namespace

extern "C" {

void echo_transport_set_trace(FILE *f) { trace_stream.store(f, std::memory_order_release); }

FILE *echo_transport_get_trace(void)
{
    void *const f = trace_stream.load(std::memory_order_acquire);
    return f == &standard_output_marker ? stdout : static_cast<FILE *>(f);
}

void echo_transport_set_exit_on_failure(int exit_on_fatal_failure)
{
    exit_on_failure.store(exit_on_fatal_failure != 0 ? 1 : 0, std::memory_order_release);
}

int echo_transport_get_exit_on_failure(void)
{
    return exit_on_failure.load(std::memory_order_acquire);
}

} // extern "C"
