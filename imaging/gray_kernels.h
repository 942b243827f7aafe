// Row kernels of the gray-level quantification, and the threshold table that
// gives the logarithmic, exponential and sigmoid curves exactly without
// evaluating a logarithm or an exponential per pixel.
//
// The linear kernel computes the scalar formula's operations lane by lane.
// The curves through expf/logf are monotone in the input (every operation of
// their formulas is, expf and logf included, as the exhaustive test shows for
// this platform), so their output, a step function of the input, is known
// exactly from the inputs where it rises. Those are found once, with the
// scalar formula itself, and kept in buckets of equal width over the bounds:
// a pixel's bucket gives its output and the one rise inside the bucket to
// compare with.
//
// Internal header of the imaging library and of its tests.
#ifndef IMAGING_GRAY_KERNELS_H
#define IMAGING_GRAY_KERNELS_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "GrayScale.h"
#include "cpu_dispatch.h"

namespace gray_kernels {

// The members of the linear curve, as the scalar formula reads them.
struct linear_curve {
    float lower_bound;
    float upper_bound;
    float level_factor;
    float scale_to_255;
};

// True when the vector linear kernel gives the scalar formula's output for
// every input: a finite, non-negative spreading factor (the scalar
// conversions to int are then all defined).
bool linear_kernel_exact(const linear_curve& c);

// level_table, the threshold table kept by GrayScale, is declared with that
// class.

// The bucket of v, with the operations of the vector kernels: NaN and
// everything below the origin go to bucket 0, everything beyond the range to
// the last bucket.
inline int bucket_of(const level_table& t, float v)
{
    float f = (v - t.origin) * t.bucket_scale;
    f = f > 0.0f ? f : 0.0f;
    const float top = static_cast<float>(level_table::buckets - 1);
    f = f < top ? f : top;
    return static_cast<int>(f);
}

// Output of the table for v (the scalar twin of the table kernels).
inline int table_output(const level_table& t, float v)
{
    if (v >= t.upper_bound)
        return 255;
    const int b = bucket_of(t, v);
    const int32_t p = t.packed[static_cast<size_t>(b)];
    return (p & 0xff) + (v >= t.threshold[static_cast<size_t>(b)] ? (p >> 8) & 0xff : 0);
}

// Ordered key of a float: keys follow the floats' order, -0 just before +0,
// and consecutive floats have consecutive keys.
inline uint32_t order_key(float v)
{
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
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
// up to lower. False (table unusable) when a bucket would hold two rises or
// the range has no usable width.
bool fill_level_table(level_table& t, float lower, float upper, const rises& r);

struct row_kernels {
    void (*linear)(const linear_curve& c, const float* in, int* out, int n);
    void (*table)(const level_table& t, const float* in, int* out, int n);
};

// The kernels compiled for one instruction set; only call them when
// cpu_dispatch::supported(set).
const row_kernels& kernels(cpu_dispatch::isa set);

// The kernels of cpu_dispatch::best().
const row_kernels& active();

} // namespace gray_kernels

#endif // IMAGING_GRAY_KERNELS_H
