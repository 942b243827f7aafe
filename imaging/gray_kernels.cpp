/*
 * Builds the bucketed threshold table from a curve's rises and picks the row kernels of each
 * instruction set, whose bodies come from one included source compiled once per set.
 */
#include "gray_kernels.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "simd_vec.h"

namespace gray_kernels {

bool linear_kernel_exact(const linear_curve& c)
{
    return std::isfinite(c.scale_to_255) && c.scale_to_255 >= 0.0f;
}

bool fill_level_table(level_table& t, float lower, float upper, const rises& r)
{
    const size_t n = static_cast<size_t>(level_table::buckets);
    t.origin = lower;
    t.upper_bound = upper;
    t.bucket_scale = static_cast<float>(level_table::buckets) / (upper - lower);
    // The negated test also refuses a NaN scale, so upper not above lower or a NaN bound returns
    // false.
    if (!(t.bucket_scale > 0.0f) || !std::isfinite(t.bucket_scale))
        return false;
    t.threshold.assign(n, std::numeric_limits<float>::infinity());
    t.packed.resize(n);
    int low = 0;
    int next = 0; // first bucket not yet filled
    for (int k = 0; k < r.count; ++k) {
        const int b = bucket_of(t, r.at[k]);
        if (b < next)
            return false; // a second rise in one bucket
        // Buckets before the rise hold the previous level; the rise's bucket packs that level in
        // bits 0-7 and the increase in bits 8-15, as table_output unpacks them.
        std::fill(t.packed.begin() + next, t.packed.begin() + b, low);
        t.threshold[static_cast<size_t>(b)] = r.at[k];
        t.packed[static_cast<size_t>(b)] = low | (r.output[k] - low) << 8;
        low = r.output[k];
        next = b + 1;
    }
    // Buckets past the last rise keep its output, with infinite thresholds so nothing is added.
    std::fill(t.packed.begin() + next, t.packed.end(), low);
    return true;
}

#define KERNEL_BODY "gray_kernels_body.inc"
#include "simd_sets.inc"
#undef KERNEL_BODY

const row_kernels& kernels(cpu_dispatch::isa set)
{
    static const row_kernels sse2_set = {sse2::linear_row, sse2::table_row};
    static const row_kernels avx2_set = {avx2::linear_row, avx2::table_row};
    static const row_kernels avx512_set = {avx512::linear_row, avx512::table_row};
    return cpu_dispatch::pick(set, sse2_set, avx2_set, avx512_set);
}

const row_kernels& active()
{
    // Chosen once from best() and kept for every later call.
    static const row_kernels& chosen = kernels(cpu_dispatch::best());
    return chosen;
}

} // namespace gray_kernels
