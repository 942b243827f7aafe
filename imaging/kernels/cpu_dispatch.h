// SPDX-License-Identifier: Apache-2.0
// Instruction sets the vector kernels are compiled for, and the run-time
// choice among them. The library is built for plain x86-64 (SSE2); the AVX2
// and AVX-512 kernels run only on a processor (and an operating system) that
// supports them.
//
// The set in effect is the widest one that the processor supports, the
// environment variable ECHO_PROCESSING_MAX_ISA allows (sse2, avx2 or avx512,
// read once, at first use) and the internal ceiling allows (tests lower it to
// run whole components under each set).
//
// Every kernel family (filter_kernels, gray_kernels, the scan conversion's
// runs in scan/run_kernels.h) has the same shape: a struct of function
// pointers, and
// - own_kernels(set): the kernels compiled for that set (one body, compiled
//   once per set through simd_sets.inc);
// - kernels(set): what that set runs, its own kernels but for the
//   exceptions listed, with their measured reasons, in set_overrides.h;
// - active(): kernels(cpu_dispatch::active()), which the components call on
//   every call (the choice is never cached), so that a new ceiling takes
//   effect at the next call.
//
// README.md beside this file is the checklist for adding an instruction set
// or a kernel.
//
// Internal header of the imaging library and of its tests.
#ifndef IMAGING_KERNELS_CPU_DISPATCH_H
#define IMAGING_KERNELS_CPU_DISPATCH_H

namespace echo_processing {
namespace cpu_dispatch {

// avx512: the foundation subset (avx512f). Ordered from narrowest to widest.
enum class isa { sse2, avx2, avx512 };

// Every kernel set, in order of preference.
constexpr isa all_isas[] = {isa::sse2, isa::avx2, isa::avx512};

bool supported(isa set);

// The widest set the processor supports, found once (thread-safe) and kept.
isa detected();

// The set in effect: detected(), capped by ECHO_PROCESSING_MAX_ISA and by the
// ceiling.
isa active();

// Caps active() at `set` (isa::avx512: no cap) and returns the previous
// ceiling. For tests; not to be changed while kernels run on other threads.
isa set_ceiling(isa set);

// "SSE2", "AVX2" or "AVX512".
const char* name(isa set);

// The one of the per-set objects that belongs to `set`.
template <class T>
const T& pick(isa set, const T& sse2, const T& avx2, const T& avx512)
{
    return set == isa::avx512 ? avx512 : set == isa::avx2 ? avx2 : sse2;
}

} // namespace cpu_dispatch
} // namespace echo_processing

#endif // IMAGING_KERNELS_CPU_DISPATCH_H
