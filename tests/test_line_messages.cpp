// SPDX-License-Identifier: Apache-2.0
// The warnings of the line container and of the line processing, and the
// text of SigProc1D::print, reach the message stream the host set byte for
// byte with their flushes, and nothing of them std::cout; silenced, they go
// nowhere, also when several threads write them at once.
#include <climits>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "SigProc1D.h"
#include "echo_processing.h"
#include "line.h"
#include "support/message_capture.h"

namespace {

using Route = MessageCapture::Route;

// Makes a line as long as the list and copies the values in order, so samples({1.5f, -2.0f}) gives
// a line of 2 holding 1.5 and -2, the raw data the Print case expects.
line<float> samples(std::initializer_list<float> values)
{
    line<float> l(static_cast<int>(values.size()));
    int i = 0;
    for (float v : values)
        l.data[i++] = v;
    return l;
}

// Each case holds a name, an action that provokes messages and the exact text those messages must
// form, in the order the action emits them; the parameterised tests and the threaded test share
// this table.
const MessageCase line_cases[] = {
    {"NegativeCount", [] { line<int> l(-3); }, "Warning, negative element count -3, taking 0\n"},
    {"ClampedAccess",
     [] {
         line<float> l(4);
         l.verbose = true;
         // The expected text reports this access by its negative index and the next one as element
         // 10 (ID 9), one past the index, against a size of 4.
         l(-1) = 1.0f;
         l(9) = 2.0f;
     },
     "Warning, index out of bound, trying to access negative index: -1\n"
     "Warning, index out of bound, trying to access element: 10 (ID 9) whereas number of element "
     "is: 4\n"},
    {"AccessWithoutElements",
     [] {
         line<double> l(0);
         l.verbose = true;
         l(0) = 1.0;
     },
     "Warning, element access on a line without elements\n"},
    {"ReductionsWithoutElements",
     [] {
         const line<float> l(0);
         l.mean();
         l.min();
         l.max();
     },
     "Warning, mean of a line without elements, returning 0\n"
     "Warning, min of a line without elements, returning 0\n"
     "Warning, max of a line without elements, returning 0\n"},
    // The operator is found through the line's namespace.
    {"UnequalLengths",
     [] {
         line<int> a(2);
         line<int> b(3);
         line<int> c = a + b;
     },
     "Warning, using sum line<T> a + line<T> b, size of both line is not equal, returning a\n"},
    {"IntegerDivision",
     [] {
         line<int> a(2);
         a.data[0] = INT_MIN;
         a.data[1] = 5;
         line<int> b(2);
         b.data[0] = -1;
         // a / b meets b's second sample, which the expected text shows to be 0, and the INT_MIN /
         // -1 pair, the zero divisor reported first; a itself is untouched, so a /= 0 warns that
         // the line is unchanged and a /= -1 still meets INT_MIN.
         line<int> c = a / b;
         a /= 0;
         a /= -1;
     },
     "Warning, integer division of a line by 0, those elements left as in a\n"
     "Warning, integer division of a line overflows (minimum by -1), those elements left as in a\n"
     "Warning, integer division of a line by 0, line left unchanged\n"
     "Warning, integer division of a line overflows (minimum by -1), those elements left "
     "unchanged\n"},
    {"NegativeProcessingLength", [] { SigProc1D p(-2); },
     "Warning, negative line length -2, taking 0\n"},
    {"NormaliseZeros",
     [] {
         SigProc1D p(3);
         line<float> out;
         // The expected warning shows that normalisation finds only zeros in a fresh line of 3.
         p.normalize(line<float>(3), out);
     },
     "Warning, normalisation of a line whose samples are all 0, line left unchanged\n"},
    {"EmptyGainCurves",
     [] {
         SigProc1D p(3);
         p.edit_internal_gain(line<float>(0));
         p.apply_external_gain(line<float>(0));
     },
     "Warning, gain curve without points, gain left unchanged\n"
     "Warning, gain curve without points, no gain applied\n"},
    {"Print",
     [] {
         SigProc1D p(2);
         p.edit_raw_data_vector(samples({1.5f, -2.0f}));
         // The expected report shows the filtered data equal to the raw data, a gain of two zeros
         // and a one-point input gain of 0 when no gain curve was given.
         p.print();
     },
     "Size: 2\n"
     "Raw data: line Nelement =2;\n 1.5 -2\n"
     "Filtered data: line Nelement =2;\n 1.5 -2\n"
     "Gain: line Nelement =2;\n 0 0\n"
     "Input gain: line Nelement =1;\n 0\n"},
};

class LineMessages : public testing::TestWithParam<MessageCase> {};

// Each case runs twice, once checked by expect_recorded and once by expect_silenced.
TEST_P(LineMessages, ReachTheStreamSetAndNothingElse) { expect_recorded(GetParam()); }

TEST_P(LineMessages, SilencedGoNowhere) { expect_silenced(GetParam()); }

// The test names come from case_name applied to each case.
INSTANTIATE_TEST_SUITE_P(Line, LineMessages, testing::ValuesIn(line_cases), case_name);

TEST(LineMessagesThreads, SilencedFromSeveralThreadsAtOnce)
{
    MessageCapture capture(Route::silenced);
    // Four threads each emit every case 100 times into one silenced capture; neither the message
    // stream nor std::cout may receive a single byte.
    run_together(4, [](int) {
        for (int r = 0; r < 100; ++r)
            for (const MessageCase& c : line_cases)
                c.emit();
    });
    EXPECT_EQ(capture.messages(), "");
    EXPECT_EQ(capture.cout_text(), "");
}

} // namespace
