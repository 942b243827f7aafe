// SPDX-License-Identifier: Apache-2.0
#include "cpu_dispatch.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <ostream>
#include <string>

#include "echo_processing.h"

namespace echo_processing {
namespace cpu_dispatch {

namespace {

std::atomic<isa> ceiling{isa::avx512};

// The cap the environment sets: ECHO_PROCESSING_MAX_ISA, any case. An unknown
// value is reported once and leaves the sets uncapped.
isa environment_cap()
{
    const char* value = std::getenv("ECHO_PROCESSING_MAX_ISA");
    if (value == nullptr || *value == '\0')
        return isa::avx512;
    std::string lower(value);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (isa set : all_isas) {
        std::string set_name = name(set);
        std::transform(set_name.begin(), set_name.end(), set_name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lower == set_name)
            return set;
    }
    message_stream() << "Warning, ECHO_PROCESSING_MAX_ISA=" << value
                     << " is not sse2, avx2 or avx512: ignored" << std::endl;
    return isa::avx512;
}

} // namespace

bool supported(isa set)
{
    // The checks are also false when the operating system does not save the
    // wider registers. The explicit init makes them safe even from a static
    // initialiser.
    switch (set) {
    case isa::sse2: return true; // part of x86-64
    case isa::avx2: __builtin_cpu_init(); return __builtin_cpu_supports("avx2") != 0;
    case isa::avx512: __builtin_cpu_init(); return __builtin_cpu_supports("avx512f") != 0;
    }
    return false;
}

isa detected()
{
    static const isa widest = supported(isa::avx512) ? isa::avx512
                              : supported(isa::avx2) ? isa::avx2
                                                     : isa::sse2;
    return widest;
}

isa active()
{
    static const isa allowed = std::min(detected(), environment_cap());
    return std::min(allowed, ceiling.load(std::memory_order_relaxed));
}

isa set_ceiling(isa set) { return ceiling.exchange(set); }

const char* name(isa set)
{
    return set == isa::avx512 ? "AVX512" : set == isa::avx2 ? "AVX2" : "SSE2";
}

} // namespace cpu_dispatch
} // namespace echo_processing
