// SPDX-License-Identifier: Apache-2.0
// Scan converter under random sequences of edits, including out-of-range and
// degenerate values and direct writes of its public members: every table
// stays consistent, every neighbour index stays inside its table, and the
// conversions and fills never address outside the images (the sanitizer
// builds check the latter).
#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <random>
#include <streambuf>
#include <vector>

#include <gtest/gtest.h>

#include "ThreadPool.h"
#include "image.h"
#include "support/quiet_stdout.h"
#include "scan_conversion_float.h"
#include "support/scan_test_support.h"

namespace {

class Fuzzer {
public:
    explicit Fuzzer(unsigned int seed) : rng_(seed) {}

    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    // Small counts, with the degenerate ones often.
    int count(int hi) { return pick(0, 5) == 0 ? pick(-3, 1) : pick(2, hi); }

    // Mostly plausible values, sometimes zero, negative, huge or not a number.
    float value(float lo, float hi)
    {
        switch (pick(0, 11)) {
        case 0: return 0.0f;
        case 1: return -std::uniform_real_distribution<float>(0.0f, hi)(rng_);
        case 2: return 1e30f;
        case 3: return std::numeric_limits<float>::quiet_NaN();
        case 4: return std::numeric_limits<float>::infinity();
        case 5: return 1e-30f;
        default: return std::uniform_real_distribution<float>(lo, hi)(rng_);
        }
    }

private:
    std::mt19937 rng_;
};

void random_edit(scan_conv& sc, Fuzzer& f)
{
    switch (f.pick(0, 16)) {
    case 0: sc.edit_delay_us(f.value(0.0f, 20.0f)); break;
    case 1: sc.edit_delay_mm(f.value(0.0f, 10.0f)); break;
    case 2:
        sc.edit_sampling_us(f.value(1.0f, 100.0f), f.pick(-2, 5), f.value(1000.0f, 2000.0f),
                            f.count(40));
        break;
    case 3: sc.edit_sampling_mm(f.value(0.001f, 2.0f), f.count(40)); break;
    case 4: sc.edit_Npoint(f.count(40)); break;
    case 5: sc.edit_Nline(f.count(12)); break;
    case 6: sc.edit_us_image_parameters(f.count(12), f.count(40)); break;
    case 7: sc.edit_image_size(f.count(24), f.count(24)); break;
    case 8:
    case 9:
        sc.edit_mechanism(static_cast<Mechanism>(f.pick(0, 4)), f.value(-5.0f, 20.0f),
                          f.value(1.0f, 80.0f), f.value(1.0f, 40.0f), f.value(-10.0f, 10.0f),
                          f.value(-20.0f, 20.0f));
        break;
    case 10:
        sc.edit_scanning(f.value(-400.0f, 800.0f), f.count(12),
                         static_cast<ScanningOption>(f.pick(0, 2)));
        break;
    case 11: sc.edit_depth(f.value(-5.0f, 60.0f), f.value(-5.0f, 120.0f)); break;
    case 12: sc.interpolation_type = f.pick(0, 2); break;
    case 13: sc.square_pixel = f.pick(0, 1) == 1; break;
    case 14:
        // Direct writes that no edit operation would make.
        sc.mechanism = static_cast<Mechanism>(f.pick(0, 3));
        break;
    case 15: sc.thread_number = f.pick(-1, 4); break;
    default: {
        float rmin = 0.0f;
        float rmax = 0.0f;
        sc.get_maximum_depth(rmin, rmax);
        break;
    }
    }
}

void convert_and_fill(scan_conv& sc, Fuzzer& f, bool threaded)
{
    image<float> frame(sc.Nline, sc.Npoint);
    frame.reset(1.0f);
    image<float> out(sc.Nx, sc.Ny);
    if (threaded)
        sc.image_scan_conversion(frame, out);
    else
        sc.image_scan_conversion_raw(frame, out);
    sc.partial_scan_conversion(frame, out, f.pick(-5, 50), f.pick(-5, 2000));
    sc.image_scan_conversion_raw(frame.data);
    sc.change_image_background(out, 0.0f);
    sc.change_image_value(out, 1.0f);
    sc.change_image_background(2.0f);
    sc.change_image_value(3.0f);
}

} // namespace

TEST(ScanConvRobustness, RandomEditSequences)
{
    QuietStdout quiet;
    Fuzzer f(20240611u);
    std::shared_ptr<ThreadPool> pool = std::make_shared<ThreadPool>(3);
    for (int run = 0; run < 3000; ++run) {
        scan_conv sc(f.count(12), f.count(40), f.count(24), f.count(24));
        if (f.pick(0, 3) != 0) {
            sc.setUp(pool);
            sc.thread_number = f.pick(1, 4);
        }
        const int edits = f.pick(1, 8);
        for (int e = 0; e < edits; ++e) {
            random_edit(sc, f);
            if (f.pick(0, 3) == 0)
                convert_and_fill(sc, f, false); // on whatever table is there
        }
        sc.kernel_calculation();
        ASSERT_EQ(scan_table_fault(sc), "") << "run " << run;
        convert_and_fill(sc, f, true);
        // An edit after the table, then a conversion on the stale table.
        random_edit(sc, f);
        convert_and_fill(sc, f, true);
    }
}

// A stale table whose counts or indices no longer fit is refused, never
// applied outside the tables and images.
TEST(ScanConvRobustness, SameTableAfterRefusedEdits)
{
    QuietStdout quiet;
    scan_conv sc(10, 30, 20, 20);
    sc.kernel_calculation();
    const int n = sc.N_point_to_change;
    sc.edit_Nline(0);
    sc.edit_Npoint(1);
    sc.edit_image_size(-1, 1);
    sc.edit_sampling_us(80.0f, 0, 1540.0f, 30);
    sc.kernel_calculation();
    EXPECT_EQ(sc.N_point_to_change, n);
    EXPECT_EQ(scan_table_fault(sc), "");
}
