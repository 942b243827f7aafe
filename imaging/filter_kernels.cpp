/*
 * Compiles the one filter body twice, as four-lane kernels and as eight-lane AVX2-targeted
 * kernels, each exposed as a median and a convolution row-range pair.
 */
#include "filter_kernels.h"

#include "simd_vec.h"

namespace filter_kernels {

namespace sse2 {
namespace {
using V = vf4;
constexpr int LANES = 4;
#define KFN inline
#include "filter_kernels_body.inc"
#undef KFN
} // namespace

const range_kernels kernel_set = {median_rows, convolution_rows};
} // namespace sse2

namespace avx2 {
namespace {
using V = vf8;
constexpr int LANES = 8;
#define KFN inline SIMD_AVX2_TARGET
#include "filter_kernels_body.inc"
#undef KFN
} // namespace

const range_kernels kernel_set = {median_rows, convolution_rows};
} // namespace avx2

const range_kernels& kernels(cpu_dispatch::isa set)
{
    // Only avx2 gets the eight-lane set; avx512 runs the four-lane one.
    return set == cpu_dispatch::isa::avx2 ? avx2::kernel_set : sse2::kernel_set;
}

const range_kernels& active()
{
    static const range_kernels& chosen = kernels(cpu_dispatch::best());
    return chosen;
}

} // namespace filter_kernels
