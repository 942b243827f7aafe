// SPDX-License-Identifier: Apache-2.0
// Row kernels of the gray-level quantification, and the threshold table that
// gives the logarithmic, exponential and sigmoid curves exactly without
// evaluating a logarithm or an exponential per pixel.
//
// The linear kernel computes the scalar formula's operations lane by lane.
// The curves through expf/logf are monotone in the input (every operation of
// their formulas is, expf and logf included, as the exhaustive test shows for
// this platform), so their output, a step function of the input, is known
// exactly from the inputs where it rises. Those are found once, with the
// scalar formula itself, and kept in buckets (see level_table below): a
// pixel's bucket gives its output and the position of the one rise inside
// the bucket to compare with.
//
// Internal header of the imaging library and of its tests.
#ifndef IMAGING_KERNELS_GRAY_KERNELS_H
#define IMAGING_KERNELS_GRAY_KERNELS_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "cpu_dispatch.h"

namespace echo_processing {
namespace gray_kernels {

// The members of the linear curve, as the scalar formula reads them, and
// whether the curve's arithmetic alone already gives 0 at or below the lower
// bound and 255 at or above the upper bound (see make_linear_curve).
struct linear_curve {
    float lower_bound;
    float upper_bound;
    float level_factor;
    float scale_to_255;
    bool bounds_implied;
};

linear_curve make_linear_curve(float lower_bound, float upper_bound, float level_factor,
                               float scale_to_255);

// True when the vector linear kernel gives the scalar formula's output for
// every input: a finite, non-negative spreading factor (the scalar
// conversions to int are then all defined).
bool linear_kernel_exact(const linear_curve& c);

// A monotone curve's output as a step function of its input, in buckets of
// at most one rise each: the threshold table of a GrayScale. Its buckets
// split the curve's argument x = v - lower (the formula's first operation,
// non-decreasing in v) by the bits of x as an int, which follow the order of
// the non-negative floats: bucket b holds the x whose bits minus
// `first_key` (the bits of the x of the first rise), shifted right by
// `shift`, give b. Equal steps of the bits are equal ratios of x, the shape
// of the curves' rises, so a few thousand buckets of at most one rise each
// cover any bounds, in a table that stays in the first-level cache. The
// members hold:
// - first_key: the bits of the x of the first rise (every smaller x, NaN and
//   x <= 0 give 0);
// - shift: log2 of the buckets' width, in steps of the bits;
// - upper_bound: the upper bound;
// - packed[b]: low | rise << 8 | position << 16, where position is the low
//   `shift` bits of the rise's bits minus first_key (0 without a rise); the
//   last entry is the bucket of everything before the first rise: 0.
struct level_table {
    static constexpr int buckets = 8192;
    float upper_bound = 0.0f;
    uint32_t first_key = 0;
    int shift = 0;
    std::vector<int32_t> packed;
};

// The table as the kernels read it, with the lower bound it was built for.
struct table_view {
    const int32_t* entries;
    float lower;
    float upper;
    uint32_t first_key; // bits of the x of the first rise
    int shift;
    int outside; // index of the bucket before the first rise
};

table_view view_of(const level_table& t, float lower);

inline uint32_t bits_of(float v)
{
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// The bits of x = v - lower (at least +0; NaN gives +0) minus those of the
// origin, with the operations of the vector kernels: below the origin the
// difference wraps around to a very large number.
inline uint32_t key_offset(const table_view& t, float v)
{
    const float x = v - t.lower;
    return bits_of(x > 0.0f ? x : 0.0f) - t.first_key;
}

// The bucket of v: everything below the origin, and beyond the last bucket
// (inputs at or above the upper bound, which the bound test settles), in the
// outside bucket.
inline int bucket_of(const table_view& t, float v)
{
    const uint32_t b = key_offset(t, v) >> t.shift;
    return b < static_cast<uint32_t>(t.outside) ? static_cast<int>(b) : t.outside;
}

// Output of the table for v (the scalar twin of the table kernels).
inline int table_output(const table_view& t, float v)
{
    if (v >= t.upper)
        return 255;
    const uint32_t position = key_offset(t, v) & ((1u << t.shift) - 1u);
    const uint32_t e = static_cast<uint32_t>(t.entries[bucket_of(t, v)]);
    return static_cast<int>((e & 0xffu) + (position >= (e >> 16) ? (e >> 8) & 0xffu : 0u));
}

// Ordered key of a float: keys follow the floats' order, -0 just before +0,
// and consecutive floats have consecutive keys.
inline uint32_t order_key(float v)
{
    const uint32_t b = bits_of(v);
    return (b & 0x80000000u) != 0 ? ~b : b | 0x80000000u;
}

inline float from_order_key(uint32_t k)
{
    const uint32_t b = (k & 0x80000000u) != 0 ? k & 0x7fffffffu : ~k;
    float v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

// Inputs where a monotone output rises, in increasing order.
struct rises {
    float at[256];
    int output[256];
    int count = 0;
};

// Finds every input in (lower, upper) where `output` (non-decreasing over
// the floats, 0 at lower) rises, and the output from there on.
// `guess(o)` is an estimate of the first input whose output exceeds o; any
// value is allowed (a poor one only costs more evaluations).
template <class Output, class Guess>
void find_rises(float lower, float upper, Output output, Guess guess, rises& r)
{
    r.count = 0;
    uint32_t from = order_key(lower);
    const uint32_t top = order_key(upper) - 1; // the float just below upper
    int current = output(lower);
    const int last = output(from_order_key(top));
    while (current < last && r.count < 256) {
        // The first key in (from, top] whose output exceeds current: between
        // lo (output <= current) and hi (output hi_output > current).
        uint32_t lo = from, hi = top + 1;
        int hi_output = 255;
        auto probe = [&](uint32_t k) {
            const int o = output(from_order_key(k));
            if (o > current) {
                hi = k;
                hi_output = o;
                return true;
            }
            lo = k;
            return false;
        };
        const float g = guess(current);
        if (g == g) {
            const uint32_t k = order_key(g);
            if (k > lo && k < hi) {
                // Gallop away from the guess until the rise is bracketed.
                const bool above = probe(k);
                for (uint32_t step = 1; hi - lo > step; step *= 2)
                    if (probe(above ? hi - step : lo + step) != above)
                        break;
            }
        }
        while (hi - lo > 1)
            probe(lo + (hi - lo) / 2);
        current = hi_output;
        r.at[r.count] = from_order_key(hi);
        r.output[r.count] = current;
        ++r.count;
        from = hi;
    }
}

// Fills the table over [lower, upper) from the rises of an output that is 0
// up to lower and depends on v only through v - lower in between, with the
// widest buckets that hold at most one rise each. False (table unusable)
// when that takes more than level_table::buckets buckets.
bool fill_level_table(level_table& t, float lower, float upper, const rises& r);

struct row_kernels {
    void (*linear)(const linear_curve& c, const float* in, int* out, int n);
    void (*table)(const table_view& t, const float* in, int* out, int n);
};

// The kernels compiled for one instruction set, all of them its own; only
// call them when cpu_dispatch::supported(set).
const row_kernels& own_kernels(cpu_dispatch::isa set);

// The kernels that set runs: its own, but for the exceptions of
// set_overrides.h. Only call them when cpu_dispatch::supported(set).
const row_kernels& kernels(cpu_dispatch::isa set);

// The kernels of cpu_dispatch::active(), the set in effect.
const row_kernels& active();

} // namespace gray_kernels
} // namespace echo_processing

#endif // IMAGING_KERNELS_GRAY_KERNELS_H
