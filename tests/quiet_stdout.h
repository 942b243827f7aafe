// SPDX-License-Identifier: Apache-2.0
// Test helper: swallows everything written to std::cout while alive, for
// tests that drive code with many console lines.
#ifndef TESTS_QUIET_STDOUT_H
#define TESTS_QUIET_STDOUT_H

#include <iostream>
#include <streambuf>

class QuietStdout {
public:
    QuietStdout() : old_(std::cout.rdbuf(&sink_)) {}
    ~QuietStdout() { std::cout.rdbuf(old_); }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    class NullBuffer : public std::streambuf {
    protected:
        int overflow(int c) override { return c; }
        std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
    };
    NullBuffer sink_;
    std::streambuf* old_;
};

#endif // TESTS_QUIET_STDOUT_H
