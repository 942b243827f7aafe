// SPDX-License-Identifier: Apache-2.0
// Test helpers shared by the kernel tests (filter, gray levels, scan runs,
// every set): images from a formula, float bits, and a fixture run once per
// instruction set of the vector kernels (skipped where the processor lacks
// it).
#ifndef TESTS_KERNEL_TEST_SUPPORT_H
#define TESTS_KERNEL_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "echo_processing.h"
#include "message_capture.h"
#include "image.h"
#include "image_test_support.h"
#include "kernels/cpu_dispatch.h"

inline uint32_t bits(float v)
{
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

inline float float_of_bits(uint32_t b)
{
    float v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

// Caps the kernel sets at one set while alive (cpu_dispatch::set_ceiling),
// and puts the previous ceiling back.
class IsaCeiling {
public:
    explicit IsaCeiling(echo_processing::cpu_dispatch::isa set)
        : previous_(echo_processing::cpu_dispatch::set_ceiling(set))
    {
    }
    ~IsaCeiling() { echo_processing::cpu_dispatch::set_ceiling(previous_); }
    IsaCeiling(const IsaCeiling&) = delete;
    IsaCeiling& operator=(const IsaCeiling&) = delete;

private:
    echo_processing::cpu_dispatch::isa previous_;
};

class PerInstructionSet : public ::testing::TestWithParam<echo_processing::cpu_dispatch::isa> {
protected:
    void SetUp() override
    {
        if (!echo_processing::cpu_dispatch::supported(GetParam()))
            GTEST_SKIP() << echo_processing::cpu_dispatch::name(GetParam())
                         << " not supported by this processor";
    }
};

inline std::string
instruction_set_name(const ::testing::TestParamInfo<echo_processing::cpu_dispatch::isa>& info)
{
    return echo_processing::cpu_dispatch::name(info.param);
}

// A kernel table of one set to test: the one the set runs, or the set's own
// where an override makes them differ (so that the kernel left out is still
// checked).
struct KernelTable {
    echo_processing::cpu_dispatch::isa set;
    bool own;
};

// Every set's run table, and its own table where it differs: a family's
// kernels and own_kernels functions.
template <class Table>
std::vector<KernelTable> kernel_tables(const Table& (*run)(echo_processing::cpu_dispatch::isa),
                                       const Table& (*own)(echo_processing::cpu_dispatch::isa))
{
    std::vector<KernelTable> tables;
    for (echo_processing::cpu_dispatch::isa set : echo_processing::cpu_dispatch::all_isas) {
        tables.push_back({set, false});
        if (&run(set) != &own(set))
            tables.push_back({set, true});
    }
    return tables;
}

class PerKernelTable : public ::testing::TestWithParam<KernelTable> {
protected:
    void SetUp() override
    {
        if (!echo_processing::cpu_dispatch::supported(GetParam().set))
            GTEST_SKIP() << echo_processing::cpu_dispatch::name(GetParam().set)
                         << " not supported by this processor";
    }
};

inline std::string kernel_table_name(const ::testing::TestParamInfo<KernelTable>& info)
{
    return std::string(echo_processing::cpu_dispatch::name(info.param.set)) +
           (info.param.own ? "_own" : "");
}

#endif // TESTS_KERNEL_TEST_SUPPORT_H
