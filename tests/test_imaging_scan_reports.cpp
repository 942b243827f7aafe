// SPDX-License-Identifier: Apache-2.0
// Scan converter: the parameter report and the text dumps.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scan_conversion_float.h"
#include "support/scan_test_support.h"

// The report lists each setting of a freshly constructed converter, one per line, in a fixed
// order, so adding, renaming or reordering a setting changes the expected lines.
TEST(ScanConvSettings, DefaultReport)
{
    scan_conv sc(64, 500, 512, 512);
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
    EXPECT_EQ(lines_of(captured([&] { sc.print(); })), expected);
    // Exact float comparisons: the report prints the radians at six significant digits, so these
    // checks pin the float values derived from the 60 and 360 degree settings.
    EXPECT_EQ(sc.sector_rad, 1.0471976f);
    EXPECT_EQ(sc.total_sector_rad, 6.2831855f);
}

TEST(ScanConvDump, FormatIgnoresStandardOutputPrecision)
{
    scan_conv sc(4, 8, 2, 3);
    // The values exercise the six-digit general format: rounding (1.23456789 prints as 1.23457),
    // scientific notation for tiny and huge magnitudes, and negated zero printing as -0.
    const float values[2][3] = {{1.23456789f, 2.0f, -0.5f}, {1e-7f, 123456789.0f, 0.0f}};
    for (int ix = 0; ix < 2; ++ix)
        for (int iy = 0; iy < 3; ++iy) {
            sc.rmatrix[ix][iy] = values[ix][iy];
            sc.tmatrix[ix][iy] = -values[ix][iy];
            sc.image_out[ix][iy] = 2.0f * values[ix][iy];
        }
    // Setting standard output to 15 digits and still expecting six-digit text shows the dumps do
    // not take their precision from std::cout; the old precision is restored below.
    const std::streamsize precision = std::cout.precision(15);
    const std::string name = "scan_conv_dump_test.txt";
    auto read = [&] {
        std::ifstream in(name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    {
        // The file is pre-filled with extra lines so the exact expected strings also show that
        // each save truncates the file rather than appending or overwriting in place.
        std::ofstream stale(name);
        stale << "previous contents that must disappear\n\n\n\n";
    }
    sc.save_rmatrix(name);
    // Each row of the 2 by 3 matrix becomes one line, with every value followed by a space.
    EXPECT_EQ(read(), "1.23457 2 -0.5 \n1e-07 1.23457e+08 0 \n");
    sc.save_tmatrix(name);
    EXPECT_EQ(read(), "-1.23457 -2 0.5 \n-1e-07 -1.23457e+08 -0 \n");
    sc.save_image(name);
    EXPECT_EQ(read(), "2.46914 4 -1 \n2e-07 2.46914e+08 0 \n");
    std::cout.precision(precision);
    std::remove(name.c_str());
}

TEST(ScanConvDumpDeathTest, UnwritableFileEndsTheProcess)
{
    // The threadsafe style runs the child as a fresh execution of the test binary instead of a
    // plain fork of this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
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
