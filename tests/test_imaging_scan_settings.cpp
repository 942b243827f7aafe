// SPDX-License-Identifier: Apache-2.0
// Scan converter: the settings that only store values (sampling, delays,
// counts).
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scan_conversion_float.h"
#include "support/scan_test_support.h"

TEST(ScanConvSettings, SamplingAndDelays)
{
    scan_conv sc(64, 500, 512, 512);
    EXPECT_EQ(sc.dr, 0.009625f);
    sc.edit_sampling_us(80.0f, 1, 1540.0f, 500);
    EXPECT_EQ(sc.dr, 0.009625f);
    EXPECT_EQ(sc.true_sampling_rate, 80.0f);

    sc.edit_delay_us(10.0f);
    EXPECT_FLOAT_EQ(sc.delay_mm, 7.7f);
    sc.edit_delay_mm(7.7f);
    EXPECT_FLOAT_EQ(sc.delay_us, 10.0f);

    // A coarser step is reached through an integer decimation; dr keeps the
    // requested value and the line prints the step actually achieved.
    std::string out = captured([&] { sc.edit_sampling_mm(0.03f, 500); });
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
    out = captured([&] { sc.edit_sampling_mm(0.001f, 500); });
    EXPECT_TRUE(contains(out, "Warning, decimation must be at least 1, taking 1 instead of "));
    EXPECT_TRUE(contains(out, "true sampling depth is 0.01925 mm ???\n"));
    EXPECT_EQ(sc.decimation, 1);
    EXPECT_EQ(sc.dr, 0.001f);
    EXPECT_TRUE(std::isfinite(sc.true_sampling_rate));
}

// The decimation a requested step asks for is shown as a whole number;
// one that does not fit an int has its own warning.
TEST(ScanConvSettings, DecimationWarnings)
{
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
        {1073741824.0f,
         "Warning, decimation can't be more than 2147483647, taking 1 instead of 2147483648\n", 1},
        {2147483648.0f,
         "Warning, decimation can't be more than 2147483647, taking 1 instead of 4294967296\n", 1},
        {std::nanf(""), "Warning, decimation must be at least 1, taking 1 instead of nan\n", 1},
    };
    for (const Case& c : cases) {
        scan_conv sc(8, 50, 16, 16);
        sc.edit_sampling_us(1.0f, 1, 1000.0f, 50);
        const std::string out = captured([&] { sc.edit_sampling_mm(c.dr, 50); });
        const std::string first_line = out.substr(0, out.find('\n') + 1);
        if (c.warning.empty())
            EXPECT_EQ(first_line.rfind("true sampling depth is ", 0), 0u) << c.dr << ": " << out;
        else
            EXPECT_EQ(first_line, c.warning) << c.dr;
        EXPECT_EQ(sc.decimation, c.decimation) << c.dr;
    }
}

TEST(ScanConvSettings, CountsBelowTwoAreRefused)
{
    std::string out;
    {
        testing::internal::CaptureStdout();
        scan_conv small(1, 0, 1, -3);
        out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(small.Nline, 2);
        EXPECT_EQ(small.Npoint, 2);
        EXPECT_EQ(small.Nx, 2);
        EXPECT_EQ(small.Ny, 2);
    }
    EXPECT_TRUE(
        contains(out, "Warning, number of lines must be at least 2, taking 2 instead of 1\n"));

    scan_conv sc(8, 50, 16, 12);
    out = captured([&] {
        sc.edit_Nline(1);
        sc.edit_Npoint(0);
        sc.edit_image_size(1, -4);
        sc.edit_us_image_parameters(-1, 1);
    });
    EXPECT_TRUE(
        contains(out, "Warning, number of lines must be at least 2, keeping 8 instead of 1\n"));
    EXPECT_TRUE(contains(
        out, "Warning, number of points per line must be at least 2, keeping 50 instead of 0\n"));
    EXPECT_TRUE(contains(
        out, "Warning, number of image rows must be at least 2, keeping 16 instead of 1\n"));
    EXPECT_TRUE(contains(
        out, "Warning, number of image columns must be at least 2, keeping 12 instead of -4\n"));
    EXPECT_EQ(sc.Nline, 8);
    EXPECT_EQ(sc.Npoint, 50);
    EXPECT_EQ(sc.Nx, 16);
    EXPECT_EQ(sc.Ny, 12);
}
