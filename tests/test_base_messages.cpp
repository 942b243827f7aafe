// SPDX-License-Identifier: Apache-2.0
// The message stream as a host sees it: the setting (default std::cout, the
// previous stream handed back, nullptr silencing), the image container's
// warnings reaching the stream set byte for byte with their flushes and
// nothing on std::cout, and silenced messages written from several threads
// at once.
#include <functional>
#include <iostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "echo_processing.h"
#include "image.h"
#include "support/message_capture.h"

namespace {

using Route = MessageCapture::Route;

const MessageCase image_cases[] = {
    {"NegativeRowCount", [] { image<int> im(-2, 3); },
     "Warning, negative row count -2, taking 0\n"},
    {"NegativeColumnCountOnResize",
     [] {
         image<float> im(2, 3);
         im.resize(1, -4);
     },
     "Warning, negative column count -4, taking 0\n"},
    {"ClampedAccess",
     [] {
         image<double> im(2, 3);
         im.verbose = true;
         im(-1, 7) = 1.0;
         im(5, -2) = 2.0;
     },
     "Warning, index of row out of bound, trying to access negative index: -1\n"
     "Warning, index of column out of bound, trying to access element: 8 (ID 7) whereas number "
     "of element is: 3\n"
     "Warning, index of row out of bound, trying to access element: 6 (ID 5) whereas number of "
     "element is: 2\n"
     "Warning, index of column out of bound, trying to access negative index: -2\n"},
    {"AccessWithoutElements",
     [] {
         image<float> im(0, 4);
         im.verbose = true;
         im(0, 0) = 1.0f;
     },
     "Warning, element access on an image without elements\n"},
};

class ImageMessages : public testing::TestWithParam<MessageCase> {};

TEST_P(ImageMessages, ReachTheStreamSetAndNothingElse) { expect_recorded(GetParam()); }

TEST_P(ImageMessages, SilencedGoNowhere) { expect_silenced(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Image, ImageMessages, testing::ValuesIn(image_cases), case_name);

} // namespace

TEST(MessageStream, SetterHandsBackThePreviousStreamStartingFromCout)
{
    std::ostringstream first;
    std::ostringstream second;
    std::ostream* const initial = echo_processing::set_message_stream(&first);
    EXPECT_EQ(initial, &std::cout);
    EXPECT_EQ(&echo_processing::message_stream(), &first);
    EXPECT_EQ(echo_processing::set_message_stream(&second), &first);
    EXPECT_EQ(echo_processing::set_message_stream(nullptr), &second);
    // Silenced: a stream of its own that is neither of the host's.
    std::ostream& silenced = echo_processing::message_stream();
    EXPECT_NE(&silenced, &std::cout);
    EXPECT_NE(&silenced, &first);
    EXPECT_NE(&silenced, &second);
    EXPECT_EQ(echo_processing::set_message_stream(initial), nullptr);
    EXPECT_EQ(&echo_processing::message_stream(), &std::cout);
    EXPECT_EQ(first.str(), "");
    EXPECT_EQ(second.str(), "");
}

// With the default setting a warning is an ordinary std::cout line.
TEST(MessageStream, DefaultIsStandardOutput)
{
    std::stringbuf out;
    std::streambuf* const old = std::cout.rdbuf(&out);
    image_cases[0].emit();
    std::cout.rdbuf(old);
    EXPECT_EQ(out.str(), image_cases[0].expected);
}

// Every thread writes warnings at the same time while the library is
// silenced, and one more keeps setting nullptr again: under ThreadSanitizer a
// setting read and written without atomics, or warning state shared between
// threads (the scratch element of an image without elements), shows up as a
// race.
TEST(MessageStream, SilencedFromSeveralThreadsAtOnce)
{
    MessageCapture capture(Route::silenced);
    constexpr int writers = 4;
    constexpr int rounds = 200;
    run_together(writers + 1, [&](int t) {
        for (int r = 0; r < rounds; ++r) {
            if (t == writers)
                echo_processing::set_message_stream(nullptr);
            else
                for (const MessageCase& c : image_cases)
                    c.emit();
        }
    });
    EXPECT_EQ(capture.messages(), "");
    EXPECT_EQ(capture.cout_text(), "");
}
