// SPDX-License-Identifier: Apache-2.0
// Test and benchmark helpers over the library's own message setting
// (set_message_stream): a guard that sends the library's messages to a stream
// of the caller's, or nowhere, while alive, and QuietStdout, which silences
// them, for code that drives the library through many warning lines. Each
// guard puts the previous stream back at its end, so guards nest.
#ifndef TESTS_QUIET_STDOUT_H
#define TESTS_QUIET_STDOUT_H

#include <ostream>

#include "echo_processing.h"

class MessageStreamSetting {
public:
    // nullptr: nowhere.
    explicit MessageStreamSetting(std::ostream* stream)
        : previous_(echo_processing::set_message_stream(stream))
    {
    }
    ~MessageStreamSetting() { echo_processing::set_message_stream(previous_); }
    MessageStreamSetting(const MessageStreamSetting&) = delete;
    MessageStreamSetting& operator=(const MessageStreamSetting&) = delete;

private:
    std::ostream* previous_;
};

class QuietStdout {
public:
    QuietStdout() = default;

private:
    MessageStreamSetting silenced_{nullptr};
};

#endif // TESTS_QUIET_STDOUT_H
