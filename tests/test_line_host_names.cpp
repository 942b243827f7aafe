// SPDX-License-Identifier: Apache-2.0
// A host that pulls a graphics library's namespace into the global one
// (`using namespace cv;`, whose cv::line is as common as it gets) and only
// then includes the library's headers: they must compile as they are, and
// the host reaches the library through the global names where they do not
// clash, through echo_processing:: where they do.
//
// Public C++ headers included here: echo_processing.h, image.h, line.h,
// SigProc1D.h.
#include <gtest/gtest.h>

namespace cv {
struct line {
    int x0 = 0;
    int y0 = 0;
};
struct image {
    int width = 0;
};
inline int resize(int n) { return 2 * n; }
inline int normalize(int n) { return n; }
} // namespace cv

using namespace cv;

#include "SigProc1D.h"
#include "echo_processing.h"
#include "image.h"
#include "line.h"

TEST(HostNames, GraphicsNamespaceInScope)
{
    // The host's own types keep their names.
    const cv::line segment{1, 2};
    EXPECT_EQ(segment.y0, 2);
    EXPECT_EQ(resize(3), 6);

    // A qualified name and the global name of the library's line agree.
    echo_processing::line<float> in(3);
    in.data[0] = -1.5f;
    in.data[2] = 2.0f;
    ::line<float> out;
    SigProc1D p(3);
    p.absolute_value(in, out);
    EXPECT_EQ(out.size(), 3);
    EXPECT_EQ(out.data[0], 1.5f);
    EXPECT_EQ(out.data[2], 2.0f);

    // Operators through argument-dependent lookup, helpers through the
    // global names.
    const echo_processing::line<float> twice = out + out;
    EXPECT_EQ(twice.data[0], 3.0f);
    float* p_samples = nullptr;
    create_vector(p_samples, 4u);
    EXPECT_EQ(p_samples[3], 0.0f);
    delete[] p_samples;

    ::image<int> im(2, 2);
    im.data[1][1] = 5;
    EXPECT_EQ(im.sum(), 5);
}
