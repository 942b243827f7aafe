// SPDX-License-Identifier: Apache-2.0
// Image container and row-table helpers under allocation failure: every
// operation that reshapes storage either completes or throws std::bad_alloc
// with the object exactly as it was (sizes, rows, contents), still usable.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/failing_new.h"
#include "image.h"

namespace {

// Gives each element a distinct, never-zero value (row 2, column 3 gives 2004), so a kept element
// is told apart both from its neighbours and from the zeros of fresh storage.
int pattern(int row, int column) { return 1000 * row + column + 1; }

void fill_pattern(image<int>& im)
{
    for (int i = 0; i < im.Nrow; ++i)
        for (int j = 0; j < im.Ncolumn; ++j)
            im.data[i][j] = pattern(i, j);
}

// Checks the rows one by one, so that a lost row fails instead of crashing.
testing::AssertionResult holds_pattern(const image<int>& im, int nrow, int ncolumn)
{
    // Sizes are compared before the loops use nrow and ncolumn, so a half-applied reshape reports
    // its shape rather than reading out of range.
    if (im.row_size() != nrow || im.column_size() != ncolumn)
        return testing::AssertionFailure() << "shape " << im.row_size() << " x " << im.column_size()
                                           << ", was " << nrow << " x " << ncolumn;
    if (im.data == nullptr)
        return testing::AssertionFailure() << "no row table";
    for (int i = 0; i < nrow; ++i) {
        if (im.data[i] == nullptr)
            return testing::AssertionFailure() << "row " << i << " lost";
        for (int j = 0; j < ncolumn; ++j)
            if (im.data[i][j] != pattern(i, j))
                return testing::AssertionFailure()
                       << "element " << i << ", " << j << " is " << im.data[i][j];
    }
    return testing::AssertionSuccess();
}

} // namespace

TEST(ImageAllocationFailure, ReshapingLeavesTheImageAsItWas)
{
    image<int> source(2, 6);
    fill_pattern(source);

    struct Case {
        const char* name;
        std::function<void(image<int>&)> reshape;
        int new_rows, new_columns;
        bool copies_source;
    };
    const Case cases[] = {
        {"resize to more rows", [](image<int>& im) { im.resize(5, 4); }, 5, 4, false},
        {"resize to fewer rows", [](image<int>& im) { im.resize(1, 2); }, 1, 2, false},
        {"resize of the columns only", [](image<int>& im) { im.resize(3, 7); }, 3, 7, false},
        {"reshaping assignment", [&source](image<int>& im) { im = source; }, 2, 6, true},
    };
    for (const Case& c : cases) {
        // A fresh 3 x 4 image per case, so every reshape starts from the same shape and contents;
        // 3 x 7 keeps the row count and changes only the columns.
        image<int> im(3, 4);
        fill_pattern(im);
        const int sum_before = im.sum();
        // The callback runs after each failed allocation, numbered by failed; returning false once
        // the image is not kept skips the access checks below, which would read through lost rows.
        const long budget = complete_with_growing_budget(
            [&] { c.reshape(im); },
            [&](long failed) {
                const testing::AssertionResult kept = holds_pattern(im, 3, 4);
                EXPECT_TRUE(kept) << c.name << ", allocation " << failed;
                if (!kept)
                    return false;
                // Still usable: clamped access and a sum over the whole image.
                im(9, 9) = 0;
                EXPECT_EQ(0, im.data[2][3]);
                im.data[2][3] = pattern(2, 3);
                EXPECT_EQ(sum_before, im.sum());
                return true;
            });
        ASSERT_GT(budget, 0) << c.name << ": never completed, or allocated nothing";
        ASSERT_EQ(c.new_rows, im.row_size()) << c.name;
        ASSERT_EQ(c.new_columns, im.column_size()) << c.name;
        // Resized images come out zero-filled, while the assignment copies source, whose 2 x 6
        // contents were filled with the same pattern.
        for (int i = 0; i < c.new_rows; ++i)
            for (int j = 0; j < c.new_columns; ++j)
                EXPECT_EQ(c.copies_source ? pattern(i, j) : 0, im.data[i][j]) << c.name;
    }
}

TEST(MatrixAllocationFailure, TableKeepsItsShapeAndContents)
{
    struct Case {
        unsigned int new_rows, new_columns;
    };
    const Case cases[] = {{2u, 5u}, {4u, 3u}, {1u, 1u}};
    for (const Case& c : cases) {
        float** m = nullptr;
        // From a null table the old sizes are ignored and a zero-filled 2 x 3 table is made.
        resize_matrix(m, 0u, 0u, 2u, 3u);
        m[0][0] = 1.5f;
        m[1][2] = -2.5f;
        float** const table = m;
        float* const row0 = m[0];
        float* const row1 = m[1];

        const long budget = complete_with_growing_budget(
            [&] { resize_matrix(m, 2u, 3u, c.new_rows, c.new_columns); },
            [&](long failed) {
                // After a failure the table and both rows must be the very same pointers as
                // before, with their contents.
                const bool kept = m == table && m[0] == row0 && m[1] == row1;
                EXPECT_TRUE(kept) << c.new_rows << " x " << c.new_columns << ", allocation "
                                  << failed;
                if (!kept)
                    return false;
                EXPECT_EQ(1.5f, m[0][0]);
                EXPECT_EQ(-2.5f, m[1][2]);
                return true;
            });
        ASSERT_GT(budget, 0);
        // Only an unchanged row count promises the same table; 4 x 3 and 1 x 1 may replace it.
        if (c.new_rows == 2u) {
            EXPECT_EQ(table, m) << "the same row count keeps the table";
        }
        for (unsigned int i = 0; i < c.new_rows; ++i)
            for (unsigned int j = 0; j < c.new_columns; ++j)
                EXPECT_EQ(0.0f, m[i][j]);
        // Freed with the new row count, the table's size after the successful resize.
        delete_matrix(m, c.new_rows);
    }
}
