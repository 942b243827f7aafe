#include "cpu_dispatch.h"

namespace cpu_dispatch {

bool supported(isa set)
{
    // The checks are also false when the operating system does not save the
    // wider registers. The explicit init makes them safe even from a static
    // initialiser.
    switch (set) {
    case isa::sse2: return true; // part of x86-64
    case isa::avx2:
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    case isa::avx512:
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") != 0;
    }
    return false;
}

isa best()
{
    static const isa chosen = supported(isa::avx512) ? isa::avx512
                              : supported(isa::avx2) ? isa::avx2
                                                     : isa::sse2;
    return chosen;
}

const char* name(isa set)
{
    return set == isa::avx512 ? "AVX512" : set == isa::avx2 ? "AVX2" : "SSE2";
}

} // namespace cpu_dispatch
