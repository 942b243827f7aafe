// SPDX-License-Identifier: Apache-2.0
// Vector and threshold-table kernels of the gray-level quantification
// against the scalar formula (get_output): every instruction set the dispatch
// can choose, every curve and number of bits, bounds of several kinds,
// special values and both neighbours of every level boundary; members written
// directly; the order of the bound tests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "GrayScale.h"
#include "support/failing_new.h"
#include "support/grayscale_test_support.h"
#include "support/kernel_test_support.h"
#include "kernels/cpu_dispatch.h"
#include "kernels/gray_kernels.h"

using namespace echo_processing;

namespace {

using cpu_dispatch::isa;

const float infinity = std::numeric_limits<float>::infinity();
const float not_a_number = std::numeric_limits<float>::quiet_NaN();

std::vector<int> formula(const GrayScale& g, const std::vector<float>& values)
{
    std::vector<int> levels;
    levels.reserve(values.size());
    for (float v : values)
        levels.push_back(g.get_output(v));
    return levels;
}

// First index where the two differ, with the input, or "" when none.
std::string first_difference(const std::vector<float>& values, const std::vector<int>& expected,
                             const std::vector<int>& actual)
{
    for (size_t i = 0; i < values.size(); ++i)
        if (expected[i] != actual[i]) {
            char text[128];
            std::snprintf(text, sizeof text, "input %.9g (bits 0x%08x): formula %d, kernel %d",
                          static_cast<double>(values[i]), bits(values[i]), expected[i], actual[i]);
            return text;
        }
    return "";
}

// Special values, the bounds and their neighbours, both neighbours of every
// level boundary, random values around the bounds and random bit patterns.
std::vector<float> probe_inputs(const GrayScale& g, unsigned int seed)
{
    const float lb = g.lower_bound, ub = g.upper_bound;
    std::vector<float> v = {0.0f,
                            -0.0f,
                            infinity,
                            -infinity,
                            not_a_number,
                            -not_a_number,
                            std::numeric_limits<float>::denorm_min(),
                            -std::numeric_limits<float>::denorm_min(),
                            std::numeric_limits<float>::min(),
                            -std::numeric_limits<float>::min(),
                            std::numeric_limits<float>::max(),
                            -std::numeric_limits<float>::max()};
    for (float b : {lb, ub}) {
        v.push_back(b);
        v.push_back(std::nextafter(b, -infinity));
        v.push_back(std::nextafter(b, infinity));
    }
    for (float t : grayscale_kernel_access::boundaries(g)) {
        v.push_back(t);
        v.push_back(std::nextafter(t, -infinity));
        v.push_back(std::nextafter(t, infinity));
    }
    std::mt19937 gen(seed);
    const float margin = (ub - lb) * 0.1f;
    std::uniform_real_distribution<float> around(lb - margin, ub + margin);
    std::uniform_int_distribution<uint32_t> any;
    for (int i = 0; i < 20000; ++i) {
        v.push_back(around(gen));
        v.push_back(float_of_bits(any(gen)));
    }
    return v;
}

class GrayKernels : public PerKernelTable {
protected:
    const gray_kernels::row_kernels& k() const
    {
        return GetParam().own ? gray_kernels::own_kernels(GetParam().set)
                              : gray_kernels::kernels(GetParam().set);
    }

    void expect_same_as_formula(const GrayScale& g, const std::vector<float>& values) const
    {
        EXPECT_EQ("", first_difference(values, formula(g, values),
                                       grayscale_kernel_access::quantify(g, k(), values)));
    }
};

TEST_P(GrayKernels, EveryCurveAndBitsMatchTheFormula)
{
    struct Bounds {
        float lower, upper;
    };
    const Bounds bounds[] = {{0.0f, 2048.0f},     {0.0f, 2047.0f}, {0.26f, 103.56f}, {-5.0f, 3.0f},
                             {1e6f, 1e6f + 1.0f}, {-1e-3f, 1e-3f}, {100.0f, 100.5f}};
    unsigned int seed = 1;
    for (int type = 0; type < 4; ++type)
        for (int bits = 1; bits <= 8; ++bits)
            for (const Bounds& b : bounds) {
                SCOPED_TRACE(std::string(curve_names[type]) + ", " + std::to_string(bits) +
                             " bits, bounds " + std::to_string(b.lower) + " to " +
                             std::to_string(b.upper));
                GrayScale g =
                    silent_grayscale(b.lower, b.upper, bits, static_cast<QuantificationType>(type));
                g.initFilter();
                const std::vector<float> inputs = probe_inputs(g, seed++);
                // The table serves every one of these settings, and its
                // scalar reading gives the formula's output too.
                if (type != linear) {
                    ASSERT_TRUE(grayscale_kernel_access::table_in_use(g));
                    const gray_kernels::table_view t = grayscale_kernel_access::table(g);
                    std::vector<int> read(inputs.size());
                    for (size_t i = 0; i < inputs.size(); ++i)
                        read[i] = gray_kernels::table_output(t, inputs[i]);
                    EXPECT_EQ("", first_difference(inputs, formula(g, inputs), read));
                }
                expect_same_as_formula(g, inputs);
            }
}

// Members written directly, without initFilter, or to values no edit
// produces: the kernels still give the formula's output with those members.
TEST_P(GrayKernels, MembersWrittenDirectly)
{
    struct Change {
        const char* name;
        void (*apply)(GrayScale&);
    };
    const Change changes[] = {
        {"lower bound moved", [](GrayScale& g) { g.lower_bound = 300.0f; }},
        {"upper bound moved", [](GrayScale& g) { g.upper_bound = 900.0f; }},
        {"negative level factor", [](GrayScale& g) { g.level_factor = -3.0f; }},
        {"infinite level factor", [](GrayScale& g) { g.level_factor = infinity; }},
        {"NaN level factor", [](GrayScale& g) { g.level_factor = not_a_number; }},
        {"NaN input factor", [](GrayScale& g) { g.input_factor = not_a_number; }},
        {"infinite input factor", [](GrayScale& g) { g.input_factor = infinity; }},
        {"NaN curve offset", [](GrayScale& g) { g.curve_offset = not_a_number; }},
        {"infinite spreading factor", [](GrayScale& g) { g.scale_to_255 = infinity; }},
        {"NaN spreading factor", [](GrayScale& g) { g.scale_to_255 = not_a_number; }},
        {"small spreading factor", [](GrayScale& g) { g.scale_to_255 = 0.3f; }},
        {"curve changed",
         [](GrayScale& g) {
             g.quantification_type =
                 g.quantification_type == sigmoid
                     ? logarithmic
                     : static_cast<QuantificationType>(g.quantification_type + 1);
         }},
        {"curve out of range",
         [](GrayScale& g) { g.quantification_type = static_cast<QuantificationType>(9); }},
        {"infinite bounds",
         [](GrayScale& g) {
             g.lower_bound = -infinity;
             g.upper_bound = infinity;
         }},
    };
    unsigned int seed = 50;
    for (int type = 0; type < 4; ++type)
        for (const Change& c : changes) {
            SCOPED_TRACE(std::string(curve_names[type]) + ": " + c.name);
            GrayScale g = silent_grayscale(0.0f, 2048.0f, 8, static_cast<QuantificationType>(type));
            g.initFilter();
            const std::vector<float> before = probe_inputs(g, seed);
            c.apply(g);
            expect_same_as_formula(g, before);
            expect_same_as_formula(g, probe_inputs(g, seed++));
        }
}

// The linear kernel with and without its bound tests: members written to
// every kind of bound, level factor and spreading factor (the kernel leaves
// the bound tests out only where the curve implies them), inputs at the
// bounds, next to them, infinite and NaN.
TEST_P(GrayKernels, LinearBoundsImpliedOrTested)
{
    const float lowers[] = {-infinity, 0.0f, 5.0f, not_a_number, infinity};
    const float uppers[] = {infinity, 2048.0f, 3.0f, not_a_number};
    const float factors[] = {0.0f,  -0.0f,    255.0f / 2048.0f, 1e-30f,
                             1e30f, infinity, not_a_number,     -1.0f};
    const float scales[] = {1.0f, 255.0f / 7.0f};
    int implied = 0;
    for (float lower : lowers)
        for (float upper : uppers)
            for (float factor : factors)
                for (float scale : scales) {
                    SCOPED_TRACE("bounds " + std::to_string(lower) + " to " +
                                 std::to_string(upper) + ", factor " + std::to_string(factor) +
                                 ", spread " + std::to_string(scale));
                    GrayScale g = silent_grayscale(0.0f, 2048.0f, 8, linear);
                    g.lower_bound = lower;
                    g.upper_bound = upper;
                    g.level_factor = factor;
                    g.scale_to_255 = scale;
                    implied +=
                        gray_kernels::make_linear_curve(lower, upper, factor, scale).bounds_implied
                            ? 1
                            : 0;
                    std::vector<float> v = {0.0f,         -0.0f, infinity, -infinity,
                                            not_a_number, 1.0f,  2047.0f,  4.0f};
                    for (float b : {lower, upper}) {
                        v.push_back(b);
                        v.push_back(std::nextafter(b, -infinity));
                        v.push_back(std::nextafter(b, infinity));
                    }
                    std::mt19937 gen(
                        static_cast<unsigned int>(v.size() + static_cast<size_t>(implied)));
                    std::uniform_real_distribution<float> value(-100.0f, 2200.0f);
                    for (int i = 0; i < 300; ++i)
                        v.push_back(value(gen));
                    expect_same_as_formula(g, v);
                }
    // Both kernels did run: the curve implies its bounds for finite positive
    // factors with the upper bound at level 255 or more.
    EXPECT_GT(implied, 0);
    EXPECT_TRUE(
        gray_kernels::make_linear_curve(0.0f, 2048.0f, 255.0f / 2048.0f, 1.0f).bounds_implied);
    EXPECT_FALSE(
        gray_kernels::make_linear_curve(0.0f, 2048.0f, 254.0f / 2048.0f, 1.0f).bounds_implied);
    EXPECT_FALSE(gray_kernels::make_linear_curve(5.0f, 3.0f, 1.0f, 1.0f).bounds_implied);
}

// Rows of every length up to a few vectors: the last values of a row take
// the partial loads and stores (and the narrower kernel of short rows).
TEST_P(GrayKernels, RowsOfEveryShortLength)
{
    for (int type = 0; type < 4; ++type) {
        SCOPED_TRACE(curve_names[type]);
        GrayScale g = silent_grayscale(0.0f, 2048.0f, 8, static_cast<QuantificationType>(type));
        g.initFilter();
        const std::vector<float> all = probe_inputs(g, 7u + static_cast<unsigned int>(type));
        for (size_t n = 1; n <= 50; ++n) {
            SCOPED_TRACE(std::to_string(n) + " values");
            for (size_t from = 0; from + n <= 400; from += 37)
                expect_same_as_formula(
                    g, std::vector<float>(all.begin() + static_cast<std::ptrdiff_t>(from),
                                          all.begin() + static_cast<std::ptrdiff_t>(from + n)));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllSets, GrayKernels,
                         ::testing::ValuesIn(kernel_tables(gray_kernels::kernels,
                                                           gray_kernels::own_kernels)),
                         kernel_table_name);

} // namespace

// A curve setting outside 0..3 must be representable to be refused.
static_assert(std::is_same<std::underlying_type_t<QuantificationType>, int>::value,
              "QuantificationType needs a fixed underlying type");

// The bound tests keep their order: at or below the lower bound 0, then at or
// above the upper bound 255, whatever the other bound holds; a NaN input 0.
TEST(GrayScaleBounds, NaNBoundLeavesTheOtherInForce)
{
    for (int type = 0; type < 4; ++type) {
        SCOPED_TRACE(curve_names[type]);
        GrayScale g = silent_grayscale(0.0f, 10.0f, 8, static_cast<QuantificationType>(type));
        g.lower_bound = not_a_number; // the edit refuses it: written directly
        g.initFilter();
        const std::vector<float> inputs = {10.0f, 20.0f, infinity, 5.0f, -infinity, not_a_number};
        const std::vector<int> expected = {255, 255, 255, 0, 0, 0};
        EXPECT_EQ(expected, formula(g, inputs));

        image<float> in(1, static_cast<int>(inputs.size()));
        std::copy(inputs.begin(), inputs.end(), in.data[0]);
        image<int> out(1, in.Ncolumn);
        g.setUp(std::make_shared<ThreadPool>(1));
        g.applyFilter(in, out);
        EXPECT_EQ(expected, std::vector<int>(out.data[0], out.data[0] + out.Ncolumn));

        // An upper bound that is not a number leaves the lower one.
        g.lower_bound = 0.0f;
        g.upper_bound = not_a_number;
        g.initFilter();
        EXPECT_EQ(0, g.get_output(0.0f));
        EXPECT_EQ(0, g.get_output(-3.0f));
        EXPECT_EQ(0, g.get_output(not_a_number));
    }
}

// The row loop allocates nothing, on any of its paths (linear kernel, table,
// formula).
TEST(GrayScaleApply, RowLoopWithoutAllocation)
{
    image<float> in(16, 100);
    for (int i = 0; i < in.Nrow; ++i)
        for (int j = 0; j < in.Ncolumn; ++j)
            in.data[i][j] = static_cast<float>(i * 131 + j * 7);
    image<int> out(16, 100);
    for (int type = 0; type < 4; ++type)
        for (bool direct_write : {false, true}) {
            GrayScale g = silent_grayscale(0.0f, 2048.0f, 8, static_cast<QuantificationType>(type));
            if (direct_write)
                g.lower_bound = 10.0f; // formula path for the curves with a table
            const long before = allocation_count();
            grayscale_kernel_access::quantify(g, in, out);
            EXPECT_EQ(0, allocation_count() - before) << curve_names[type];
            EXPECT_EQ(g.get_output(in.data[15][99]), out.data[15][99]);
        }
}

// Copies share the table built for their settings; a new initFilter on one
// builds its own and leaves the other's in use, with its own outputs.
TEST(GrayScaleTable, CopiesKeepTheTableOfTheirSettings)
{
    std::vector<float> inputs;
    for (int i = -20; i < 2200; ++i)
        inputs.push_back(static_cast<float>(i) * 0.93f);
    for (int type = logarithmic; type <= sigmoid; ++type) {
        SCOPED_TRACE(curve_names[type]);
        GrayScale original =
            silent_grayscale(0.0f, 2048.0f, 8, static_cast<QuantificationType>(type));
        original.initFilter();
        const std::vector<int> before = formula(original, inputs);
        GrayScale copy = original;
        ASSERT_TRUE(grayscale_kernel_access::table_in_use(copy));
        copy.edit_Bound(100.0f, 900.0f);
        copy.initFilter();
        ASSERT_TRUE(grayscale_kernel_access::table_in_use(copy));
        ASSERT_TRUE(grayscale_kernel_access::table_in_use(original));
        EXPECT_EQ(before,
                  grayscale_kernel_access::quantify(original, gray_kernels::active(), inputs));
        EXPECT_EQ(formula(copy, inputs),
                  grayscale_kernel_access::quantify(copy, gray_kernels::active(), inputs));
        EXPECT_NE(before, formula(copy, inputs));
    }
}
