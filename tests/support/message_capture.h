// SPDX-License-Identifier: Apache-2.0
// Test helpers for the library's message stream: a stream that records what
// it is given and how often it is flushed, a guard that routes the library's
// messages to one while catching whatever still reaches std::cout, a table
// row (what to run, what it must write), and a runner that starts the same
// work on several threads at once.
#ifndef TESTS_MESSAGE_CAPTURE_H
#define TESTS_MESSAGE_CAPTURE_H

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <iostream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "echo_processing.h"
#include "quiet_stdout.h"

// Sends the library's messages to a string while alive.
class CapturedMessages {
public:
    std::string str() const { return text_.str(); }

private:
    std::ostringstream text_;
    MessageStreamSetting setting_{&text_};
};

// A string buffer that counts the flushes it is asked for (std::endl and
// std::flush reach it as sync()).
class FlushCountingBuffer : public std::stringbuf {
public:
    int flushes() const { return flushes_; }

protected:
    int sync() override
    {
        ++flushes_;
        return std::stringbuf::sync();
    }

private:
    int flushes_ = 0;
};

// While alive: the library writes its messages to a recording stream (or to
// nowhere, when silenced) and std::cout writes into a string. Both settings
// are put back at the end.
class MessageCapture {
public:
    enum class Route { recorded, silenced };

    explicit MessageCapture(Route route)
        : route_setting_(route == Route::silenced ? nullptr : &recorded_),
          previous_cout_(std::cout.rdbuf(&cout_))
    {
    }

    ~MessageCapture() { std::cout.rdbuf(previous_cout_); }

    MessageCapture(const MessageCapture&) = delete;
    MessageCapture& operator=(const MessageCapture&) = delete;

    // What the recording stream received. When silenced it was the stream in
    // effect just before nullptr: it must have received nothing.
    std::string messages() const { return recorded_buffer_.str(); }
    int flushes() const { return recorded_buffer_.flushes(); }
    std::string cout_text() const { return cout_.str(); }

private:
    FlushCountingBuffer recorded_buffer_;
    std::ostream recorded_{&recorded_buffer_};
    // The recording stream first, so that a silencing that failed would show
    // there rather than in the stream the test started with.
    MessageStreamSetting recorded_setting_{&recorded_};
    MessageStreamSetting route_setting_;
    std::stringbuf cout_;
    std::streambuf* previous_cout_;
};

// A row of a message table: calls that warn, and their exact text.
struct MessageCase {
    const char* name;
    std::function<void()> emit;
    std::string expected;
};

inline void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

inline std::string case_name(const testing::TestParamInfo<MessageCase>& info)
{
    return info.param.name;
}

// Every message line of the library ends with std::endl: one flush a line.
inline int line_count(const std::string& text)
{
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// The row's calls write exactly its text to the stream set, with one flush
// a line, and nothing to std::cout.
inline void expect_recorded(const MessageCase& c)
{
    MessageCapture capture(MessageCapture::Route::recorded);
    c.emit();
    EXPECT_EQ(capture.messages(), c.expected);
    EXPECT_EQ(capture.flushes(), line_count(c.expected));
    EXPECT_EQ(capture.cout_text(), "");
}

// Silenced, the row's calls write nothing anywhere: neither to the stream set
// before nor to std::cout.
inline void expect_silenced(const MessageCase& c)
{
    MessageCapture capture(MessageCapture::Route::silenced);
    c.emit();
    EXPECT_EQ(capture.messages(), "");
    EXPECT_EQ(capture.cout_text(), "");
}

// Runs work(thread index) on `threads` threads that start together, and
// joins them.
inline void run_together(int threads, const std::function<void(int)>& work)
{
    std::atomic<int> ready{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < threads)
                std::this_thread::yield();
            work(t);
        });
    for (std::thread& th : pool)
        th.join();
}

#endif // TESTS_MESSAGE_CAPTURE_H
