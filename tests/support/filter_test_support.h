// SPDX-License-Identifier: Apache-2.0
// Test helpers shared by the filter tests: images of edge values and of
// signed zeros, the filter's reference results through its per-pixel
// operations, and a comparison of images to the bit.
#ifndef TESTS_FILTER_TEST_SUPPORT_H
#define TESTS_FILTER_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "Filter.h"
#include "image.h"
#include "kernel_test_support.h"

inline std::string hex(uint32_t b)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", b);
    return text;
}

// Values drawn from a small pool, so that windows hold equal values, both
// zeros, infinities and denormals, mixed with random magnitudes.
inline float edge_value(std::mt19937& gen)
{
    static const float pool[] = {0.0f,
                                 -0.0f,
                                 1.0f,
                                 -1.0f,
                                 std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::denorm_min(),
                                 -std::numeric_limits<float>::denorm_min(),
                                 std::numeric_limits<float>::min(),
                                 std::numeric_limits<float>::max(),
                                 -std::numeric_limits<float>::max(),
                                 1e-30f,
                                 2048.0f};
    std::uniform_int_distribution<int> pick(0, 2 * static_cast<int>(std::size(pool)) - 1);
    const int k = pick(gen);
    if (k < static_cast<int>(std::size(pool)))
        return pool[k];
    std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
    std::uniform_int_distribution<int> exponent(-5, 5);
    return mantissa(gen) * std::pow(10.0f, static_cast<float>(exponent(gen)));
}

inline image<float> edge_image(int nrow, int ncolumn, unsigned int seed)
{
    std::mt19937 gen(seed);
    return make_image(nrow, ncolumn, [&](int, int) { return edge_value(gen); });
}

// Only -0, +0, -1 and 1: most windows have a zero median and hold both zeros.
inline image<float> signed_zero_image(int nrow, int ncolumn, unsigned int seed)
{
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> pick(0, 7);
    return make_image(nrow, ncolumn, [&](int, int) {
        const int k = pick(gen);
        return k < 3 ? 0.0f : k < 6 ? -0.0f : k == 6 ? 1.0f : -1.0f;
    });
}

// The median of every pixel through the per-pixel window operations.
inline image<float> reference_median(const Filter& f, const image<float>& in)
{
    const int R = in.Nrow, C = in.Ncolumn;
    image<float> out(R, C);
    std::vector<float> work;
    for (int i = 0; i < R; ++i)
        for (int j = 0; j < C; ++j) {
            const bool row_edge = i == 0 || i == R - 1;
            const bool column_edge = j == 0 || j == C - 1;
            const int x = i == 0 ? 0 : i == R - 1 ? R - 2 : i - 1;
            const int y = j == 0 ? 0 : j == C - 1 ? C - 2 : j - 1;
            out.data[i][j] = row_edge && column_edge
                                 ? f.getMedianOn2x2Neighboors(in.data, x, y, work)
                             : row_edge    ? f.getMedianOn2x3Neighboors(in.data, x, y, work)
                             : column_edge ? f.getMedianOn3x2Neighboors(in.data, x, y, work)
                                           : f.getMedianOn3x3Neighboors(in.data, x, y, work);
        }
    return out;
}

// The convolution of every pixel through the per-pixel operations.
inline image<float> reference_convolution(const Filter& f, const image<float>& in)
{
    const int R = in.Nrow, C = in.Ncolumn;
    image<float> out(R, C);
    for (int i = 0; i < R; ++i)
        for (int j = 0; j < C; ++j) {
            const bool row_edge = i == 0 || i == R - 1;
            const bool column_edge = j == 0 || j == C - 1;
            out.data[i][j] = row_edge && column_edge ? f.getWeightedValueOn2x2Sector(in, i, j)
                             : row_edge              ? f.getWeightedValueOn2x3Sector(in, i, j)
                             : column_edge           ? f.getWeightedValueOn3x2Sector(in, i, j)
                                                     : f.getWeightedValueOn3x3Sector(in, i, j);
        }
    return out;
}

// Same bits everywhere; any NaN matches any NaN (the payload of a NaN from
// two NaN operands is not part of the result).
inline ::testing::AssertionResult same_image(const image<float>& expected,
                                             const image<float>& actual)
{
    for (int i = 0; i < expected.Nrow; ++i)
        for (int j = 0; j < expected.Ncolumn; ++j) {
            const float e = expected.data[i][j], a = actual.data[i][j];
            if (bits(e) != bits(a) && !(std::isnan(e) && std::isnan(a)))
                return ::testing::AssertionFailure()
                       << "at (" << i << ", " << j << ") of " << expected.Nrow << " x "
                       << expected.Ncolumn << ": expected " << e << " (" << hex(bits(e))
                       << "), got " << a << " (" << hex(bits(a)) << ")";
        }
    return ::testing::AssertionSuccess();
}

#endif // TESTS_FILTER_TEST_SUPPORT_H
