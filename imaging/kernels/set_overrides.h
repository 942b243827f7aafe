// SPDX-License-Identifier: Apache-2.0
// Where an instruction set runs another set's kernel instead of its own, and
// why. Every kernel family's kernels(set) is own_kernels(set), the kernels
// compiled for that set, except as listed here; each exception was measured
// on one thread, and own_kernels keeps the set's own kernel compiled and
// tested so that the choice can be measured again.
//
// Internal header of the kernel families.
#ifndef IMAGING_KERNELS_SET_OVERRIDES_H
#define IMAGING_KERNELS_SET_OVERRIDES_H

#include "cpu_dispatch.h"

namespace echo_processing {
namespace set_overrides {

// Filter: none. The AVX-512 set ran the AVX2 convolution while the 16-lane
// kernel loaded each input value three times and stored across cache lines
// (3.0 to 3.2 ms against 2.0 ms on a 2048x2048 frame). By bands of rows with
// aligned stores it is the faster one on the same AMD EPYC (Zen 5): 45 to 52
// us against 73 to 96 us for the 8-lane kernel on 512x512; on 2048x2048 the
// two are level within the shared machine's noise (1.2 to 1.6 ms each, the
// 16-lane one ahead in the same-process comparisons, 1.28 to 1.32 ms against
// 1.33 to 1.64). Not yet measured on an Intel Xeon.

// Gray levels, threshold table: rows of at most this many values (tiny
// frames) take the AVX2 kernel in the AVX-512 set. Such a row is one
// 16-lane gather for at most 8 values: 1.44 ns per value against 1.02 for
// the 8-lane kernel at 8 values, 2.8 against 1.4 to 2.1 at 4; from 9 values
// on the 16-lane kernel is the faster (1.29 against 1.52, 0.5 against 0.7
// on long rows), on the same AMD EPYC.
constexpr int avx512_short_table_row = 8;

} // namespace set_overrides
} // namespace echo_processing

#endif // IMAGING_KERNELS_SET_OVERRIDES_H
