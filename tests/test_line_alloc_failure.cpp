// SPDX-License-Identifier: Apache-2.0
// Line container and vector helpers under allocation failure: an operation
// that reallocates either completes or throws std::bad_alloc with the line
// exactly as it was (count, flag, array, contents), still usable.
#include <gtest/gtest.h>

#include <functional>

#include "support/failing_new.h"
#include "line.h"

namespace {

// Values 1, 1.5, 2, 2.5, ... are exact in float, so EXPECT_EQ can compare them.
float pattern(int i) { return 0.5f * static_cast<float>(i) + 1.0f; }

void fill_pattern(line<float>& l)
{
    for (int i = 0; i < l.Nelement; ++i)
        l.data[i] = pattern(i);
}

} // namespace

TEST(LineAllocationFailure, ReallocationLeavesTheLineAsItWas)
{
    line<float> source(9);
    source.verbose = true;
    fill_pattern(source);

    struct Case {
        const char* name;
        std::function<void(line<float>&)> reallocate;
        int new_count;
        bool copies_source;
    };
    // new_count is the size expected once the operation succeeds; copies_source says whether the
    // elements and verbose flag then come from source, or are zeros with the flag left false.
    const Case cases[] = {
        {"resize to a longer line", [](line<float>& l) { l.resize(12); }, 12, false},
        {"resize to a shorter line", [](line<float>& l) { l.resize(2); }, 2, false},
        {"assignment of another length", [&source](line<float>& l) { l = source; }, 9, true},
    };
    for (const Case& c : cases) {
        line<float> l(5);
        fill_pattern(l);
        // The array pointer is kept to show a failed attempt leaves the original storage in place.
        const float* const array = l.data;
        const long budget = complete_with_growing_budget(
            [&] { c.reallocate(l); },
            [&](long failed) {
                // The check returns false as soon as the line is found changed; otherwise it
                // probes the line and restores it for the next attempt.
                const bool kept = l.size() == 5 && l.data == array;
                EXPECT_TRUE(kept) << c.name << ", allocation " << failed << ": " << l.size()
                                  << " elements";
                if (!kept)
                    return false;
                EXPECT_FALSE(l.verbose) << c.name;
                for (int i = 0; i < 5; ++i)
                    EXPECT_EQ(pattern(i), l.data[i]) << c.name << ", element " << i;
                // Still usable.
                l(7) = 30.0f;
                EXPECT_EQ(30.0f, l.max());
                l.data[4] = pattern(4);
                return true;
            });
        ASSERT_GT(budget, 0) << c.name << ": never completed, or allocated nothing";
        ASSERT_EQ(c.new_count, l.size()) << c.name;
        EXPECT_EQ(c.copies_source, l.verbose) << c.name;
        for (int i = 0; i < c.new_count; ++i)
            EXPECT_EQ(c.copies_source ? pattern(i) : 0.0f, l.data[i]) << c.name;
    }
}

TEST(VectorAllocationFailure, ResizeKeepsTheOldArray)
{
    int* p = nullptr;
    create_vector(p, 4u);
    p[3] = 42;
    int* const array = p;
    // With a budget of 0 the reallocation fails; the pointer and element 3 must be as before.
    EXPECT_TRUE(fails_with_budget(0, [&] { resize_vector(p, 8u); }));
    ASSERT_TRUE(array == p); // (not ASSERT_EQ: GCC then warns of a freed pointer printed)
    EXPECT_EQ(42, p[3]);

    // With a budget of 1 the allocation succeeds and the new array is zero-filled, the old 42
    // gone.
    EXPECT_FALSE(fails_with_budget(1, [&] { resize_vector(p, 8u); }));
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(0, p[i]);
    delete[] p;
}
