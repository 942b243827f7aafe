// SPDX-License-Identifier: Apache-2.0
#include "gray_kernels.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "set_overrides.h"
#include "simd_vec.h"

namespace echo_processing {
namespace gray_kernels {

bool linear_kernel_exact(const linear_curve& c)
{
    return std::isfinite(c.scale_to_255) && c.scale_to_255 >= 0.0f;
}

// The vector kernel's level for v without its two bound tests, operation by
// operation (max and min as the vector instructions: a NaN gives the second
// operand).
static int linear_level_without_bounds(const linear_curve& c, float v)
{
    const float x = (v - c.lower_bound) * c.level_factor;
    const float kept = x > 0.0f ? x : 0.0f;
    int level = static_cast<int>(kept < 255.0f ? kept : 255.0f);
    if (c.scale_to_255 != 1.0f) {
        const float g = static_cast<float>(level) * c.scale_to_255;
        level = static_cast<int>(g < 255.0f ? g : 255.0f);
    }
    return level;
}

// With a finite, non-negative level factor every step of the level's
// arithmetic is non-decreasing in v, and v at or below the lower bound gives
// (v - lower) * factor <= 0 or NaN, that is level 0. So the bound tests can
// go when the level at the upper bound is already 255 (every larger input
// then gives 255 too): this also requires a positive factor and ordered
// bounds that are numbers. The spreading factor is the one the kernel
// accepts (linear_kernel_exact).
linear_curve make_linear_curve(float lower_bound, float upper_bound, float level_factor,
                               float scale_to_255)
{
    linear_curve c = {lower_bound, upper_bound, level_factor, scale_to_255, false};
    c.bounds_implied = linear_kernel_exact(c) && std::isfinite(level_factor) &&
                       level_factor >= 0.0f && linear_level_without_bounds(c, upper_bound) == 255;
    return c;
}

bool fill_level_table(level_table& t, float lower, float upper, const rises& r)
{
    constexpr int widest = 16; // positions are kept in 16 bits
    t.upper_bound = upper;
    const float range = upper - lower;
    if (!(range > 0.0f) || !std::isfinite(range))
        return false;
    if (r.count == 0) {
        // Output 0 everywhere below the upper bound: every x is before a
        // first rise beyond the range.
        t.first_key = bits_of(std::numeric_limits<float>::infinity());
        t.shift = widest;
        t.packed.assign(1, 0);
        return true;
    }
    // Keys of the rises, relative to the first; x < range below the upper
    // bound, so the keys end at that of the range.
    uint32_t key[256];
    const float origin = r.at[0] - lower;
    const uint32_t first = bits_of(origin);
    if (!(origin > 0.0f))
        return false;
    for (int k = 0; k < r.count; ++k) {
        key[k] = bits_of(r.at[k] - lower) - first;
        if (k > 0 && key[k] <= key[k - 1])
            return false;
    }
    const uint32_t top = bits_of(range) - first;
    if (bits_of(range) < first || key[r.count - 1] > top)
        return false;
    // The widest buckets (largest shift) with one rise each at most.
    int shift = widest;
    for (;; --shift) {
        bool apart = true;
        for (int k = 1; k < r.count && apart; ++k)
            apart = (key[k] >> shift) != (key[k - 1] >> shift);
        if (apart)
            break;
        if (shift == 0)
            return false;
    }
    const uint32_t inside = (top >> shift) + 1u;
    if (inside >= static_cast<uint32_t>(level_table::buckets))
        return false;
    const size_t n = static_cast<size_t>(inside);
    t.first_key = first;
    t.shift = shift;
    t.packed.assign(n + 1, 0); // the outside bucket last
    const uint32_t position_mask = (1u << shift) - 1u;
    int low = 0;
    size_t next = 0; // first bucket not yet filled
    for (int k = 0; k < r.count; ++k) {
        const size_t b = static_cast<size_t>(key[k] >> shift);
        std::fill(t.packed.begin() + static_cast<std::ptrdiff_t>(next),
                  t.packed.begin() + static_cast<std::ptrdiff_t>(b), low);
        t.packed[b] =
            low | (r.output[k] - low) << 8 | static_cast<int32_t>((key[k] & position_mask) << 16);
        low = r.output[k];
        next = b + 1;
    }
    std::fill(t.packed.begin() + static_cast<std::ptrdiff_t>(next),
              t.packed.begin() + static_cast<std::ptrdiff_t>(n), low);
    return true;
}

table_view view_of(const level_table& t, float lower)
{
    return {t.packed.data(), lower,   t.upper_bound,
            t.first_key,     t.shift, static_cast<int>(t.packed.size()) - 1};
}

#define KERNEL_BODY "gray_kernels_body.inc"
#include "simd_sets.inc"
#undef KERNEL_BODY

const row_kernels& own_kernels(cpu_dispatch::isa set)
{
    static const row_kernels sse2_set = {sse2::linear_row, sse2::table_row};
    static const row_kernels avx2_set = {avx2::linear_row, avx2::table_row};
    static const row_kernels avx512_set = {avx512::linear_row, avx512::table_row};
    return cpu_dispatch::pick(set, sse2_set, avx2_set, avx512_set);
}

// The AVX-512 table kernel, short rows to the AVX2 one (set_overrides.h).
static void avx512_table_row(const table_view& t, const float* in, int* out, int n)
{
    if (n <= set_overrides::avx512_short_table_row)
        avx2::table_row(t, in, out, n);
    else
        avx512::table_row(t, in, out, n);
}

const row_kernels& kernels(cpu_dispatch::isa set)
{
    using cpu_dispatch::isa;
    static const row_kernels avx512_set = {avx512::linear_row, avx512_table_row};
    return set == isa::avx512 ? avx512_set : own_kernels(set);
}

const row_kernels& active() { return kernels(cpu_dispatch::active()); }

} // namespace gray_kernels
} // namespace echo_processing
