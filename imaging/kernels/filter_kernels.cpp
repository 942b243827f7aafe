// SPDX-License-Identifier: Apache-2.0
#include "filter_kernels.h"

#include "simd_vec.h"

namespace echo_processing {
namespace filter_kernels {

// simd_sets.inc compiles the body file named here once per instruction set, giving the sse2, avx2
// and avx512 kernels below; undefining the macro afterwards lets another family name its own body.
#define KERNEL_BODY "filter_kernels_body.inc"
#include "simd_sets.inc"
#undef KERNEL_BODY

const range_kernels& own_kernels(cpu_dispatch::isa set)
{
    // Function-local statics, built on first call, so the reference returned outlives the call.
    static const range_kernels sse2_set = {sse2::median_rows, sse2::convolution_rows};
    static const range_kernels avx2_set = {avx2::median_rows, avx2::convolution_rows};
    static const range_kernels avx512_set = {avx512::median_rows, avx512::convolution_rows};
    return cpu_dispatch::pick(set, sse2_set, avx2_set, avx512_set);
}

// No set runs another set's filter kernel (set_overrides.h).
const range_kernels& kernels(cpu_dispatch::isa set) { return own_kernels(set); }

// Goes through kernels rather than own_kernels, so any override for the set in effect applies.
const range_kernels& active() { return kernels(cpu_dispatch::active()); }

} // namespace filter_kernels
} // namespace echo_processing
