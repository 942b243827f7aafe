// SPDX-License-Identifier: Apache-2.0
// The kernel set the library reports is the widest one that this processor
// and its operating system support and that ECHO_PROCESSING_MAX_ISA allows:
// not narrower (the wide kernels and their tests would be skipped without a
// sign), not wider. The test reads the processor on its own, with the same
// rules as the library's detection:
//   AVX2    the avx2 flag (cpuid leaf 7, EBX bit 5), with the operating
//           system saving the AVX registers (OSXSAVE, and XCR0 bits 1 and 2);
//   AVX512  the avx512f flag (cpuid leaf 7, EBX bit 16), with the operating
//           system also saving the opmask and upper ZMM registers (XCR0 bits
//           5, 6 and 7), since the AVX-512 kernels are compiled for avx512f
//           alone.
// /proc/cpuinfo, which lists only what the kernel enables, must agree.
//
// The CTest entries run this program under each cap (unset, each set in any
// case, an unknown value, empty): the variable is read once per process.
#include <cpuid.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "instruction_set.h"

namespace {

enum class Set { sse2, avx2, avx512 };

const char* name_of(Set s)
{
    return s == Set::avx512 ? "AVX512" : s == Set::avx2 ? "AVX2" : "SSE2";
}

// XCR0: the register state the operating system saves on a context switch.
unsigned long long enabled_state()
{
    unsigned int low = 0;
    unsigned int high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (static_cast<unsigned long long>(high) << 32) | low;
}

// The widest set by the cpuid and xgetbv instructions.
Set set_by_cpuid()
{
    unsigned int eax = 0;
    unsigned int ebx = 0;
    unsigned int ecx = 0;
    unsigned int edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & (1u << 27)) == 0)
        return Set::sse2; // no OSXSAVE: no wide register is saved
    const unsigned long long state = enabled_state();
    const bool ymm_saved = (state & 0x6) == 0x6;   // SSE and AVX state
    const bool zmm_saved = (state & 0xe6) == 0xe6; // and opmask, ZMM upper halves, ZMM16-31
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0)
        return Set::sse2;
    if (zmm_saved && (ebx & (1u << 16)) != 0)
        return Set::avx512;
    if (ymm_saved && (ebx & (1u << 5)) != 0)
        return Set::avx2;
    return Set::sse2;
}

// The widest set by the first flags line of /proc/cpuinfo; false when there
// is none to read.
bool set_by_cpuinfo(Set& set)
{
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 5, "flags") != 0)
            continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        bool avx2 = false;
        bool avx512f = false;
        std::string word;
        while (words >> word) {
            avx2 = avx2 || word == "avx2";
            avx512f = avx512f || word == "avx512f";
        }
        set = avx512f ? Set::avx512 : avx2 ? Set::avx2 : Set::sse2;
        return true;
    }
    return false;
}

// The cap that ECHO_PROCESSING_MAX_ISA sets: its value in any case; unset,
// empty or unknown, none.
Set environment_cap()
{
    const char* value = std::getenv("ECHO_PROCESSING_MAX_ISA");
    std::string lower = value != nullptr ? value : "";
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "sse2")
        return Set::sse2;
    if (lower == "avx2")
        return Set::avx2;
    return Set::avx512;
}

} // namespace

TEST(IsaDetect, ReportsTheWidestSetTheProcessorAndTheCapAllow)
{
    const Set processor = set_by_cpuid();
    Set listed = Set::sse2;
    if (set_by_cpuinfo(listed)) {
        EXPECT_STREQ(name_of(listed), name_of(processor))
            << "/proc/cpuinfo and cpuid disagree: the test's own reading is wrong";
    }

    const Set cap = environment_cap();
    const Set expected = std::min(processor, cap);
    const char* value = std::getenv("ECHO_PROCESSING_MAX_ISA");
    const std::string reported = echo_processing::instruction_set();
    std::string verdict = "not a set's name";
    for (Set s : {Set::sse2, Set::avx2, Set::avx512})
        if (reported == name_of(s))
            verdict = s < expected ? "narrower" : s > expected ? "wider" : "right";
    EXPECT_EQ(name_of(expected), reported)
        << "the processor supports " << name_of(processor) << " and ECHO_PROCESSING_MAX_ISA is "
        << (value != nullptr ? "'" + std::string(value) + "'" : std::string("unset"))
        << ": the library's " << reported << " is " << verdict;
}
