// SPDX-License-Identifier: Apache-2.0
// The one setting of the transport's trace stream, shared by the TCP and UDP
// modules. It is its own library so that a process holds it once, whichever
// of the transport libraries it links.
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

} // namespace

extern "C" {

void echo_transport_set_trace(FILE *f)
{
    trace_stream.store(f, std::memory_order_release);
}

FILE *echo_transport_get_trace(void)
{
    void *const f = trace_stream.load(std::memory_order_acquire);
    return f == &standard_output_marker ? stdout : static_cast<FILE *>(f);
}

} // extern "C"
