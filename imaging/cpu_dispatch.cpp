#include "cpu_dispatch.h"

namespace cpu_dispatch {

bool supported(isa set)
{
    switch (set) {
    case isa::sse2: return true; // part of x86-64
    case isa::avx2:
        // Also false when the operating system does not save the 256-bit
        // registers. The explicit init makes the test safe even from a
        // static initialiser.
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }
    return false;
}

isa best()
{
    static const isa chosen = supported(isa::avx2) ? isa::avx2 : isa::sse2;
    return chosen;
}

const char* name(isa set)
{
    return set == isa::avx2 ? "AVX2" : "SSE2";
}

} // namespace cpu_dispatch
