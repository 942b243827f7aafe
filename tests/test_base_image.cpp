// SPDX-License-Identifier: Apache-2.0
// Image container behaviour not covered by the check program: the verbose
// rule of assignment, the exact warning lines, the text dump, the row-table
// helpers, the handling of degenerate sizes and integer sums that leave the
// int range.
#include <gtest/gtest.h>

#include <climits>
#include <sstream>
#include <string>
#include <vector>

#include "image.h"
#include "support/quiet_stdout.h"

namespace {

std::string dump(const image<float>& im)
{
    std::ostringstream os;
    os << im;
    return os.str();
}

} // namespace

TEST(ImageAssignment, VerboseFollowsOnlyReshapingAssignment)
{
    image<float> src(2, 2);
    src.verbose = true;
    src.data[1][1] = 7.5f;

    image<float> reshaped(3, 5);
    reshaped = src;
    EXPECT_EQ(2, reshaped.row_size());
    EXPECT_EQ(2, reshaped.column_size());
    EXPECT_TRUE(reshaped.verbose);
    EXPECT_EQ(7.5f, reshaped.data[1][1]);

    image<float> same_shape(2, 2);
    float* const row0 = same_shape.data[0];
    same_shape = src;
    EXPECT_FALSE(same_shape.verbose);
    EXPECT_EQ(row0, same_shape.data[0]) << "equal shapes must reuse the rows";
    EXPECT_EQ(7.5f, same_shape.data[1][1]);

    image<float>& alias = same_shape;
    same_shape = alias;
    EXPECT_EQ(7.5f, same_shape.data[1][1]);

    image<float> copy(src);
    EXPECT_TRUE(copy.verbose);
    copy.data[1][1] = 1.0f;
    EXPECT_EQ(7.5f, src.data[1][1]) << "copies must be deep";
}

TEST(ImageElementAccess, WarningLinesInOrder)
{
    struct Case {
        int row, column;
        const char* text;
        int read_row, read_column;
    };
    const Case cases[] = {
        {5, -1,
         "Warning, index of row out of bound, trying to access element: 6 (ID 5) whereas number of "
         "element is: 3\n"
         "Warning, index of column out of bound, trying to access negative index: -1\n",
         2, 0},
        {-2, 4,
         "Warning, index of row out of bound, trying to access negative index: -2\n"
         "Warning, index of column out of bound, trying to access element: 5 (ID 4) whereas number "
         "of element is: 4\n",
         0, 3},
        {INT_MAX, INT_MIN,
         "Warning, index of row out of bound, trying to access element: 2147483648 (ID 2147483647) "
         "whereas number of element is: 3\n"
         "Warning, index of column out of bound, trying to access negative index: -2147483648\n",
         2, 0},
        {INT_MIN, INT_MAX,
         "Warning, index of row out of bound, trying to access negative index: -2147483648\n"
         "Warning, index of column out of bound, trying to access element: 2147483648 (ID "
         "2147483647) whereas number of element is: 4\n",
         0, 3},
        {1, 2, "", 1, 2},
    };
    image<int> im(3, 4);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j)
            im.data[i][j] = 10 * i + j;
    im.verbose = true;
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        const int value = im(c.row, c.column);
        EXPECT_EQ(c.text, testing::internal::GetCapturedStdout());
        EXPECT_EQ(10 * c.read_row + c.read_column, value);
    }
    im.verbose = false;
    testing::internal::CaptureStdout();
    im(-7, 99) = 5;
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ(5, im.data[0][3]);
}

TEST(ImageDump, Format)
{
    EXPECT_EQ("image Nrow =2, Ncolumn =3;\n0 0 0 \n0 0 0 \n\n", dump(image<float>(2, 3)));

    image<float> im(1, 3);
    im.data[0][0] = 1.5f;
    im.data[0][1] = -0.1f;
    im.data[0][2] = 1234567.0f;
    EXPECT_EQ("image Nrow =1, Ncolumn =3;\n1.5 -0.1 1.23457e+06 \n\n", dump(im));

    EXPECT_EQ("image Nrow =0, Ncolumn =4;\n\n", dump(image<float>(0, 4)));
}

TEST(MatrixHelpers, ResizeCases)
{
    // Null table: allocated zero-filled whatever old sizes are given.
    float** m = nullptr;
    resize_matrix(m, 99u, 99u, 2u, 3u);
    ASSERT_NE(nullptr, m);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(0.0f, m[i][j]);

    // Same shape: table and contents untouched.
    m[1][2] = 4.0f;
    float** const table = m;
    float* const row1 = m[1];
    resize_matrix(m, 2u, 3u, 2u, 3u);
    EXPECT_EQ(table, m);
    EXPECT_EQ(row1, m[1]);
    EXPECT_EQ(4.0f, m[1][2]);

    // Same row count, new column count: the table stays, every row is zeros.
    resize_matrix(m, 2u, 3u, 2u, 5u);
    EXPECT_EQ(table, m);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 5; ++j)
            EXPECT_EQ(0.0f, m[i][j]);

    // New row count: a new zero-filled table.
    m[0][0] = 1.0f;
    resize_matrix(m, 2u, 5u, 4u, 1u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(0.0f, m[i][0]);

    delete_matrix(m, 4u);
    EXPECT_EQ(nullptr, m);
    delete_matrix(m, 4u);
    EXPECT_EQ(nullptr, m);
}

TEST(ImageDegenerate, NegativeSizesAndEmptyImages)
{
    testing::internal::CaptureStdout();
    image<double> im(-3, 2);
    const std::string warning = testing::internal::GetCapturedStdout();
    EXPECT_EQ("Warning, negative row count -3, taking 0\n", warning);
    EXPECT_EQ(0, im.row_size());
    EXPECT_EQ(2, im.column_size());

    // No element to clamp to: a scratch element, reset on every access. Like
    // the other access warnings, its warning follows verbose.
    testing::internal::CaptureStdout();
    im(0, 0) = 12.0;
    EXPECT_EQ(0.0, im(3, 1));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    im.verbose = true;
    testing::internal::CaptureStdout();
    im(0, 0) = 12.0;
    const double read_back = im(3, 1);
    EXPECT_EQ("Warning, element access on an image without elements\n"
              "Warning, element access on an image without elements\n",
              testing::internal::GetCapturedStdout());
    EXPECT_EQ(0.0, read_back);
    im.verbose = false;

    {
        QuietStdout quiet;
        im.resize(2, -1);
    }
    EXPECT_EQ(2, im.row_size());
    EXPECT_EQ(0, im.column_size());
    EXPECT_EQ(0.0, im.sum());
}

// An int sum that leaves the int range wraps around (two's complement)
// instead of being undefined, and the double total of sumd saturates to the
// int range instead of an undefined conversion; the sanitizer build traps on
// a signed overflow and on an out-of-range conversion.
TEST(ImageIntegerSum, WrapsAround)
{
    struct Case {
        std::vector<int> row_major; // 2 x 2
        int sum;
        int sumd; // the double total, saturated to the int range
    };
    const Case cases[] = {
        {{INT_MAX, 1, 0, 0}, INT_MIN, INT_MAX},
        {{INT_MIN, 0, -1, 0}, INT_MAX, INT_MIN},
        {{INT_MAX, INT_MAX, INT_MAX, INT_MAX}, -4, INT_MAX},
        {{INT_MIN, INT_MIN, INT_MIN, INT_MIN}, 0, INT_MIN},
        {{INT_MAX, 1, -1, 0}, INT_MAX, INT_MAX}, // out of range on the way only
        {{1, 2, 3, 4}, 10, 10},
    };
    for (const Case& c : cases) {
        image<int> im(2, 2);
        for (int k = 0; k < 4; ++k)
            im.data[k / 2][k % 2] = c.row_major[k];
        EXPECT_EQ(c.sum, im.sum()) << c.row_major[0] << ", " << c.row_major[1] << ", "
                                   << c.row_major[2] << ", " << c.row_major[3];
        EXPECT_EQ(c.sumd, im.sumd()) << c.row_major[0] << ", " << c.row_major[1] << ", "
                                     << c.row_major[2] << ", " << c.row_major[3];
    }
}
