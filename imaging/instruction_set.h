// SPDX-License-Identifier: Apache-2.0
// Which vector kernels the imaging library runs.
#ifndef ECHO_PROCESSING_INSTRUCTION_SET_H
#define ECHO_PROCESSING_INSTRUCTION_SET_H

#include "echo_processing.h"

namespace echo_processing {

// The instruction set of the kernels in use: "SSE2", "AVX2" or "AVX512". It
// is the widest set the processor supports, capped by the environment
// variable ECHO_PROCESSING_MAX_ISA (sse2, avx2 or avx512, any case; read once,
// at the library's first use of its kernels; an unknown value is reported on
// the message stream and ignored). Every set gives the same results to the
// bit: the cap only changes the speed, for comparing machines or reproducing
// a problem.
ECHO_PROCESSING_API const char* instruction_set();

} // namespace echo_processing

#endif // ECHO_PROCESSING_INSTRUCTION_SET_H
