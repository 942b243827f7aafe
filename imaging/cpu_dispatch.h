// Instruction sets the vector kernels are compiled for, and the run-time
// choice among them. The library is built for plain x86-64 (SSE2); the AVX2
// and AVX-512 kernels run only on a processor (and an operating system) that
// supports them.
//
// Internal header of the imaging library and of its tests.
#ifndef IMAGING_CPU_DISPATCH_H
#define IMAGING_CPU_DISPATCH_H

namespace cpu_dispatch {

// avx512: the foundation subset (avx512f).
enum class isa { sse2, avx2, avx512 };

// Every kernel set, in order of preference.
constexpr isa all_isas[] = {isa::sse2, isa::avx2, isa::avx512};

bool supported(isa set);

// The widest supported set, found once (thread-safe) and kept.
isa best();

const char* name(isa set);

// The one of the per-set objects that belongs to `set`.
template <class T>
const T& pick(isa set, const T& sse2, const T& avx2, const T& avx512)
{
    return set == isa::avx512 ? avx512 : set == isa::avx2 ? avx2 : sse2;
}

} // namespace cpu_dispatch

#endif // IMAGING_CPU_DISPATCH_H
