// SPDX-License-Identifier: Apache-2.0
// The line container: what the named checks leave open (warnings of clamped
// access, text output, reallocation, flag rules of copies and moves, lines
// without elements, bad counts, integer division by 0 and integer overflow).
#include <algorithm>
#include <climits>
#include <cmath>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "line.h"

namespace {

// Runs f on l while Google Test captures stdout, and returns the text that was printed.
std::string stdout_of(void (*f)(line<float>&), line<float>& l)
{
    testing::internal::CaptureStdout();
    f(l);
    return testing::internal::GetCapturedStdout();
}

} // namespace

TEST(LineAccess, VerboseWarningsOfClampedAccess)
{
    line<float> l(5);
    for (int i = 0; i < 5; ++i)
        l.data[i] = static_cast<float>(i + 1);

    // Silent while verbose is false.
    EXPECT_EQ(stdout_of(
                  [](line<float>& x) {
                      // Out-of-range indices are clamped: -3 writes element 0 and 7 writes element
                      // 4, as the checks below confirm.
                      x(-3) = 10.f;
                      x(7) = 20.f;
                  },
                  l),
              "");
    EXPECT_EQ(l.data[0], 10.f);
    EXPECT_EQ(l.data[4], 20.f);

    l.verbose = true;
    EXPECT_EQ(stdout_of([](line<float>& x) { x(-3) = 11.f; }, l),
              "Warning, index out of bound, trying to access negative index: -3\n");
    // The warning counts elements from 1: index 7 is element 8.
    EXPECT_EQ(stdout_of([](line<float>& x) { x(7) = 21.f; }, l),
              "Warning, index out of bound, trying to access element: 8 (ID 7) whereas number of "
              "element is: 5\n");
    EXPECT_EQ(stdout_of([](line<float>& x) { x(5) = 22.f; }, l),
              "Warning, index out of bound, trying to access element: 6 (ID 5) whereas number of "
              "element is: 5\n");
    // INT_MAX is shown as element 2147483648, so the 1-based number is formed without int
    // overflow.
    EXPECT_EQ(stdout_of([](line<float>& x) { x(INT_MAX) = 23.f; }, l),
              "Warning, index out of bound, trying to access element: 2147483648 (ID 2147483647) "
              "whereas number of element is: 5\n");
    EXPECT_EQ(stdout_of([](line<float>& x) { x(INT_MIN) = 12.f; }, l),
              "Warning, index out of bound, trying to access negative index: -2147483648\n");
    EXPECT_EQ(stdout_of(
                  [](line<float>& x) {
                      x(0) = 1.f;
                      x(4) = 5.f;
                  },
                  l),
              "");
    EXPECT_EQ(l.data[0], 1.f);
    EXPECT_EQ(l.data[4], 5.f);

    // Reading through a const line clamps the same way.
    const line<float>& c = l;
    testing::internal::CaptureStdout();
    // Reads clamp like writes: -1 returns element 0 and 99 returns element 4.
    EXPECT_EQ(c(-1), 1.f);
    EXPECT_EQ(c(99), 5.f);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Warning, index out of bound, trying to access negative index: -1\n"
              "Warning, index out of bound, trying to access element: 100 (ID 99) whereas number "
              "of element is: 5\n");
}

TEST(LineOutput, TwoTextLines)
{
    line<float> l(4);
    l.data[0] = 1.5f;
    l.data[1] = -2.f;
    l.data[2] = 0.1f; // written as its double value, in the default 6 digits
    l.data[3] = 1234567.f;
    std::ostringstream os;
    // A header line, then each element after a space, written with the stream's own settings.
    os << l;
    EXPECT_EQ(os.str(), "line Nelement =4;\n 1.5 -2 0.1 1.23457e+06\n");

    std::ostringstream precise;
    precise.precision(15);
    precise << l;
    // Precision set on the stream carries into the elements: 15 digits show the float 0.1 as
    // 0.100000001490116 and 1234567 in full.
    EXPECT_EQ(precise.str(), "line Nelement =4;\n 1.5 -2 0.100000001490116 1234567\n");

    std::ostringstream empty;
    empty << line<float>(0);
    // A line without elements still writes both lines, the second one blank.
    EXPECT_EQ(empty.str(), "line Nelement =0;\n\n");
}

TEST(LineStorage, ReallocationLosesContentsSameLengthKeepsThem)
{
    int* p = nullptr;
    create_vector(p, 6u);
    for (unsigned int i = 0; i < 6; ++i) {
        EXPECT_EQ(p[i], 0);
        p[i] = 7;
    }
    resize_vector(p, 6u); // same length: still a fresh zero-filled array
    for (unsigned int i = 0; i < 6; ++i)
        EXPECT_EQ(p[i], 0) << i;
    resize_vector(p, 0u);
    delete[] p;

    float* q = nullptr;
    resize_vector(q, 3u); // a null pointer is simply allocated
    for (unsigned int i = 0; i < 3; ++i)
        EXPECT_EQ(q[i], 0.f);
    delete[] q;

    line<double> l(4);
    for (int i = 0; i < 4; ++i)
        l.data[i] = i + 0.5;
    l.verbose = true;
    // Unlike resize_vector, line::resize to the same length keeps the contents.
    l.resize(4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(l.data[i], i + 0.5) << "same length keeps the contents";
    l.resize(5);
    EXPECT_EQ(l.size(), 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(l.data[i], 0.0) << "a new length zeroes everything";
    EXPECT_TRUE(l.verbose) << "resize leaves the flag alone";
}

TEST(LineCopy, VerboseFlagFollowsTheRules)
{
    line<int> src(3);
    src.verbose = true;
    src.data[1] = 5;

    // The copy constructor takes count, contents and flag, into an array of its own.
    line<int> copied(src);
    EXPECT_TRUE(copied.verbose);
    EXPECT_NE(copied.data, src.data);
    EXPECT_EQ(copied.data[1], 5);

    line<int> same_length(3);
    same_length = src; // elements only
    EXPECT_FALSE(same_length.verbose);
    EXPECT_EQ(same_length.data[1], 5);

    line<int> other_length(8);
    other_length = src; // reallocates, takes the flag
    EXPECT_TRUE(other_length.verbose);
    EXPECT_EQ(other_length.size(), 3);
    EXPECT_EQ(other_length.data[1], 5);

    line<int>& alias = src;
    // Assignment to itself through a reference must keep size and contents.
    src = alias;
    EXPECT_EQ(src.size(), 3);
    EXPECT_EQ(src.data[1], 5);

    // Element-wise results: verbose false on equal lengths, a's flag on a
    // mismatch (a copy of a).
    line<int> b(3);
    testing::internal::CaptureStdout();
    // Equal lengths give an element-wise sum with verbose false; the product with a 2-element line
    // is mismatched, prints a warning and returns a copy of src.
    line<int> sum = src + b;
    line<int> mismatch = src * line<int>(2);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(sum.verbose);
    EXPECT_TRUE(mismatch.verbose);
    EXPECT_EQ(mismatch.size(), 3);
    EXPECT_EQ(mismatch.data[1], 5);
    EXPECT_EQ(
        out, "Warning, using multiplication line<T> a * line<T> b, size of both line is not equal, "
             "returning a\n");
}

TEST(LineMove, TakesCountFlagAndArray)
{
    line<float> src(4);
    src.verbose = true;
    src.data[3] = 2.5f;
    float* array = src.data;

    line<float> dst(9);
    // Move assignment takes src's array pointer, count and flag, dropping dst's 9 elements.
    dst = std::move(src);
    EXPECT_EQ(dst.size(), 4);
    EXPECT_TRUE(dst.verbose);
    EXPECT_EQ(dst.data, array);
    EXPECT_EQ(dst.data[3], 2.5f);

    // The source is left empty and stays usable.
    EXPECT_EQ(src.size(), 0);
    EXPECT_EQ(src.data, nullptr);
    // The moved-from line sums to 0, and assigning into it allocates afresh.
    EXPECT_EQ(src.sum(), 0.f);
    src = dst;
    EXPECT_EQ(src.size(), 4);
    EXPECT_EQ(src.data[3], 2.5f);

    line<float>& alias = dst;
    dst = std::move(alias); // moving onto itself changes nothing
    EXPECT_EQ(dst.size(), 4);
    EXPECT_EQ(dst.data, array);
    EXPECT_EQ(dst.data[3], 2.5f);

    // The move constructor takes the array too; the moved-from dst can then be resized like a new
    // line, its new elements 0.
    line<float> constructed(std::move(dst));
    EXPECT_EQ(constructed.data, array);
    EXPECT_EQ(constructed.size(), 4);
    EXPECT_EQ(dst.size(), 0);
    dst.resize(2);
    EXPECT_EQ(dst.size(), 2);
    EXPECT_EQ(dst.data[1], 0.f);
}

TEST(LineEmpty, ReductionsAndAccessStayInside)
{
    line<double> l(0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(l.sum(), 0.0);
    const std::string sum_out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(sum_out, "") << "an empty sum is 0, nothing to warn about";

    testing::internal::CaptureStdout();
    EXPECT_EQ(l.mean(), 0.0);
    EXPECT_EQ(l.min(), 0.0);
    EXPECT_EQ(l.max(), 0.0);
    l(0) = 3.0; // goes to a scratch element, never outside an array
    // The read returns 0.0 although 3.0 was written just before, so the written value is not read
    // back.
    EXPECT_EQ(l(5), 0.0);
    // Only mean, min and max print here; the write and read above stay silent because verbose is
    // still false.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Warning, mean of a line without elements, returning 0\n"
              "Warning, min of a line without elements, returning 0\n"
              "Warning, max of a line without elements, returning 0\n")
        << "element access warns only when verbose is set";

    // Like every access warning, the empty-line one follows verbose.
    l.verbose = true;
    const line<double>& c = l;
    testing::internal::CaptureStdout();
    l(0) = 3.0;
    EXPECT_EQ(c(-1), 0.0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Warning, element access on a line without elements\n"
              "Warning, element access on a line without elements\n");
    l.verbose = false;
    EXPECT_EQ(l.size(), 0);

    // Empty lines combine into empty lines.
    line<double> r = l + l;
    EXPECT_EQ(r.size(), 0);
    // Scalar arithmetic and reset on a line without elements must run without touching any
    // element.
    l += 1.0;
    l.reset(2.0);
}

TEST(LineCounts, NegativeCountsBecomeZero)
{
    testing::internal::CaptureStdout();
    // A negative count becomes 0 with a warning, both in construction and in resize.
    line<int> l(-3);
    EXPECT_EQ(l.size(), 0);
    line<int> m(4);
    m.resize(-2);
    EXPECT_EQ(m.size(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Warning, negative element count -3, taking 0\n"
              "Warning, negative element count -2, taking 0\n");
}

TEST(LineIntegerDivision, ByZeroKeepsTheDividend)
{
    line<int> a(4);
    line<int> b(4);
    for (int i = 0; i < 4; ++i) {
        a.data[i] = 10 * (i + 1);
        b.data[i] = i % 2 == 0 ? 0 : 5;
    }

    testing::internal::CaptureStdout();
    // Where b is 0 the element keeps a's value: 10 and 30 stay, while 20 / 5 = 4 and 40 / 5 = 8.
    line<int> q = a / b;
    // Dividing the whole line by 0 leaves every element as it was, with one warning.
    a /= 0;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(q.data[0], 10);
    EXPECT_EQ(q.data[1], 4);
    EXPECT_EQ(q.data[2], 30);
    EXPECT_EQ(q.data[3], 8);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(a.data[i], 10 * (i + 1));
    EXPECT_EQ(out, "Warning, integer division of a line by 0, those elements left as in a\n"
                   "Warning, integer division of a line by 0, line left unchanged\n");

    // Floating-point division by 0 stays IEEE.
    line<float> f(1);
    f.data[0] = 1.f;
    // Floats take no zero-divisor branch: 1 / 0 gives infinity.
    f /= 0.f;
    EXPECT_TRUE(std::isinf(f.data[0]));
}

namespace {

// Builds a line of the vector's length and copies the values in.
line<int> int_line(const std::vector<int>& values)
{
    line<int> l(static_cast<int>(values.size()));
    std::copy(values.begin(), values.end(), l.data);
    return l;
}

// Copies the elements out so whole lines compare with EXPECT_EQ.
std::vector<int> elements(const line<int>& l)
{
    return std::vector<int>(l.data, l.data + l.Nelement);
}

} // namespace

// Signed int arithmetic that leaves the int range wraps around (two's
// complement) instead of being undefined; the sanitizer build traps on any
// signed overflow left in these paths.
TEST(LineIntegerOverflow, ArithmeticWrapsAround)
{
    const line<int> a = int_line({INT_MAX, INT_MIN, INT_MAX, 7});
    const line<int> b = int_line({1, -1, INT_MAX, -3});

    struct Case {
        const char* op;
        std::vector<int> elementwise;
        std::vector<int> compound; // a op= -1
    };
    // INT_MAX + 1 wraps to INT_MIN; INT_MAX × INT_MAX is (2^31 - 1)^2 = 2^62 - 2^32 + 1, which
    // modulo 2^32 is 1; INT_MIN × -1 stays INT_MIN.
    const Case cases[] = {
        {"+", {INT_MIN, INT_MAX, -2, 4}, {INT_MAX - 1, INT_MAX, INT_MAX - 1, 6}},
        {"-", {INT_MAX - 1, INT_MIN + 1, 0, 10}, {INT_MIN, INT_MIN + 1, INT_MIN, 8}},
        {"*", {INT_MAX, INT_MIN, 1, -21}, {INT_MIN + 1, INT_MIN, INT_MIN + 1, -7}},
    };
    for (const Case& c : cases) {
        const std::string op = c.op;
        // Each operator is checked both element-wise against b and in its compound form with -1.
        line<int> r = op == "+" ? a + b : op == "-" ? a - b : a * b;
        EXPECT_EQ(elements(r), c.elementwise) << "a " << op << " b";
        line<int> l(a);
        if (op == "+")
            l += -1;
        else if (op == "-")
            l -= -1;
        else
            l *= -1;
        EXPECT_EQ(elements(l), c.compound) << "a " << op << "= -1";
    }
    line<int> twice(a);
    // INT_MAX × 2 wraps to -2 and INT_MIN × 2 to 0.
    twice *= 2;
    EXPECT_EQ(elements(twice), (std::vector<int>{-2, 0, -2, 14}));
    line<int> up(a);
    // INT_MAX + INT_MAX wraps to -2, INT_MIN + INT_MAX is -1, and 7 + INT_MAX wraps to INT_MIN +
    // 6.
    up += INT_MAX;
    EXPECT_EQ(elements(up), (std::vector<int>{-2, -1, -2, INT_MIN + 6}));
}

TEST(LineIntegerOverflow, SumWrapsMeanStaysExact)
{
    struct Case {
        std::vector<int> values;
        int sum;
        int mean;
    };
    // The sum wraps but the mean does not: {INT_MAX, 1} sums to INT_MIN yet has mean 2^30 =
    // 1073741824, and three INT_MAX sum to 3 × 2^31 - 3, which wraps to INT_MAX - 2, while their
    // mean is INT_MAX.
    const Case cases[] = {
        {{INT_MAX, 1}, INT_MIN, 1073741824},
        {{INT_MIN, -1}, INT_MAX, -1073741824},
        {{INT_MAX, INT_MAX, INT_MAX}, INT_MAX - 2, INT_MAX},
        {{INT_MIN, INT_MIN}, 0, INT_MIN},
        {{INT_MAX, 1, -1}, INT_MAX, 715827882}, // overflows on the way, back in range at the end
        {{0, 1, 2, 3, 4}, 10, 2},
    };
    for (const Case& c : cases) {
        line<int> l = int_line(c.values);
        EXPECT_EQ(l.sum(), c.sum) << c.values.front() << ", " << c.values.size() << " elements";
        EXPECT_EQ(l.mean(), c.mean) << c.values.front() << ", " << c.values.size() << " elements";
    }
}

// The minimum divided by -1 has no int quotient: the element keeps its value,
// as for a divisor of 0, with a warning.
TEST(LineIntegerOverflow, MinimumDividedByMinusOne)
{
    line<int> l = int_line({INT_MIN, 6, -7, INT_MIN + 1});
    testing::internal::CaptureStdout();
    // INT_MIN stays as it is; 6, -7 and INT_MIN + 1 negate to -6, 7 and INT_MAX.
    l /= -1;
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Warning, integer division of a line overflows (minimum by -1), those elements left "
              "unchanged\n");
    EXPECT_EQ(elements(l), (std::vector<int>{INT_MIN, -6, 7, INT_MAX}));

    const line<int> a = int_line({INT_MIN, INT_MIN, INT_MIN, 8, 9});
    const line<int> b = int_line({-1, 0, 2, -1, 0});
    testing::internal::CaptureStdout();
    // Two zero divisors give a single warning, so each kind is reported once per operation, the
    // zero one first; INT_MIN / -1 and both / 0 entries keep a's value, while INT_MIN / 2 and 8 /
    // -1 divide normally.
    const line<int> q = a / b;
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Warning, integer division of a line by 0, those elements left as in a\n"
              "Warning, integer division of a line overflows (minimum by -1), those elements left "
              "as in a\n");
    EXPECT_EQ(elements(q), (std::vector<int>{INT_MIN, INT_MIN, INT_MIN / 2, -8, 9}));

    // Without the minimum, division by -1 is plain and silent.
    line<int> m = int_line({5, -5, INT_MAX});
    testing::internal::CaptureStdout();
    m /= -1;
    const line<int> n = m / int_line({-1, -1, -1});
    // Nothing is printed when no element is INT_MIN.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(elements(m), (std::vector<int>{-5, 5, -INT_MAX}));
    EXPECT_EQ(elements(n), (std::vector<int>{5, -5, INT_MAX}));
}
