// SPDX-License-Identifier: Apache-2.0
// Whole components under each instruction set: the kernel sets capped at one
// set at a time (the internal ceiling), GrayScale, the median and convolution
// Filter and the facade's chain (scan conversion, filter, gray levels) give
// the bits of the reference: the scalar formulas for the components, the
// chain under SSE2 for the facade.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Filter.h"
#include "GrayScale.h"
#include "SigProc2D.h"
#include "ThreadPool.h"
#include "support/filter_test_support.h"
#include "support/grayscale_test_support.h"
#include "instruction_set.h"
#include "support/kernel_test_support.h"
#include "kernels/cpu_dispatch.h"
#include "support/quiet_stdout.h"

using namespace echo_processing;

namespace {

using cpu_dispatch::isa;

// Runs each test with the kernel sets capped at the parameter's set, and
// checks that this set is the one in effect (the processor has it and the
// environment does not cap below it).
class EverySet : public PerInstructionSet {
protected:
    void SetUp() override
    {
        PerInstructionSet::SetUp();
        if (IsSkipped())
            return;
        ceiling_.emplace(GetParam());
        ASSERT_LE(cpu_dispatch::active(), GetParam()) << "the ceiling is not in effect";
        if (cpu_dispatch::active() < GetParam())
            GTEST_SKIP() << "kernel sets capped below " << cpu_dispatch::name(GetParam())
                         << " by ECHO_PROCESSING_MAX_ISA";
        ASSERT_STREQ(cpu_dispatch::name(GetParam()), instruction_set());
    }

    // Put back when the test ends, skipped or failed.
    std::optional<IsaCeiling> ceiling_;
};

// Values spread over and around the bounds 0 and 2047, with special values.
image<float> echo_frame(int nrow, int ncolumn, unsigned int seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> value(-50.0f, 2100.0f);
    image<float> im = make_image(nrow, ncolumn, [&](int, int) { return value(gen); });
    const float specials[] = {0.0f,
                              -0.0f,
                              2047.0f,
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(),
                              1e-40f,
                              2046.9999f};
    int k = 0;
    for (float v : specials) {
        im.data[k % nrow][(k * 7) % ncolumn] = v;
        ++k;
    }
    return im;
}

TEST_P(EverySet, GrayScaleGivesTheFormula)
{
    const image<float> in = echo_frame(37, 301, 5u);
    for (int type = 0; type < 4; ++type)
        for (int bits : {1, 3, 8}) {
            SCOPED_TRACE(std::string(curve_names[type]) + ", " + std::to_string(bits) + " bits");
            GrayScale g =
                silent_grayscale(0.0f, 2047.0f, bits, static_cast<QuantificationType>(type));
            g.thread_number = 3;
            g.setUp(std::make_shared<ThreadPool>(3));
            image<int> out(in.Nrow, in.Ncolumn);
            g.applyFilter(in, out);
            for (int i = 0; i < in.Nrow; ++i)
                for (int j = 0; j < in.Ncolumn; ++j)
                    ASSERT_EQ(g.get_output(in.data[i][j]), out.data[i][j])
                        << "input " << in.data[i][j] << " at (" << i << ", " << j << ")";
        }
}

TEST_P(EverySet, FilterGivesThePerPixelValues)
{
    Filter f;
    {
        QuietStdout quiet;
        f.edit_kernel(1.5f, -0.025f, 20.0f, 0.75f, 3.0f, 0.001f, -0.5f, 125.0f, 0.3f);
    }
    f.thread_number = 4;
    f.setUp(std::make_shared<ThreadPool>(4));
    unsigned int seed = 20;
    // Whole vectors of every set, rows too short for any, and bands of rows
    // with leftovers.
    for (int nrow : {3, 13, 45})
        for (int ncolumn : {5, 18, 301}) {
            SCOPED_TRACE(std::to_string(nrow) + " x " + std::to_string(ncolumn));
            for (const image<float>& in :
                 {edge_image(nrow, ncolumn, seed), signed_zero_image(nrow, ncolumn, seed + 1)}) {
                image<float> out(nrow, ncolumn);
                f.edit_filter_type(median_filter);
                f.applyFilter(in, out);
                EXPECT_TRUE(same_image(reference_median(f, in), out)) << "median";
                f.edit_filter_type(convolution_filter);
                f.applyFilter(in, out);
                EXPECT_TRUE(same_image(reference_convolution(f, in), out)) << "convolution";
            }
            seed += 2;
        }
}

// The facade's chain on a speckle-like frame: the converted, filtered and
// gray images.
struct ChainImages {
    image<float> converted, filtered;
    image<int> gray;
};

ChainImages run_chain(FilterType type, QuantificationType curve)
{
    QuietStdout quiet;
    SigProc2D sp;
    sp.edit_LUT_thread_number(3);
    sp.edit_filter_thread_number(3);
    sp.edit_scan_conv_thread_number(3);
    sp.edit_filter_type(type);
    sp.edit_filter_kernel(1, 2, 1, 2, 4, 2, 1, 2, 1);
    sp.edit_LUT_bound(1.0f, 1900.0f);
    sp.edit_LUT_quantification_type(curve);
    std::mt19937 gen(9u);
    std::exponential_distribution<float> speckle(1.0f / 400.0f);
    const image<float> in = make_image(sp.get_scan_conv_Nline(), sp.get_scan_conv_Npoint(),
                                       [&](int, int) { return speckle(gen); });
    ChainImages c;
    sp.apply_scan_conv(in, c.converted);
    sp.apply_filter(c.converted, c.filtered);
    sp.apply_LUT(c.filtered, c.gray);
    return c;
}

::testing::AssertionResult same_gray(const image<int>& expected, const image<int>& actual)
{
    if (expected.Nrow != actual.Nrow || expected.Ncolumn != actual.Ncolumn)
        return ::testing::AssertionFailure() << "sizes differ";
    for (int i = 0; i < expected.Nrow; ++i)
        for (int j = 0; j < expected.Ncolumn; ++j)
            if (expected.data[i][j] != actual.data[i][j])
                return ::testing::AssertionFailure()
                       << "at (" << i << ", " << j << "): expected " << expected.data[i][j]
                       << ", got " << actual.data[i][j];
    return ::testing::AssertionSuccess();
}

TEST_P(EverySet, FacadeChainGivesTheSse2Result)
{
    for (FilterType type : {median_filter, convolution_filter})
        for (QuantificationType curve : {linear, logarithmic, sigmoid}) {
            SCOPED_TRACE(std::string(type == median_filter ? "median, " : "convolution, ") +
                         curve_names[curve]);
            const ChainImages chain = run_chain(type, curve);
            ChainImages reference;
            {
                IsaCeiling sse2(isa::sse2);
                reference = run_chain(type, curve);
            }
            ASSERT_EQ(GetParam(), cpu_dispatch::active());
            EXPECT_TRUE(same_image(reference.converted, chain.converted)) << "scan conversion";
            EXPECT_TRUE(same_image(reference.filtered, chain.filtered)) << "filter";
            EXPECT_TRUE(same_gray(reference.gray, chain.gray)) << "gray levels";
        }
}

INSTANTIATE_TEST_SUITE_P(AllSets, EverySet, ::testing::ValuesIn(cpu_dispatch::all_isas),
                         instruction_set_name);

} // namespace
