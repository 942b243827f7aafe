// SPDX-License-Identifier: Apache-2.0
// Processing facade: output resizing, refusal of a wrong scan-conversion
// input, lazy recomputation under the two dirty flags, thread-count edits.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "SigProc2D.h"

namespace {

// Returns everything printed while the action ran, so tests can compare whole warnings exactly; an
// empty string means the call printed nothing.
std::string stdout_of(const std::function<void()>& action)
{
    testing::internal::CaptureStdout();
    action();
    return testing::internal::GetCapturedStdout();
}

// Each search starts one past the last match, so overlapping matches count too: "aa" occurs twice
// in "aaa".
int count_of(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Tests compare whole messages, trailing newline included, so any change to the wording of either
// warning must be made here as well.
const char* const lut_warning =
    "Warning, size of output image for apply LUT is not the same than input image, image is resized\n";
const char* const filter_warning =
    "Warning, size of output image is different from input image for "
    "filter calculation, resizing to input size.\n";

} // namespace

// A resize warning comes only when the output's size differs from the input's: the empty output
// warns, the same input again is silent, 36 x 168 warns, and going back to 16 x 32 warns once
// more.
TEST(FacadeResize, OneWarningPerChangeOfSize)
{
    SigProc2D sp;
    image<float> in16(16, 32), in36(36, 168);
    image<float> out;
    EXPECT_EQ(filter_warning, stdout_of([&] { sp.apply_filter(in16, out); }));
    EXPECT_EQ(16, out.row_size());
    EXPECT_EQ(32, out.column_size());
    EXPECT_EQ("", stdout_of([&] { sp.apply_filter(in16, out); }));
    EXPECT_EQ(filter_warning, stdout_of([&] { sp.apply_filter(in36, out); }));
    EXPECT_EQ(filter_warning, stdout_of([&] { sp.apply_filter(in16, out); }));
    EXPECT_EQ(16, out.row_size());

    image<float> in(24, 36);
    image<int> gray;
    EXPECT_EQ(lut_warning, stdout_of([&] { sp.apply_LUT(in, gray); }));
    EXPECT_EQ(24, gray.row_size());
    EXPECT_EQ(36, gray.column_size());
    EXPECT_EQ("", stdout_of([&] { sp.apply_LUT(in, gray); }));
}

// Editing the thread count after a bound edit must leave LUT_dirty set. With bounds 0 and 255 the
// level factor is 1 (see the next test), so pixel (i, j) must come out as level i + j.
TEST(FacadeLazyRecomputation, ThreadCountEditDoesNotHideASettingEdit)
{
    SigProc2D sp;
    image<float> in(24, 36);
    for (int i = 0; i < 24; ++i)
        for (int j = 0; j < 36; ++j)
            in.data[i][j] = static_cast<float>(i + j);
    image<int> out(24, 36);

    sp.edit_LUT_bound(0.0f, 255.0f);
    sp.edit_LUT_thread_number(3);
    EXPECT_TRUE(sp.LUT_dirty);
    sp.apply_LUT(in, out);
    EXPECT_FALSE(sp.LUT_dirty);
    for (int i = 0; i < 24; ++i)
        for (int j = 0; j < 36; ++j)
            ASSERT_EQ(i + j, out.data[i][j]);
}

// The field is written directly, so LUT_dirty stays clear; init_LUT must still rebuild from the
// current fields to reach level factor 1.
TEST(FacadeLazyRecomputation, ExplicitInitialisationsRecomputeWithTheFlagClear)
{
    SigProc2D sp;
    ASSERT_FALSE(sp.LUT_dirty);
    sp.LUT.upper_bound = 255.0f; // behind the facade's back: only init_LUT can notice
    sp.init_LUT();
    EXPECT_EQ(1.0f, sp.LUT.level_factor);

    sp.calcul_scan_conv_kernel();
    ASSERT_FALSE(sp.scan_dirty);
    // Each rebuild prints this marker twice, so two occurrences show a full rebuild even though
    // scan_dirty is clear.
    const std::string again = stdout_of([&] { sp.calcul_scan_conv_kernel(); });
    EXPECT_EQ(2, count_of(again, "(scan::conv::calcul_maximum_depth())"))
        << "the table must be rebuilt even when nothing is marked dirty";
}

// The parameters expect 10 x 10, so a 10 x 11 frame is refused.
TEST(FacadeScanConversion, WrongInputIsRefusedWithoutSideEffects)
{
    SigProc2D sp;
    stdout_of([&] { sp.edit_scan_conv_us_image_parameters(10, 10); });
    ASSERT_TRUE(sp.scan_dirty);

    image<float> in(10, 11);
    image<float> out(3, 3);
    out.reset(4.0f);
    EXPECT_EQ(
        "Warning, size of input image for scan conversion is not good, size is (10,11), while "
        "(10,10) is expected. No calculation made\n",
        stdout_of([&] { sp.apply_scan_conv(in, out); }));
    // The output keeps its 3 x 3 size and its value 4, so it sums to 36. scan_dirty stays set
    // because no kernel was built.
    EXPECT_EQ(3, out.row_size());
    EXPECT_EQ(3, out.column_size());
    EXPECT_EQ(36.0f, out.sum());
    EXPECT_TRUE(sp.scan_dirty);
    // The refusal is recorded where a host looks for scan-conversion faults.
    EXPECT_EQ(3, sp.scan.error);
}

// The default facade refuses a frame one line short, and says so in its
// error code.
TEST(FacadeScanConversion, FrameOneLineShortSetsTheErrorCode)
{
    SigProc2D sp;
    // One line short of the default geometry. The output is filled with -2 so that an untouched
    // output sums to -2 times its pixel count.
    image<float> frame(sp.get_scan_conv_Nline() - 1, sp.get_scan_conv_Npoint());
    frame.reset(1.0f);
    image<float> out(sp.get_scan_conv_Nx(), sp.get_scan_conv_Ny());
    out.reset(-2.0f);
    ASSERT_EQ(0, sp.scan.error);
    stdout_of([&] { sp.apply_scan_conv(frame, out); });
    EXPECT_EQ(3, sp.scan.error);
    EXPECT_EQ(-2.0f * static_cast<float>(out.row_size() * out.column_size()), out.sum());
}

// Bounds that are not finite numbers are refused through the facade too: the
// getters and the levels stay what they were.
TEST(FacadeLUT, BoundsThatAreNotFiniteAreRefused)
{
    // Each pair holds at least one NaN or infinity. Inputs run from 0 to 2399, past the upper
    // bound, so the comparison covers clipped pixels as well.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float bounds[][2] = {{nan, 5.0f}, {0.0f, nan}, {0.0f, inf}};
    image<float> in(4, 600);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 600; ++c)
            in.data[r][c] = static_cast<float>(r * 600 + c);
    for (const auto& b : bounds) {
        // A fresh facade for each pair gives levels from the default bounds 0 and 2048 to compare
        // against.
        SigProc2D sp;
        image<int> before(4, 600);
        sp.apply_LUT(in, before);
        const std::string warning = stdout_of([&] { sp.edit_LUT_bound(b[0], b[1]); });
        EXPECT_EQ("Warning, bounds of LUT must be finite numbers, keeping 0 and 2048\n", warning);
        EXPECT_EQ(0.0f, sp.get_LUT_lower_bound());
        EXPECT_EQ(2048.0f, sp.get_LUT_upper_bound());
        image<int> after(4, 600);
        sp.apply_LUT(in, after);
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 600; ++c)
                ASSERT_EQ(before.data[r][c], after.data[r][c]) << b[0] << ", " << b[1];
    }
}

TEST(FacadeScanConversion, NewFacadeConvertsWithTheDefaultGeometry)
{
    // No edits are made, so the kernel is built from the default geometry the first time the frame
    // is converted.
    SigProc2D sp;
    image<float> frame(sp.get_scan_conv_Nline(), sp.get_scan_conv_Npoint());
    frame.reset(1.0f);
    image<float> out(sp.get_scan_conv_Nx(), sp.get_scan_conv_Ny());
    stdout_of([&] { sp.apply_scan_conv(frame, out); });
    EXPECT_FALSE(sp.scan_dirty);
    EXPECT_GT(sp.scan.N_point_to_change, 1) << "the placeholder table was used";
    // Every output pixel is either in the sector (to change) or outside it (out).
    EXPECT_EQ(sp.scan.Nx * sp.scan.Ny, sp.scan.N_point_to_change + sp.scan.N_out);
    // A uniform frame gives its value on every in-sector pixel.
    for (int p = 0; p < sp.scan.N_point_to_change; ++p) {
        const int ix = sp.scan.point_to_change_index[0][p];
        const int iy = sp.scan.point_to_change_index[1][p];
        ASSERT_NEAR(1.0f, out.data[ix][iy], 1e-5f) << ix << "," << iy;
    }
}

TEST(FacadeScanConversion, FillsResizeAndMask)
{
    // A 10 x 10 frame into 64 x 32 pixels: 2048 in all, 518 of them in the sector.
    SigProc2D sp;
    stdout_of([&] {
        sp.edit_scan_conv_us_image_parameters(10, 10);
        sp.edit_scan_conv_image_size(64, 32);
        sp.calcul_scan_conv_kernel();
    });
    image<float> mask(64, 32);
    EXPECT_EQ("", stdout_of([&] {
                  sp.scan_conv_change_image_background(mask, 0.0f);
                  sp.scan_conv_change_image_value(mask, 1.0f);
              }));
    // Background 0, then value 1 inside the sector: the sum is the in-sector count.
    EXPECT_EQ(518.0f, mask.sum());

    image<float> other(5, 5);
    other.reset(3.0f);
    EXPECT_EQ("Warning, size of output image for changing background is not good, automatic resize "
              "to the good one.\n",
              stdout_of([&] { sp.scan_conv_change_image_background(other, 2.0f); }));
    // The 5 x 5 image is resized to 64 x 32 and zeroed. Its 2048 - 518 = 1530 out-of-sector pixels
    // then take 2, so the sum is 3060.
    EXPECT_EQ(2.0f * 1530.0f, other.sum()) << "in-sector pixels must be the zeros of the resize";

    image<float> third(1, 1);
    EXPECT_EQ(
        "Warning, size of output image for changing image value is not good, automatic resize "
        "to the good one.\n",
        stdout_of([&] { sp.scan_conv_change_image_value(third, 1.0f); }));
    // After the resize, only the 518 in-sector pixels are set to 1.
    EXPECT_EQ(518.0f, third.sum());
}

TEST(FacadeScanConversion, SpeedOfSoundWaitsForTheNextDelayEdit)
{
    SigProc2D sp;
    const float dr = sp.scan.dr;
    stdout_of([&] { sp.edit_scan_conv_delay_us(10.0f); });
    // At the default speed, a 10 us round trip gives 10e-6 * 1540 / 2 m = 7.7 mm.
    ASSERT_FLOAT_EQ(7.7f, sp.scan.delay_mm);

    // The flag is cleared by hand so that the speed edit is shown to set it again.
    sp.scan_dirty = false;
    // The speed is stored, but delay_mm and dr are not recomputed until the next delay edit.
    sp.edit_scan_conv_speed_of_sound(1000.0f);
    EXPECT_TRUE(sp.scan_dirty);
    EXPECT_EQ(dr, sp.scan.dr);
    EXPECT_FLOAT_EQ(7.7f, sp.scan.delay_mm);
    EXPECT_FLOAT_EQ(10.0f, sp.scan.delay_us);

    stdout_of([&] { sp.edit_scan_conv_delay_us(10.0f); });
    // 10e-6 * 1000 / 2 m = 5 mm, while dr keeps its value.
    EXPECT_FLOAT_EQ(5.0f, sp.scan.delay_mm);
    EXPECT_EQ(dr, sp.scan.dr);
}

TEST(FacadeThreads, CountsBelowOneAreTakenAsOne)
{
    SigProc2D sp;
    const std::string text = stdout_of([&] {
        sp.edit_LUT_thread_number(0);
        sp.edit_filter_thread_number(-3);
        sp.edit_scan_conv_thread_number(0);
    });
    // Each of the three edits warns once, the negative count included.
    EXPECT_EQ(3, count_of(text, "Warning, number of thread must be at least 1, taking 1"));
    EXPECT_EQ(1, sp.get_LUT_number_of_thread());
    EXPECT_EQ(1, sp.filter.thread_number);
    EXPECT_EQ(1, sp.scan.thread_number);

    // The components still work with their new single-worker pools.
    image<float> in(4, 4);
    in.reset(100.0f);
    image<int> out(4, 4);
    sp.apply_LUT(in, out);
    EXPECT_EQ(4 * 4 * 12, out.sum()); // 100 of 2048 at 8 bits: level 12
}

// A frame given as its own output is converted from a copy: when the output
// keeps its size (out-of-sector pixels keep the frame's values), and when it
// has to be resized first (the resize used to wipe the frame before the
// conversion read it).
TEST(FacadeScanConversion, FrameAsItsOwnOutput)
{
    // Every pixel gets a different value, so a pixel read from the wrong place changes the result.
    auto ramp = [](int rows, int columns) {
        image<float> im(rows, columns);
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < columns; ++j)
                im.data[i][j] = static_cast<float>(i * 100 + j) * 0.37f;
        return im;
    };
    // Compares exact values and sizes, not values within a tolerance.
    auto same = [](const image<float>& a, const image<float>& b) {
        if (a.row_size() != b.row_size() || a.column_size() != b.column_size())
            return false;
        for (int i = 0; i < a.row_size(); ++i)
            for (int j = 0; j < a.column_size(); ++j)
                if (a.data[i][j] != b.data[i][j])
                    return false;
        return true;
    };
    // One thread, and counts that split the rows unevenly.
    for (int threads : {1, 3, 8}) {
        SigProc2D sp;
        stdout_of([&] {
            sp.edit_scan_conv_thread_number(threads);
            sp.edit_scan_conv_us_image_parameters(10, 10);
            sp.edit_scan_conv_image_size(64, 32);
        });
        const image<float> frame = ramp(10, 10);
        image<float> expected;
        // The reference conversion writes into a separate, empty output.
        stdout_of([&] { sp.apply_scan_conv(frame, expected); });
        image<float> im = frame;
        // The 64 x 32 output differs from the 10 x 10 frame, so the image must be resized while it
        // is also the input.
        stdout_of([&] { sp.apply_scan_conv(im, im); });
        EXPECT_TRUE(same(im, expected)) << threads << " threads, resized";
        // A positive sum shows the frame's values reached the output instead of the zeros of the
        // resize.
        EXPECT_GT(im.sum(), 0.0f);

        // Output size now equals the frame's 48 x 64, so no resize happens.
        stdout_of([&] {
            sp.edit_scan_conv_us_image_parameters(48, 64);
            sp.edit_scan_conv_image_size(48, 64);
            sp.edit_scan_conv_depth(0.0f, 1000.0f);
        });
        const image<float> square = ramp(48, 64);
        // The output starts as a copy of the frame, so out-of-sector pixels keep the frame's
        // values, as they do when the image is its own output.
        image<float> expected_square = square;
        stdout_of([&] { sp.apply_scan_conv(square, expected_square); });
        image<float> im_square = square;
        // A silent call shows that no resize warning was needed.
        EXPECT_EQ("", stdout_of([&] { sp.apply_scan_conv(im_square, im_square); }));
        EXPECT_TRUE(same(im_square, expected_square)) << threads << " threads, same size";
    }
}
