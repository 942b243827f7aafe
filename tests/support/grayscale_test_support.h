// SPDX-License-Identifier: Apache-2.0
// Test helpers shared by the gray-level tests: access to the private row
// loop and table of a GrayScale, the names of its curves, and construction
// without the console lines of the constructor.
#ifndef TESTS_GRAYSCALE_TEST_SUPPORT_H
#define TESTS_GRAYSCALE_TEST_SUPPORT_H

#include <algorithm>
#include <vector>

#include "GrayScale.h"
#include "image.h"
#include "kernels/gray_kernels.h"
#include "quiet_stdout.h"

namespace echo_processing {

// Reaches the private row loop and table of a GrayScale (a friend of it).
struct grayscale_kernel_access {
    // All the rows of in, through the kernel set k.
    static void quantify(const GrayScale& g, const gray_kernels::row_kernels& k,
                         const image<float>& in, image<int>& out)
    {
        g.quantify_rows(k, in, out, 0, in.Nrow);
    }

    // values as one row, through the kernel set k.
    static std::vector<int> quantify(const GrayScale& g, const gray_kernels::row_kernels& k,
                                     const std::vector<float>& values)
    {
        image<float> in(1, static_cast<int>(values.size()));
        std::copy(values.begin(), values.end(), in.data[0]);
        image<int> out(1, in.Ncolumn);
        g.quantify_rows(k, in, out, 0, 1);
        return std::vector<int>(out.data[0], out.data[0] + out.Ncolumn);
    }

    // All the rows of in, through the kernel set the object chose.
    static void quantify(const GrayScale& g, const image<float>& in, image<int>& out)
    {
        g.quantify_rows(in, out, 0, in.Nrow);
    }

    static bool table_in_use(const GrayScale& g)
    {
        return g.level_table_ && g.current_key() == g.table_key_;
    }

    static gray_kernels::table_view table(const GrayScale& g)
    {
        return gray_kernels::view_of(*g.level_table_, g.lower_bound);
    }

    // The inputs where the output rises (those the table in use was built
    // from).
    static std::vector<float> boundaries(const GrayScale& g)
    {
        if (!table_in_use(g))
            return {};
        gray_kernels::rises r;
        gray_kernels::find_rises(
            g.lower_bound, g.upper_bound, [&g](float v) { return g.get_output(v); },
            [&g](int output) { return g.first_input_above(output); }, r);
        return std::vector<float>(r.at, r.at + r.count);
    }
};

} // namespace echo_processing

using echo_processing::grayscale_kernel_access;

// Indexed by QuantificationType.
inline const char* const curve_names[] = {"linear", "logarithmic", "exponential", "sigmoid"};

inline GrayScale silent_grayscale(float lower, float upper, int bits, QuantificationType type)
{
    QuietStdout quiet;
    return GrayScale(lower, upper, bits, type);
}

#endif // TESTS_GRAYSCALE_TEST_SUPPORT_H
