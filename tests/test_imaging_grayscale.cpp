// SPDX-License-Identifier: Apache-2.0
// Gray-level quantification: validation, stepped outputs, range split, errors
// and report.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "GrayScale.h"
#include "support/grayscale_test_support.h"
#include "support/kernel_test_support.h"

using namespace echo_processing;

namespace {

// Runs each input through get_output in order and keeps one level per input, so an empty input
// list gives an empty result.
std::vector<int> quantify(GrayScale& g, const std::vector<float>& inputs)
{
    std::vector<int> levels;
    for (float v : inputs)
        levels.push_back(g.get_output(v));
    return levels;
}

} // namespace

TEST(GrayScaleSettings, ValidationAndWarnings)
{
    // Each case gives the constructor arguments, the values the object should hold after it
    // corrects them, and the exact warning text expected, which is empty when nothing is
    // corrected.
    struct Case {
        float lower, upper;
        int bits;
        int type;
        float stored_upper;
        int stored_bits;
        QuantificationType stored_type;
        const char* warnings;
    };
    // Worked corrections: bounds 5 and 2 give an upper bound of 5+1 = 6, and equal bounds 0 and 0
    // also give 0+1 = 1. A bit count of -2 rises to 1 and 15 drops to 8. Curve values 4 and -1
    // fall back to linear. The 0.26 to 103.56 sigmoid case is valid and is kept as given.
    const Case cases[] = {
        {0.0f, 0.0f, 8, 0, 1.0f, 8, linear,
         "Warning, upper bound of LUT is inferior to lower bound, we take lower bound +1\n"},
        {5.0f, 2.0f, 8, 0, 6.0f, 8, linear,
         "Warning, upper bound of LUT is inferior to lower bound, we take lower bound +1\n"},
        {0.26f, 103.56f, 5, 3, 103.56f, 5, sigmoid, ""},
        {0.0f, 1.0f, -2, 0, 1.0f, 1, linear, "Warning GrayLevel must be coded at least on 1 bit\n"},
        {0.0f, 1.0f, 15, 0, 1.0f, 8, linear,
         "Warning GrayLevel can't be coded on more than 8 bits\n"},
        {0.0f, 1.0f, 8, 4, 1.0f, 8, linear, "Warning QuantificationType is 0, 1, 2 or 3\n"},
        {0.0f, 1.0f, 8, -1, 1.0f, 8, linear, "Warning QuantificationType is 0, 1, 2 or 3\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        // The curve is cast from a plain int, so out-of-range values such as 4 and -1 reach the
        // constructor.
        GrayScale g(c.lower, c.upper, c.bits, static_cast<QuantificationType>(c.type));
        EXPECT_EQ(c.warnings, testing::internal::GetCapturedStdout());
        // The lower bound is compared with its input in every case: the corrections only ever move
        // the upper bound.
        EXPECT_EQ(c.lower, g.lower_bound);
        EXPECT_EQ(c.stored_upper, g.upper_bound);
        EXPECT_EQ(c.stored_bits, g.gray_level);
        EXPECT_EQ(c.stored_type, g.quantification_type);
    }
}

// A bound that is not a finite number is refused with a warning on the
// message stream; the bounds in force stay, and so do the levels.
TEST(GrayScaleSettings, BoundsThatAreNotFiniteAreRefused)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Each pair holds at least one NaN or infinity, and some pairs hold nothing finite at all.
    const float bounds[][2] = {{nan, 5.0f}, {0.0f, nan}, {0.0f, inf}, {-inf, 0.0f},
                               {nan, nan},  {inf, -inf}, {-inf, inf}, {inf, 5.0f}};
    std::vector<float> inputs;
    // Inputs run from -5 to 59.5 in steps of 0.5, so they fall below, inside and above the bounds
    // 2 and 50.
    for (float v = -5.0f; v < 60.0f; v += 0.5f)
        inputs.push_back(v);
    for (const auto& b : bounds) {
        for (int type = 0; type < 4; ++type) {
            GrayScale g = silent_grayscale(2.0f, 50.0f, 8, static_cast<QuantificationType>(type));
            g.initFilter();
            // The levels are taken after initFilter, so the later comparison shows that the
            // refused edit left both the bounds and the rebuilt curve unchanged.
            const std::vector<int> before = quantify(g, inputs);
            CapturedMessages messages;
            g.edit_Bound(b[0], b[1]);
            EXPECT_EQ("Warning, bounds of LUT must be finite numbers, keeping 2 and 50\n",
                      messages.str())
                << b[0] << ", " << b[1];
            EXPECT_EQ(2.0f, g.lower_bound);
            EXPECT_EQ(50.0f, g.upper_bound);
            g.initFilter();
            EXPECT_EQ(before, quantify(g, inputs)) << b[0] << ", " << b[1] << " curve " << type;
        }
    }
    // A new object has no bounds of its own yet: it takes 0 and 1.
    CapturedMessages messages;
    // A NaN bound in the constructor falls back to 0 and 1, not to the given finite upper bound.
    GrayScale fresh(nan, 5.0f, 8, linear);
    EXPECT_EQ("Warning, bounds of LUT must be finite numbers, keeping 0 and 1\n", messages.str());
    EXPECT_EQ(0.0f, fresh.lower_bound);
    EXPECT_EQ(1.0f, fresh.upper_bound);
}

TEST(GrayScaleLevels, SteppedOutputsWithInclusiveBounds)
{
    struct Case {
        int bits;
        float upper;
        std::vector<float> inputs;
        std::vector<int> expected;
    };
    // The expected levels follow index = floor((v - lower)(L-1)/(upper - lower)), spread by
    // 255/(L-1) and truncated. For example, at 2 bits over 0 to 10, input 5 gives floor(1.5) = 1
    // and then 85. At 3 bits over 0 to 7, input 3.5 gives 3, and 3*36.43 truncates to 109. At 1
    // bit, 9.99 still gives 0 and only 10 or more gives 255.
    const Case cases[] = {
        {1, 10.0f, {0.0f, 5.0f, 9.99f, 10.0f, 11.0f}, {0, 0, 0, 255, 255}},
        {2, 10.0f, {2.0f, 5.0f, 8.0f, 10.0f}, {0, 85, 170, 255}},
        {3,
         7.0f,
         {0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f, 6.5f, 7.0f},
         {0, 36, 72, 109, 145, 182, 218, 255}},
        {4, 15.0f, {-1.0f, 0.0f, 1.5f, 7.5f, 14.5f, 15.0f}, {0, 0, 17, 119, 238, 255}},
        {8, 255.0f, {0.0f, 1.0f, 100.0f, 254.0f, 254.9f, 255.0f}, {0, 1, 100, 254, 254, 255}},
    };
    for (const Case& c : cases) {
        GrayScale g = silent_grayscale(0.0f, c.upper, c.bits, linear);
        g.initFilter();
        EXPECT_EQ(c.expected, quantify(g, c.inputs)) << c.bits << " bits";
    }

    // The sigmoid starts at about L/256: just above the lower bound is still 0.
    GrayScale s = silent_grayscale(0.0f, 100.0f, 8, sigmoid);
    s.initFilter();
    EXPECT_EQ(0, s.get_output(0.001f));
    EXPECT_EQ(255, s.get_output(100.0f));
}

TEST(GrayScaleLevels, NaNInputAndUnorderedBoundsGiveDefinedLevels)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int type = 0; type < 4; ++type) {
        GrayScale g = silent_grayscale(0.0f, 10.0f, 8, static_cast<QuantificationType>(type));
        g.initFilter();
        // A NaN input gives level 0 on every curve.
        EXPECT_EQ(0, g.get_output(nan)) << "curve " << type;

        // Unordered bounds can only be written directly: the edit refuses
        // them.
        g.upper_bound = nan;
        g.initFilter();
        // With a NaN upper bound, only the range 0 to 255 is required, not a particular level.
        const int level = g.get_output(5.0f);
        EXPECT_GE(level, 0);
        EXPECT_LE(level, 255);
    }
}

TEST(GrayScaleLevels, NewObjectQuantifiesBeforeInitFilter)
{
    for (int type = 0; type < 4; ++type) {
        // fresh never calls initFilter. It must still match ready at every sampled input, from -5
        // to about 209.75 in steps of 0.75, on all four curves.
        GrayScale fresh = silent_grayscale(0.0f, 200.0f, 6, static_cast<QuantificationType>(type));
        GrayScale ready = silent_grayscale(0.0f, 200.0f, 6, static_cast<QuantificationType>(type));
        ready.initFilter();
        for (float v = -5.0f; v < 210.0f; v += 0.75f)
            ASSERT_EQ(ready.get_output(v), fresh.get_output(v)) << "curve " << type << " at " << v;
    }
}

TEST(GrayScaleApply, SameOutputForAnyRangeCount)
{
    struct Case {
        int rows, columns;
    };
    // A single row of 300 gives more threads than rows, and 0 rows gives an empty image that must
    // not fail.
    const Case shapes[] = {{10, 7}, {1, 300}, {0, 5}};
    for (const Case& shape : shapes) {
        image<float> in(shape.rows, shape.columns);
        for (int i = 0; i < shape.rows; ++i)
            for (int j = 0; j < shape.columns; ++j)
                in.data[i][j] = static_cast<float>((i * 37 + j * 11) % 260) - 2.5f;

        GrayScale g = silent_grayscale(0.0f, 255.0f, 8, logarithmic);
        g.initFilter();
        // The reference uses a pool of one thread. Every later run must reproduce it exactly,
        // whatever the row split.
        g.setUp(std::make_shared<ThreadPool>(1));
        image<int> reference(shape.rows, shape.columns);
        g.applyFilter(in, reference);

        for (int threads : {4, 8, 3}) {
            // thread_number and the pool size are changed together. With 3 threads over 10 rows,
            // the rows cannot split evenly.
            g.thread_number = threads;
            g.setUp(std::make_shared<ThreadPool>(static_cast<size_t>(threads)));
            image<int> out(shape.rows, shape.columns);
            g.applyFilter(in, out);
            for (int i = 0; i < shape.rows; ++i)
                for (int j = 0; j < shape.columns; ++j)
                    ASSERT_EQ(reference.data[i][j], out.data[i][j]) << threads << " threads";
        }

        // Without a pool, or with a count below 1, the work still gets done.
        g.setUp(nullptr);
        // A count of 0 is corrected to 1 with a warning, and the output still equals the reference
        // even with no pool.
        g.thread_number = 0;
        image<int> out(shape.rows, shape.columns);
        testing::internal::CaptureStdout();
        g.applyFilter(in, out);
        EXPECT_EQ("Warning, number of thread must be at least 1, taking 1 instead of 0\n",
                  testing::internal::GetCapturedStdout());
        for (int i = 0; i < shape.rows; ++i)
            for (int j = 0; j < shape.columns; ++j)
                ASSERT_EQ(reference.data[i][j], out.data[i][j]);
    }
}

TEST(GrayScaleApply, SizeMismatchLeavesOutputUntouched)
{
    GrayScale g = silent_grayscale(0.0f, 10.0f, 8, linear);
    g.setUp(std::make_shared<ThreadPool>(2));
    image<float> in(4, 5);
    in.reset(5.0f);
    // One shape differs in columns (4×6) and one in rows (3×5).
    for (const auto& shape : {std::pair<int, int>(4, 6), std::pair<int, int>(3, 5)}) {
        image<int> out(shape.first, shape.second);
        out.reset(-7);
        testing::internal::CaptureStderr();
        g.applyFilter(in, out);
        EXPECT_EQ("Image data format invalid - Input/Output\n",
                  testing::internal::GetCapturedStderr());
        EXPECT_EQ(shape.first, out.row_size());
        EXPECT_EQ(shape.second, out.column_size());
        // Every element was preset to -7, so a sum of exactly -7·rows·columns shows that no
        // element was written.
        EXPECT_EQ(-7 * shape.first * shape.second, out.sum());
    }
}

TEST(GrayScaleReport, PrintText)
{
    GrayScale g = silent_grayscale(0.0f, 2048.0f, 8, linear);
    testing::internal::CaptureStdout();
    g.print();
    EXPECT_EQ("GrayScale object:\n"
              "Quantification type: Linear\n"
              "Number of gay level: 8\n"
              "Minimum pixel value: 0\n"
              "Maximum pixel value: 255\n"
              "Lower bound: 0\n"
              "Upper bound: 2048\n",
              testing::internal::GetCapturedStdout());

    // The last name is split after its escape, which would otherwise take in the "d".
    // clang-format off
    const char* const names[] = {"Linear", "Logaritmic", "Exponential", ("Sigmo\xC3\xAF" "d")};
    // clang-format on
    for (int type = 0; type < 4; ++type) {
        // names is indexed by the curve value. Only substrings are checked, because the rest of
        // the report is fixed for these settings.
        GrayScale h = silent_grayscale(0.5f, 3.25f, 2, static_cast<QuantificationType>(type));
        testing::internal::CaptureStdout();
        h.print();
        const std::string text = testing::internal::GetCapturedStdout();
        EXPECT_NE(std::string::npos,
                  text.find(std::string("Quantification type: ") + names[type] + "\n"));
        // Even at 2 bits the reported pixel range stays 0 to 255, and the bounds print as 0.5 and
        // 3.25.
        EXPECT_NE(std::string::npos, text.find("Number of gay level: 2\nMinimum pixel value: 0\n"
                                               "Maximum pixel value: 255\nLower bound: 0.5\n"
                                               "Upper bound: 3.25\n"));
    }
}

// Every message goes to the library's message stream, none to std::cout.
TEST(GrayScaleReport, MessagesGoToTheMessageStream)
{
    CapturedMessages messages;
    testing::internal::CaptureStdout();
    // Three invalid settings at once: equal bounds, 9 bits and curve 5. The warnings come in the
    // order bounds, bits, curve, and the report then shows the corrected values 3 and 4, 8 bits
    // and Linear.
    GrayScale g(3.0f, 3.0f, 9, static_cast<QuantificationType>(5));
    g.print();
    // Nothing may reach std::cout, neither the warnings nor the report.
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ("Warning, upper bound of LUT is inferior to lower bound, we take lower bound +1\n"
              "Warning GrayLevel can't be coded on more than 8 bits\n"
              "Warning QuantificationType is 0, 1, 2 or 3\n"
              "GrayScale object:\n"
              "Quantification type: Linear\n"
              "Number of gay level: 8\n"
              "Minimum pixel value: 0\n"
              "Maximum pixel value: 255\n"
              "Lower bound: 3\n"
              "Upper bound: 4\n",
              messages.str());
}
