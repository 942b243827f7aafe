// SPDX-License-Identifier: Apache-2.0
// Scan converter: the acquisition geometry. Mechanism and sector validation,
// the reachable depth range and its validation, the angle and position of
// every line.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/quiet_stdout.h"
#include "scan_conversion_float.h"
#include "support/scan_test_support.h"

TEST(ScanConvSettings, MaximumDepthOnDefaults)
{
    // The defaults are 64 lines of 500 samples into a 512 by 512 image. The expected Rmax,
    // 4.802875, equals (500 - 1) * 0.009625: the last sample's index times the dr printed in the
    // warning.
    scan_conv sc(64, 500, 512, 512);
    // Both bounds start at -1, so the checks below prove that get_maximum_depth wrote them.
    float rmin = -1.0f;
    float rmax = -1.0f;
    const std::string out = captured([&] { sc.get_maximum_depth(rmin, rmax); });
    EXPECT_TRUE(contains(out, "(scan::conv::calcul_maximum_depth()) Scan conversion edit depth, "
                              "asked: Rmin = 0, Rmax = 200 and dr = 0.009625\n"));
    EXPECT_EQ(rmin, 0.0f);
    EXPECT_FLOAT_EQ(rmax, 4.802875f);
}

// The depth range that get_maximum_depth reports is accepted whole: the
// table covers it without an "out of bound" warning or an error code.
TEST(ScanConvSettings, ReportedDepthRangeIsAccepted)
{
    // Each case pairs a mechanism with its own line count, sample count, rate, rb and delay, so
    // the reported range is checked across several geometries.
    struct Case {
        const char* what;
        Mechanism mechanism;
        int lines, points;
        float rate, rb, delay_mm;
    };
    const Case cases[] = {
        {"defaults", pure_rotation, 64, 500, 80.0f, 0.0f, 0.0f},
        {"pure rotation, 10 MHz", pure_rotation, 128, 1024, 10.0f, 20.0f, 0.0f},
        {"pure rotation with a delay", pure_rotation, 33, 777, 7.3f, 3.7f, 1.3f},
        {"linear displacement", linear_displacement, 48, 900, 13.0f, 5.0f, 0.7f},
        {"lounger", lounger, 40, 1000, 11.0f, 6.0f, 0.3f},
    };
    for (const Case& c : cases) {
        scan_conv sc(c.lines, c.points, 96, 80);
        float rmin = 0.0f;
        float rmax = 0.0f;
        {
            // Output from the settings is dropped, so only edit_depth and kernel_calculation are
            // searched for the warnings below.
            QuietStdout quiet;
            sc.edit_sampling_us(c.rate, 1, 1540.0f, c.points);
            sc.edit_mechanism(c.mechanism, c.rb, 40.0f, 20.0f, 2.0f, 3.0f);
            sc.edit_delay_mm(c.delay_mm);
            sc.edit_scanning(50.0f, c.lines, delta_theta_constant);
            // The range is read only after every other edit, so it reflects the settings that
            // edit_depth and kernel_calculation then run with.
            sc.get_maximum_depth(rmin, rmax);
        }
        const std::string out = captured([&] {
            sc.edit_depth(rmin, rmax);
            sc.kernel_calculation();
        });
        EXPECT_FALSE(contains(out, "out of bound")) << c.what << ":\n" << out;
        EXPECT_FALSE(contains(out, "too high")) << c.what << ":\n" << out;
        EXPECT_EQ(0, sc.error) << c.what;
        // Exact equality: edit_depth keeps a reported range unchanged instead of clamping or
        // rounding it.
        EXPECT_EQ(rmin, sc.R0) << c.what;
        EXPECT_EQ(rmax, sc.Rf) << c.what;
    }
}

TEST(ScanConvSettings, DepthValidation)
{
    struct Case {
        float r0;
        float rf;
        std::vector<std::string> warnings;
        float expected_r0;
    };
    // This is the same limit as the defaults test: (500 - 1) * 0.009625 is about 4.80288, the
    // value printed in the warnings.
    const float rmax = 499.0f * 0.009625f;
    // In the first case only Rf is clamped. In the second, both ends lie past the limit, so R0
    // falls back to 0. In the third, Rf below R0 is first replaced by 10 and then clamped, while
    // R0 = 3 is kept.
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
        // Warnings must appear in the listed order. Each search starts after the previous match,
        // and a missing warning leaves the start where it was, so the later ones are still
        // checked.
        size_t from = 0;
        for (const std::string& w : c.warnings) {
            const size_t at = out.find(w, from);
            EXPECT_NE(at, std::string::npos) << w << " in\n" << out;
            from = (at == std::string::npos) ? from : at + w.size();
        }
        EXPECT_EQ(sc.R0, c.expected_r0);
        // In every case the stored Rf is 0.999 of Rmax, not Rmax itself.
        EXPECT_FLOAT_EQ(sc.Rf, 0.999f * rmax);
        EXPECT_FLOAT_EQ(sc.Rmax, rmax);
    }
}

TEST(ScanConvSettings, SectorValidation)
{
    struct Case {
        float sector;
        std::string warning; // empty: no warning
        float expected;
    };
    // A negative sector is made positive, and zero becomes 60. Above one turn the value is taken
    // modulo 360, so 400 gives 40. Exactly 360 is kept as a full turn.
    const std::vector<Case> cases = {
        {-30.0f, "Warning, sector can't be negative, we take 30 instead of -30\n", 30.0f},
        {0.0f,
         "Warning, sector can't be equal to zero, we take 60\xc2\xb0 as default sector instead of 0\n",
         60.0f},
        {400.0f,
         "Warning, sector can't be superior to one turn, taking modulo 360 value: 40 instead of "
         "400\n",
         40.0f},
        {360.0f, "", 360.0f},
        {45.0f, "", 45.0f},
        // A whole number of turns leaves no sector: taken as a zero one.
        {720.0f, "Warning, sector can't be equal to zero, we take 60\xc2\xb0 as default sector",
         60.0f},
    };
    for (const Case& c : cases) {
        scan_conv sc(8, 50, 16, 16);
        const std::string out =
            captured([&] { sc.edit_scanning(c.sector, 8, delta_theta_constant); });
        if (c.warning.empty())
            EXPECT_EQ(out, "") << c.sector;
        else
            EXPECT_TRUE(contains(out, c.warning)) << c.sector << ": " << out;
        EXPECT_EQ(sc.sector, c.expected);
        // The expected radians are computed in double and then cast to float, and they must match
        // sector_rad bit for bit.
        EXPECT_EQ(sc.sector_rad, static_cast<float>(c.expected * 3.141592653589793 / 180.0));
    }
}

TEST(ScanConvSettings, SweptSectorAndMechanismWarnings)
{
    scan_conv sc(8, 50, 16, 16);
    std::string out = captured([&] {
        // With these arguments the linear displacement sweeps a total sector of 90, so asking for
        // 120 is clamped to 90. li and ti stay 0 for this mechanism.
        sc.edit_mechanism(linear_displacement, 5.0f, 40.0f, 20.0f, 1.0f, 3.0f);
        sc.edit_scanning(120.0f, 8, delta_theta_constant);
    });
    EXPECT_EQ(sc.mechanism, linear_displacement);
    EXPECT_FLOAT_EQ(sc.total_sector, 90.0f);
    EXPECT_EQ(sc.li, 0.0f);
    EXPECT_EQ(sc.ti, 0.0f);
    EXPECT_TRUE(contains(
        out,
        "Warning, sector exceed total sector swept by the mechanism, take maximum value: 90\n"));
    EXPECT_FLOAT_EQ(sc.sector, 90.0f);

    // A zero chart length or height keeps the whole previous mechanism.
    out = captured([&] { sc.edit_mechanism(lounger, 1.0f, 0.0f, 20.0f, 2.0f, 5.0f); });
    EXPECT_EQ(out,
              "Warning h0 and dx can't be equal to 0 for lounger, no changement of mechanism\n");
    EXPECT_EQ(sc.mechanism, linear_displacement);
    EXPECT_EQ(sc.rb, 5.0f);
    // A fresh object is used so the rejected call can be compared with the constructor's
    // pure_rotation mechanism.
    scan_conv pure(8, 50, 16, 16);
    out =
        captured([&] { pure.edit_mechanism(linear_displacement, 1.0f, 40.0f, 0.0f, 0.0f, 0.0f); });
    EXPECT_EQ(out,
              "Warning h0 and dx can't be equal to 0 for linear displacement, no changement of "
              "mechanism\n");
    EXPECT_EQ(pure.mechanism, pure_rotation);

    // Out of range: pure rotation with the given rb, every other value 0.
    out = captured(
        [&] { sc.edit_mechanism(static_cast<Mechanism>(5), 3.0f, 4.0f, 5.0f, 6.0f, 7.0f); });
    EXPECT_EQ(out, "Warning mechanism must be in [0;2], taking default value 0 (pure rotation)\n");
    EXPECT_EQ(sc.mechanism, pure_rotation);
    EXPECT_EQ(sc.rb, 3.0f);
    EXPECT_EQ(sc.dx + sc.h0 + sc.li + sc.ti + sc.ti_rd + sc.rtang + sc.x0, 0.0f);
}

TEST(ScanConvSettings, LineAngles)
{
    QuietStdout quiet;
    const int n = 9;
    struct Case {
        Mechanism mechanism;
        ScanningOption option;
    };
    const std::vector<Case> cases = {
        {pure_rotation, delta_theta_constant},
        {pure_rotation, delta_x_constant},
        {linear_displacement, delta_theta_constant},
        {linear_displacement, delta_x_constant},
        {lounger, delta_theta_constant},
        {lounger, delta_x_constant},
    };
    for (const Case& c : cases) {
        scan_conv sc(n, 50, 16, 16);
        sc.edit_mechanism(c.mechanism, 5.0f, 40.0f, 20.0f, 2.0f, 4.0f);
        sc.edit_scanning(50.0f, n, c.option);
        sc.calcul_transducer_position();
        // Only the lounger with delta_x_constant shifts every angle by ti_rd. All other cases stay
        // symmetric about zero.
        const float offset =
            (c.mechanism == lounger && c.option == delta_x_constant) ? sc.ti_rd : 0.0f;
        EXPECT_EQ(sc.thetai[0], (-sc.sector_rad) * 0.5f - offset);
        EXPECT_EQ(sc.thetai[n - 1], 0.5f * sc.sector_rad - offset);
        for (int l = 1; l < n; ++l)
            EXPECT_GT(sc.thetai[l], sc.thetai[l - 1]) << c.mechanism << " " << c.option;
        // With constant angle steps, each step is sector_rad / (n - 1), checked exactly. The last
        // line is already fixed by the end check above.
        if (c.option == delta_theta_constant) {
            for (int l = 1; l < n - 1; ++l)
                EXPECT_EQ(sc.thetai[l],
                          sc.thetai[l - 1] + sc.sector_rad / static_cast<float>(n - 1));
        } else {
            // With constant lateral steps, the tangents advance evenly instead of the angles. The
            // tolerance allows for float rounding in tan.
            const float step = std::tan(sc.thetai[1]) - std::tan(sc.thetai[0]);
            for (int l = 1; l < n; ++l)
                EXPECT_NEAR(std::tan(sc.thetai[l]) - std::tan(sc.thetai[l - 1]), step, 1e-5f);
        }
        for (int l = 0; l < n; ++l) {
            // Under pure rotation every line starts at radius rb. Under linear displacement the
            // start lies on a flat line |rb| away, at distance |rb| / cos(theta) along the beam.
            if (c.mechanism == pure_rotation) {
                EXPECT_EQ(sc.ri[l], sc.rb);
            }
            if (c.mechanism == linear_displacement) {
                EXPECT_FLOAT_EQ(sc.ri[l], std::fabs(sc.rb) / std::cos(sc.thetai[l]));
            }
        }
    }
}

TEST(ScanConvSettings, LoungerWithoutTilt)
{
    scan_conv sc(3, 50, 16, 16);
    {
        QuietStdout quiet;
        // A zero last argument gives ti_rd = 0. The fourth argument, 2, becomes rtang, and x0 is
        // rtang / cos(sector / 2).
        sc.edit_mechanism(lounger, 5.0f, 40.0f, 20.0f, 2.0f, 0.0f);
        sc.edit_scanning(40.0f, 3, delta_theta_constant);
        sc.calcul_transducer_position();
    }
    EXPECT_EQ(sc.ti_rd, 0.0f);
    EXPECT_EQ(sc.rtang, 2.0f);
    EXPECT_EQ(sc.thetai[1], 0.0f);
    EXPECT_EQ(sc.xi[1], 0.0f);
    EXPECT_EQ(sc.yi[1], 5.0f);
    EXPECT_EQ(sc.ri[1], 5.0f);
    EXPECT_FLOAT_EQ(sc.x0, 2.0f / std::cos(sc.sector_rad / 2.0f));

    // rb = 0 gives ri no sign: the depths are taken positive.
    const std::string out = captured([&] {
        // rb = 0 is accepted with a warning. The depths that follow must still be finite and not
        // negative.
        sc.edit_mechanism(lounger, 0.0f, 40.0f, 20.0f, 2.0f, 0.0f);
        sc.calcul_transducer_position();
    });
    EXPECT_TRUE(contains(out, "Warning, rb = 0 for lounger"));
    for (int l = 0; l < 3; ++l) {
        EXPECT_TRUE(std::isfinite(sc.ri[l]));
        EXPECT_GE(sc.ri[l], 0.0f);
    }
}
