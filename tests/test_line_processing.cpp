// SPDX-License-Identifier: Apache-2.0
// Line processing: what the named checks leave open (resampling of curves
// longer than the destination, the line form of the external gain on a
// line of another length, degenerate inputs, sign handling of the absolute
// value, state after a change of length, the report).
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SigProc1D.h"
#include "line.h"

namespace {

line<float> make_line(const std::vector<float>& values)
{
    line<float> l(static_cast<int>(values.size()));
    for (size_t i = 0; i < values.size(); ++i)
        l.data[i] = values[i];
    return l;
}

// Exact piecewise-linear value of curve src at destination sample j of n.
double reference_sample(const std::vector<float>& src, int n, int j)
{
    const int m = static_cast<int>(src.size());
    const double t = static_cast<double>(j) * (m - 1) / (n - 1);
    int k = static_cast<int>(std::floor(t));
    if (k >= m - 1)
        k = m - 2;
    return src[k] + (t - k) * (static_cast<double>(src[k + 1]) - src[k]);
}

// Jagged: neighbouring segments have very different slopes, so a sample
// computed on the wrong segment is off by a large fraction of a unit.
std::vector<float> jagged_curve(int m)
{
    std::vector<float> c(static_cast<size_t>(m));
    for (int k = 0; k < m; ++k)
        c[k] = static_cast<float>((k * 7) % 5) - 2.f;
    return c;
}

} // namespace

// Both branches against the exact interpolation. The rounding of the
// accumulated knots moves samples by far less than the tolerance; a sample
// taken on a wrong segment of this curve is off by much more.
TEST(Resampling, MatchesExactInterpolationInBothBranches)
{
    // The tolerance follows the drift of the accumulated knots, which grows
    // with the number of knots.
    struct Case {
        int m;
        int n;
        double tolerance;
    };
    const Case cases[] = {
        // curve not longer than the destination
        {2, 5, 1e-6},
        {7, 100, 1e-5},
        {12, 11, 1e-5},
        {36, 37, 1e-3},
        {50, 1000, 1e-3},
        // curve longer than the destination
        {4, 3, 1e-5},
        {5, 4, 1e-5},
        {37, 10, 1e-5},
        {199, 100, 1e-5},
        {1001, 2, 1e-6},
        {500, 400, 1e-2},
        {1000, 100, 5e-2},
    };
    SigProc1D sp(1);
    for (const Case& c : cases) {
        const std::vector<float> src = jagged_curve(c.m);
        std::vector<float> dst(static_cast<size_t>(c.n), -99.f);
        sp.interpolate_line(src.data(), c.m, dst.data(), c.n);
        EXPECT_EQ(dst[0], src[0]) << "m = " << c.m << ", n = " << c.n;
        EXPECT_EQ(dst[c.n - 1], src[c.m - 1]) << "m = " << c.m << ", n = " << c.n;
        for (int j = 0; j < c.n; ++j)
            EXPECT_NEAR(dst[j], reference_sample(src, c.n, j), c.tolerance)
                << "m = " << c.m << ", n = " << c.n << ", j = " << j;

        // The line form gives the same samples.
        line<float> out(c.n);
        sp.interpolate_line(make_line(src), out);
        for (int j = 0; j < c.n; ++j)
            EXPECT_EQ(out.data[j], dst[j]) << "m = " << c.m << ", n = " << c.n << ", j = " << j;
    }
}

// With m = 2n - 1 the step is 0.5 and every destination sample lands on an
// even knot; with m = 4n - 3 the step is 0.25. The knots are then exact, so
// on a curve of small integers every sample is exact.
TEST(Resampling, LongerCurveWithKnotsOnPositions)
{
    SigProc1D sp(1);
    for (int n : {3, 4, 10, 257, 1000}) {
        for (int factor : {2, 4}) {
            const int m = factor * n - (factor - 1);
            std::vector<float> src(static_cast<size_t>(m));
            for (int k = 0; k < m; ++k)
                src[k] = static_cast<float>(k % 7) - 3.f; // jagged between the knots
            std::vector<float> ramp(static_cast<size_t>(m));
            for (int k = 0; k < m; ++k)
                ramp[k] = static_cast<float>(k);
            std::vector<float> dst(static_cast<size_t>(n));
            std::vector<float> dst_ramp(static_cast<size_t>(n));
            sp.interpolate_line(src.data(), m, dst.data(), n);
            sp.interpolate_line(ramp.data(), m, dst_ramp.data(), n);
            for (int j = 0; j < n; ++j) {
                EXPECT_FLOAT_EQ(dst[j], src[factor * j])
                    << "n = " << n << ", m = " << m << ", j = " << j;
                EXPECT_EQ(dst_ramp[j], static_cast<float>(factor * j))
                    << "n = " << n << ", m = " << m << ", j = " << j;
            }
        }
    }
}

// A knot equal to a position in the branch for longer curves needs a step of
// exactly 1, which single precision gives when the counts round alike: here
// 2^24 + 4 and 2^24 + 5. Past 2^24 the accumulated knots stop growing and
// positions round too, so several knots coincide with positions near the
// end; the resampling must stay inside the curve and keep its order.
TEST(Resampling, RoundedUnitStepNearTheEnd)
{
    const int n = (1 << 24) + 5;
    const int m = n + 1;
    std::vector<float> src(static_cast<size_t>(m));
    for (int k = 0; k < m; ++k)
        src[k] = static_cast<float>(k) / 8.f;
    std::vector<float> dst(static_cast<size_t>(n));
    SigProc1D sp(1);
    sp.interpolate_line(src.data(), m, dst.data(), n);

    int mismatches = 0;
    for (int j = 0; j <= (1 << 24); ++j)
        if (dst[j] != src[j])
            ++mismatches;
    EXPECT_EQ(mismatches, 0) << "each position up to 2^24 is its own knot";
    for (int j = (1 << 24); j < n; ++j) {
        EXPECT_TRUE(std::isfinite(dst[j])) << j;
        EXPECT_GE(dst[j], dst[j - 1]) << j;
        EXPECT_LE(dst[j], src[m - 1]) << j;
    }
    EXPECT_EQ(dst[n - 1], src[m - 1]);
}

TEST(Resampling, OnePointCurveOneSampleDestinationAndAliasing)
{
    SigProc1D sp(1);
    line<float> one = make_line({2.5f});
    line<float> dst(6);
    sp.interpolate_line(one, dst);
    for (int j = 0; j < 6; ++j)
        EXPECT_EQ(dst.data[j], 2.5f);

    line<float> curve = make_line({1.f, 7.f, -4.f});
    line<float> single(1);
    sp.interpolate_line(curve, single);
    EXPECT_EQ(single.data[0], -4.f) << "a one-sample destination takes the last point";

    // Resampling a line onto itself reads the curve as it was.
    line<float> self = make_line({0.f, 2.f, 4.f, 6.f, 8.f});
    sp.interpolate_line(self, self);
    for (int j = 0; j < 5; ++j)
        EXPECT_FLOAT_EQ(self.data[j], 2.f * j);
}

TEST(ExternalGain, LineFormOnAnotherLengthGivesAnUngainedCopy)
{
    SigProc1D sp(4);
    line<float> in = make_line({1.f, -2.f, 3.f});
    in.verbose = true;
    line<float> out(7);
    testing::internal::CaptureStdout();
    sp.apply_external_gain(in, out, make_line({2.f, 2.f}));
    EXPECT_EQ(
        testing::internal::GetCapturedStdout(),
        "Warning, using multiplication line<T> a * line<T> b, size of both line is not equal, "
        "returning a\n");
    ASSERT_EQ(out.size(), 3);
    EXPECT_EQ(out.data[0], 1.f);
    EXPECT_EQ(out.data[1], -2.f);
    EXPECT_EQ(out.data[2], 3.f);
    EXPECT_TRUE(out.verbose);

    // Matching length: gained, flag false, also in place on the same line.
    line<float> same = make_line({1.f, -2.f, 3.f, 4.f});
    same.verbose = true;
    sp.apply_external_gain(same, same, make_line({2.f, 2.f}));
    EXPECT_EQ(same.data[1], -4.f);
    EXPECT_EQ(same.data[3], 8.f);
    EXPECT_FALSE(same.verbose);
}

TEST(ExternalGain, ArrayFormOnTheSameArray)
{
    SigProc1D sp(1);
    float buffer[5] = {1.f, 2.f, 3.f, 4.f, 5.f};
    const float curve[2] = {1.f, 3.f}; // 1, 1.5, 2, 2.5, 3
    sp.apply_external_gain(buffer, buffer, 5, curve, 2);
    const float expected[5] = {1.f, 3.f, 6.f, 10.f, 15.f};
    for (int i = 0; i < 5; ++i)
        EXPECT_FLOAT_EQ(buffer[i], expected[i]) << i;
}

// A line of zeros has no scale: normalisation leaves it as it is (no NaN) and
// says so, in all three forms.
TEST(Normalisation, AllZeroLineStaysZero)
{
    SigProc1D sp(1);
    line<float> zeros = make_line({0.f, -0.f, 0.f});
    line<float> out;
    float array_out[3] = {9.f, 9.f, 9.f};
    testing::internal::CaptureStdout();
    sp.normalize(zeros, out);
    sp.normalize(zeros.data, array_out, 3);
    sp.edit_raw_data_vector(zeros);
    sp.normalize();
    const std::string printed = testing::internal::GetCapturedStdout();
    const line<float> working = sp.get_filtered_data();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(out.data[i], 0.f);
        EXPECT_EQ(array_out[i], 0.f);
        EXPECT_EQ(working.data[i], 0.f);
    }
    const std::string warning =
        "Warning, normalisation of a line whose samples are all 0, line left unchanged\n";
    EXPECT_EQ(printed, warning + warning + warning);
}

// Empty lines, counts of 0 or less and empty curves: nothing is read or
// written outside an array, and the caller's data stays as it was.
TEST(DegenerateInputs, EmptyLinesCountsAndCurves)
{
    SigProc1D sp(3);
    const float in[1] = {4.f};
    float out[1] = {-7.f};
    testing::internal::CaptureStdout();
    for (int n : {0, -5}) {
        sp.center_data(in, out, n);
        sp.normalize(in, out, n);
        sp.shift_data(in, out, n, 1.f);
        sp.absolute_value(in, out, n);
        sp.get_dB(in, out, n);
        sp.apply_constant_gain(in, out, n, 2.f);
        sp.interpolate_line(in, 1, out, n);
        sp.apply_external_gain(in, out, n, in, 1);
    }
    line<float> empty(0);
    line<float> result(2);
    sp.center_data(empty, result);
    EXPECT_EQ(result.size(), 0);
    sp.normalize(empty, result);
    EXPECT_EQ(result.size(), 0);
    line<float> dst(0);
    sp.interpolate_line(make_line({1.f, 2.f, 3.f}), dst);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "nothing to do is not a problem";
    EXPECT_EQ(out[0], -7.f);

    // An empty curve: the destination is left alone, the stored gain kept,
    // and the gains apply nothing.
    sp.edit_raw_data_vector(make_line({1.f, 2.f, 3.f}));
    sp.edit_internal_gain(make_line({2.f}));
    float dest[3] = {5.f, 5.f, 5.f};
    float gained[3] = {0.f, 0.f, 0.f};
    line<float> gained_line;
    testing::internal::CaptureStdout();
    sp.interpolate_line(in, 0, dest, 3);
    sp.edit_internal_gain(empty);
    sp.apply_external_gain(empty);
    sp.apply_external_gain(make_line({1.f, 2.f, 3.f}), gained_line, empty);
    sp.apply_external_gain(in, gained, 1, in, -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Warning, gain curve without points, no gain applied\n"
              "Warning, gain curve without points, gain left unchanged\n"
              "Warning, gain curve without points, no gain applied\n"
              "Warning, gain curve without points, no gain applied\n"
              "Warning, gain curve without points, no gain applied\n");
    for (float v : dest)
        EXPECT_EQ(v, 5.f);
    EXPECT_EQ(sp.get_gain().size(), 1);
    EXPECT_EQ(sp.get_gain().data[0], 2.f);
    EXPECT_EQ(sp.get_internal_gain().data[2], 2.f);
    EXPECT_EQ(sp.get_filtered_data().data[2], 3.f);
    ASSERT_EQ(gained_line.size(), 3);
    EXPECT_EQ(gained_line.data[2], 3.f);
    EXPECT_EQ(gained[0], 4.f);

    // Working length 0 (also from a negative length): gains and steps are
    // no-ops.
    testing::internal::CaptureStdout();
    SigProc1D zero(-4);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Warning, negative line length -4, taking 0\n");
    EXPECT_EQ(zero.get_internal_vector_size(), 0);
    zero.edit_internal_gain(make_line({1.f, 2.f}));
    zero.apply_gain();
    zero.apply_external_gain(make_line({1.f, 2.f}));
    zero.center_data();
    zero.normalize();
    EXPECT_EQ(zero.get_filtered_data().size(), 0);
    testing::internal::CaptureStdout();
    sp.resize(-1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Warning, negative line length -1, taking 0\n");
    EXPECT_EQ(sp.get_internal_vector_size(), 0);
}

// The line and in-place forms clear the sign bit; the array form negates
// negative samples only.
TEST(AbsoluteValue, SignOfZeroAndNaNPerForm)
{
    const float nan = -std::numeric_limits<float>::quiet_NaN();
    SigProc1D sp(1);
    line<float> in = make_line({-0.f, nan, -1.5f, 2.f});
    line<float> out;
    sp.absolute_value(in, out);
    sp.edit_raw_data_vector(in);
    sp.absolute_value();
    const line<float> working = sp.get_filtered_data();
    float array_out[4];
    sp.absolute_value(in.data, array_out, 4);

    for (const line<float>* l : {static_cast<const line<float>*>(&out), &working}) {
        EXPECT_EQ(l->data[0], 0.f);
        EXPECT_FALSE(std::signbit(l->data[0]));
        EXPECT_TRUE(std::isnan(l->data[1]));
        EXPECT_FALSE(std::signbit(l->data[1]));
        EXPECT_EQ(l->data[2], 1.5f);
        EXPECT_EQ(l->data[3], 2.f);
    }
    EXPECT_TRUE(std::signbit(array_out[0])) << "-0.0 stays -0.0 in the array form";
    EXPECT_TRUE(std::isnan(array_out[1]));
    EXPECT_EQ(std::signbit(array_out[1]), std::signbit(nan)) << "a NaN is copied unchanged";
    EXPECT_EQ(array_out[2], 1.5f);
    EXPECT_EQ(array_out[3], 2.f);
}

TEST(WorkingLength, NewLengthZeroesTheResampledGainOnly)
{
    SigProc1D sp(1);
    sp.edit_raw_data_vector(make_line({1.f, 2.f, 3.f}));
    sp.edit_internal_gain(make_line({2.f, 4.f}));
    EXPECT_EQ(sp.get_internal_gain().data[1], 3.f);

    // Same length: the resampled gain stays.
    sp.edit_raw_data_vector(make_line({5.f, 6.f, 7.f}));
    EXPECT_EQ(sp.get_internal_gain().data[1], 3.f);
    sp.apply_gain();
    sp.apply_constant_gain(2.f);
    EXPECT_EQ(sp.get_filtered_data().data[1], 36.f);
    sp.reset_filtered_data_vector();
    EXPECT_EQ(sp.get_filtered_data().data[1], 6.f);

    // New length: zeros until the curve is given again.
    sp.edit_raw_data_vector(make_line({1.f, 2.f, 3.f, 4.f, 5.f}));
    EXPECT_EQ(sp.get_internal_vector_size(), 5);
    const line<float> gain = sp.get_internal_gain();
    ASSERT_EQ(gain.size(), 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(gain.data[i], 0.f);
    EXPECT_EQ(sp.get_gain().size(), 2);
    EXPECT_EQ(sp.get_gain().data[1], 4.f);
    sp.apply_gain();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(sp.get_filtered_data().data[i], 0.f);
}

TEST(Report, PrintFormat)
{
    SigProc1D sp(2);
    sp.edit_raw_data_vector(make_line({1.5f, -2.f}));
    sp.shift_data(1.f);
    sp.edit_internal_gain(make_line({3.f}));
    testing::internal::CaptureStdout();
    sp.print();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Size: 2\n"
                                                      "Raw data: line Nelement =2;\n 1.5 -2\n"
                                                      "Filtered data: line Nelement =2;\n 2.5 -1\n"
                                                      "Gain: line Nelement =2;\n 3 3\n"
                                                      "Input gain: line Nelement =1;\n 3\n");
}
