// SPDX-License-Identifier: Apache-2.0
// Test images from the public headers alone: an image from a formula, and
// the ramp of the thread tests.
#ifndef TESTS_IMAGE_TEST_SUPPORT_H
#define TESTS_IMAGE_TEST_SUPPORT_H

#include <functional>

#include "image.h"

inline image<float> make_image(int nrow, int ncolumn, const std::function<float(int, int)>& value)
{
    image<float> im(nrow, ncolumn);
    for (int i = 0; i < nrow; ++i)
        for (int j = 0; j < ncolumn; ++j)
            im.data[i][j] = value(i, j);
    return im;
}

// Values 0 .. 996, different between neighbours in both directions.
inline image<float> ramp(int rows, int columns)
{
    return make_image(rows, columns,
                      [](int i, int j) { return static_cast<float>((i * 37 + j * 11) % 997); });
}

#endif // TESTS_IMAGE_TEST_SUPPORT_H
