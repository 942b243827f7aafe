// SPDX-License-Identifier: Apache-2.0
// Checks of the image container: sizes after construction and resize, zero
// fill of new storage, reset, the two sums and the clamped element access.
#include <iomanip>
#include <iostream>

#include <gtest/gtest.h>

#include "image.h"

// A default-constructed image is expected to be 1 by 1, not 0 by 0.
TEST(Image_construction, size)
{
    image<int> im1;
    EXPECT_EQ(1, im1.row_size());
    EXPECT_EQ(1, im1.column_size());

    image<float> im2(12, 35);
    EXPECT_EQ(12, im2.row_size());
    EXPECT_EQ(35, im2.column_size());

    image<double> im3(1234, 1987);
    EXPECT_EQ(1234, im3.row_size());
    EXPECT_EQ(1987, im3.column_size());
}

TEST(Image_construction, zero_initialisation)
{
    image<int> im1(12, 87);
    image<float> im2(12, 87);
    image<double> im3(12, 87);

    // Elements are read straight through data[i][j], row index first, so the zero fill is checked
    // without going through the clamped accessor.
    for (int i = 0; i < 12; ++i)
        for (int j = 0; j < 87; ++j) {
            EXPECT_EQ(0, im1.data[i][j]) << "image[" << i << "][" << j << "] not equal to 0";
            EXPECT_EQ(0.f, im2.data[i][j]) << "image[" << i << "][" << j << "] not equal to 0.f";
            EXPECT_EQ(0.0, im3.data[i][j]) << "image[" << i << "][" << j << "] not equal to 0.d";
        }
}

// The cases cover growing from the default, shrinking both sides, swapping which side is the
// larger, and resizing to the same shape.
TEST(Image_resize, size)
{
    image<int> im1;
    im1.resize(29, 51);
    EXPECT_EQ(29, im1.row_size());
    EXPECT_EQ(51, im1.column_size());

    image<float> im2(512, 256);
    im2.resize(42, 13);
    EXPECT_EQ(42, im2.row_size());
    EXPECT_EQ(13, im2.column_size());

    image<double> im3(12, 256);
    im3.resize(128, 26);
    EXPECT_EQ(128, im3.row_size());
    EXPECT_EQ(26, im3.column_size());

    image<float> im4(256, 12);
    im4.resize(26, 128);
    EXPECT_EQ(26, im4.row_size());
    EXPECT_EQ(128, im4.column_size());

    image<double> im5(51, 51);
    im5.resize(51, 51);
    EXPECT_EQ(51, im5.row_size());
    EXPECT_EQ(51, im5.column_size());

    // Writing every element of the new shapes must stay inside the storage.
    im1.reset(12);
    im2.reset(12.0f);
    im3.reset(12.0);
    im4.reset(12.0f);
    im5.reset(12.0);
}

TEST(Image_resize, initialisation)
{
    image<int> im1;
    im1.resize(23, 32);
    for (int i = 0; i < im1.row_size(); ++i)
        for (int j = 0; j < im1.column_size(); ++j)
            EXPECT_EQ(0, im1.data[i][j]) << "image[" << i << "][" << j << "] not equal to 0";

    // Rows shrink from 512 to 42 while columns grow from 256 to 666, so the zero fill is checked
    // on a shape neither side of which fits the old one.
    image<float> im2(512, 256);
    im2.resize(42, 666);
    for (int i = 0; i < im2.row_size(); ++i)
        for (int j = 0; j < im2.column_size(); ++j)
            EXPECT_EQ(0.f, im2.data[i][j]) << "image[" << i << "][" << j << "] not equal to 0.f";

    image<double> im3(51, 69);
    im3.resize(51, 69);
    for (int i = 0; i < im3.row_size(); ++i)
        for (int j = 0; j < im3.column_size(); ++j)
            EXPECT_EQ(0.0, im3.data[i][j]) << "image[" << i << "][" << j << "] not equal to 0.d";
}

TEST(Image_reset, T)
{
    image<int> im1(69, 33);
    image<float> im2(69, 33);
    image<double> im3(69, 33);

    // Each image is first filled with values that are not the reset target, so each check sees
    // reset overwriting data rather than the construction zero fill.
    for (int i = 0; i < 69; ++i)
        for (int j = 0; j < 33; ++j)
            im1.data[i][j] = 2 * i;
    im1.reset(0);
    for (int i = 0; i < 69; ++i)
        for (int j = 0; j < 33; ++j)
            EXPECT_EQ(0, im1.data[i][j]) << "image[" << i << "][" << j << "] not equal to 0";

    for (int i = 0; i < 69; ++i)
        for (int j = 0; j < 33; ++j)
            im2.data[i][j] = static_cast<float>(i) * 2.57f;
    // An exact float comparison holds here because every element is expected to receive the same
    // 5.684f value, with no arithmetic on it.
    im2.reset(5.684f);
    for (int i = 0; i < 69; ++i)
        for (int j = 0; j < 33; ++j)
            EXPECT_EQ(5.684f, im2.data[i][j]) << "image[" << i << "][" << j << "] not equal to reset target";

    for (int i = 0; i < 69; ++i)
        for (int j = 0; j < 33; ++j)
            im3.data[i][j] = static_cast<double>(i) * 23.12;
    // The int literal 0 is converted to the double element type at the call.
    im3.reset(0);
    for (int i = 0; i < 69; ++i)
        for (int j = 0; j < 33; ++j)
            EXPECT_EQ(0.0, im3.data[i][j]) << "image[" << i << "][" << j << "] not equal to 0.d";
}

TEST(Image_function, sum)
{
    image<int> im1(5, 10);
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 10; ++j)
            im1.data[i][j] = i;
    // Row i holds ten copies of i, so the total is 10 x (0 + 1 + 2 + 3 + 4) = 100.
    EXPECT_EQ(100, im1.sum()) << "int sum()";

    // The float total drifts when accumulated in float; sumd accumulates in
    // double and lands on the float nearest to the exact product.
    image<float> im2(56, 27);
    im2.reset(362.1f);
    // 56 * 27 is computed in int as 1512, and only then multiplied by 362.1f in float.
    const float fsum = 56 * 27 * 362.1f;
    // The three values are printed for inspection only; im2.sum() itself is never asserted.
    std::cout << "sum(): " << std::setprecision(15) << im2.sum() << std::endl;
    std::cout << "sumd(): " << std::setprecision(15) << im2.sumd() << std::endl;
    std::cout << "multiplication: " << std::setprecision(15) << fsum << std::endl;
    EXPECT_FLOAT_EQ(fsum, im2.sumd()) << "float sum()";

    // Arithmetic series: (first + last) x count / 2.
    image<double> im3(12345, 987);
    for (int i = 0; i < 12345; ++i)
        for (int j = 0; j < 987; ++j)
            im3.data[i][j] = static_cast<double>(987 * i + j) * 1.68;
    const double first = 0.0 * 1.68;
    // This is element number 12345 x 987 - 1 = 12184514, the last one.
    const double last = static_cast<double>(987 * 12344 + 986) * 1.68;
    // 12184515 is the element count, 12345 x 987.
    const double dsum = (first + last) * 12184515 * 0.5;
    // EXPECT_DOUBLE_EQ allows a few units in the last place, which leaves room for rounding
    // differences between the closed form and the running total.
    EXPECT_DOUBLE_EQ(dsum, im3.sum()) << "double sum()";
}

TEST(Image_element_access, left_affectation)
{
    const int npoint = 72;
    image<float> im(npoint, npoint);
    float value = 0.f;

    for (int i = 0; i < npoint; ++i)
        for (int j = 0; j < npoint; ++j) {
            value = static_cast<float>(i * j) * 12.3f - 2.59f;
            // The assignment relies on im(i, j) returning a writable reference to data[i][j].
            im(i, j) = value;
            EXPECT_EQ(value, im.data[i][j]) << "image[" << i << "][" << j << "] not equal to value";
        }

    // Out-of-range writes land on the clamped element, row and column each
    // clamped on their own.
    value = 1268.542f;
    // The reset before each case clears the earlier write, so a value left by a previous case
    // cannot satisfy the next assertion.
    im.reset(0);
    im(-9, -9) = value;
    EXPECT_EQ(value, im.data[0][0]);
    im.reset(0);
    im(-9, 12) = value;
    EXPECT_EQ(value, im.data[0][12]);
    im.reset(0);
    im(15, -9) = value;
    EXPECT_EQ(value, im.data[15][0]);

    value = 0.123456f;
    im.reset(0);
    // 1080 is beyond the last index 71 in both directions, so the write lands on data[71][71].
    im(1080, 1080) = value;
    EXPECT_EQ(value, im.data[npoint-1][npoint-1]);
    im.reset(0);
    im(1080, 36) = value;
    EXPECT_EQ(value, im.data[npoint-1][npoint/2]);
    im.reset(0);
    // Only the column is out of range: 144 clamps to 71, while row 36 (npoint / 2) is kept.
    im(36, 144) = value;
    EXPECT_EQ(value, im.data[npoint/2][npoint-1]);
}

TEST(Image_element_access, right_affectation)
{
    const int npoint = 72;
    image<float> im(npoint, npoint);
    float value = 0.f;

    for (int i = 0; i < npoint; ++i)
        for (int j = 0; j < npoint; ++j) {
            value = static_cast<float>(i * j) * 12.3f - 2.59f;
            im.data[i][j] = value;
            EXPECT_EQ(value, im.data[i][j]) << "image[" << i << "][" << j << "] not equal to value";
        }

    // Out-of-range reads return the clamped element.
    value = im(-9, -9);
    EXPECT_EQ(im.data[0][0], value);
    // Only the row is clamped, to 0; column 24 is npoint / 3.
    value = im(-9, 24);
    EXPECT_EQ(im.data[0][npoint/3], value);
    value = im(36, -9);
    EXPECT_EQ(im.data[npoint/2][0], value);
    value = im(1080, 360);
    EXPECT_EQ(im.data[npoint-1][npoint-1], value);
    // 72 is exactly one past the end, so it clamps to row 71; column 18 is npoint / 4.
    value = im(72, 18);
    EXPECT_EQ(im.data[npoint-1][npoint/4], value);
    // Row 12 is npoint / 6; column 84 clamps to 71.
    value = im(12, 84);
    EXPECT_EQ(im.data[npoint/6][npoint-1], value);
}
