// SPDX-License-Identifier: Apache-2.0
// Scan converter: the conversions (list order, whole image, over the pool,
// row-table forms) and the sector fills.
#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ThreadPool.h"
#include "image.h"
#include "support/quiet_stdout.h"
#include "scan_conversion_float.h"
#include "support/scan_test_support.h"

namespace {

image<float> ramp_frame(int nline, int npoint)
{
    image<float> frame(nline, npoint);
    for (int l = 0; l < nline; ++l)
        for (int k = 0; k < npoint; ++k)
            frame.data[l][k] = static_cast<float>(l * 1000 + k) * 0.37f;
    return frame;
}

bool same_image(const image<float>& a, const image<float>& b)
{
    if (a.Nrow != b.Nrow || a.Ncolumn != b.Ncolumn)
        return false;
    for (int r = 0; r < a.Nrow; ++r)
        for (int c = 0; c < a.Ncolumn; ++c)
            if (!(a.data[r][c] == b.data[r][c]))
                return false;
    return true;
}

} // namespace

TEST(ScanConvConversion, SameImageWhateverTheThreadCount)
{
    scan_conv sc(64, 500, 512, 512);
    check_program_geometry(sc);
    const image<float> frame = ramp_frame(10, 10);
    image<float> reference(64, 32);
    sc.image_scan_conversion_raw(frame, reference);

    for (int threads : {1, 3, 8}) {
        sc.thread_number = threads;
        sc.setUp(std::make_shared<ThreadPool>(static_cast<size_t>(threads)));
        image<float> out(64, 32);
        sc.image_scan_conversion(frame, out);
        EXPECT_TRUE(same_image(out, reference)) << threads;
    }
    // More ranges than pixels, no pool, and a count below 1.
    sc.thread_number = 600;
    image<float> many(64, 32);
    sc.image_scan_conversion(frame, many);
    EXPECT_TRUE(same_image(many, reference));
    sc.setUp(nullptr);
    sc.thread_number = 0;
    image<float> inline_out(64, 32);
    const std::string out = captured([&] { sc.image_scan_conversion(frame, inline_out); });
    EXPECT_EQ(out, "Warning, number of thread must be at least 1, taking 1 instead of 0\n");
    EXPECT_TRUE(same_image(inline_out, reference));

    // The row-table forms write the object's own image.
    sc.thread_number = 3;
    sc.setUp(std::make_shared<ThreadPool>(3));
    sc.image_scan_conversion(frame.data);
    for (int ix = 0; ix < 64; ++ix)
        for (int iy = 0; iy < 32; ++iy)
            ASSERT_EQ(sc.image_out[ix][iy], reference.data[ix][iy]);
}

TEST(ScanConvConversion, RangeClamping)
{
    scan_conv sc(64, 500, 512, 512);
    check_program_geometry(sc);
    const image<float> frame = ramp_frame(10, 10);
    image<float> reference(64, 32);
    reference.reset(-1.0f);
    sc.image_scan_conversion_raw(frame, reference);

    image<float> out(64, 32);
    out.reset(-1.0f);
    sc.partial_scan_conversion(frame, out, -5, sc.N_point_to_change + 100);
    EXPECT_TRUE(same_image(out, reference));

    image<float> untouched(64, 32);
    untouched.reset(-1.0f);
    sc.partial_scan_conversion(frame, untouched, 10, 5);
    sc.partial_scan_conversion(frame, untouched, sc.N_point_to_change, sc.N_point_to_change + 3);
    for (int ix = 0; ix < 64; ++ix)
        for (int iy = 0; iy < 32; ++iy)
            ASSERT_EQ(untouched.data[ix][iy], -1.0f);

    // A middle range writes exactly its own pixels.
    image<float> middle(64, 32);
    middle.reset(-1.0f);
    sc.partial_scan_conversion(frame, middle, 100, 199);
    for (int i = 0; i < sc.N_point_to_change; ++i) {
        const int ix = sc.point_to_change_index[0][i];
        const int iy = sc.point_to_change_index[1][i];
        EXPECT_EQ(middle.data[ix][iy], (i >= 100 && i <= 199) ? reference.data[ix][iy] : -1.0f);
    }

    // The row-table form into the object's image.
    sc.partial_scan_conversion(frame.data, -5, 1 << 30);
    for (int ix = 0; ix < 64; ++ix)
        for (int iy = 0; iy < 32; ++iy)
            if (reference.data[ix][iy] != -1.0f) {
                ASSERT_EQ(sc.image_out[ix][iy], reference.data[ix][iy]);
            }
}

TEST(ScanConvConversion, SectorFills)
{
    scan_conv sc(64, 500, 512, 512);
    check_program_geometry(sc);
    image<float> mask(64, 32);
    mask.reset(5.0f);
    sc.change_image_background(mask, 0.0f);
    sc.change_image_value(mask, 1.0f);
    EXPECT_EQ(mask.sum(), 518.0f);
    for (int i = 0; i < sc.N_out; ++i)
        EXPECT_EQ(mask.data[sc.out_index[0][i]][sc.out_index[1][i]], 0.0f);

    // The wedge: symmetric about the depth axis, widening with depth.
    for (int iy = 0; iy < 32; ++iy)
        for (int ix = 0; ix < 32; ++ix)
            EXPECT_EQ(mask.data[ix][iy], mask.data[63 - ix][iy]);

    // Three-argument forms copy the input (size included) first.
    image<float> in(64, 32);
    in.reset(9.0f);
    image<float> out(3, 3);
    sc.change_image_background(in, out, 2.0f);
    ASSERT_EQ(out.Nrow, 64);
    ASSERT_EQ(out.Ncolumn, 32);
    EXPECT_EQ(out.sum(), 518.0f * 9.0f + 1530.0f * 2.0f);
    image<float> out2(1, 1);
    sc.change_image_value(in, out2, 4.0f);
    EXPECT_EQ(out2.sum(), 518.0f * 4.0f + 1530.0f * 9.0f);

    // The forms on the object's own image.
    sc.change_image_background(-1.0f);
    sc.change_image_value(3.0f);
    double total = 0.0;
    for (int ix = 0; ix < 64; ++ix)
        for (int iy = 0; iy < 32; ++iy)
            total += sc.image_out[ix][iy];
    EXPECT_EQ(total, 518.0 * 3.0 - 1530.0);
}

TEST(ScanConvConversion, StaleTableIsNotApplied)
{
    scan_conv sc(64, 500, 512, 512);
    check_program_geometry(sc);
    const image<float> frame = ramp_frame(10, 10);

    // Same pixel count, other shape: the lists name rows the new shape lacks.
    std::string out = captured([&] { sc.edit_image_size(32, 64); });
    image<float> small(32, 64);
    out = captured([&] {
        sc.image_scan_conversion(frame, small);
        sc.change_image_background(small, 1.0f);
        sc.change_image_value(small, 1.0f);
        sc.image_scan_conversion_raw(frame.data);
    });
    EXPECT_TRUE(contains(out, "Warning, scan conversion table does not fit the current sizes"));
    EXPECT_EQ(small.sum(), 0.0f);

    // Another pixel count: the lists were cleared (every entry names pixel
    // (0, 0)) while the counts still fit them; they are not applied either.
    out = captured([&] { sc.edit_image_size(40, 40); });
    image<float> cleared(40, 40);
    out = captured([&] {
        sc.image_scan_conversion(frame, cleared);
        sc.change_image_value(cleared, 1.0f);
    });
    EXPECT_TRUE(contains(out, "Warning, scan conversion table does not fit the current sizes"));
    EXPECT_EQ(cleared.sum(), 0.0f);

    // Fewer pixels: the counts exceed the new lists.
    out = captured([&] { sc.edit_image_size(4, 4); });
    image<float> tiny(4, 4);
    out = captured([&] { sc.change_image_background(tiny, 1.0f); });
    EXPECT_TRUE(contains(out, "Warning, scan conversion table does not fit the current sizes"));
    EXPECT_EQ(tiny.sum(), 0.0f);

    // A frame smaller than the table's lines and samples.
    {
        QuietStdout quiet;
        sc.edit_image_size(64, 32);
        sc.kernel_calculation();
    }
    image<float> short_frame(10, 5);
    image<float> result(64, 32);
    out = captured([&] { sc.image_scan_conversion(short_frame, result); });
    EXPECT_TRUE(contains(out, "Warning, scan conversion table does not fit the current sizes"));

    // A fresh table applies again.
    out = captured([&] { sc.image_scan_conversion(frame, result); });
    EXPECT_EQ(out, "");
    EXPECT_GT(result.sum(), 0.0f);
}

// A frame or an output that does not fit the table is refused: nothing is
// written, and the error code says so (3), for every form.
TEST(ScanConvConversion, RefusalSetsTheErrorCode)
{
    struct Case {
        const char* what;
        int frame_rows, frame_columns, out_rows, out_columns;
        void (*convert)(scan_conv&, const image<float>&, image<float>&);
    };
    const auto threaded = [](scan_conv& sc, const image<float>& in, image<float>& out) {
        sc.image_scan_conversion(in, out);
    };
    const auto here = [](scan_conv& sc, const image<float>& in, image<float>& out) {
        sc.image_scan_conversion_raw(in, out);
    };
    const auto part = [](scan_conv& sc, const image<float>& in, image<float>& out) {
        sc.partial_scan_conversion(in, out, 0, sc.N_point_to_change - 1);
    };
    const Case cases[] = {
        {"one line short, threaded", 9, 10, 64, 32, threaded},
        {"one line short, calling thread", 9, 10, 64, 32, here},
        {"one line short, range", 9, 10, 64, 32, part},
        {"one sample short", 10, 9, 64, 32, threaded},
        {"output one row short", 10, 10, 63, 32, threaded},
        {"output one column short", 10, 10, 64, 31, here},
    };
    for (const Case& c : cases) {
        scan_conv sc(64, 500, 512, 512);
        check_program_geometry(sc);
        ASSERT_EQ(0, sc.error);
        const image<float> frame = filled(c.frame_rows, c.frame_columns, 1.0f);
        image<float> out = filled(c.out_rows, c.out_columns, -2.0f);
        const std::string text = captured([&] { c.convert(sc, frame, out); });
        EXPECT_TRUE(contains(text, "Warning, scan conversion table does not fit")) << c.what;
        EXPECT_EQ(3, sc.error) << c.what;
        EXPECT_EQ(-2.0f * static_cast<float>(c.out_rows * c.out_columns), out.sum()) << c.what;
    }
    // A conversion that fits leaves the code as it is.
    scan_conv sc(64, 500, 512, 512);
    check_program_geometry(sc);
    image<float> out(64, 32);
    sc.image_scan_conversion(ramp_frame(10, 10), out);
    EXPECT_EQ(0, sc.error);
}

// ---------------------------------------------------------------------------
// Whole-image conversions against the list order

namespace {

void copy_to_image_out(scan_conv& sc, const image<float>& im)
{
    for (int ix = 0; ix < sc.Nx; ++ix)
        std::copy(im.data[ix], im.data[ix] + sc.Ny, sc.image_out[ix]);
}

} // namespace

// An image given as its own input is read from a copy: the result is that
// of a conversion from a separate frame (pixels outside the sector keep the
// frame's values). Workers used to read pixels other workers had already
// written.
TEST(ScanConvConversion, ImageAsItsOwnInput)
{
    QuietStdout quiet;
    // Frame and output of the same size: 48 lines of 64 samples, 48 x 64 pixels.
    scan_conv sc(48, 64, 48, 64);
    sc.edit_sampling_us(1.0f, 1, 1540.0f, 64);
    sc.edit_scanning(120.0f, 48, delta_theta_constant);
    sc.edit_depth(0.0f, 1000.0f);
    sc.kernel_calculation();
    ASSERT_GT(sc.N_point_to_change, 1000);
    std::mt19937 rng(7u);
    image<float> frame(48, 64);
    std::uniform_real_distribution<float> value(0.0f, 1000.0f);
    for (int l = 0; l < 48; ++l)
        for (int k = 0; k < 64; ++k)
            frame.data[l][k] = value(rng);
    image<float> expected = frame;
    sc.partial_scan_conversion(frame, expected, 0, sc.N_point_to_change - 1);

    for (int threads : {1, 3, 8}) {
        sc.thread_number = threads;
        sc.setUp(std::make_shared<ThreadPool>(static_cast<size_t>(threads)));
        for (int repeat = 0; repeat < 5; ++repeat) {
            image<float> im = frame;
            sc.image_scan_conversion(im, im);
            ASSERT_TRUE(same_bits(im, expected)) << threads << " threads";
        }
    }
    image<float> raw = frame;
    sc.image_scan_conversion_raw(raw, raw);
    EXPECT_TRUE(same_bits(raw, expected));
    image<float> partial = frame;
    sc.partial_scan_conversion(partial, partial, -3, sc.N_point_to_change + 3);
    EXPECT_TRUE(same_bits(partial, expected));

    // The object's own image given as the row-table input.
    copy_to_image_out(sc, frame);
    sc.image_scan_conversion(sc.image_out);
    EXPECT_TRUE(same_bits(image_out_of(sc), expected));
    copy_to_image_out(sc, frame);
    sc.partial_scan_conversion(sc.image_out, 0, sc.N_point_to_change - 1);
    EXPECT_TRUE(same_bits(image_out_of(sc), expected));
}

// Another mechanism (written directly) writes each pixel with the previous
// pixel's sum, that is 0, with one warning line per pixel: whole lines, even
// from several workers at once.
TEST(ScanConvConversion, UndefinedMechanismLinesStayWhole)
{
    scan_conv sc(64, 500, 512, 512);
    {
        QuietStdout quiet;
        sc.edit_us_image_parameters(10, 10);
        sc.edit_image_size(128, 64);
        sc.kernel_calculation();
    }
    const int n = sc.N_point_to_change;
    ASSERT_GT(n, 1500);
    sc.thread_number = 8;
    sc.setUp(std::make_shared<ThreadPool>(8));
    sc.mechanism = static_cast<Mechanism>(3);
    const image<float> frame = ramp_frame(10, 10);
    for (int repeat = 0; repeat < 4; ++repeat) {
        image<float> out = filled(128, 64, 5.0f);
        const std::vector<std::string> lines =
            lines_of(captured([&] { sc.image_scan_conversion(frame, out); }));
        ASSERT_EQ(static_cast<size_t>(n), lines.size());
        for (const std::string& line : lines)
            ASSERT_EQ("Warning, MechanismType undefined", line);
        EXPECT_EQ(5.0f * static_cast<float>(sc.N_out), out.sum());
    }
}

// With another mechanism no neighbour index is read: fewer lines than the
// last table had must not make the table look stale (kernel_calculation
// used to print the stale-table warning and the conversion was refused).
TEST(ScanConvConversion, UndefinedMechanismAfterFewerLines)
{
    scan_conv sc(10, 30, 20, 20);
    {
        QuietStdout quiet;
        sc.kernel_calculation();
    }
    sc.mechanism = static_cast<Mechanism>(3);
    std::string out = captured([&] {
        sc.edit_Nline(4);
        sc.kernel_calculation();
    });
    EXPECT_FALSE(contains(out, "Warning, scan conversion table does not fit")) << out;
    const int n = sc.N_point_to_change;
    ASSERT_GT(n, 0);
    image<float> frame(4, 30);
    frame.reset(1.0f);
    image<float> result = filled(20, 20, 5.0f);
    out = captured([&] { sc.image_scan_conversion(frame, result); });
    EXPECT_FALSE(contains(out, "Warning, scan conversion table does not fit")) << out;
    EXPECT_EQ(static_cast<size_t>(n), lines_of(out).size());
    EXPECT_EQ(5.0f * static_cast<float>(sc.N_out), result.sum());
}
