// SPDX-License-Identifier: Apache-2.0
#include "echo_processing.h"

#include <atomic>
#include <iostream>
#include <streambuf>

namespace echo_processing {

namespace {

std::atomic<std::ostream*> current_stream{&std::cout};

// Discards every character. It keeps no state, so one buffer serves every
// thread.
class discarding_buffer : public std::streambuf {
protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

discarding_buffer discard;

} // namespace

const char* version() { return ECHO_PROCESSING_VERSION; }

std::ostream* set_message_stream(std::ostream* s) { return current_stream.exchange(s); }

std::ostream& message_stream()
{
    if (std::ostream* s = current_stream.load())
        return *s;
    // An ostream keeps formatting state (its width is reset after every
    // insertion): one per thread, so that silenced threads do not race.
    thread_local std::ostream silenced(&discard);
    return silenced;
}

} // namespace echo_processing
