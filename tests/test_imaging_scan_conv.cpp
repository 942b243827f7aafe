// SPDX-License-Identifier: Apache-2.0
// Scan converter: settings and geometry, conversion table, conversions,
// sector fills and text dumps.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ThreadPool.h"
#include "image.h"
#include "quiet_stdout.h"
#include "scan_conversion_float.h"
#include "scan_test_support.h"

namespace {

// Runs f while Google Test captures standard output and returns what f printed, so a test can
// compare exact warning text. Output sent to standard error is not captured.
template <class F>
std::string captured(F&& f)
{
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// A plain substring test. An empty needle always matches, because find of an empty string returns
// 0.
bool contains(const std::string& text, const std::string& needle)
{
    return text.find(needle) != std::string::npos;
}

// The geometry of the imaging check program: 10 lines of 10 samples, a
// 60-degree sector and a 64 x 32 output.
void check_program_geometry(scan_conv& sc)
{
    // The three calls below print warnings and resize notices (CheckProgramGeometry shows them).
    // Silencing them keeps the tests that only need the table free of noise.
    QuietStdout quiet;
    // 10 lines of 10 samples. Rf is clamped to 0.999 × 9 × 0.009625 mm, because only nine sample
    // steps exist.
    sc.edit_us_image_parameters(10, 10);
    sc.edit_image_size(64, 32);
    // Must come after both size edits: the table is built for the sizes in force. The tests that
    // use this helper rely on its 518 inside and 1530 outside pixels.
    sc.kernel_calculation();
}

// Splits on newlines; getline drops each terminator. A trailing newline adds no empty last entry,
// and empty text gives an empty vector.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

} // namespace

// ---------------------------------------------------------------------------
// Settings and acquisition geometry

TEST(ScanConvSettings, DefaultReport)
{
    // The arguments are Nline, Npoint, Nx and Ny, in the order print reports them.
    scan_conv sc(64, 500, 512, 512);
    // dr follows speed / (2 × rate): 1540 m/s at 80 MHz gives 19.25 µm per sample, halved for the
    // round trip to 9.625 µm, that is 0.009625 mm.
    const std::vector<std::string> expected = {
        "scan conversion parameters:",
        "Nline = 64",
        "Npoint = 500",
        "Nx = 512",
        "Ny = 512",
        "error = 0",
        "interpolation_type: bilinear interpolation",
        "R0 = 0",
        "Rf = 200",
        "Rmin = 0",
        "Rmax = 200",
        "mechanism type: pure rotation",
        "scanning option: delta theta constant",
        "rb = 0",
        "sector (degree) = 60",
        "sector (rad) = 1.0472",
        "total sector (degree) = 360",
        "total sector (rad) = 6.28319",
        "dx (total displacement of the chart) = 0",
        "h0 = 0",
        "li = 0",
        "ti = 0",
        "ti_rd = 0 rad",
        "rtang = 0",
        "x0 = 0",
        "decimation = 1",
        "sampling rate = 80 MHz",
        "true sampling rate = 80 MHz",
        "speed of sound = 1540 m.s^{-1}",
        "dr (sampling depth) = 0.009625 mm",
        "delay (us) = 0",
        "delay (mm) = 0",
        "N point to change = 1",
        "N out = 1",
    };
    // Comparing vectors of lines, not one string, makes a failure show which line differs.
    EXPECT_EQ(lines_of(captured([&] { sc.print(); })), expected);
    // The report prints six significant digits, so the exact float fields are checked separately.
    // 60° in radians, rounded to float, is exactly 1.0471976f.
    EXPECT_EQ(sc.sector_rad, 1.0471976f);
    EXPECT_EQ(sc.total_sector_rad, 6.2831855f);
}

TEST(ScanConvSettings, SamplingAndDelays)
{
    scan_conv sc(64, 500, 512, 512);
    EXPECT_EQ(sc.dr, 0.009625f);
    // These are the constructor's defaults again, so dr must come out unchanged.
    sc.edit_sampling_us(80.0f, 1, 1540.0f, 500);
    EXPECT_EQ(sc.dr, 0.009625f);
    EXPECT_EQ(sc.true_sampling_rate, 80.0f);

    // Delay conversion uses the same halved speed: 10 µs × 1540 m/s / 2 = 7.7 mm. The mm form must
    // give back 10 µs.
    sc.edit_delay_us(10.0f);
    EXPECT_FLOAT_EQ(sc.delay_mm, 7.7f);
    sc.edit_delay_mm(7.7f);
    EXPECT_FLOAT_EQ(sc.delay_us, 10.0f);

    // A coarser step is reached through an integer decimation; dr keeps the
    // requested value and the line prints the step actually achieved.
    std::string out = captured([&] { sc.edit_sampling_mm(0.03f, 500); });
    // 0.03 / 0.009625 ≈ 3.12 gives a decimation of 3. The achieved step is 3 × 0.009625 = 0.028875
    // mm and the rate is 80 / 3 MHz, while dr keeps the requested 0.03.
    EXPECT_EQ(sc.dr, 0.03f);
    EXPECT_EQ(sc.decimation, 3);
    EXPECT_EQ(sc.true_sampling_rate, 80.0f / 3.0f);
    EXPECT_EQ(out, "true sampling depth is 0.028875 mm ???\n");

    // A decimation of 0, given or derived, is taken as 1.
    out = captured([&] { sc.edit_sampling_us(40.0f, 0, 1540.0f, 500); });
    EXPECT_EQ(out, "Warning, decimation must be at least 1, taking 1 instead of 0\n");
    EXPECT_EQ(sc.decimation, 1);
    EXPECT_EQ(sc.true_sampling_rate, 40.0f);
    EXPECT_EQ(sc.dr, 0.01925f);
    // 0.001 mm is finer than the 0.01925 mm native step, so the derived decimation is below 1. The
    // exact value after "instead of" is not pinned; the achieved step stays 0.01925 while dr keeps
    // 0.001.
    out = captured([&] { sc.edit_sampling_mm(0.001f, 500); });
    EXPECT_TRUE(contains(out, "Warning, decimation must be at least 1, taking 1 instead of "));
    EXPECT_TRUE(contains(out, "true sampling depth is 0.01925 mm ???\n"));
    EXPECT_EQ(sc.decimation, 1);
    EXPECT_EQ(sc.dr, 0.001f);
    // Shows that the rate was not divided by the refused zero decimation.
    EXPECT_TRUE(std::isfinite(sc.true_sampling_rate));
}

// The decimation a requested step asks for is shown as a whole number;
// one that does not fit an int has its own warning.
TEST(ScanConvSettings, DecimationWarnings)
{
    // One requested step, the first line it must print (or none), and the decimation that must
    // result.
    struct Case {
        float dr;
        std::string warning; // empty: none
        int decimation;
    };
    // With a 1 MHz rate and 1000 m/s the ratio is 2 dr, exactly.
    const std::vector<Case> cases = {
        {2.0f, "", 4},
        {0.25f, "Warning, decimation must be at least 1, taking 1 instead of 0\n", 1},
        {-2.0f, "Warning, decimation must be at least 1, taking 1 instead of -4\n", 1},
        {536870912.0f, "", 1073741824},
        {1073741824.0f, "Warning, decimation can't be more than 2147483647, taking 1 instead of 2147483648\n", 1},
        {2147483648.0f, "Warning, decimation can't be more than 2147483647, taking 1 instead of 4294967296\n", 1},
        {std::nanf(""), "Warning, decimation must be at least 1, taking 1 instead of nan\n", 1},
    };
    // A fresh object per case, so one case's decimation cannot leak into the next.
    for (const Case& c : cases) {
        scan_conv sc(8, 50, 16, 16);
        // 1 MHz at 1000 m/s gives a 0.5 mm native step, so the asked decimation is dr / 0.5 = 2
        // dr. 2 → 4 and 0.25 → 0.5, printed as 0. 536870912 → 2^30 fits an int. 1073741824 → 2^31
        // = 2147483648 exceeds 2147483647 and is refused.
        sc.edit_sampling_us(1.0f, 1, 1000.0f, 50);
        const std::string out = captured([&] { sc.edit_sampling_mm(c.dr, 50); });
        // Only the first line is compared: a "true sampling depth" line may follow the warning.
        const std::string first_line = out.substr(0, out.find('\n') + 1);
        if (c.warning.empty())
            EXPECT_EQ(first_line.rfind("true sampling depth is ", 0), 0u) << c.dr << ": " << out;
        else
            EXPECT_EQ(first_line, c.warning) << c.dr;
        EXPECT_EQ(sc.decimation, c.decimation) << c.dr;
    }
}

// With 500 samples and no delay, the deepest sample is index 499: 499 × 0.009625 = 4.802875 mm.
TEST(ScanConvSettings, MaximumDepthOnDefaults)
{
    scan_conv sc(64, 500, 512, 512);
    float rmin = -1.0f;
    float rmax = -1.0f;
    // The printed line shows the asked Rmin and Rmax (the defaults 0 and 200) before the limits
    // are returned.
    const std::string out = captured([&] { sc.get_maximum_depth(rmin, rmax); });
    EXPECT_TRUE(contains(out, "(scan::conv::calcul_maximum_depth()) Scan conversion edit depth, "
                              "asked: Rmin = 0, Rmax = 200 and dr = 0.009625\n"));
    EXPECT_EQ(rmin, 0.0f);
    EXPECT_FLOAT_EQ(rmax, 4.802875f);
}

TEST(ScanConvSettings, DepthValidation)
{
    struct Case {
        float r0;
        float rf;
        std::vector<std::string> warnings;
        float expected_r0;
    };
    // The deepest reachable depth, (Npoint − 1) × dr, against which every case's Rf and Rmax are
    // checked.
    const float rmax = 499.0f * 0.009625f;
    // The cases are: Rf above the limit and clamped; a range wholly past the limit, where the
    // limit range is taken and R0 becomes 0; and Rf below R0, where Rf is first set to 10, then
    // clamped for being too high, while R0 keeps 3.
    const std::vector<Case> cases = {
        {0.0f, 200.0f, {"Warning, Rf is too high, taking 4.80288\n"}, 0.0f},
        {10.0f,
         20.0f,
         {"Warning, you asked for a scan from 10 to 20whereas limit scan depth is from 0 to "
          "4.80288... Verify your settings, limit scan depth is taken for calculation.\n"},
         0.0f},
        {3.0f,
         2.0f,
         {"Warning, Rf can't be smaller than R0, taking 10\n",
          "Warning, Rf is too high, taking 4.80288\n"},
         3.0f},
    };
    for (const Case& c : cases) {
        scan_conv sc(64, 500, 512, 512);
        const std::string out = captured([&] { sc.edit_depth(c.r0, c.rf); });
        // Each warning is searched for after the end of the previous match, so both presence and
        // order are checked.
        size_t from = 0;
        for (const std::string& w : c.warnings) {
            const size_t at = out.find(w, from);
            EXPECT_NE(at, std::string::npos) << w << " in\n" << out;
            // On a miss the search start stays put, so the warnings after it are still looked for.
            from = (at == std::string::npos) ? from : at + w.size();
        }
        EXPECT_EQ(sc.R0, c.expected_r0);
        // Every case ends with Rf at 0.999 × Rmax, never Rmax itself.
        EXPECT_FLOAT_EQ(sc.Rf, 0.999f * rmax);
        EXPECT_FLOAT_EQ(sc.Rmax, rmax);
    }
}

// The cases are: a negative sector takes its absolute value; zero becomes 60; values above one
// turn are taken modulo 360; exactly 360 is kept. 720 modulo 360 is 0 and falls into the zero
// case.
TEST(ScanConvSettings, SectorValidation)
{
    struct Case {
        float sector;
        std::string warning; // empty: no warning
        float expected;
    };
    const std::vector<Case> cases = {
        {-30.0f, "Warning, sector can't be negative, we take 30 instead of -30\n", 30.0f},
        {0.0f, "Warning, sector can't be equal to zero, we take 60\xc2\xb0 as default sector instead of 0\n",
         60.0f},
        {400.0f,
         "Warning, sector can't be superior to one turn, taking modulo 360 value: 40 instead of "
         "400\n",
         40.0f},
        {360.0f, "", 360.0f},
        {45.0f, "", 45.0f},
        // A whole number of turns leaves no sector: taken as a zero one.
        {720.0f, "Warning, sector can't be equal to zero, we take 60\xc2\xb0 as default sector", 60.0f},
    };
    for (const Case& c : cases) {
        // The line count given to edit_scanning matches the constructor's Nline of 8.
        scan_conv sc(8, 50, 16, 16);
        const std::string out =
            captured([&] { sc.edit_scanning(c.sector, 8, delta_theta_constant); });
        if (c.warning.empty())
            EXPECT_EQ(out, "") << c.sector;
        else
            EXPECT_TRUE(contains(out, c.warning)) << c.sector << ": " << out;
        EXPECT_EQ(sc.sector, c.expected);
        // Converted in double, then rounded to float, and compared exactly.
        EXPECT_EQ(sc.sector_rad, static_cast<float>(c.expected * 3.141592653589793 / 180.0));
    }
}

TEST(ScanConvSettings, SweptSectorAndMechanismWarnings)
{
    // The edit_mechanism arguments after the mechanism are rb, dx, h0, li and ti, as the later
    // warnings and fields show.
    scan_conv sc(8, 50, 16, 16);
    std::string out = captured([&] {
        // A 40-long chart at height 20 spans atan(20 / 20) = 45° on each side, so the mechanism
        // sweeps 90°. li and ti are zeroed for this mechanism.
        sc.edit_mechanism(linear_displacement, 5.0f, 40.0f, 20.0f, 1.0f, 3.0f);
        // 120° exceeds the 90° swept, so the sector is clamped to 90.
        sc.edit_scanning(120.0f, 8, delta_theta_constant);
    });
    EXPECT_EQ(sc.mechanism, linear_displacement);
    EXPECT_FLOAT_EQ(sc.total_sector, 90.0f);
    EXPECT_EQ(sc.li, 0.0f);
    EXPECT_EQ(sc.ti, 0.0f);
    EXPECT_TRUE(contains(
        out, "Warning, sector exceed total sector swept by the mechanism, take maximum value: 90\n"));
    EXPECT_FLOAT_EQ(sc.sector, 90.0f);

    // A zero chart length or height keeps the whole previous mechanism.
    out = captured([&] { sc.edit_mechanism(lounger, 1.0f, 0.0f, 20.0f, 2.0f, 5.0f); });
    EXPECT_EQ(out, "Warning h0 and dx can't be equal to 0 for lounger, no changement of mechanism\n");
    EXPECT_EQ(sc.mechanism, linear_displacement);
    EXPECT_EQ(sc.rb, 5.0f);
    scan_conv pure(8, 50, 16, 16);
    // The same rule for linear displacement with h0 = 0, on an object still at its default pure
    // rotation.
    out = captured([&] { pure.edit_mechanism(linear_displacement, 1.0f, 40.0f, 0.0f, 0.0f, 0.0f); });
    EXPECT_EQ(out, "Warning h0 and dx can't be equal to 0 for linear displacement, no changement of "
                   "mechanism\n");
    EXPECT_EQ(pure.mechanism, pure_rotation);

    // Out of range: pure rotation with the given rb, every other value 0.
    out = captured([&] { sc.edit_mechanism(static_cast<Mechanism>(5), 3.0f, 4.0f, 5.0f, 6.0f, 7.0f); });
    EXPECT_EQ(out, "Warning mechanism must be in [0;2], taking default value 0 (pure rotation)\n");
    EXPECT_EQ(sc.mechanism, pure_rotation);
    EXPECT_EQ(sc.rb, 3.0f);
    // A single sum stands for the zeroed mechanism fields.
    EXPECT_EQ(sc.dx + sc.h0 + sc.li + sc.ti + sc.ti_rd + sc.rtang + sc.x0, 0.0f);
}

// For every mechanism and option, line angles must run from −sector/2 to +sector/2, strictly
// increasing. The lounger with constant Δx is shifted by its tilt ti_rd.
TEST(ScanConvSettings, LineAngles)
{
    QuietStdout quiet;
    const int n = 9;
    struct Case {
        Mechanism mechanism;
        ScanningOption option;
    };
    const std::vector<Case> cases = {
        {pure_rotation, delta_theta_constant}, {pure_rotation, delta_x_constant},
        {linear_displacement, delta_theta_constant}, {linear_displacement, delta_x_constant},
        {lounger, delta_theta_constant}, {lounger, delta_x_constant},
    };
    for (const Case& c : cases) {
        scan_conv sc(n, 50, 16, 16);
        sc.edit_mechanism(c.mechanism, 5.0f, 40.0f, 20.0f, 2.0f, 4.0f);
        sc.edit_scanning(50.0f, n, c.option);
        sc.calcul_transducer_position();
        const float offset = (c.mechanism == lounger && c.option == delta_x_constant) ? sc.ti_rd : 0.0f;
        EXPECT_EQ(sc.thetai[0], (-sc.sector_rad) * 0.5f - offset);
        EXPECT_EQ(sc.thetai[n - 1], 0.5f * sc.sector_rad - offset);
        for (int l = 1; l < n; ++l)
            EXPECT_GT(sc.thetai[l], sc.thetai[l - 1]) << c.mechanism << " " << c.option;
        if (c.option == delta_theta_constant) {
            // Stops before the last line, whose angle was already checked exactly against the half
            // sector. Constant Δθ means each step is sector / (n − 1).
            for (int l = 1; l < n - 1; ++l)
                EXPECT_EQ(sc.thetai[l], sc.thetai[l - 1] + sc.sector_rad / static_cast<float>(n - 1));
        } else {
            // Constant Δx means equal steps in tan θ, that is equal lateral spacing along a flat
            // line. The first step is the reference, with 1e-5 slack.
            const float step = std::tan(sc.thetai[1]) - std::tan(sc.thetai[0]);
            for (int l = 1; l < n; ++l)
                EXPECT_NEAR(std::tan(sc.thetai[l]) - std::tan(sc.thetai[l - 1]), step, 1e-5f);
        }
        for (int l = 0; l < n; ++l) {
            if (c.mechanism == pure_rotation) {
                EXPECT_EQ(sc.ri[l], sc.rb);
            }
            if (c.mechanism == linear_displacement) {
                // For a linear displacement, the range to the transducer is |rb| / cos θ: the
                // distance along angle θ to a line |rb| away.
                EXPECT_FLOAT_EQ(sc.ri[l], std::fabs(sc.rb) / std::cos(sc.thetai[l]));
            }
        }
    }
}

TEST(ScanConvSettings, LoungerWithoutTilt)
{
    // Three lines over 40° put the middle line at angle 0.
    scan_conv sc(3, 50, 16, 16);
    {
        QuietStdout quiet;
        sc.edit_mechanism(lounger, 5.0f, 40.0f, 20.0f, 2.0f, 0.0f);
        sc.edit_scanning(40.0f, 3, delta_theta_constant);
        sc.calcul_transducer_position();
    }
    EXPECT_EQ(sc.ti_rd, 0.0f);
    // With no tilt, rtang equals the arm li (2), the middle transducer sits at (0, rb), and x0 =
    // li / cos(sector / 2).
    EXPECT_EQ(sc.rtang, 2.0f);
    EXPECT_EQ(sc.thetai[1], 0.0f);
    EXPECT_EQ(sc.xi[1], 0.0f);
    EXPECT_EQ(sc.yi[1], 5.0f);
    EXPECT_EQ(sc.ri[1], 5.0f);
    EXPECT_FLOAT_EQ(sc.x0, 2.0f / std::cos(sc.sector_rad / 2.0f));

    // rb = 0 gives ri no sign: the depths are taken positive.
    const std::string out = captured([&] {
        sc.edit_mechanism(lounger, 0.0f, 40.0f, 20.0f, 2.0f, 0.0f);
        sc.calcul_transducer_position();
    });
    EXPECT_TRUE(contains(out, "Warning, rb = 0 for lounger"));
    for (int l = 0; l < 3; ++l) {
        EXPECT_TRUE(std::isfinite(sc.ri[l]));
        EXPECT_GE(sc.ri[l], 0.0f);
    }
}

TEST(ScanConvSettings, CountsBelowTwoAreRefused)
{
    std::string out;
    {
        // Captured by hand rather than through captured(), because the object must outlive the
        // capture so its fields can be checked.
        testing::internal::CaptureStdout();
        scan_conv small(1, 0, 1, -3);
        out = testing::internal::GetCapturedStdout();
        // The constructor replaces each count below 2 with 2 ("taking"). The edit methods below
        // keep the previous value instead ("keeping").
        EXPECT_EQ(small.Nline, 2);
        EXPECT_EQ(small.Npoint, 2);
        EXPECT_EQ(small.Nx, 2);
        EXPECT_EQ(small.Ny, 2);
    }
    EXPECT_TRUE(contains(out, "Warning, number of lines must be at least 2, taking 2 instead of 1\n"));

    scan_conv sc(8, 50, 16, 12);
    out = captured([&] {
        sc.edit_Nline(1);
        sc.edit_Npoint(0);
        // edit_image_size takes rows (Nx) then columns (Ny), as the two warnings show.
        sc.edit_image_size(1, -4);
        sc.edit_us_image_parameters(-1, 1);
    });
    EXPECT_TRUE(contains(out, "Warning, number of lines must be at least 2, keeping 8 instead of 1\n"));
    EXPECT_TRUE(contains(out, "Warning, number of points per line must be at least 2, keeping 50 instead of 0\n"));
    EXPECT_TRUE(contains(out, "Warning, number of image rows must be at least 2, keeping 16 instead of 1\n"));
    EXPECT_TRUE(contains(out, "Warning, number of image columns must be at least 2, keeping 12 instead of -4\n"));
    EXPECT_EQ(sc.Nline, 8);
    EXPECT_EQ(sc.Npoint, 50);
    EXPECT_EQ(sc.Nx, 16);
    EXPECT_EQ(sc.Ny, 12);
}

// ---------------------------------------------------------------------------
// Conversion table

TEST(ScanConvTable, CheckProgramGeometry)
{
    scan_conv sc(64, 500, 512, 512);
    // Nine sample steps of 0.009625 mm give the 0.086625 mm limit printed here.
    std::string out = captured([&] { sc.edit_us_image_parameters(10, 10); });
    EXPECT_TRUE(contains(out, "Warning, Rf is too high, taking 0.086625\n"));
    out = captured([&] { sc.edit_image_size(64, 32); });
    EXPECT_EQ(out, "resize vector\nresize matrix\n");
    {
        QuietStdout quiet;
        sc.kernel_calculation();
    }
    EXPECT_EQ(sc.sector, 60.0f);
    EXPECT_EQ(sc.R0, 0.0f);
    EXPECT_EQ(sc.Rf, 0.999f * (9.0f * 0.009625f));
    // 518 inside plus 1530 outside makes 2048 = 64 × 32: every pixel is in exactly one of the two
    // lists.
    EXPECT_EQ(sc.N_point_to_change, 518);
    EXPECT_EQ(sc.N_out, 1530);
    // x runs over 64 rows from −31.5 to +31.5 steps of Rf / 32, centred on the depth axis. y runs
    // from 0 to Rf over 32 columns.
    const float dy = sc.Rf / 32.0f;
    EXPECT_FLOAT_EQ(sc.x_vector[0], -31.5f * dy);
    EXPECT_FLOAT_EQ(sc.x_vector[63], 31.5f * dy);
    EXPECT_EQ(sc.y_vector[0], 0.0f);
    EXPECT_EQ(sc.y_vector[31], sc.Rf);
    // No inside pixel lies in the first column (depth 0) or the last (depth Rf).
    for (int i = 0; i < sc.N_point_to_change; ++i) {
        EXPECT_NE(sc.point_to_change_index[1][i], 0);
        EXPECT_NE(sc.point_to_change_index[1][i], 31);
    }
    // scan_table_fault returns an empty string for a table that passes every check.
    EXPECT_EQ(scan_table_fault(sc), "");
}

// The table checker every test uses: a sound table passes, and each kind of
// damage is reported.
TEST(ScanConvTable, CheckerFindsBrokenTables)
{
    // A label for the failure message and a change that breaks one property of a built table.
    struct Damage {
        const char* what;
        void (*apply)(scan_conv&);
    };
    // The damages, in order: the outside count off by one; a row index equal to Nx; the outside
    // list out of order; an outside entry naming an inside pixel; a line index on the last line; a
    // next line equal to its line; a sample index of −1; and a next sample that is not one past
    // the sample.
    const Damage damages[] = {
        {"count", [](scan_conv& sc) { ++sc.N_out; }},
        {"off the grid", [](scan_conv& sc) { sc.point_to_change_index[0][3] = sc.Nx; }},
        {"order", [](scan_conv& sc) { std::swap(sc.out_index[1][0], sc.out_index[1][sc.N_out - 1]); }},
        {"named twice",
         [](scan_conv& sc) {
             sc.out_index[0][0] = sc.point_to_change_index[0][0];
             sc.out_index[1][0] = sc.point_to_change_index[1][0];
         }},
        {"line", [](scan_conv& sc) { sc.indicial_matrix[2][5] = sc.Nline - 1; }},
        {"next line", [](scan_conv& sc) { sc.indicial_matrix[3][5] = sc.indicial_matrix[2][5]; }},
        {"sample", [](scan_conv& sc) { sc.indicial_matrix[0][7] = -1; }},
        {"pure rotation's next sample", [](scan_conv& sc) { ++sc.indicial_matrix[1][7]; }},
    };
    for (const Damage& d : damages) {
        scan_conv sc(64, 500, 512, 512);
        check_program_geometry(sc);
        // Asserted first, so each detection comes from the damage alone and not from a table that
        // was already broken.
        ASSERT_EQ(scan_table_fault(sc), "");
        d.apply(sc);
        EXPECT_NE(scan_table_fault(sc), "") << d.what;
    }
}

TEST(ScanConvTable, RepeatedCalculationIsIdentical)
{
    QuietStdout quiet;
    scan_conv sc(12, 80, 40, 30);
    sc.edit_scanning(70.0f, 12, delta_x_constant);
    sc.kernel_calculation();
    const int n = sc.N_point_to_change;
    ASSERT_GT(n, 0);
    std::vector<int> lists;
    std::vector<int> indices;
    std::vector<float> weights;
    // Snapshots the two pixel lists (Nx × Ny entries each) and the four index and weight rows (one
    // entry per inside pixel) before rebuilding.
    for (int row = 0; row < 2; ++row)
        lists.insert(lists.end(), sc.point_to_change_index[row], sc.point_to_change_index[row] + sc.Nx * sc.Ny);
    for (int row = 0; row < 4; ++row) {
        indices.insert(indices.end(), sc.indicial_matrix[row], sc.indicial_matrix[row] + n);
        weights.insert(weights.end(), sc.weight_matrix[row], sc.weight_matrix[row] + n);
    }
    // The storage pointers are kept: at unchanged sizes the rebuild must reuse the same rows and
    // must not reallocate them.
    int** const index_storage = sc.indicial_matrix;
    float** const weight_storage = sc.weight_matrix;

    sc.kernel_calculation();
    EXPECT_EQ(sc.N_point_to_change, n);
    EXPECT_EQ(sc.indicial_matrix, index_storage);
    EXPECT_EQ(sc.weight_matrix, weight_storage);
    std::vector<int> lists2;
    std::vector<int> indices2;
    std::vector<float> weights2;
    for (int row = 0; row < 2; ++row)
        lists2.insert(lists2.end(), sc.point_to_change_index[row], sc.point_to_change_index[row] + sc.Nx * sc.Ny);
    for (int row = 0; row < 4; ++row) {
        indices2.insert(indices2.end(), sc.indicial_matrix[row], sc.indicial_matrix[row] + n);
        weights2.insert(weights2.end(), sc.weight_matrix[row], sc.weight_matrix[row] + n);
    }
    EXPECT_EQ(lists, lists2);
    EXPECT_EQ(indices, indices2);
    EXPECT_EQ(weights, weights2);
    EXPECT_EQ(scan_table_fault(sc), "");
}

TEST(ScanConvTable, PixelOnASample)
{
    QuietStdout quiet;
    scan_conv sc(11, 60, 48, 48);
    sc.edit_mechanism(pure_rotation, 2.0f, 0, 0, 0, 0);
    sc.kernel_calculation();
    // An inside pixel from the middle of the list. Its r and θ are overwritten, so only the index
    // and weight steps are rerun; fill_rtheta_matrices would restore them.
    const int i = sc.N_point_to_change / 2;
    const int ix = sc.point_to_change_index[0][i];
    const int iy = sc.point_to_change_index[1][i];
    const int k = 20;
    const int l = 5;

    // Bilinear: weight 1 on the sample the pixel lies on, 0 on the others.
    sc.rmatrix[ix][iy] = sc.r_vector[0][k];
    sc.tmatrix[ix][iy] = sc.theta_vector[l][0];
    sc.indicial_matrix_calculation();
    sc.weight_matrix_calculation();
    // Weight j pairs index rows (0, 2), (0, 3), (1, 2), (1, 3). Rows 0 and 1 hold the two samples
    // and rows 2 and 3 the two lines, so kk and ll name the sample and line each weight applies
    // to.
    const int kk[4] = {sc.indicial_matrix[0][i], sc.indicial_matrix[0][i], sc.indicial_matrix[1][i],
                       sc.indicial_matrix[1][i]};
    const int ll[4] = {sc.indicial_matrix[2][i], sc.indicial_matrix[3][i], sc.indicial_matrix[2][i],
                       sc.indicial_matrix[3][i]};
    for (int j = 0; j < 4; ++j)
        EXPECT_EQ(sc.weight_matrix[j][i], (kk[j] == k && ll[j] == l) ? 1.0f : 0.0f) << j;

    // Distance weights at a zero distance: the same, instead of 1 / 0. The
    // middle line lies on the depth axis, so put the pixel at (0, depth).
    sc.interpolation_type = distance_weight;
    sc.x_vector[ix] = 0.0f;
    sc.y_vector[iy] = sc.r_vector[0][k];
    sc.tmatrix[ix][iy] = sc.theta_vector[5][0];
    ASSERT_EQ(sc.theta_vector[5][0], 0.0f);
    sc.indicial_matrix_calculation();
    sc.weight_matrix_calculation();
    for (int j = 0; j < 4; ++j)
        EXPECT_EQ(sc.weight_matrix[j][i], (kk[j] == k && ll[j] == l) ? 1.0f : 0.0f) << j;
}

TEST(ScanConvTable, WeightsSumToOne)
{
    QuietStdout quiet;
    for (int kind : {static_cast<int>(bilinear), static_cast<int>(distance_weight)}) {
        scan_conv sc(16, 64, 40, 40);
        sc.interpolation_type = kind;
        sc.edit_mechanism(pure_rotation, 3.0f, 0, 0, 0, 0);
        sc.kernel_calculation();
        ASSERT_GT(sc.N_point_to_change, 0);
        for (int i = 0; i < sc.N_point_to_change; ++i) {
            // The explicit parentheses fix the summation order. Each inside pixel's four weights
            // must sum to 1 within 1e-5 for both interpolation kinds.
            const float s = ((sc.weight_matrix[0][i] + sc.weight_matrix[1][i]) + sc.weight_matrix[2][i]) +
                            sc.weight_matrix[3][i];
            EXPECT_NEAR(s, 1.0f, 1e-5f) << kind << " " << i;
        }
    }
}

TEST(ScanConvTable, PixelAtTheOrigin)
{
    QuietStdout quiet;
    scan_conv sc(9, 40, 17, 12);
    sc.kernel_calculation();
    ASSERT_EQ(sc.R0, 0.0f);
    // Put a grid row on x = 0 and the first column at depth 0.
    sc.x_vector[8] = 0.0f;
    sc.y_vector[0] = 0.0f;
    sc.fill_rtheta_matrices();
    EXPECT_EQ(sc.rmatrix[8][0], 0.0f);
    EXPECT_EQ(sc.tmatrix[8][0], 0.0f);
    sc.indicial_matrix_calculation();
    sc.weight_matrix_calculation();
    // The origin pixel must be listed inside, and none of its four weights may be infinite or NaN.
    bool found = false;
    for (int i = 0; i < sc.N_point_to_change; ++i) {
        if (sc.point_to_change_index[0][i] == 8 && sc.point_to_change_index[1][i] == 0) {
            found = true;
            for (int j = 0; j < 4; ++j)
                EXPECT_TRUE(std::isfinite(sc.weight_matrix[j][i]));
        }
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(scan_table_fault(sc), "");
}

// The lounger classes the origin as its band test classes an undefined
// angle: outside (it used to be taken inside, on the depth axis, and
// converted to a NaN). Its remap gives it radius and angle 0.
TEST(ScanConvTable, LoungerOriginIsOutside)
{
    QuietStdout quiet;
    scan_conv sc(16, 48, 33, 40);
    // 0.77 MHz at 1540 m/s gives a step of 1540 / (2 × 0.77) µm = 1 mm.
    sc.edit_sampling_us(0.77f, 1, 1540.0f, 48);
    sc.edit_mechanism(lounger, 5.0f, 40.0f, 20.0f, 4.0f, 0.0f);
    sc.edit_scanning(60.0f, 16, delta_theta_constant);
    sc.kernel_calculation();
    // With 33 rows, index 16 is the middle one. The pixel is forced to the origin, as in
    // PixelAtTheOrigin.
    sc.x_vector[16] = 0.0f;
    sc.y_vector[0] = 0.0f;
    sc.fill_rtheta_matrices();
    sc.indicial_matrix_calculation();
    sc.weight_matrix_calculation();
    for (int i = 0; i < sc.N_point_to_change; ++i)
        ASSERT_FALSE(sc.point_to_change_index[0][i] == 16 && sc.point_to_change_index[1][i] == 0);
    bool listed_outside = false;
    for (int i = 0; i < sc.N_out; ++i)
        listed_outside = listed_outside || (sc.out_index[0][i] == 16 && sc.out_index[1][i] == 0);
    EXPECT_TRUE(listed_outside);
    EXPECT_EQ(sc.rmatrix[16][0], 0.0f);
    EXPECT_EQ(sc.tmatrix[16][0], 0.0f);

    // A whole conversion of a uniform frame must leave no NaN anywhere, origin included.
    image<float> frame(16, 48);
    frame.reset(2.0f);
    image<float> out(33, 40);
    sc.partial_scan_conversion(frame, out, 0, sc.N_point_to_change - 1);
    for (int ix = 0; ix < 33; ++ix)
        for (int iy = 0; iy < 40; ++iy)
            ASSERT_TRUE(std::isfinite(out.data[ix][iy])) << ix << ", " << iy;
}

// ---------------------------------------------------------------------------
// Geometry truth: one bright sample lands where that sample physically is.

namespace {

// One parameter set for the geometry tests: mechanism, line spacing option, and the lounger arm
// and tilt. The arm and tilt are 0 for the other mechanisms.
struct Geometry {
    const char* name;
    Mechanism mechanism;
    ScanningOption option;
    float li; // lounger arm
    float ti; // lounger tilt (degrees)
};

// Lets Google Test print a parameter by its name rather than as raw bytes.
void PrintTo(const Geometry& g, std::ostream* os)
{
    *os << g.name;
}

// 64 lines of 48 samples 1 mm apart (the lines are at most 1 mm apart where
// the samples lie), a 60-degree sector, 128 x 128 pixels.
const int geometry_lines = 64;
// With the 0.77 MHz rate used below, these 48 samples lie 1 mm apart.
const int geometry_points = 48;

// Sampling is edited before depth, so the depth limit uses the 48-sample count. A request of 0 to
// 1000 is clamped to the sampled range, as DepthValidation shows. kernel_calculation comes last,
// once every setting is in place.
void set_up_geometry(scan_conv& sc, const Geometry& g)
{
    QuietStdout quiet;
    sc.edit_sampling_us(0.77f, 1, 1540.0f, geometry_points);
    sc.edit_mechanism(g.mechanism, 5.0f, 40.0f, 20.0f, g.li, g.ti);
    sc.edit_delay_mm(1.0f);
    sc.edit_scanning(60.0f, geometry_lines, g.option);
    sc.edit_depth(0.0f, 1000.0f);
    sc.kernel_calculation();
}

// Where sample k of line l lies in the image plane.
std::pair<double, double> sample_position(const scan_conv& sc, int l, int k)
{
    const double theta = sc.thetai[l];
    // Pure rotation shares one row of depths for every line; the other mechanisms have one row per
    // line.
    const double depth = sc.mechanism == pure_rotation ? sc.r_vector[0][k] : sc.r_vector[l][k];
    if (sc.mechanism == lounger) {
        // The lounger's beam of angle theta leaves the depth-0 axis at
        // x0 - rtang / cos(theta) and runs towards -x for a positive angle.
        const double start = sc.x0 - sc.rtang / std::cos(theta);
        return {start - depth * std::sin(theta), depth * std::cos(theta)};
    }
    // The other mechanisms place a sample at the given depth along the line's angle from the image
    // origin: x = depth · sin θ, y = depth · cos θ.
    return {depth * std::sin(theta), depth * std::cos(theta)};
}

} // namespace

class ScanConvGeometry : public testing::TestWithParam<Geometry> {};

TEST_P(ScanConvGeometry, BrightSampleLandsOnItsPosition)
{
    scan_conv sc(geometry_lines, geometry_points, 128, 128);
    set_up_geometry(sc, GetParam());
    // The column spacing is used as the position tolerance on both axes.
    const double pitch = sc.y_vector[1] - sc.y_vector[0];
    ASSERT_GT(sc.N_point_to_change, 1000);
    EXPECT_EQ(scan_table_fault(sc), "");

    // Each pair is a line and a sample; one sample at a time is set to 1.
    const std::vector<std::pair<int, int>> samples = {{10, 20}, {32, 30}, {50, 38}, {56, 12}, {8, 40}};
    for (const auto& s : samples) {
        image<float> frame(geometry_lines, geometry_points);
        frame.data[s.first][s.second] = 1.0f;
        image<float> out(128, 128);
        sc.image_scan_conversion(frame, out);
        // A search for the brightest pixel; on ties the first one found is kept.
        int best_x = 0;
        int best_y = 0;
        for (int ix = 0; ix < 128; ++ix)
            for (int iy = 0; iy < 128; ++iy)
                if (out.data[ix][iy] > out.data[best_x][best_y]) {
                    best_x = ix;
                    best_y = iy;
                }
        // The peak must be clearly lit before its position means anything.
        ASSERT_GT(out.data[best_x][best_y], 0.25f) << GetParam().name << " line " << s.first << " sample " << s.second;
        const std::pair<double, double> p = sample_position(sc, s.first, s.second);
        // The brightest pixel must lie within one pitch of where the sample physically is, in both
        // x and y.
        EXPECT_LE(std::fabs(sc.x_vector[best_x] - p.first), pitch)
            << GetParam().name << " line " << s.first << " sample " << s.second;
        EXPECT_LE(std::fabs(sc.y_vector[best_y] - p.second), pitch)
            << GetParam().name << " line " << s.first << " sample " << s.second;
    }
}

TEST_P(ScanConvGeometry, UniformFrameFillsTheSector)
{
    scan_conv sc(geometry_lines, geometry_points, 128, 128);
    set_up_geometry(sc, GetParam());
    image<float> frame(geometry_lines, geometry_points);
    frame.reset(7.0f);
    image<float> out(128, 128);
    // Outside pixels must keep −3, untouched. Inside pixels must equal 7, since their weights sum
    // to 1.
    out.reset(-3.0f);
    sc.image_scan_conversion(frame, out);
    for (int i = 0; i < sc.N_point_to_change; ++i)
        EXPECT_NEAR(out.data[sc.point_to_change_index[0][i]][sc.point_to_change_index[1][i]], 7.0f, 1e-3f);
    for (int i = 0; i < sc.N_out; ++i)
        EXPECT_EQ(out.data[sc.out_index[0][i]][sc.out_index[1][i]], -3.0f);
}

// Each instance is named after its Geometry, so failures read as, for example,
// BrightSampleLandsOnItsPosition/lounger_tilted.
INSTANTIATE_TEST_SUITE_P(Mechanisms, ScanConvGeometry,
                         testing::Values(Geometry{"pure_rotation", pure_rotation, delta_theta_constant, 0, 0},
                                         Geometry{"pure_rotation_dx", pure_rotation, delta_x_constant, 0, 0},
                                         Geometry{"linear_displacement", linear_displacement, delta_theta_constant, 0, 0},
                                         Geometry{"linear_displacement_dx", linear_displacement, delta_x_constant, 0, 0},
                                         Geometry{"lounger", lounger, delta_theta_constant, 4.0f, 0.0f},
                                         Geometry{"lounger_tilted", lounger, delta_theta_constant, 4.0f, 5.0f},
                                         Geometry{"lounger_tilted_dx", lounger, delta_x_constant, 4.0f, 5.0f}),
                         [](const testing::TestParamInfo<Geometry>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Conversions

namespace {

// Every sample gets its own value, (l × 1000 + k) × 0.37, so a misplaced or mis-weighted sample
// changes the output. All values are non-negative.
image<float> ramp_frame(int nline, int npoint)
{
    image<float> frame(nline, npoint);
    for (int l = 0; l < nline; ++l)
        for (int k = 0; k < npoint; ++k)
            frame.data[l][k] = static_cast<float>(l * 1000 + k) * 0.37f;
    return frame;
}

// Exact comparison. The negated == makes a NaN count as different.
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
    // The raw conversion is the reference every threaded run must match exactly.
    sc.image_scan_conversion_raw(frame, reference);

    // Each pass installs a pool of the matching size before converting.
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
    // With no pool and a thread count of 0, the count is taken as 1 with a warning, and the
    // conversion runs inline.
    sc.thread_number = 0;
    image<float> inline_out(64, 32);
    const std::string out = captured([&] { sc.image_scan_conversion(frame, inline_out); });
    EXPECT_EQ(out, "Warning, number of thread must be at least 1, taking 1 instead of 0\n");
    EXPECT_TRUE(same_image(inline_out, reference));

    // The row-table forms write the object's own image.
    sc.thread_number = 3;
    sc.setUp(std::make_shared<ThreadPool>(3));
    // The row-table forms take only the frame's rows and write into the object's own image_out.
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
    // Both images start at −1. The ramp is non-negative, so any −1 left afterwards marks a pixel
    // the conversion did not write.
    reference.reset(-1.0f);
    sc.image_scan_conversion_raw(frame, reference);

    image<float> out(64, 32);
    out.reset(-1.0f);
    // Bounds below 0 and past the last inside pixel are clamped to the whole list.
    sc.partial_scan_conversion(frame, out, -5, sc.N_point_to_change + 100);
    EXPECT_TRUE(same_image(out, reference));

    image<float> untouched(64, 32);
    untouched.reset(-1.0f);
    // An inverted range, and a range starting at the pixel count, both write nothing.
    sc.partial_scan_conversion(frame, untouched, 10, 5);
    sc.partial_scan_conversion(frame, untouched, sc.N_point_to_change, sc.N_point_to_change + 3);
    for (int ix = 0; ix < 64; ++ix)
        for (int iy = 0; iy < 32; ++iy)
            ASSERT_EQ(untouched.data[ix][iy], -1.0f);

    // A middle range writes exactly its own pixels.
    image<float> middle(64, 32);
    middle.reset(-1.0f);
    // Both bounds are inclusive: entries 100 to 199 are written, and no others.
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
    // Background 0 on the 1530 outside pixels and value 1 on the 518 inside pixels leave a sum of
    // 518.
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
    // The output starts 3 × 3 and must come back 64 × 32: the input, size included, is copied
    // before the outside pixels are set.
    sc.change_image_background(in, out, 2.0f);
    ASSERT_EQ(out.Nrow, 64);
    ASSERT_EQ(out.Ncolumn, 32);
    // 518 kept inside pixels at 9 plus 1530 background pixels at 2.
    EXPECT_EQ(out.sum(), 518.0f * 9.0f + 1530.0f * 2.0f);
    image<float> out2(1, 1);
    sc.change_image_value(in, out2, 4.0f);
    // The opposite: the 518 inside pixels set to 4, and the 1530 outside pixels keep 9.
    EXPECT_EQ(out2.sum(), 518.0f * 4.0f + 1530.0f * 9.0f);

    // The forms on the object's own image.
    sc.change_image_background(-1.0f);
    sc.change_image_value(3.0f);
    double total = 0.0;
    for (int ix = 0; ix < 64; ++ix)
        for (int iy = 0; iy < 32; ++iy)
            total += sc.image_out[ix][iy];
    // The sum is taken in double, so 518 × 3 − 1530 is compared exactly.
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
    // Every refused call leaves the image as it was, summing to 0.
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
        // The table is rebuilt at 64 × 32. The next frame has 5 samples, below the table's 10, and
        // is refused.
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

// ---------------------------------------------------------------------------
// Whole-image conversions against the list order

namespace {

// image_out is a table of Nx rows of Ny values, so it is filled row by row.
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
    // 1 MHz at 1540 m/s gives 0.77 mm samples. With a 120° sector and depth up to the limit, over
    // 1000 pixels lie inside.
    sc.edit_sampling_us(1.0f, 1, 1540.0f, 64);
    sc.edit_scanning(120.0f, 48, delta_theta_constant);
    sc.edit_depth(0.0f, 1000.0f);
    sc.kernel_calculation();
    ASSERT_GT(sc.N_point_to_change, 1000);
    // A fixed seed keeps the random frame the same on every run.
    std::mt19937 rng(7u);
    image<float> frame(48, 64);
    std::uniform_real_distribution<float> value(0.0f, 1000.0f);
    for (int l = 0; l < 48; ++l)
        for (int k = 0; k < 64; ++k)
            frame.data[l][k] = value(rng);
    // The expected result starts as the frame itself, so outside pixels keep frame values, as they
    // do when an image is its own input.
    image<float> expected = frame;
    sc.partial_scan_conversion(frame, expected, 0, sc.N_point_to_change - 1);

    for (int threads : {1, 3, 8}) {
        sc.thread_number = threads;
        sc.setUp(std::make_shared<ThreadPool>(static_cast<size_t>(threads)));
        // Repeated, because an order-dependent read may not show on every run.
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
        // 128 × 64 gives 8192 pixels, enough inside ones for eight workers to print at once.
        sc.edit_us_image_parameters(10, 10);
        sc.edit_image_size(128, 64);
        sc.kernel_calculation();
    }
    const int n = sc.N_point_to_change;
    ASSERT_GT(n, 1500);
    sc.thread_number = 8;
    sc.setUp(std::make_shared<ThreadPool>(8));
    // Mechanism 3 is outside the defined values, so each inside pixel prints one warning line.
    sc.mechanism = static_cast<Mechanism>(3);
    const image<float> frame = ramp_frame(10, 10);
    for (int repeat = 0; repeat < 4; ++repeat) {
        image<float> out = filled(128, 64, 5.0f);
        const std::vector<std::string> lines = lines_of(captured([&] { sc.image_scan_conversion(frame, out); }));
        // Exactly one line per inside pixel, and each must equal the warning in full: interleaved
        // writes would mix text within a line.
        ASSERT_EQ(static_cast<size_t>(n), lines.size());
        for (const std::string& line : lines)
            ASSERT_EQ("Warning, MechanismType undefined", line);
        // Inside pixels are written as 0 and the outside ones keep 5, so the sum is 5 × N_out.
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
    // Lines drop from 10 to 4 under the undefined mechanism. The rebuild must not compare the
    // table against the line count.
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
    // Still one warning line per inside pixel, and no stale-table refusal.
    EXPECT_EQ(static_cast<size_t>(n), lines_of(out).size());
    EXPECT_EQ(5.0f * static_cast<float>(sc.N_out), result.sum());
}

// ---------------------------------------------------------------------------
// Text dumps

TEST(ScanConvDump, FormatIgnoresStandardOutputPrecision)
{
    scan_conv sc(4, 8, 2, 3);
    // Values that exercise six-digit rounding, exponent notation, and 0 against −0 once negated.
    const float values[2][3] = {{1.23456789f, 2.0f, -0.5f}, {1e-7f, 123456789.0f, 0.0f}};
    for (int ix = 0; ix < 2; ++ix)
        for (int iy = 0; iy < 3; ++iy) {
            sc.rmatrix[ix][iy] = values[ix][iy];
            sc.tmatrix[ix][iy] = -values[ix][iy];
            sc.image_out[ix][iy] = 2.0f * values[ix][iy];
        }
    // Standard output's precision is raised to 15; the dumps must still use six significant
    // digits.
    const std::streamsize precision = std::cout.precision(15);
    const std::string name = "scan_conv_dump_test.txt";
    auto read = [&] {
        std::ifstream in(name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    {
        // The file is pre-filled, so the checks also prove each save replaces old contents.
        std::ofstream stale(name);
        stale << "previous contents that must disappear\n\n\n\n";
    }
    sc.save_rmatrix(name);
    // One line per row, each value followed by a space.
    EXPECT_EQ(read(), "1.23457 2 -0.5 \n1e-07 1.23457e+08 0 \n");
    sc.save_tmatrix(name);
    EXPECT_EQ(read(), "-1.23457 -2 0.5 \n-1e-07 -1.23457e+08 -0 \n");
    sc.save_image(name);
    EXPECT_EQ(read(), "2.46914 4 -1 \n2e-07 2.46914e+08 0 \n");
    // Restores the precision and removes the file, so later tests see neither.
    std::cout.precision(precision);
    std::remove(name.c_str());
}

TEST(ScanConvDumpDeathTest, UnwritableFileEndsTheProcess)
{
    // The threadsafe style runs the child by re-executing the test program, not by forking the
    // current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The save fails because the directory is missing, and the process must exit with code 1.
    scan_conv sc(4, 8, 2, 3);
    // The error line goes to standard output; route it to standard error in
    // the child so that the death test can match it.
    EXPECT_EXIT(
        {
            std::cout.rdbuf(std::cerr.rdbuf());
            sc.save_rmatrix("no_such_directory/r.txt");
        },
        testing::ExitedWithCode(1), "Error opening file no_such_directory/r.txt to write line<T>");
}
