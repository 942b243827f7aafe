// SPDX-License-Identifier: Apache-2.0
// A host with global names of its own equal to the library's (classes, an
// enumeration whose enumerators are the library's, the helpers' names)
// defines ECHO_PROCESSING_NO_GLOBAL_NAMES: the library's headers then put no
// name in the global namespace, and the host writes echo_processing::...
//
// Public C++ headers included here: echo_processing.h, image.h, line.h,
// SigProc1D.h.
#define ECHO_PROCESSING_NO_GLOBAL_NAMES

#include <gtest/gtest.h>

enum host_mode { linear, bilinear, no_filter, median_filter, pure_rotation, delta_x_constant };

struct line {
    host_mode mode = bilinear;
};
struct image {
    int frame = 0;
};
struct SigProc1D {};
struct SigProc2D {};
struct GrayScale {};
struct Filter {};
struct scan_conv {};
struct ThreadPool {};

const int create_vector = 1;
const int resize_vector = 2;
const int delete_matrix = 3;
const int resize_matrix = 4;

#include "SigProc1D.h"
#include "echo_processing.h"
#include "image.h"
#include "line.h"

TEST(HostNames, NoGlobalNamesWithQualifiedUse)
{
    const line host_line;
    EXPECT_EQ(host_line.mode, bilinear);
    EXPECT_EQ(create_vector + resize_vector + delete_matrix + resize_matrix, 10);

    echo_processing::line<float> in(4);
    in.data[1] = 3.0f;
    in.data[3] = -6.0f;
    echo_processing::line<float> out;
    echo_processing::SigProc1D p(4);
    p.normalize(in, out);
    EXPECT_EQ(out.data[1], 0.5f);
    EXPECT_EQ(out.data[3], -1.0f);
    const echo_processing::line<float> product = in * out;
    EXPECT_EQ(product.data[3], 6.0f);

    float* samples = nullptr;
    echo_processing::create_vector(samples, 2u);
    echo_processing::resize_vector(samples, 5u);
    EXPECT_EQ(samples[4], 0.0f);
    delete[] samples;

    echo_processing::image<double> im(1, 3);
    double** table = nullptr;
    echo_processing::resize_matrix(table, 0u, 0u, 2u, 2u);
    EXPECT_EQ(table[1][1], 0.0);
    echo_processing::delete_matrix(table, 2u);
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(im.column_size(), 3);
}
