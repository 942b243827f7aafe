// SPDX-License-Identifier: Apache-2.0
// The cap that ECHO_PROCESSING_MAX_ISA puts on the kernel sets. The variable
// is read once per process, at the first use of the kernels, so each value
// is tried in a process of its own: the CTest entries run this program under
// several values and tell it what to expect through two more variables,
//   ECHO_TEST_EXPECTED_CAP      sse2, avx2 or avx512: the cap the value means
//   ECHO_TEST_EXPECTED_WARNING  yes or no: whether the value is reported as
//                               unknown on the message stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "instruction_set.h"
#include "support/kernel_test_support.h"
#include "kernels/cpu_dispatch.h"
#include "kernels/filter_kernels.h"
#include "kernels/gray_kernels.h"
#include "scan/run_kernels.h"

using namespace echo_processing;
using cpu_dispatch::isa;

namespace {

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

} // namespace

TEST(IsaCap, ReadOnceAtFirstUse)
{
    const std::string expected_cap = environment("ECHO_TEST_EXPECTED_CAP");
    const std::string expected_warning = environment("ECHO_TEST_EXPECTED_WARNING");
    if (expected_cap.empty() || expected_warning.empty())
        GTEST_SKIP() << "run through CTest, which sets ECHO_TEST_EXPECTED_CAP and "
                        "ECHO_TEST_EXPECTED_WARNING";
    isa cap = isa::avx512;
    bool known = false;
    for (isa set : cpu_dispatch::all_isas) {
        std::string name = cpu_dispatch::name(set);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (name == expected_cap) {
            cap = set;
            known = true;
        }
    }
    ASSERT_TRUE(known) << "ECHO_TEST_EXPECTED_CAP=" << expected_cap;
    const std::string value = environment("ECHO_PROCESSING_MAX_ISA");
    const isa expected = std::min(cpu_dispatch::detected(), cap);

    CapturedMessages messages;
    // First use: the cap is read here.
    EXPECT_STREQ(cpu_dispatch::name(expected), instruction_set());
    EXPECT_EQ(expected, cpu_dispatch::active());
    // Every kernel family runs the kernels of that set.
    EXPECT_EQ(&filter_kernels::kernels(expected), &filter_kernels::active());
    EXPECT_EQ(&gray_kernels::kernels(expected), &gray_kernels::active());
    EXPECT_EQ(&scan::kernels(expected), &scan::active());

    // Read once: a later change of the variable changes nothing and reports
    // nothing.
    setenv("ECHO_PROCESSING_MAX_ISA", expected == isa::sse2 ? "unknown" : "sse2", 1);
    EXPECT_EQ(expected, cpu_dispatch::active());
    EXPECT_STREQ(cpu_dispatch::name(expected), instruction_set());

    EXPECT_EQ(expected_warning == "yes" ? "Warning, ECHO_PROCESSING_MAX_ISA=" + value +
                                              " is not sse2, avx2 or avx512: ignored\n"
                                        : std::string(),
              messages.str());
}

// The internal ceiling lowers the set further, never above the cap.
TEST(IsaCap, CeilingOnlyLowersTheCap)
{
    const isa capped = cpu_dispatch::active();
    {
        IsaCeiling ceiling(isa::sse2);
        EXPECT_EQ(isa::sse2, cpu_dispatch::active());
        EXPECT_STREQ("SSE2", instruction_set());
        EXPECT_EQ(&gray_kernels::kernels(isa::sse2), &gray_kernels::active());
    }
    {
        IsaCeiling ceiling(isa::avx512);
        EXPECT_EQ(capped, cpu_dispatch::active());
    }
    EXPECT_EQ(capped, cpu_dispatch::active());
}
