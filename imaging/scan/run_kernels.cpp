// SPDX-License-Identifier: Apache-2.0
#include "scan/run_kernels.h"

#include <algorithm>
#include <cstdint>

#include "kernels/simd_vec.h"

namespace echo_processing {
namespace scan {

// The body that the sets' include compiles; the macro is undefined right after, so it names
// nothing past this point.
#define KERNEL_BODY "scan/run_kernels_body.inc"
#include "kernels/simd_sets.inc"
#undef KERNEL_BODY

const run_kernels& own_kernels(cpu_dispatch::isa set)
{
    // Built once, on first use (that initialisation is thread-safe), and kept for the program's
    // lifetime, so returned references stay valid.
    static const run_kernels sse2_set = {sse2::convert};
    static const run_kernels avx2_set = {avx2::convert};
    static const run_kernels avx512_set = {avx512::convert};
    return cpu_dispatch::pick(set, sse2_set, avx2_set, avx512_set);
}

// No set runs another set's run kernel (set_overrides.h).
const run_kernels& kernels(cpu_dispatch::isa set) { return own_kernels(set); }

const run_kernels& active() { return kernels(cpu_dispatch::active()); }

} // namespace scan
} // namespace echo_processing
