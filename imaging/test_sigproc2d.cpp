// SPDX-License-Identifier: Apache-2.0
// Checks of the image processing through the SigProc2D facade: gray-level
// settings and curves (against the reference tables of ./octave_simulation/),
// filter settings and filtering, and the scan converter's sector mask; and
// the entry of the imaging check program.
#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <random>

#include <gtest/gtest.h>

#include "Filter.h"
#include "GrayScale.h"
#include "SigProc2D.h"
#include "image.h"

namespace {

// Reads n pairs (input value, expected gray level) from an open table into
// row 0 of input and ref.
void read_table(std::ifstream& file, image<float>& input, image<int>& ref, int n)
{
    for (int i = 0; i < n; ++i) {
        file >> input(0, i);
        file >> ref(0, i);
    }
}

} // namespace

TEST(Sigproc2D, GrayScale_settings)
{
    float lb = 0.f;
    float ub = 0.f;
    int gl = 5;
    QuantificationType lt = sigmoid;
    SigProc2D sp2;

    // Equal bounds: the upper one becomes lower + 1.
    sp2.edit_LUT_bound(lb, ub);
    EXPECT_EQ(0.f, sp2.get_LUT_lower_bound());
    EXPECT_EQ(1.f, sp2.get_LUT_upper_bound());

    lb = 0.26f;
    ub = 103.56f;
    sp2.edit_LUT_bound(lb, ub);
    EXPECT_EQ(lb, sp2.get_LUT_lower_bound());
    EXPECT_EQ(ub, sp2.get_LUT_upper_bound());

    // Gray levels are clamped to 1..8 bits.
    sp2.edit_LUT_gray_level(-2);
    EXPECT_EQ(1, sp2.get_LUT_gray_level());
    sp2.edit_LUT_gray_level(15);
    EXPECT_EQ(8, sp2.get_LUT_gray_level());
    sp2.edit_LUT_gray_level(gl);
    EXPECT_EQ(gl, sp2.get_LUT_gray_level());

    sp2.edit_LUT_quantification_type(QuantificationType(3));
    EXPECT_EQ(lt, sp2.get_LUT_quantification_type());
}

TEST(SigProc2D, GrayScale_QuantificationType)
{
    image<float> input(24, 36);
    for (int i = 0; i < 24; ++i)
        for (int j = 0; j < 36; ++j)
            input(i, j) = static_cast<float>(i + j);
    image<int> output(1, 1);
    SigProc2D sp2;
    sp2.edit_LUT_thread_number(1);

    // Linear curve at 8 bits over 0..255: integer inputs come out unchanged.
    sp2.edit_LUT_bound(0, 255);
    sp2.apply_LUT(input, output);
    for (int i = 0; i < 24; ++i)
        for (int j = 0; j < 36; ++j)
            EXPECT_EQ(int(input(i,j)), output(i,j));

    // Below, inside and above the bounds.
    input.resize(1, 512);
    for (int i = 0; i < 512; ++i)
        input(0, i) = static_cast<float>(i - 100.0);
    sp2.apply_LUT(input, output);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(0, output(0,i));
    for (int i = 100; i < 355; ++i)
        EXPECT_EQ(i-100, output(0,i));
    for (int i = 355; i < 512; ++i)
        EXPECT_EQ(255, output(0,i));

    input.resize(1, 2048);
    for (int i = 0; i < 2048; ++i)
        input(0, i) = static_cast<float>(i);
    image<int> ref(1, 2048);
    sp2.edit_LUT_bound(0, input(0, 2047));
    sp2.edit_LUT_quantification_type(logarithmic);

    std::ifstream file;

    file.open("./octave_simulation/log_lut.txt");
    if (file.is_open()) {
        read_table(file, input, ref, 2048);
        file.close();
    } else {
        std::cerr << "Warning, can't open ./octave_simulation/log_lut.txt" << std::endl;
        EXPECT_EQ(0, 1);
    }
    sp2.apply_LUT(input, output);
    for (int i = 0; i < 2048; ++i)
        EXPECT_EQ(output(0,i), ref(0,i));

    file.open("./octave_simulation/exp_lut.txt");
    if (file.is_open()) {
        read_table(file, input, ref, 2048);
        file.close();
    } else {
        std::cout << "Warning, can't open ./octave_simulation/exp_lut.txt" << std::endl;
        EXPECT_EQ(0, 1);
    }
    sp2.edit_LUT_quantification_type(exponential);
    sp2.edit_LUT_bound(0, input(0, 2047));
    sp2.apply_LUT(input, output);
    for (int i = 0; i < 2048; ++i)
        EXPECT_EQ(output(0,i), ref(0,i));

    file.open("./octave_simulation/sig_lut.txt");
    if (file.is_open()) {
        read_table(file, input, ref, 2048);
        file.close();
    } else {
        std::cerr << "Warning, can't open ./octave_simulation/sig_lut.txt" << std::endl;
        EXPECT_EQ(0, 1);
    }
    sp2.edit_LUT_quantification_type(sigmoid);
    sp2.edit_LUT_bound(0, input(0, 2047));
    sp2.apply_LUT(input, output);
    for (int i = 0; i < 2048; ++i)
        EXPECT_EQ(output(0,i), ref(0,i));
}

TEST(Sigproc2D, GrayScale_GrayScale)
{
    image<float> input(1, 256);
    image<int> output(1, 1);
    image<int> ref(1, 256);
    SigProc2D sp2;
    sp2.edit_LUT_thread_number(8);

    // Each table sets its own bounds through its first and last input.
    struct table_case {
        const char* path;
        QuantificationType type;
        int gray_level;
        const char* label;
    };
    const table_case cases[] = {
        {"./octave_simulation/lin_lut_2l.txt", linear, 1, "linear lut 2 level"},
        {"./octave_simulation/exp_lut_4l.txt", exponential, 2, "exp lut 4 level"},
        {"./octave_simulation/log_lut_8l.txt", logarithmic, 3, "log lut 8 level"},
        {"./octave_simulation/sig_lut_16l.txt", sigmoid, 4, "sig lut 16 level"},
    };

    std::ifstream file;
    for (const table_case& c : cases) {
        file.open(c.path);
        if (file.is_open()) {
            read_table(file, input, ref, 256);
            file.close();
        } else {
            std::cerr << "Warning, can't open " << c.path << std::endl;
            EXPECT_EQ(0, 1);
        }
        sp2.edit_LUT_quantification_type(c.type);
        sp2.edit_LUT_bound(input(0, 0), input(0, 255));
        sp2.edit_LUT_gray_level(c.gray_level);
        sp2.apply_LUT(input, output);
        for (int i = 0; i < 256; ++i)
            EXPECT_EQ(output(0,i), ref(0,i)) << c.label;
    }
}

TEST(Sigproc2D, Filter_settings)
{
    image<float> lkernel(3, 3);
    lkernel.reset(1.0f);
    image<float> gkernel(1, 1);
    SigProc2D sp2;

    EXPECT_EQ(sp2.get_filter_type(), no_filter);

    // The default kernel is the uniform one, normalised.
    gkernel = sp2.get_filter_kernel();
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(gkernel(i,j), lkernel(i,j)/9.0f);

    // A kernel given as an image is normalised by its sum.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            lkernel(i, j) = static_cast<float>(i + j);
    sp2.edit_filter_kernel(lkernel);
    gkernel = sp2.get_filter_kernel();
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(gkernel(i,j), lkernel(i,j)/lkernel.sum());

    // The same with the nine weights given row by row.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            lkernel(i, j) = static_cast<float>(10 * i + j);
    sp2.edit_filter_kernel(0.f, 1.f, 2.f, 10.f, 11.f, 12.f, 20.f, 21.f, 22.f);
    gkernel = sp2.get_filter_kernel();
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(gkernel(i,j), lkernel(i,j)/lkernel.sum());

    FilterType ft = convolution_filter;
    sp2.edit_filter_type(ft);
    EXPECT_EQ(sp2.get_filter_type(), ft);
}

TEST(Sigproc2D, Filter)
{
    image<float> input(16, 32);
    image<float> output(1, 1);
    image<float> expected(16, 32);
    image<float> kernel(3, 3);
    SigProc2D sp2;
    sp2.edit_filter_thread_number(8);

    std::random_device rd;
    std::mt19937 gen(rd());
    std::uniform_real_distribution<double> dis(0.1f, 10.f);
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 32; ++j)
            input(i, j) = static_cast<float>(dis(gen));

    // Without a filter the output is a copy of the input.
    sp2.apply_filter(input, output);
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 32; ++j)
            EXPECT_EQ(input(i,j), output(i,j));

    // A kernel with weight only at its centre copies too, borders included.
    kernel(1, 1) = 23.482f;
    sp2.edit_filter_type(convolution_filter);
    sp2.edit_filter_kernel(kernel);
    sp2.apply_filter(input, output);
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 32; ++j)
            EXPECT_EQ(input(i,j), output(i,j));

    // Isolated ones (no 3x3 window holds two) vanish under the median.
    input.resize(36, 168);
    input.reset(0.f);
    for (int i = 1; i < 36; i += 3)
        for (int j = 1; j < 168; j += 3)
            input(i, j) = 1.0f;
    sp2.edit_filter_type(median_filter);
    sp2.apply_filter(input, output);
    for (int i = 0; i < 36; ++i)
        for (int j = 0; j < 168; ++j)
            EXPECT_EQ(0.f, output(i,j));

    // Checkerboard under the uniform kernel: borders are renormalised to 0.5.
    input.resize(16, 32);
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 32; ++j)
            input(i, j) = static_cast<float>((i + j) % 2);
    kernel.reset(2.14569f);
    sp2.edit_filter_type(convolution_filter);
    sp2.edit_filter_kernel(kernel);
    sp2.apply_filter(input, output);
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 32; ++j)
            if (i == 0 || i == 15 || j == 0 || j == 31)
                expected(i, j) = 0.5f;
            else
                expected(i, j) = (4.0f + input(i, j)) / 9.0f;
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 32; ++j)
            EXPECT_FLOAT_EQ(expected(i,j), output(i,j));

    // Checkerboard under the median: 0 on the border, the input inside.
    sp2.edit_filter_type(median_filter);
    sp2.apply_filter(input, output);
    expected.reset(0.f);
    for (int i = 1; i < 15; ++i)
        for (int j = 1; j < 31; ++j)
            expected(i, j) = input(i, j);
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 32; ++j)
            EXPECT_FLOAT_EQ(expected(i,j), output(i,j));
}

TEST(toto, tutu)
{
    SigProc2D sp2;
    image<float> mask(64, 32);

    std::cout << "Nx = " << sp2.get_scan_conv_Nx() << ", Ny = " << sp2.get_scan_conv_Ny()
              << ", Nline = " << sp2.get_scan_conv_Nline() << ", Npoint = " << sp2.get_scan_conv_Npoint()
              << std::endl;

    // 1 inside the imaged sector, 0 outside.
    sp2.edit_scan_conv_us_image_parameters(10, 10);
    sp2.edit_scan_conv_image_size(64, 32);
    sp2.calcul_scan_conv_kernel();
    sp2.scan_conv_change_image_background(mask, 0.0);
    sp2.scan_conv_change_image_value(mask, 1.0);
    std::cout << "image: " << mask;
}

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    // The gray-level checks read their reference tables from
    // ./octave_simulation/: started from another directory, every check of
    // them would fail line by line. Listing the checks needs no table.
    struct stat tables {};
    if (!GTEST_FLAG_GET(list_tests) &&
        (stat("./octave_simulation", &tables) != 0 || !S_ISDIR(tables.st_mode))) {
        std::cerr << argv[0] << ": ./octave_simulation/ not found: run the checks from the imaging/"
                  << " source directory, which holds the reference tables" << std::endl;
        return 2;
    }
    return testing::UnitTest::GetInstance()->Run();
}
