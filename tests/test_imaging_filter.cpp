// SPDX-License-Identifier: Apache-2.0
// Filter: kernel edits, exact convolution values (interior, borders,
// corners), median windows, row ranges, threading and degenerate images.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Filter.h"
#include "support/filter_test_support.h"
#include "support/kernel_test_support.h"
#include "kernels/filter_row_ranges.h"
#include "support/quiet_stdout.h"

using namespace echo_processing;

namespace {

// Draws every pixel from one mt19937 seeded with seed, so the same seed and size always rebuild
// the same image. The values lie between 0.1 and 10, so these images hold neither zeros nor
// negative values.
image<float> random_image(int nrow, int ncolumn, unsigned int seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> dist(0.1f, 10.0f);
    // The lambda captures gen by reference, so each pixel takes the next draw of the one generator
    // instead of restarting the sequence.
    return make_image(nrow, ncolumn, [&](int, int) { return static_cast<float>(dist(gen)); });
}

// Mixed signs and magnitudes from 1e-3 to 1e3.
image<float> wide_random_image(int nrow, int ncolumn, unsigned int seed)
{
    // Seeded like random_image, so the same seed and size give the same image.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
    std::uniform_int_distribution<int> exponent(-3, 3);
    return make_image(nrow, ncolumn, [&](int, int) {
        // A mantissa in [-1, 1) times a power of ten from 1e-3 to 1e3 gives both signs and
        // magnitudes far enough apart that changing the order of float additions changes the low
        // bits.
        return mantissa(gen) * std::pow(10.0f, static_cast<float>(exponent(gen)));
    });
}

image<float> checkerboard(int nrow, int ncolumn)
{
    // (i + j) % 2 puts 0 at (0, 0) and then alternates. Any full 3x3 window holds 5 ones when its
    // centre is 1 and 4 ones when its centre is 0, which the convolution and median checks below
    // rely on.
    return make_image(nrow, ncolumn, [](int i, int j) { return static_cast<float>((i + j) % 2); });
}

// A filter splitting into n ranges, on a pool of n workers.
Filter threaded_filter(int n)
{
    Filter f;
    // thread_number is the number of row ranges and is set before setUp receives the pool. The
    // pool is a shared_ptr to n worker threads.
    f.thread_number = n;
    f.setUp(std::make_shared<ThreadPool>(static_cast<size_t>(n)));
    return f;
}

// Exact comparison, the sign of zero included.
void expect_same_bits(const image<float>& expected, const image<float>& actual)
{
    // The size checks are ASSERTs, so a mismatch stops the helper before the pixel loop indexes
    // past the smaller image.
    ASSERT_EQ(expected.Nrow, actual.Nrow);
    ASSERT_EQ(expected.Ncolumn, actual.Ncolumn);
    // Each mismatching pixel is reported with both values and its position, and checking goes on
    // over the rest of the image.
    for (int i = 0; i < expected.Nrow; ++i)
        for (int j = 0; j < expected.Ncolumn; ++j)
            EXPECT_EQ(bits(expected.data[i][j]), bits(actual.data[i][j]))
                << expected.data[i][j] << " vs " << actual.data[i][j] << " at (" << i << ", " << j
                << ")";
}

// Convolution value of (i, j) written out from the rules: the window cut to
// the image, products added from 0 row by row (column by column on the first
// and last columns), side divisors as stored, corner divisors summed here.
float reference_pixel(const Filter& f, const image<float>& in, int i, int j)
{
    // Kernel weight (r, c) weighs the input pixel at (i - 1 + r, j - 1 + c), so kernel row 0 lies
    // above the pixel and kernel column 0 lies to its left.
    const int R = in.Nrow, C = in.Ncolumn;
    float** k = f.kernel.data;
    // r0..r1 and c0..c1 are the kernel rows and columns kept once the window is cut to the image.
    // On the first row r0 = 1 drops kernel row 0, and on the last row r1 = 1 drops kernel row 2;
    // columns work the same way.
    const int r0 = i == 0 ? 1 : 0, r1 = i == R - 1 ? 1 : 2;
    const int c0 = j == 0 ? 1 : 0, c1 = j == C - 1 ? 1 : 2;
    const bool row_edge = i == 0 || i == R - 1;
    const bool column_edge = j == 0 || j == C - 1;
    float s = 0.0f;
    // Only side pixels on the first or last column, corners excluded, add their products with
    // columns outermost. Corners and all other pixels go row by row, so each kind of pixel has one
    // fixed order that the output must match bit for bit.
    if (column_edge && !row_edge) {
        for (int c = c0; c <= c1; ++c)
            for (int r = r0; r <= r1; ++r)
                s = s + k[r][c] * in.data[i - 1 + r][j - 1 + c];
    } else {
        for (int r = r0; r <= r1; ++r)
            for (int c = c0; c <= c1; ++c)
                s = s + k[r][c] * in.data[i - 1 + r][j - 1 + c];
    }
    // The corner divisor adds the four kept weights row by row. For the upper-left pixel r0 = c0 =
    // 1, which gives k(1,1) + k(1,2) + k(2,1) + k(2,2).
    if (row_edge && column_edge) {
        const float d = k[r0][c0] + k[r0][c0 + 1] + k[r0 + 1][c0] + k[r0 + 1][c0 + 1];
        return s / d;
    }
    // Side pixels divide by the matching stored sum: the first row by the six weights of kernel
    // rows 1 and 2, the last row by rows 0 and 1, the first column by kernel columns 1 and 2, and
    // the last column by columns 0 and 1.
    if (i == 0)
        return s / f.sum_rows12;
    if (i == R - 1)
        return s / f.sum_rows01;
    if (j == 0)
        return s / f.sum_cols12;
    if (j == C - 1)
        return s / f.sum_cols01;
    // Interior pixels use the whole window and are returned undivided, which relies on the stored
    // kernel being already normalised.
    return s;
}

// Compares with float equality rather than bits, because the expected weights come from the same
// divisions the filter performs; -0 and +0 would count as equal here.
void expect_kernel_bits(const Filter& f, const float (&k)[3][3])
{
    ASSERT_EQ(3, f.kernel.Nrow);
    ASSERT_EQ(3, f.kernel.Ncolumn);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(k[r][c], f.kernel.data[r][c]) << "weight (" << r << ", " << c << ")";
}

// The border sums, added in their fixed order.
void expect_border_sums(const Filter& f)
{
    // Each sum is recomputed in the order the stored sum must follow. Row sums are added left to
    // right and row by row, column sums top to bottom and column by column. The bits are compared,
    // so a different order of additions shows up.
    float** k = f.kernel.data;
    EXPECT_EQ(bits(k[1][0] + k[1][1] + k[1][2] + k[2][0] + k[2][1] + k[2][2]), bits(f.sum_rows12));
    EXPECT_EQ(bits(k[0][0] + k[0][1] + k[0][2] + k[1][0] + k[1][1] + k[1][2]), bits(f.sum_rows01));
    EXPECT_EQ(bits(k[0][1] + k[1][1] + k[2][1] + k[0][2] + k[1][2] + k[2][2]), bits(f.sum_cols12));
    EXPECT_EQ(bits(k[0][0] + k[1][0] + k[2][0] + k[0][1] + k[1][1] + k[2][1]), bits(f.sum_cols01));
}

} // namespace

TEST(FilterKernel, NewFilterHoldsUniformKernel)
{
    // A default Filter applies nothing, splits into one range and has no pool until setUp gives it
    // one.
    Filter f;
    EXPECT_EQ(no_filter, f.filter_type);
    EXPECT_EQ(1, f.thread_number);
    EXPECT_FALSE(f.pool);
    const float w = 1.0f / 9.0f;
    const float k[3][3] = {{w, w, w}, {w, w, w}, {w, w, w}};
    expect_kernel_bits(f, k);
    // kernel_sum holds 9, the sum of the weights before normalisation, while each stored weight is
    // 1/9.
    EXPECT_EQ(9.0f, f.kernel_sum);
    // The side sums of the default kernel are six weights of 1/9 added one after another, which
    // need not round to the same value as 6/9.
    EXPECT_EQ(w + w + w + w + w + w, f.sum_rows12);
    expect_border_sums(f);

    // With no_filter, print gives a single line and no kernel.
    testing::internal::CaptureStdout();
    f.print();
    EXPECT_EQ("No filter apply\n", testing::internal::GetCapturedStdout());
}

TEST(FilterKernel, AcceptedKernelsAreStoredBitForBit)
{
    // r + c summed over the nine cells is 3 x (0 + 1 + 2) for the rows plus the same again for the
    // columns, which is 18.
    Filter f;
    // Image form: k(r, c) = r + c, sum 18.
    image<float> ramp = make_image(3, 3, [](int r, int c) { return static_cast<float>(r + c); });
    f.edit_kernel(ramp);
    float k[3][3];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            k[r][c] = static_cast<float>(r + c) / 18.0f;
    expect_kernel_bits(f, k);
    EXPECT_EQ(18.0f, f.kernel_sum);
    expect_border_sums(f);

    // Nine-value form, row by row, sum 99.
    f.edit_kernel(0, 1, 2, 10, 11, 12, 20, 21, 22);
    // 10r + c over the nine cells gives 90 + 9 = 99, so each expected weight is its raw value
    // divided by 99, the same division the filter performs.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            k[r][c] = static_cast<float>(10 * r + c) / 99.0f;
    expect_kernel_bits(f, k);
    EXPECT_EQ(99.0f, f.kernel_sum);
    expect_border_sums(f);

    // A sum of exactly 1e-6 is still accepted.
    f.edit_kernel(0, 0, 0, 0, 1e-6f, 0, 0, 0, 0);
    // With only the centre nonzero, 1e-6 divided by itself gives exactly 1 and the zeros stay 0,
    // so this kernel comes out exact.
    const float centre[3][3] = {{0, 0, 0}, {0, 1, 0}, {0, 0, 0}};
    expect_kernel_bits(f, centre);
}

TEST(FilterKernel, RefusedKernelsLeaveKernelInForce)
{
    // A refusal prints one of two messages, depending on why the kernel was refused.
    const std::string too_small = "Warning, sum of element is too small for normalisation\n";
    const std::string not_3x3 = "Warning, kernel must be 3x3, kernel unchanged\n";
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        image<float> kernel;
        std::string message;
    };
    // The sum check refuses all zeros, the negative sum 3 - 6 = -3, 9e-7 (below the limit), an
    // image with no rows, and a sum made NaN by the last row. The wrongly shaped kernels have
    // positive sums and are refused by shape instead.
    const Case cases[] = {
        {"zeros", image<float>(3, 3), too_small},
        {"negative sum", make_image(3, 3, [](int r, int) { return r == 0 ? 1.0f : -1.0f; }),
         too_small},
        {"just below 1e-6",
         make_image(3, 3, [](int r, int c) { return r == 1 && c == 1 ? 9e-7f : 0.0f; }), too_small},
        {"no rows", image<float>(0, 3), too_small},
        {"NaN", make_image(3, 3, [&](int r, int) { return r == 2 ? nan : 1.0f; }), too_small},
        {"2x2", make_image(2, 2, [](int, int) { return 1.0f; }), not_3x3},
        {"3x4", make_image(3, 4, [](int, int) { return 1.0f; }), not_3x3},
        {"4x3", make_image(4, 3, [](int, int) { return 1.0f; }), not_3x3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Filter f;
        // Each Filter first takes a kernel that differs from the default, so a refused edit that
        // fell back to the default would be caught.
        f.edit_kernel(0, 1, 2, 10, 11, 12, 20, 21, 22);
        const image<float> before = f.kernel;
        // The raw sum and the four side sums are saved as well, because a refusal must leave every
        // derived value as it was, not only the weights.
        const float sums[5] = {f.kernel_sum, f.sum_rows12, f.sum_rows01, f.sum_cols12,
                               f.sum_cols01};
        testing::internal::CaptureStdout();
        f.edit_kernel(c.kernel);
        EXPECT_EQ(c.message, testing::internal::GetCapturedStdout());
        expect_same_bits(before, f.kernel);
        const float after[5] = {f.kernel_sum, f.sum_rows12, f.sum_rows01, f.sum_cols12,
                                f.sum_cols01};
        for (int s = 0; s < 5; ++s)
            EXPECT_EQ(sums[s], after[s]);
    }
}

TEST(FilterKernel, UnusableKernelInForceIsReset)
{
    Filter f;
    // reset(0.0f) zeroes the weights in place and leaves a 3x3 kernel whose sum is zero.
    f.kernel.reset(0.0f); // written directly: a state no edit produces
    {
        QuietStdout quiet;
        // The all-zero edit is refused. The kernel in force cannot be normalised either, so the
        // filter ends up with the uniform default and recomputes its side sums.
        f.edit_kernel(0, 0, 0, 0, 0, 0, 0, 0, 0);
    }
    const float w = 1.0f / 9.0f;
    const float k[3][3] = {{w, w, w}, {w, w, w}, {w, w, w}};
    expect_kernel_bits(f, k);
    expect_border_sums(f);

    // A kernel shrunk directly below 3x3 is never read: the convolution
    // refuses, and normalising restores the default kernel.
    f.kernel.resize(2, 2);
    const image<float> in = random_image(4, 4, 1u);
    image<float> out(4, 4);
    testing::internal::CaptureStdout();
    // out is zero from construction and, as the check below shows, stays zero: the convolution
    // refuses before writing any pixel.
    f.applyConvolutionFilter(in, out);
    // Called on its own, normalise_kernel also checks the size and restores the 1/9 kernel.
    f.normalise_kernel();
    EXPECT_EQ("Warning, convolution kernel smaller than 3x3, no filtering done\n"
              "Warning, kernel smaller than 3x3, default kernel restored\n",
              testing::internal::GetCapturedStdout());
    expect_same_bits(image<float>(4, 4), out);
    expect_kernel_bits(f, k);
}

TEST(FilterSettings, FilterTypeEditAndPrint)
{
    struct Case {
        int value;
        FilterType stored;
        std::string printed;
    };
    // Values 0 to 2 map to the three types. Any other value, below or above that range, is
    // reported and stored as no_filter.
    const Case cases[] = {
        {1, convolution_filter, ""},
        {2, median_filter, ""},
        {0, no_filter, ""},
        {3, no_filter, "Warning, wrong filter parameter\n"},
        {-1, no_filter, "Warning, wrong filter parameter\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Filter f;
        // Starting from median_filter shows that a wrong value replaces the type with no_filter
        // rather than keeping the previous one.
        f.filter_type = median_filter;
        testing::internal::CaptureStdout();
        f.edit_filter_type(static_cast<FilterType>(c.value));
        EXPECT_EQ(c.printed, testing::internal::GetCapturedStdout());
        EXPECT_EQ(c.stored, f.filter_type);
    }

    Filter f;
    f.edit_filter_type(median_filter);
    testing::internal::CaptureStdout();
    f.print();
    f.edit_filter_type(convolution_filter);
    f.print();
    // Written directly, bypassing edit_filter_type, which would have turned 7 into no_filter.
    // print then reports the value with its own message ending in dots.
    f.filter_type = static_cast<FilterType>(7);
    f.print();
    // The convolution printout includes the normalised kernel, each weight to six significant
    // digits followed by a space.
    EXPECT_EQ("Median filter apply\n"
              "Convolution filter apply\n"
              "Normalised convolution kernel: image Nrow =3, Ncolumn =3;\n"
              "0.111111 0.111111 0.111111 \n"
              "0.111111 0.111111 0.111111 \n"
              "0.111111 0.111111 0.111111 \n"
              "\n"
              "Warning, wrong filter parameter...\n",
              testing::internal::GetCapturedStdout());
}

// Every message goes to the library's message stream, none to std::cout.
TEST(FilterSettings, MessagesGoToTheMessageStream)
{
    // CapturedMessages redirects the library's message stream while it exists. Stdout is captured
    // as well, to show that nothing reaches it.
    CapturedMessages messages;
    testing::internal::CaptureStdout();
    Filter f;
    f.edit_filter_type(static_cast<FilterType>(3));
    // This edit is refused and leaves the default kernel in force, which is what print shows
    // afterwards.
    f.edit_kernel(0, 0, 0, 0, 0, 0, 0, 0, 0);
    f.edit_filter_type(convolution_filter);
    f.print();
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ("Warning, wrong filter parameter\n"
              "Warning, sum of element is too small for normalisation\n"
              "Convolution filter apply\n"
              "Normalised convolution kernel: image Nrow =3, Ncolumn =3;\n"
              "0.111111 0.111111 0.111111 \n"
              "0.111111 0.111111 0.111111 \n"
              "0.111111 0.111111 0.111111 \n"
              "\n",
              messages.str());
}

TEST(FilterConvolution, CentreOnlyKernelReproducesInput)
{
    // Eight ranges over 16 rows give two rows each.
    Filter f = threaded_filter(8);
    // Once normalised, the centre weight is exactly 1 and the others are 0. Every side and corner
    // divisor then sums to 1, and adding the zero products to the positive centre value leaves it
    // unchanged, so the output equals the input bit for bit.
    f.edit_kernel(0, 0, 0, 0, 23.482f, 0, 0, 0, 0);
    f.edit_filter_type(convolution_filter);
    const image<float> in = random_image(16, 32, 11u);
    image<float> out(16, 32);
    f.applyFilter(in, out);
    expect_same_bits(in, out);
}

TEST(FilterConvolution, UniformKernelOnCheckerboard)
{
    Filter f = threaded_filter(8);
    image<float> k(3, 3);
    // Any positive uniform value normalises to nine equal weights close to 1/9.
    k.reset(2.14569f);
    f.edit_kernel(k);
    f.edit_filter_type(convolution_filter);
    const image<float> in = checkerboard(16, 32);
    image<float> out(16, 32);
    f.applyFilter(in, out);
    // A side window holds three ones out of six cells and a corner window two out of four, so
    // every border pixel divides to 0.5. An interior window holds 4 ones plus its centre: (1, 1)
    // has centre 0 and gives 4/9. EXPECT_FLOAT_EQ allows the few ulps that weights near 1/9
    // introduce.
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 32; ++j) {
            const bool border = i == 0 || i == 15 || j == 0 || j == 31;
            const float expected = border ? 0.5f : (4.0f + in.data[i][j]) / 9.0f;
            EXPECT_FLOAT_EQ(expected, out.data[i][j]) << "at (" << i << ", " << j << ")";
        }
    // Sums start from +0: an image of negative zeros gives +0 everywhere.
    image<float> negative_zeros(16, 32);
    // Each product of a positive weight and -0 is -0, and +0 + -0 gives +0. Dividing by a positive
    // divisor keeps the +0.
    negative_zeros.reset(-0.0f);
    f.applyFilter(negative_zeros, out);
    expect_same_bits(image<float>(16, 32), out);
}

// Values computed here in the fixed order for a kernel with no symmetry, on
// values of mixed signs and magnitudes so that any other order of additions
// shows in the last bits.
TEST(FilterConvolution, NonSymmetricKernelMatchesOrderedSums)
{
    // Three ranges of three rows each over the nine rows below.
    Filter f = threaded_filter(3);
    // The raw weights add up to about 150.026, so each stored weight is its value over that sum,
    // and no two weights are equal.
    f.edit_kernel(1.5f, -0.025f, 20.0f, 0.75f, 3.0f, 0.001f, -0.5f, 125.0f, 0.3f);
    f.edit_filter_type(convolution_filter);
    const int R = 9, C = 13;
    const image<float> in = wide_random_image(R, C, 17u);
    image<float> out(R, C);
    f.applyFilter(in, out);
    float** k = f.kernel.data;
    float** p = in.data;

    // First row, column 7: kernel rows 1 and 2, divided by the stored sum.
    float s = 0.0f;
    // Column 7 of the first row reads image columns 6 to 8 in rows 0 and 1, weighed by kernel rows
    // 1 and 2.
    for (int r = 1; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            s = s + k[r][c] * p[r - 1][6 + c];
    EXPECT_EQ(bits(s / f.sum_rows12), bits(out.data[0][7]));

    // Lower-left corner: k(0,1), k(0,2), k(1,1), k(1,2), divisor added here.
    s = 0.0f;
    // The lower-left corner keeps kernel rows 0 and 1 and kernel columns 1 and 2. It reads image
    // rows R - 2 and R - 1 in columns 0 and 1, added row by row.
    s = s + k[0][1] * p[R - 2][0];
    s = s + k[0][2] * p[R - 2][1];
    s = s + k[1][1] * p[R - 1][0];
    s = s + k[1][2] * p[R - 1][1];
    const float d = k[0][1] + k[0][2] + k[1][1] + k[1][2];
    EXPECT_EQ(bits(s / d), bits(out.data[R - 1][0]));

    // Every pixel: the rule-by-rule value, and the per-pixel operation.
    image<float> expected(R, C);
    for (int i = 0; i < R; ++i)
        for (int j = 0; j < C; ++j)
            expected.data[i][j] = reference_pixel(f, in, i, j);
    expect_same_bits(expected, out);
    // The output must also match reference_convolution from the support code, bit for bit.
    expect_same_bits(expected, reference_convolution(f, in));
}

// Random kernels of mixed magnitudes: stored weights are divisions by the
// ordered sum, border sums are added in their order, and every pixel of a
// larger image follows the rules.
TEST(FilterConvolution, RandomKernelsFollowTheRules)
{
    std::mt19937 gen(5u);
    // Magnitudes run from 0.05 x 1e-2 up to 1e2, so the weights differ widely.
    std::uniform_real_distribution<float> mantissa(0.05f, 1.0f);
    std::uniform_int_distribution<int> exponent(-2, 2);
    const image<float> in = wide_random_image(24, 31, 29u);
    for (int trial = 0; trial < 6; ++trial) {
        SCOPED_TRACE(trial);
        const image<float> raw = make_image(3, 3, [&](int r, int c) {
            // r + c runs from 0 to 4, so (r + c + trial) % 4 == 0 picks two or three cells per
            // trial and scales them by -0.1. With magnitudes this spread, a positive sum is not
            // certain, hence the ASSERT below.
            const float sign = (r + c + trial) % 4 == 0 ? -0.1f : 1.0f;
            return sign * mantissa(gen) * std::pow(10.0f, static_cast<float>(exponent(gen)));
        });
        Filter f = threaded_filter(5);
        f.edit_kernel(raw);
        // Each stored weight must equal its raw value divided by this sum in every bit, so the
        // filter's normalising sum must round to the same value as raw.sum().
        const float sum = raw.sum();
        ASSERT_GT(sum, 0.0f);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(bits(raw.data[r][c] / sum), bits(f.kernel.data[r][c]));
        expect_border_sums(f);

        f.edit_filter_type(convolution_filter);
        image<float> out(24, 31), expected(24, 31);
        f.applyFilter(in, out);
        for (int i = 0; i < 24; ++i)
            for (int j = 0; j < 31; ++j)
                expected.data[i][j] = reference_pixel(f, in, i, j);
        expect_same_bits(expected, out);
    }
}

// Calls the per-window operations of a default filter at positions that do not suit the shape of
// the window.
TEST(FilterConvolution, WrongPositionsGiveWarningAndZero)
{
    Filter f;
    const image<float> in = random_image(6, 7, 3u);
    struct Case {
        int kind; // 0: 3x3, 1: 2x3, 2: 3x2, 3: 2x2
        int x, y;
        const char* message;
    };
    // Each position sits where another window shape belongs, for example a corner for a side
    // window or a border for the 3x3. The 2x2 message also names which end failed.
    const Case cases[] = {
        {0, 0, 3, "Warning wrong 3x3 position asked\n"},
        {0, 2, 6, "Warning wrong 3x3 position asked\n"},
        {1, 2, 3, "Warning wrong 2x3 position asked\n"},
        {1, 0, 0, "Warning wrong 2x3 position asked\n"},
        {2, 2, 3, "Warning wrong 3x2 position asked\n"},
        {2, 5, 0, "Warning wrong 3x2 position asked\n"},
        {3, 0, 3, "Warning wrong 2x2 position asked for iX = 0\n"},
        {3, 5, 3, "Warning wrong 2x2 position asked for iX = end line\n"},
        {3, 2, 0, "Warning wrong 2x2 position asked\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        testing::internal::CaptureStdout();
        // v starts at -1, so the check for 0 shows that each call really returned 0.
        float v = -1.0f;
        switch (c.kind) {
        case 0: v = f.getWeightedValueOn3x3Sector(in, c.x, c.y); break;
        case 1: v = f.getWeightedValueOn2x3Sector(in, c.x, c.y); break;
        case 2: v = f.getWeightedValueOn3x2Sector(in, c.x, c.y); break;
        default: v = f.getWeightedValueOn2x2Sector(in, c.x, c.y); break;
        }
        EXPECT_EQ(c.message, testing::internal::GetCapturedStdout());
        EXPECT_EQ(0.0f, v);
    }
}

// Weights that cancel out on the first row: those pixels keep the plain sum
// of their products instead of a division by zero.
TEST(FilterConvolution, ZeroBorderDivisorKeepsPlainSum)
{
    Filter f;
    testing::internal::CaptureStdout();
    // The raw sum 0 + 3 + 0 + 1 + 0 - 1 - 1 + 0 + 1 = 3 is accepted. Kernel rows 1 and 2, however,
    // add to 1/3 + 0 - 1/3 - 1/3 + 0 + 1/3, which is exactly 0 in float, so that side sum is zero
    // and one warning is printed.
    f.edit_kernel(0, 3, 0, 1, 0, -1, -1, 0, 1);
    EXPECT_EQ(
        "Warning, kernel weights add up to 0 on a border, pixels there are not renormalised\n",
        testing::internal::GetCapturedStdout());
    ASSERT_EQ(0.0f, f.sum_rows12);
    f.edit_filter_type(convolution_filter);
    const image<float> in = random_image(5, 6, 5u);
    image<float> out(5, 6);
    f.applyFilter(in, out);
    float** k = f.kernel.data;
    float** p = in.data;
    float s = 0.0f;
    // Pixel (0, 2) reads image rows 0 and 1 and columns 1 to 3, and its sum is expected undivided.
    for (int r = 1; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            s = s + k[r][c] * p[r - 1][1 + c];
    EXPECT_EQ(s, out.data[0][2]);
    s = 0.0f; // upper-left corner: divisor k(1,1) + k(1,2) + k(2,1) + k(2,2) = 0
    s = s + k[1][1] * p[0][0];
    s = s + k[1][2] * p[0][1];
    s = s + k[2][1] * p[1][0];
    s = s + k[2][2] * p[1][1];
    EXPECT_EQ(s, out.data[0][0]);
    // No pixel may come out infinite or NaN. This also covers the upper-right corner, whose
    // divisor k(1,0) + k(1,1) + k(2,0) + k(2,1) is zero as well.
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 6; ++j)
            EXPECT_TRUE(std::isfinite(out.data[i][j])) << "at (" << i << ", " << j << ")";
}

TEST(FilterMedian, WindowOperationsTakeLowerMiddle)
{
    Filter f;
    // Values 1..9 scattered so that the answer depends on the selection.
    image<float> im =
        make_image(3, 3, [](int r, int c) { return static_cast<float>((r * 3 + c) * 4 % 9 + 1); });
    // The formula gives the rows {1, 5, 9}, {4, 8, 3} and {7, 2, 6}, so each value from 1 to 9
    // appears once.
    std::vector<float> w9(9), w6(6), w4(4);
    // The pointer forms take the window's top-left corner. The lower middle is sorted index (n -
    // 1) / 2, which is index 4 of 9 cells, 2 of 6 and 1 of 4; the full 3x3 gives 5.
    EXPECT_EQ(5.0f, f.getMedianOn3x3Neighboors(im.data, 0, 0, w9));
    // 2x3 at (1, 0): rows 1-2 -> {4, 8, 3, 7, 2, 6}: sorted index 2 is 4.
    EXPECT_EQ(4.0f, f.getMedianOn2x3Neighboors(im.data, 1, 0, w6));
    // 3x2 at (0, 1): {5, 9, 8, 3, 2, 6}: sorted index 2 is 5.
    EXPECT_EQ(5.0f, f.getMedianOn3x2Neighboors(im.data, 0, 1, w6));
    // 2x2 at (0, 0): {1, 5, 4, 8}: sorted index 1 is 4.
    EXPECT_EQ(4.0f, f.getMedianOn2x2Neighboors(im.data, 0, 0, w4));
    // A work vector of another size is brought to the window's size.
    std::vector<float> wrong(2, 100.0f);
    EXPECT_EQ(5.0f, f.getMedianOn3x3Neighboors(im.data, 0, 0, wrong));
    EXPECT_EQ(9u, wrong.size());
    // Image forms check the window.
    EXPECT_EQ(4.0f, f.getMedianOn2x2Neighboors(im, 0, 0, w4));
    testing::internal::CaptureStdout();
    // The image forms refuse these two positions: each prints a warning and returns 0.
    EXPECT_EQ(0.0f, f.getMedianOn3x3Neighboors(im, 1, 0, w9));
    EXPECT_EQ(0.0f, f.getMedianOn2x2Neighboors(im, 0, -1, w4));
    EXPECT_EQ("Warning wrong median window position asked\n"
              "Warning wrong median window position asked\n",
              testing::internal::GetCapturedStdout());
}

TEST(FilterMedian, CheckerboardAndSparseOnes)
{
    Filter f = threaded_filter(8);
    f.edit_filter_type(median_filter);
    // Interior windows hold 5 ones around a 1 and 4 ones around a 0, so sorted index 4 reproduces
    // the centre. Side windows hold 3 ones in 6 cells and corners 2 in 4, so their lower middles
    // are 0.
    const image<float> board = checkerboard(16, 32);
    image<float> out(16, 32);
    f.applyFilter(board, out);
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 32; ++j) {
            const bool border = i == 0 || i == 15 || j == 0 || j == 31;
            EXPECT_EQ(border ? 0.0f : board.data[i][j], out.data[i][j])
                << "at (" << i << ", " << j << ")";
        }

    // With ones only at rows and columns congruent to 1 mod 3, any window of at most three
    // consecutive rows and columns holds at most one 1, so every median is 0.
    const image<float> sparse =
        make_image(36, 168, [](int i, int j) { return i % 3 == 1 && j % 3 == 1 ? 1.0f : 0.0f; });
    image<float> out2(36, 168);
    // The preset 7 shows that every pixel gets written, across all 36 rows split 5, 5, 5, 5, 4, 4,
    // 4, 4 over the eight ranges.
    out2.reset(7.0f);
    f.applyFilter(sparse, out2);
    expect_same_bits(image<float>(36, 168), out2);
}

namespace {

// The row ranges of a filtering call in n ranges, in order.
std::vector<range_tasks::task_range> filter_row_ranges(int nrow, int n)
{
    // Collects filter_row_range for each range index t from 0 to n - 1.
    std::vector<range_tasks::task_range> ranges;
    for (int t = 0; t < n; ++t)
        ranges.push_back(filter_kernels::filter_row_range(nrow, n, t));
    return ranges;
}

} // namespace

TEST(FilterRanges, InclusiveBalancedSplit)
{
    using R = std::vector<range_tasks::task_range>;
    // Ranges are inclusive. 16 rows in 8 ranges give 2 rows each. 36 rows give 4 each with 4 left
    // over, which go one each to the first four ranges.
    EXPECT_EQ((R{{0, 1}, {2, 3}, {4, 5}, {6, 7}, {8, 9}, {10, 11}, {12, 13}, {14, 15}}),
              filter_row_ranges(16, 8));
    EXPECT_EQ((R{{0, 4}, {5, 9}, {10, 14}, {15, 19}, {20, 23}, {24, 27}, {28, 31}, {32, 35}}),
              filter_row_ranges(36, 8));
    // With more ranges than rows, the extra ranges are empty, shown as first greater than last and
    // starting after the last row. With no rows, every range is {0, -1}.
    EXPECT_EQ((R{{0, 0}, {1, 1}, {2, 2}, {3, 2}, {3, 2}, {3, 2}, {3, 2}, {3, 2}}),
              filter_row_ranges(3, 8));
    EXPECT_EQ(R(8, range_tasks::task_range(0, -1)), filter_row_ranges(0, 8));
}

// A row worker writes exactly its clamped range.
TEST(FilterRanges, RowWorkersWriteOnlyTheirRows)
{
    Filter f;
    // Weights 1 to 9, with sum 45.
    f.edit_kernel(1, 2, 3, 4, 5, 6, 7, 8, 9);
    const image<float> in = random_image(7, 5, 9u);
    for (int type = 0; type < 2; ++type) {
        SCOPED_TRACE(type == 0 ? "convolution" : "median");
        // whole is filtered in one call over all seven rows and gives the value every written
        // pixel must have.
        image<float> whole(7, 5);
        if (type == 0)
            f.partial_convolution_filter(in, whole, 0, 6);
        else
            f.partial_median_filter(in, whole, 0, 6);
        struct Case {
            int first, last, written_first, written_last;
        };
        // Ranges are clamped to the image: 5 to 20 writes rows 5 and 6, and -4 to 1 writes rows 0
        // and 1. A range past the end, or a reversed one, writes nothing; written_first 1 above
        // written_last 0 stands for no row.
        const Case cases[] = {
            {2, 4, 2, 4}, {5, 20, 5, 6}, {7, 9, 1, 0}, {3, 2, 1, 0}, {-4, 1, 0, 1}};
        for (const Case& c : cases) {
            image<float> out(7, 5);
            // -99 marks the pixels the worker must not touch.
            out.reset(-99.0f);
            if (type == 0)
                f.partial_convolution_filter(in, out, c.first, c.last);
            else
                f.partial_median_filter(in, out, c.first, c.last);
            for (int i = 0; i < 7; ++i)
                for (int j = 0; j < 5; ++j) {
                    const bool written = i >= c.written_first && i <= c.written_last;
                    // Matching values show that a row gets the same result whether it is computed
                    // in a partial range or over the whole image.
                    EXPECT_EQ(written ? whole.data[i][j] : -99.0f, out.data[i][j])
                        << "range [" << c.first << ", " << c.last << "] at (" << i << ", " << j
                        << ")";
                }
        }
    }
}

// The result does not depend on how the rows are split, on the pool, or on
// whether the output is the input itself.
TEST(FilterThreads, SameOutputForAnySplit)
{
    // 37 rows by 29 columns fit no even split, and the wide values make any change in the order of
    // additions visible.
    const image<float> in = wide_random_image(37, 29, 21u);
    for (FilterType type : {convolution_filter, median_filter}) {
        SCOPED_TRACE(type);
        Filter single;
        single.edit_kernel(1.5f, -0.25f, 2.0f, 0.75f, 3.0f, 0.1f, -0.5f, 1.25f, 0.3f);
        single.edit_filter_type(type);
        image<float> reference(37, 29);
        single.applyFilter(in, reference);
        // 40 ranges are more than the 37 rows, so some ranges are empty.
        for (int n : {1, 3, 8, 40}) {
            SCOPED_TRACE(n);
            Filter f = threaded_filter(n);
            f.edit_kernel(1.5f, -0.25f, 2.0f, 0.75f, 3.0f, 0.1f, -0.5f, 1.25f, 0.3f);
            f.edit_filter_type(type);
            image<float> out(37, 29);
            f.applyFilter(in, out);
            expect_same_bits(reference, out);

            // No pool: the ranges run in the calling thread.
            f.setUp(nullptr);
            image<float> inline_out(37, 29);
            f.applyFilter(in, inline_out);
            expect_same_bits(reference, inline_out);
        }
        // In place: every pixel still comes from the unchanged input.
        Filter f = threaded_filter(4);
        f.edit_kernel(1.5f, -0.25f, 2.0f, 0.75f, 3.0f, 0.1f, -0.5f, 1.25f, 0.3f);
        f.edit_filter_type(type);
        image<float> same = in;
        // Input and output are the same image here. Matching the reference means each pixel is
        // computed from the input as it was before the call.
        f.applyFilter(same, same);
        expect_same_bits(reference, same);
    }
}

TEST(FilterThreads, RangeCountBelowOneRunsOneRange)
{
    Filter f = threaded_filter(2);
    f.edit_filter_type(convolution_filter);
    const image<float> in = random_image(10, 10, 4u);
    image<float> reference(10, 10);
    f.applyFilter(in, reference);
    for (int n : {0, -3}) {
        // Written directly to the field. The filter warns, runs one range and, since the split
        // never changes the output, still matches the two-range reference.
        f.thread_number = n;
        image<float> out(10, 10);
        testing::internal::CaptureStdout();
        f.applyFilter(in, out);
        EXPECT_EQ("Warning, number of thread must be at least 1, taking 1 instead of " +
                      std::to_string(n) + "\n",
                  testing::internal::GetCapturedStdout());
        expect_same_bits(reference, out);
    }
}

// One row or one column has no 3x3 window: the input is copied, with a
// warning; nothing outside the images is touched.
TEST(FilterSmallImages, ThinImagesAreCopied)
{
    struct Size {
        int nrow, ncolumn;
    };
    // 1x7, 6x1 and 1x1 have fewer than two rows or columns and are copied with a warning. 3x8, 2x2
    // and 5x2 are filtered, and in 2x2 every pixel is a corner.
    for (Size s : {Size{1, 7}, Size{6, 1}, Size{1, 1}, Size{3, 8}, Size{2, 2}, Size{5, 2}}) {
        for (FilterType type : {convolution_filter, median_filter}) {
            SCOPED_TRACE(std::to_string(s.nrow) + " x " + std::to_string(s.ncolumn));
            Filter f = threaded_filter(8);
            f.edit_filter_type(type);
            const image<float> in = random_image(s.nrow, s.ncolumn, 8u);
            image<float> out(s.nrow, s.ncolumn);
            // The -1 preset shows that the copy writes every pixel.
            out.reset(-1.0f);
            testing::internal::CaptureStdout();
            f.applyFilter(in, out);
            const std::string printed = testing::internal::GetCapturedStdout();
            // Two rows and two columns are enough for 2x2 windows, so only smaller sizes take the
            // copy path.
            if (s.nrow < 2 || s.ncolumn < 2) {
                EXPECT_EQ("Warning, image of " + std::to_string(s.nrow) + " x " +
                              std::to_string(s.ncolumn) +
                              " pixels is too small for a 3x3 window, input copied to output\n",
                          printed);
                expect_same_bits(in, out);
            } else {
                // Smallest real windows: every row written once, same as one range.
                EXPECT_EQ("", printed);
                // one has no pool and a single range, and its default kernel is the same as f's,
                // so the outputs must match.
                Filter one;
                one.edit_filter_type(type);
                image<float> reference(s.nrow, s.ncolumn);
                one.applyFilter(in, reference);
                expect_same_bits(reference, out);
            }
        }
    }
}

TEST(FilterSmallImages, EmptyImagesWriteNothingSilently)
{
    for (FilterType type : {no_filter, convolution_filter, median_filter}) {
        SCOPED_TRACE(type);
        Filter f = threaded_filter(8);
        f.edit_filter_type(type);
        for (int ncolumn : {0, 4}) {
            // First 3 rows of 0 columns, then 0 rows of 4 columns.
            const image<float> in(ncolumn == 0 ? 3 : 0, ncolumn);
            image<float> out(in.Nrow, in.Ncolumn);
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            // Neither stream may receive anything, not even the size warning that thin images get.
            f.applyFilter(in, out);
            EXPECT_EQ("", testing::internal::GetCapturedStderr());
            EXPECT_EQ("", testing::internal::GetCapturedStdout());
        }
    }
}

TEST(FilterErrors, SizeMismatchLeavesOutputUntouched)
{
    const image<float> in = random_image(8, 9, 2u);
    Filter f = threaded_filter(3);
    using Apply = void (Filter::*)(const image<float>&, image<float>&);
    const Apply applies[] = {&Filter::applyFilter, &Filter::NoFilter,
                             &Filter::applyConvolutionFilter, &Filter::applyMedianFilter};
    // Every filter type is tried with every entry point, so the size check must come before the
    // choice of filter.
    for (int type : {0, 1, 2}) {
        f.edit_filter_type(static_cast<FilterType>(type));
        for (Apply apply : applies) {
            for (int extra : {0, 1}) {
                // The output is 8 x 10 or 9 x 9, each different from the 8 x 9 input in one
                // dimension only, and is filled with random values so that any write would show.
                image<float> out = random_image(8 + extra, 10 - extra, 6u);
                const image<float> before = out;
                testing::internal::CaptureStderr();
                testing::internal::CaptureStdout();
                (f.*apply)(in, out);
                EXPECT_EQ("", testing::internal::GetCapturedStdout());
                // The size error goes to stderr, unlike the warnings, which are checked on stdout.
                EXPECT_EQ("Image data format invalid - Input/Output\n",
                          testing::internal::GetCapturedStderr());
                expect_same_bits(before, out);
            }
        }
    }
}

TEST(FilterErrors, UnknownTypeCopiesWithWarning)
{
    Filter f;
    // Stored directly. applyFilter reports the unknown type and copies the input to the output.
    f.filter_type = static_cast<FilterType>(9);
    const image<float> in = random_image(4, 5, 1u);
    image<float> out(4, 5);
    testing::internal::CaptureStdout();
    f.applyFilter(in, out);
    EXPECT_EQ("Warning wrong value for filter parameters, no gain apply\n",
              testing::internal::GetCapturedStdout());
    expect_same_bits(in, out);

    // A no-filter copy onto itself changes nothing.
    f.edit_filter_type(no_filter);
    image<float> same = in;
    // With no_filter and the same image as both input and output, the values must stay unchanged.
    f.applyFilter(same, same);
    expect_same_bits(in, same);
}
