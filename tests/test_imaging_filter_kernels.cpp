// SPDX-License-Identifier: Apache-2.0
// Vector row-range kernels of the filter against the per-pixel operations:
// every instruction set the dispatch can choose, every image width around the
// vector widths, random and edge values, signed zeros, NaN windows, and no
// allocation in the row workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "Filter.h"
#include "support/failing_new.h"
#include "support/filter_test_support.h"
#include "support/kernel_test_support.h"
#include "kernels/cpu_dispatch.h"
#include "kernels/filter_kernels.h"
#include "support/quiet_stdout.h"

using namespace echo_processing;

namespace {

using cpu_dispatch::isa;

filter_kernels::conv_weights weights_of(const Filter& f)
{
    float** k = f.kernel.data;
    return {k[0][0], k[0][1], k[0][2],      k[1][0],      k[1][1],      k[1][2],     k[2][0],
            k[2][1], k[2][2], f.sum_rows12, f.sum_rows01, f.sum_cols12, f.sum_cols01};
}

class FilterKernels : public PerKernelTable {
protected:
    const filter_kernels::range_kernels& k() const
    {
        return GetParam().own ? filter_kernels::own_kernels(GetParam().set)
                              : filter_kernels::kernels(GetParam().set);
    }

    image<float> median(const image<float>& in) const
    {
        image<float> out(in.Nrow, in.Ncolumn);
        out.reset(-12345.0f);
        k().median_rows(in.data, out.data, in.Nrow, in.Ncolumn, 0, in.Nrow - 1);
        return out;
    }

    image<float> convolution(const Filter& f, const image<float>& in) const
    {
        image<float> out(in.Nrow, in.Ncolumn);
        out.reset(-12345.0f);
        k().convolution_rows(weights_of(f), in.data, out.data, in.Nrow, in.Ncolumn, 0, in.Nrow - 1);
        return out;
    }
};

// Widths on both sides of one, two and three vectors of every set, and odd
// large ones; heights whose interior rows make whole bands of the median
// (4 or 8 rows) and of the convolution (4 rows), bands followed by a pair of
// rows, by a single row, or both.
const int widths[] = {2,  3,  4,  5,  6,  7,   8,   9,   10,  11,  12,  13,  17,  18,  19,  33,
                      34, 35, 49, 50, 51, 255, 256, 257, 258, 259, 260, 263, 264, 515, 517, 1030};
const int heights[] = {2, 3, 4, 7, 8, 10, 11, 13, 21};

TEST_P(FilterKernels, MedianMatchesWindowSelection)
{
    const Filter f;
    unsigned int seed = 1;
    for (int C : widths)
        for (int R : heights) {
            SCOPED_TRACE(std::to_string(R) + " x " + std::to_string(C));
            for (const image<float>& in :
                 {edge_image(R, C, seed), signed_zero_image(R, C, seed + 1)}) {
                EXPECT_TRUE(same_image(reference_median(f, in), median(in)));
            }
            seed += 2;
        }
}

// Every sign pattern of an all-zero 3x3 window, each in its own block of
// three columns (windows across blocks mix them further); the first and last
// rows and columns cover the 2x3, 3x2 and 2x2 windows.
TEST_P(FilterKernels, MedianKeepsTheZeroOfTheSelection)
{
    const Filter f;
    const image<float> in = make_image(3, 3 * 512, [](int i, int j) {
        const int pattern = j / 3;
        const int position = i * 3 + j % 3;
        return (pattern >> position) & 1 ? -0.0f : 0.0f;
    });
    const image<float> expected = reference_median(f, in);
    EXPECT_TRUE(same_image(expected, median(in)));
    // Both zeros do come out, so the test does tell the orders apart.
    int negative = 0;
    for (int j = 0; j < in.Ncolumn; ++j)
        negative += std::signbit(expected.data[1][j]) ? 1 : 0;
    EXPECT_GT(negative, 0);
    EXPECT_LT(negative, in.Ncolumn);

    // Zeros among other values, rows of every kind.
    for (unsigned int seed = 10; seed < 20; ++seed) {
        const image<float> mixed = signed_zero_image(6, 40 + static_cast<int>(seed), seed);
        EXPECT_TRUE(same_image(reference_median(f, mixed), median(mixed)));
    }
}

// A -0 only in the first or last column, which the interior rows read as
// neighbours only: zeros of both signs there, and +0 and positive values in
// the two columns next to it, so that many windows along that column have a
// zero median whose sign the selection decides.
TEST_P(FilterKernels, MedianSettlesZerosOfTheOuterColumns)
{
    const Filter f;
    unsigned int seed = 50;
    for (int C : {40, 41, 77}) {
        for (bool last : {false, true}) {
            SCOPED_TRACE(std::to_string(C) +
                         (last ? " columns, -0 in the last" : " columns, -0 in the first"));
            std::mt19937 gen(seed++);
            std::uniform_int_distribution<int> pick(0, 3);
            const image<float> in = make_image(30, C, [&](int, int j) {
                const int from_edge = last ? C - 1 - j : j;
                const int k = pick(gen);
                if (from_edge == 0)
                    return k < 2 ? -0.0f : k == 2 ? 0.0f : 0.5f;
                if (from_edge <= 2)
                    return k < 2 ? 0.0f : static_cast<float>(k);
                return 1.0f;
            });
            EXPECT_TRUE(same_image(reference_median(f, in), median(in)));
        }
    }
}

// A window holding a NaN may give any value of its window, but nothing else,
// and no crash; the other pixels keep their exact values.
TEST_P(FilterKernels, MedianWithNaNGivesAValueOfTheWindow)
{
    const Filter f;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int C : {5, 9, 40}) {
        std::mt19937 gen(static_cast<unsigned int>(C));
        std::bernoulli_distribution is_nan(0.1);
        const image<float> in =
            make_image(6, C, [&](int, int) { return is_nan(gen) ? nan : edge_value(gen); });
        const image<float> out = median(in);
        const image<float> expected = reference_median(f, in);
        for (int i = 0; i < 6; ++i)
            for (int j = 0; j < C; ++j) {
                const int r0 = std::max(i - 1, 0), r1 = std::min(i + 1, 5);
                const int c0 = std::max(j - 1, 0), c1 = std::min(j + 1, C - 1);
                bool window_nan = false, found = false;
                for (int r = r0; r <= r1; ++r)
                    for (int c = c0; c <= c1; ++c) {
                        window_nan = window_nan || std::isnan(in.data[r][c]);
                        found = found || bits(in.data[r][c]) == bits(out.data[i][j]);
                    }
                EXPECT_TRUE(found) << "at (" << i << ", " << j << ")";
                if (!window_nan) {
                    EXPECT_EQ(bits(expected.data[i][j]), bits(out.data[i][j]))
                        << "at (" << i << ", " << j << ")";
                }
            }
    }
}

// Kernels without symmetry, with a zero divisor on a side, the default one.
TEST_P(FilterKernels, ConvolutionMatchesPixelFormulas)
{
    struct Kernel {
        float k[9];
    };
    const Kernel kernels[] = {
        {{1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {{1.5f, -0.025f, 20.0f, 0.75f, 3.0f, 0.001f, -0.5f, 125.0f, 0.3f}},
        {{0, 3, 0, 1, 0, -1, -1, 0, 1}}, // first-row divisor 0
        {{0, 0, 0, 0, 23.482f, 0, 0, 0, 0}},
    };
    unsigned int seed = 100;
    for (const Kernel& kk : kernels) {
        Filter f;
        {
            QuietStdout quiet;
            f.edit_kernel(kk.k[0], kk.k[1], kk.k[2], kk.k[3], kk.k[4], kk.k[5], kk.k[6], kk.k[7],
                          kk.k[8]);
        }
        for (int C : widths)
            for (int R : heights) {
                SCOPED_TRACE(std::to_string(R) + " x " + std::to_string(C));
                const image<float> in = edge_image(R, C, seed++);
                EXPECT_TRUE(same_image(reference_convolution(f, in), convolution(f, in)));
            }
    }
}

// Row tables whose rows start at every float offset from a 64-byte boundary,
// the input's and the output's differently: the 16-lane convolution shifts
// each output row's vectors to store them aligned, by an amount that
// depends on where the row starts.
TEST_P(FilterKernels, AnyRowPlacement)
{
    Filter f;
    {
        QuietStdout quiet;
        f.edit_kernel(1.5f, -0.025f, 20.0f, 0.75f, 3.0f, 0.001f, -0.5f, 125.0f, 0.3f);
    }
    constexpr int R = 19; // 17 interior rows: bands of 4, then a single row
    unsigned int seed = 300;
    for (int C : {17, 18, 31, 33, 47, 64, 100, 259}) {
        SCOPED_TRACE(std::to_string(C) + " columns");
        const image<float> in = edge_image(R, C, seed++);
        const int stride = C + 16;
        std::vector<float> in_buffer(static_cast<size_t>(R) * stride + 16);
        std::vector<float> out_buffer(in_buffer.size());
        const auto boundary = [](float* p) {
            return p + (16 - reinterpret_cast<std::uintptr_t>(p) / sizeof(float) % 16) % 16;
        };
        float* const in_base = boundary(in_buffer.data());
        float* const out_base = boundary(out_buffer.data());
        ASSERT_LE(in_base + (R - 1) * stride + 15 + C, in_buffer.data() + in_buffer.size());
        std::vector<const float*> in_rows;
        std::vector<float*> out_rows;
        for (int r = 0; r < R; ++r) {
            float* row = in_base + r * stride + r * 5 % 16;
            std::copy(in.data[r], in.data[r] + C, row);
            in_rows.push_back(row);
            out_rows.push_back(out_base + r * stride + (r * 3 + 7) % 16);
        }
        image<float> out(R, C);
        k().convolution_rows(weights_of(f), in_rows.data(), out_rows.data(), R, C, 0, R - 1);
        for (int r = 0; r < R; ++r)
            std::copy(out_rows[r], out_rows[r] + C, out.data[r]);
        EXPECT_TRUE(same_image(reference_convolution(f, in), out));
        k().median_rows(in_rows.data(), out_rows.data(), R, C, 0, R - 1);
        for (int r = 0; r < R; ++r)
            std::copy(out_rows[r], out_rows[r] + C, out.data[r]);
        EXPECT_TRUE(same_image(reference_median(f, in), out));
    }
}

// Rows written: exactly the range, whatever range and image.
TEST_P(FilterKernels, KernelsWriteOnlyTheirRows)
{
    const Filter f;
    const image<float> in = edge_image(9, 21, 7u);
    const image<float> whole_median = median(in), whole_convolution = convolution(f, in);
    for (int first = 0; first < 9; ++first)
        for (int last = first; last < 9; ++last) {
            image<float> m(9, 21), c(9, 21);
            m.reset(-7.0f);
            c.reset(-7.0f);
            k().median_rows(in.data, m.data, 9, 21, first, last);
            k().convolution_rows(weights_of(f), in.data, c.data, 9, 21, first, last);
            for (int i = 0; i < 9; ++i)
                for (int j = 0; j < 21; ++j) {
                    const bool inside = i >= first && i <= last;
                    ASSERT_EQ(bits(inside ? whole_median.data[i][j] : -7.0f), bits(m.data[i][j]));
                    ASSERT_EQ(bits(inside ? whole_convolution.data[i][j] : -7.0f),
                              bits(c.data[i][j]));
                }
        }
}

INSTANTIATE_TEST_SUITE_P(AllSets, FilterKernels,
                         ::testing::ValuesIn(kernel_tables(filter_kernels::kernels,
                                                           filter_kernels::own_kernels)),
                         kernel_table_name);

} // namespace

// The row workers go through the chosen kernels: same values, and not one
// heap allocation per call (nor per row or pixel).
TEST(FilterRowWorkers, ChosenKernelsWithoutAllocation)
{
    Filter f;
    f.edit_kernel(1.5f, -0.025f, 20.0f, 0.75f, 3.0f, 0.001f, -0.5f, 125.0f, 0.3f);
    const image<float> in = edge_image(40, 700, 3u);
    const image<float> expected_median = reference_median(f, in);
    const image<float> expected_convolution = reference_convolution(f, in);
    image<float> out(40, 700);
    const image<float> zeros = signed_zero_image(40, 700, 4u);
    const image<float> expected_zeros = reference_median(f, zeros);
    image<float> out_zeros(40, 700);

    const long before = allocation_count();
    f.partial_median_filter(in, out, 0, 39);
    f.partial_median_filter(zeros, out_zeros, 0, 39);
    const long after_median = allocation_count();
    EXPECT_EQ(0, after_median - before);
    EXPECT_TRUE(same_image(expected_median, out));
    EXPECT_TRUE(same_image(expected_zeros, out_zeros));

    f.partial_convolution_filter(in, out, 0, 39);
    EXPECT_EQ(0, allocation_count() - after_median);
    EXPECT_TRUE(same_image(expected_convolution, out));
}

TEST(FilterRowWorkers, DispatchChoosesWidestSupportedSet)
{
    const isa chosen = cpu_dispatch::detected();
    EXPECT_TRUE(cpu_dispatch::supported(chosen));
    const isa widest = cpu_dispatch::supported(isa::avx512) ? isa::avx512
                       : cpu_dispatch::supported(isa::avx2) ? isa::avx2
                                                            : isa::sse2;
    EXPECT_EQ(widest, chosen);
    EXPECT_EQ(&filter_kernels::kernels(cpu_dispatch::active()), &filter_kernels::active());
}
