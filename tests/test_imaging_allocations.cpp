// SPDX-License-Identifier: Apache-2.0
// Heap use of the processing calls, through a counting global allocator:
// no allocation per frame at steady state (same sizes and settings as the
// previous call) in the three components and the facade, whatever the pool;
// and an edit that runs out of memory leaves the scan converter as it was.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Filter.h"
#include "GrayScale.h"
#include "SigProc2D.h"
#include "ThreadPool.h"
#include "support/failing_new.h"
#include "image.h"
#include "support/quiet_stdout.h"
#include "scan_conversion_float.h"

namespace {

// Allocations made, by every thread, while calls() runs.
long allocations_during(const std::function<void()>& calls)
{
    // Reads the count before and after calls; the difference covers allocations from any thread
    // while calls runs, including a pool's workers.
    const long before = allocation_count();
    calls();
    return allocation_count() - before;
}

// One call to warm up, then the number of allocations of five more.
long steady_allocations(const std::function<void()>& call)
{
    // The first call may size buffers for these sizes and settings; it is left out of the count,
    // so only allocations made again on each frame remain.
    call();
    return allocations_during([&] {
        // Five calls, not one: an allocation on every frame gives at least 5, so any non-zero
        // result shows per-frame heap use.
        for (int i = 0; i < 5; ++i)
            call();
    });
}

image<float> test_frame(int rows, int columns)
{
    image<float> im(rows, columns);
    // Values are ((i*37 + j*11) % 101) * 9.5, from 0 to 950: for i = 1, j = 2, (37 + 22) % 101 =
    // 59 gives 560.5. The top values lie above the GrayScale bound of 900 used below.
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < columns; ++j)
            im.data[i][j] = static_cast<float>((i * 37 + j * 11) % 101) * 9.5f;
    return im;
}

// No pool (the ranges run in the calling thread) and pools of 1, 3 and 8
// workers, each with as many ranges as workers (3 ranges without a pool).
struct Threading {
    int workers;
    int ranges;
};
const Threading threadings[] = {{0, 3}, {1, 1}, {3, 3}, {8, 8}};

std::string describe(const Threading& t)
{
    return t.workers == 0 ? std::string("no pool") : "pool of " + std::to_string(t.workers);
}

template <class Component>
void give_pool(Component& c, const Threading& t)
{
    // Each component gets a pool of its own, built here, or nullptr when workers is 0, and
    // thread_number takes the ranges of the row.
    c.thread_number = t.ranges;
    c.setUp(t.workers == 0 ? nullptr
                           : std::make_shared<ThreadPool>(static_cast<size_t>(t.workers)));
}

} // namespace

TEST(SteadyStateAllocations, GrayLevels)
{
    const image<float> in = test_frame(96, 130);
    for (const Threading& t : threadings) {
        for (QuantificationType type : {linear, logarithmic, exponential, sigmoid}) {
            // A fresh table for each curve: initFilter builds it before the pool is given, so the
            // warm-up call of steady_allocations is its first frame.
            GrayScale lut(0.0f, 900.0f, 8, type);
            lut.initFilter();
            give_pool(lut, t);
            image<int> out(96, 130);
            EXPECT_EQ(0, steady_allocations([&] { lut.applyFilter(in, out); }))
                << describe(t) << ", curve " << type;
        }
    }
}

TEST(SteadyStateAllocations, Filters)
{
    const image<float> in = test_frame(96, 130);
    for (FilterType type : {convolution_filter, median_filter}) {
        const char* name = type == median_filter ? "median" : "convolution";
        for (const Threading& t : threadings) {
            Filter f;
            f.edit_filter_type(type);
            give_pool(f, t);
            image<float> out(96, 130);
            EXPECT_EQ(0, steady_allocations([&] { f.applyFilter(in, out); }))
                << name << ", " << describe(t);
            // A copy of the frame is both input and output, so any scratch storage that in-place
            // filtering needs must be kept from one call to the next for the count to be zero.
            image<float> same = in;
            EXPECT_EQ(0, steady_allocations([&] { f.applyFilter(same, same); }))
                << name << ", " << describe(t) << ", in place";
        }
    }
}

TEST(SteadyStateAllocations, ScanConversion)
{
    QuietStdout quiet;
    for (const Threading& t : threadings) {
        for (Mechanism m : {pure_rotation, linear_displacement, lounger}) {
            scan_conv sc(64, 500, 256, 256);
            sc.edit_mechanism(m, 5.0f, 40.0f, 20.0f, 4.0f, 2.0f);
            sc.edit_sampling_us(4.0f, 1, 1540.0f, 500);
            sc.edit_scanning(60.0f, 64, delta_theta_constant);
            sc.edit_depth(0.0f, 1000.0f);
            // kernel_calculation follows all the geometry edits, so the tables exist before
            // give_pool and the first measured call.
            sc.kernel_calculation();
            give_pool(sc, t);
            const image<float> frame = test_frame(64, 500);
            image<float> out(256, 256);
            EXPECT_EQ(0, steady_allocations([&] { sc.image_scan_conversion(frame, out); }))
                << describe(t) << ", mechanism " << m;
            EXPECT_EQ(0, steady_allocations([&] { sc.image_scan_conversion_raw(frame, out); }))
                << describe(t) << ", mechanism " << m;
            // The overload that takes only the frame's rows is measured on its own, as are the
            // other two entry points.
            EXPECT_EQ(0, steady_allocations([&] { sc.image_scan_conversion(frame.data); }))
                << describe(t) << ", mechanism " << m;
        }
    }
    // A frame that is also the output.
    scan_conv sc(48, 64, 48, 64);
    // A 48x64 output over a 48-row, 64-sample frame, so one image can be passed as both frame and
    // output.
    sc.edit_sampling_us(1.0f, 1, 1540.0f, 64);
    sc.edit_depth(0.0f, 1000.0f);
    sc.kernel_calculation();
    for (const Threading& t : threadings) {
        give_pool(sc, t);
        image<float> im = test_frame(48, 64);
        EXPECT_EQ(0, steady_allocations([&] { sc.image_scan_conversion(im, im); }))
            << describe(t) << ", in place";
    }
}

TEST(SteadyStateAllocations, FacadeChain)
{
    const image<float> frame = test_frame(64, 500);
    for (int threads : {1, 3, 8}) {
        for (FilterType type : {no_filter, convolution_filter, median_filter}) {
            // A fresh facade for each thread count and filter type; its edits print, hence the
            // quiet block around them.
            SigProc2D sp;
            {
                QuietStdout quiet;
                sp.edit_scan_conv_thread_number(threads);
                sp.edit_filter_thread_number(threads);
                sp.edit_LUT_thread_number(threads);
                sp.edit_filter_type(type);
                sp.edit_LUT_quantification_type(logarithmic);
                sp.edit_LUT_bound(0.0f, 1000.0f);
            }
            // Default-constructed outputs: the first chain call sizes them, which allocates, so it
            // runs before steady_allocations starts counting.
            image<float> converted;
            image<float> filtered;
            image<int> gray;
            auto chain = [&] {
                sp.apply_scan_conv(frame, converted);
                sp.apply_filter(converted, filtered);
                sp.apply_LUT(filtered, gray);
            };
            {
                QuietStdout quiet; // the first frame resizes the outputs, with warnings
                chain();
            }
            const char* filter = type == median_filter        ? "median"
                                 : type == convolution_filter ? "convolution"
                                                              : "none";
            EXPECT_EQ(0, steady_allocations(chain)) << threads << " threads, filter " << filter;
            // The filter in place.
            EXPECT_EQ(0, steady_allocations([&] {
                          sp.apply_scan_conv(frame, converted);
                          sp.apply_filter(converted, converted);
                          sp.apply_LUT(converted, gray);
                      }))
                << threads << " threads, filter " << filter << " in place";
        }
    }
}

// Running out of memory part of the way through an image-size edit leaves
// the previous size, tables and contents (the edit used to free before it
// allocated, leaving a size without storage).
TEST(OutOfMemory, ImageSizeEditKeepsThePreviousTables)
{
    QuietStdout quiet;
    scan_conv sc(10, 20, 16, 12);
    sc.kernel_calculation();
    const image<float> frame = test_frame(10, 20);
    image<float> reference(16, 12);
    sc.image_scan_conversion(frame, reference);
    // Snapshots of the 16x12 geometry: 16 x positions, 12 y positions, 16 * 12 = 192 entries from
    // each of the two index tables, and row 15 of rmatrix, the last of its 16.
    const std::vector<float> x(sc.x_vector, sc.x_vector + 16);
    const std::vector<float> y(sc.y_vector, sc.y_vector + 12);
    const std::vector<int> in_rows(sc.point_to_change_index[0],
                                   sc.point_to_change_index[0] + 16 * 12);
    const std::vector<int> out_columns(sc.out_index[1], sc.out_index[1] + 16 * 12);
    const std::vector<float> radius(sc.rmatrix[15], sc.rmatrix[15] + 12);

    int failures = 0;
    // Retries the edit with a growing allowance of allocations; after each failed try the second
    // lambda checks that nothing changed. As the assertion below reads it, a negative result means
    // no allowance up to 199 let the edit finish.
    const long completed = complete_with_growing_budget(
        [&] { sc.edit_image_size(40, 30); },
        [&](long allowed) {
            ++failures;
            // The inner lambda lets an ASSERT_* return from it alone, so a fatal failure reaches
            // the retry loop through the return value below.
            [&] {
                ASSERT_EQ(16, sc.Nx) << allowed;
                ASSERT_EQ(12, sc.Ny) << allowed;
                EXPECT_EQ(x, std::vector<float>(sc.x_vector, sc.x_vector + 16)) << allowed;
                EXPECT_EQ(y, std::vector<float>(sc.y_vector, sc.y_vector + 12)) << allowed;
                EXPECT_EQ(in_rows, std::vector<int>(sc.point_to_change_index[0],
                                                    sc.point_to_change_index[0] + 16 * 12));
                EXPECT_EQ(out_columns,
                          std::vector<int>(sc.out_index[1], sc.out_index[1] + 16 * 12));
                EXPECT_EQ(radius, std::vector<float>(sc.rmatrix[15], sc.rmatrix[15] + 12));
                // The kept tables must still convert the frame bit for bit as before, and the
                // background change and save must work on the kept storage.
                image<float> out(16, 12);
                sc.image_scan_conversion(frame, out);
                for (int ix = 0; ix < 16; ++ix)
                    for (int iy = 0; iy < 12; ++iy)
                        ASSERT_EQ(reference.data[ix][iy], out.data[ix][iy]) << allowed;
                sc.change_image_background(out, 0.0f);
                sc.save_image("/dev/null");
            }();
            return !testing::Test::HasFatalFailure();
        },
        200);
    // A fatal failure inside a check ends the test here, before the size checks below would add
    // failures of their own.
    if (testing::Test::HasFatalFailure())
        return;
    ASSERT_GE(completed, 0) << "still failing with 199 allocations allowed";
    // At least five failed tries show the edit was cut off at several of its allocations, not only
    // at the first.
    EXPECT_GE(failures, 5);
    EXPECT_EQ(40, sc.Nx);
    EXPECT_EQ(30, sc.Ny);
    // Once the edit completes, the tables are rebuilt for 40x30, and a conversion must find points
    // to change.
    sc.kernel_calculation();
    image<float> out(40, 30);
    sc.image_scan_conversion(frame, out);
    EXPECT_GT(sc.N_point_to_change, 0);
}
