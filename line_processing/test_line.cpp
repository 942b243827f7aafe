// SPDX-License-Identifier: Apache-2.0
// Checks of the line container: construction, resizing, reset, reductions
// and operators, for int, float and double elements.
#include "test_line.h"

#include <cmath>
#include <iostream>

#include <gtest/gtest.h>

#include "line.h"

// Used where long double lines are summed element by element and in closed form; the two totals
// round in different orders, so a tolerance on the ratio replaces an exact comparison. Example: a
// = 2, b = 3 gives |3| > |2|, so the result is |(3 - 2) / 2| = 0.5.
double relative_error(double a, double b)
{
    // The zero checks come first so that neither division below can have a zero divisor.
    if (a == 0)
        return b;
    if (b == 0)
        return a;
    // Dividing by the smaller magnitude gives the larger of the two possible ratios; with a = 4, b
    // = -5 this branch yields |(-5 - 4) / 4| = 2.25.
    if (std::fabs(b) > std::fabs(a))
        return std::fabs((b - a) / a);
    return std::fabs((a - b) / b);
}

// Construction

TEST(Line_Constructor, size)
{
    // The sizes run from a single element to a six-figure count, so both the smallest and a large
    // length are checked.
    line<int> line1(1);
    line<float> line2(12);
    line<double> line3(123456);
    EXPECT_EQ(line1.size(), 1);
    EXPECT_EQ(line2.size(), 12);
    EXPECT_EQ(line3.size(), 123456);
}

TEST(Line_Constructor, zero_initialisation)
{
    // Exact EXPECT_EQ is sound for float and double here because zero is exactly representable, so
    // any value other than zero fails.
    line<int> line1(12);
    line<float> line2(12);
    line<double> line3(12);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(line1.data[i], 0) << "line[" << i << "] not equal to 0";
        EXPECT_EQ(line2.data[i], 0.f) << "line[" << i << "] not equal to 0.f";
        EXPECT_EQ(line3.data[i], 0.) << "line[" << i << "] not equal to 0.d";
    }
}

// Resizing

TEST(Line_Resize, size)
{
    line<int> line1(1);
    line<float> line2(512);
    line<double> line3(51);
    // line1 grows from 1 to 23, line2 shrinks from 512 to 42, and line3 is resized to its own
    // length of 51, which covers growth, shrinkage and a no-op.
    line1.resize(23);
    line2.resize(42);
    line3.resize(51);
    EXPECT_EQ(line1.size(), 23);
    EXPECT_EQ(line2.size(), 42);
    EXPECT_EQ(line3.size(), 51);
}

TEST(Line_Resize, initialisation)
{
    line<int> line1(1);
    line<float> line2(512);
    line<double> line3(51);
    // No element is written before or after the resize, so these checks pass whether resize clears
    // the storage or keeps the constructor's zeros.
    line1.resize(23);
    line2.resize(42);
    line3.resize(51);
    for (int i = 0; i < 23; ++i)
        EXPECT_EQ(line1.data[i], 0) << "line[" << i << "] not equal to 0";
    for (int i = 0; i < 42; ++i)
        EXPECT_EQ(line2.data[i], 0.f) << "line[" << i << "] not equal to 0.f";
    for (int i = 0; i < 51; ++i)
        EXPECT_EQ(line3.data[i], 0.) << "line[" << i << "] not equal to 0.d";
}

// Reset

TEST(Line_Reset, T)
{
    const int npoint = 69;
    line<int> line1(npoint);
    line<float> line2(npoint);
    line<double> line3(npoint);
    // Nonzero values go in first (all but index 0, which is 0 for every type), so reset must
    // overwrite them for the checks below to pass.
    for (int i = 0; i < npoint; ++i) {
        line1.data[i] = 2 * i;
        line2.data[i] = 2.57f * i;
        line3.data[i] = 23.12 * i;
    }
    // The argument 0 is an int converted to each element type; reset fills every element with the
    // value given, as the scalar_minus test also relies on with a float.
    line1.reset(0);
    line2.reset(0);
    line3.reset(0);
    for (int i = 0; i < npoint; ++i) {
        EXPECT_EQ(line1.data[i], 0) << "line[" << i << "] not equal to 0";
        EXPECT_EQ(line2.data[i], 0.f) << "line[" << i << "] not equal to 0.f";
        EXPECT_EQ(line3.data[i], 0.) << "line[" << i << "] not equal to 0.d";
    }
}

// Reductions

TEST(Line_Reduction, sum)
{
    // 0 + 1 + 2 + 3 + 4 = 10.
    line<int> line1(5);
    for (int i = 0; i < 5; ++i)
        line1.data[i] = i;
    EXPECT_EQ(line1.sum(), 10) << "int sum()";

    line<float> line2(56);
    for (int i = 0; i < 56; ++i)
        line2.data[i] = 2.718f;
    // 56 × 2.718 = 152.208; EXPECT_FLOAT_EQ allows a few units in the last place, and the rounding
    // of 56 single-precision additions must stay within them.
    const float fsum = 152.208f;
    EXPECT_FLOAT_EQ(line2.sum(), fsum) << "float sum()";

    line<double> line3(12345);
    for (int i = 0; i < 12345; ++i)
        line3.data[i] = 5.68 * i;
    // Arithmetic series: (first + last) × n / 2 = (0 + 5.68 × 12344) × 12345 × 0.5 = 70113.92 ×
    // 6172.5 ≈ 4.328e8.
    const double dsum = (line3.data[0] + line3.data[12344]) * 12345 * 0.5;
    EXPECT_DOUBLE_EQ(line3.sum(), dsum) << "double sum()";
}

TEST(Line_Reduction, min)
{
    const int npoint = 73;
    // The values run from 35 at index 0 down to 35 − 72 = −37 at index 72, which is the minimum.
    line<int> line1(npoint);
    for (int i = 0; i < npoint; ++i)
        line1.data[i] = 35 - i;
    EXPECT_EQ(line1.min(), -37);
    // data[35] held 0; writing −84 there moves the minimum to the middle of the line, away from
    // either end.
    line1.data[35] = -84;
    EXPECT_EQ(line1.min(), -84);

    line<float> line2(npoint);
    // Indexes 0 to 35 hold 0, −4.56, … down to −159.6 at index 35, and indexes 36 to 72 hold 36 to
    // 72, so the minimum sits at index 35.
    for (int i = 0; i < npoint; ++i)
        line2.data[i] = i < 36 ? -4.56f * i : static_cast<float>(i);
    // This uses the same float product as the stored element, so the exact EXPECT_EQ is sound.
    const float fmin = 35 * (-4.56f);
    EXPECT_EQ(line2.min(), fmin);

    line<double> line3(npoint);
    for (int i = 0; i < npoint; ++i)
        line3.data[i] = i;
    // The values ascend from 0 to 72, so the minimum is the first element.
    EXPECT_EQ(line3.min(), 0);
}

TEST(Line_Reduction, max)
{
    const int npoint = 73;
    line<int> line1(npoint);
    for (int i = 0; i < npoint; ++i)
        line1.data[i] = 35 - i;
    // The values descend from 35, so the maximum is the first element; writing 84 into data[35],
    // which held 0, then moves it to the middle.
    EXPECT_EQ(line1.max(), 35);
    line1.data[35] = 84;
    EXPECT_EQ(line1.max(), 84);

    line<float> line2(npoint);
    for (int i = 0; i < npoint; ++i)
        line2.data[i] = i < 36 ? -4.56f * i : static_cast<float>(i);
    // The positive tail 36..72 exceeds every value of the negative head, so the maximum is 72 at
    // the last index.
    EXPECT_EQ(line2.max(), static_cast<float>(npoint - 1));

    line<double> line3(npoint);
    // Index 0 stores −0.0, which compares equal to 0, so the expected maximum is the first
    // element.
    for (int i = 0; i < npoint; ++i)
        line3.data[i] = -static_cast<double>(i);
    EXPECT_EQ(line3.max(), 0);
}

TEST(Line_Reduction, mean)
{
    const int npoint = 4560;
    line<int> line1(npoint);
    line<float> line2(npoint);
    line<double> line3(npoint);
    for (int i = 0; i < npoint; ++i) {
        line1.data[i] = i;
        line2.data[i] = 2.1f * i - 37.84f;
        line3.data[i] = 42 - 56.12 * i;
    }
    // The sum of 0..4559 is 10394520; divided by 4560 that is 2279.5, and the int line is expected
    // to give 2279 with the fraction dropped.
    EXPECT_EQ(line1.mean(), 2279);
    // A linear sequence has its mean at the mean index: 2.1 × 2279.5 − 37.84 = 4749.11.
    EXPECT_FLOAT_EQ(line2.mean(), 4749.11f);
    // 42 − 56.12 × 2279.5 = 42 − 127925.54 = −127883.54.
    const double dmean = -127883.54;
    EXPECT_DOUBLE_EQ(line3.mean(), dmean);
}

// Operators

TEST(Line_Operator, left_affectation)
{
    const int npoint = 72;
    // The object is named line, which hides the line template for the rest of this test body, so
    // no further line<...> can be declared here.
    line<float> line(npoint);
    float value;
    for (int i = 0; i < npoint; ++i) {
        value = 12.3f * i - 2.59f;
        // Assigning through operator() must change data[i], so the call has to return a writable
        // reference.
        line(i) = value;
        EXPECT_EQ(line.data[i], value) << "line[" << i << "] not equal to value";
    }
    value = 1268.542f;
    // The test expects an index below 0 to reach the first element and one past the end (1080 for
    // 72 elements) to reach the last.
    line(-9) = value;
    EXPECT_EQ(line.data[0], value);
    value = 0.123456f;
    line(1080) = value;
    EXPECT_EQ(line.data[npoint-1], value);
}

TEST(Line_Operator, right_affectation)
{
    const int npoint = 72;
    line<float> line(npoint);
    float value;
    for (int i = 0; i < npoint; ++i) {
        line.data[i] = 12.3f * i - 2.59f;
        // Reading through operator() must give the stored element.
        value = line(i);
        EXPECT_EQ(value, line.data[i]) << "line[" << i << "] not equal to value";
    }
    // Reads clamp the same way: −9 reads index 0 and 1080 reads index 71.
    value = line(-9);
    EXPECT_EQ(value, line.data[0]);
    value = line(1080);
    EXPECT_EQ(value, line.data[npoint-1]);
}

TEST(Line_Operator, scalar_plus)
{
    line<int> line1(42);
    const int ivalue = 4;
    // The line starts at zero, so adding 4 gives 4 everywhere.
    line1 += 4;
    for (int i = 0; i < 42; ++i)
        EXPECT_EQ(line1.data[i], ivalue) << "line[" << i << "] not equal to ivalue";

    line<float> line2(42);
    line<float> line3(42);
    for (int i = 0; i < 42; ++i) {
        line2.data[i] = 2.36f * i;
        line3.data[i] = 2.36f * (i + 20);
    }
    // 47.2 = 2.36 × 20, so shifting line2 by it reproduces line3, whose elements are 2.36 × (i +
    // 20).
    line2 += 47.2f;
    for (int i = 0; i < 42; ++i)
        EXPECT_FLOAT_EQ(line2.data[i], line3.data[i]) << "line[" << i << "] not equal to fvalue";

    line<double> line4(42);
    for (int i = 0; i < 42; ++i)
        line4.data[i] = -0.854 * i;
    // The closed-form sum before the shift is (0 − 0.854 × 41) × 42 / 2 = −735.294; adding 1.54 to
    // each of 42 elements adds 64.68, giving −670.614.
    const double dvalue = (line4.data[0] + line4.data[41]) * 42 * 0.5 + 64.68;
    line4 += 1.54;
    EXPECT_DOUBLE_EQ(line4.sum(), dvalue);
}

TEST(Line_Operator, scalar_minus)
{
    line<int> line1(68);
    const int ivalue = -12;
    // Zero minus 12 gives −12 in every element.
    line1 -= 12;
    for (int i = 0; i < 68; ++i)
        EXPECT_EQ(line1.data[i], ivalue) << "line[" << i << "] not equal to ivalue";

    const float fvalue = 154.256f;
    line<float> line2(68);
    line2.reset(fvalue);
    // line3 is a copy taken before either change; shifting one copy down and the other up by the
    // same amount makes each pair sum to 2 × 154.256 = 308.512.
    line<float> line3(line2);
    line2 -= 4.384568f;
    line3 += 4.384568f;
    for (int i = 0; i < 68; ++i)
        EXPECT_FLOAT_EQ(line2.data[i] + line3.data[i], 2 * fvalue) << "line[" << i << "] not equal to fvalue";

    line<double> line4(68);
    for (int i = 0; i < 68; ++i)
        line4.data[i] = -0.951248 * i;
    // (0 − 0.951248 × 67) × 68 / 2 = −2166.942944; subtracting 68 × 1.54 = 104.72 gives
    // −2271.662944.
    const double dvalue = (line4.data[0] + line4.data[67]) * 68 * 0.5 - 104.72;
    line4 -= 1.54;
    EXPECT_DOUBLE_EQ(line4.sum(), dvalue);
}

TEST(Line_Operator, scalar_multiplication)
{
    line<int> line1(42);
    const int ivalue = 0;
    for (int i = 0; i < 42; ++i)
        line1.data[i] = i;
    // Multiplying by 0 must clear every element, including the nonzero ones 1..41.
    line1 *= 0;
    for (int i = 0; i < 42; ++i)
        EXPECT_EQ(line1.data[i], ivalue) << "line[" << i << "] not equal to ivalue";

    line<float> line2(42);
    for (int i = 0; i < 42; ++i)
        line2.data[i] = i / 2.15f;
    // Because 4.3 = 2 × 2.15, i / 2.15 × 4.3 = 2i.
    line2 *= 4.3f;
    for (int i = 0; i < 42; ++i) {
        const float fvalue = 2.f * i;
        EXPECT_FLOAT_EQ(line2.data[i], fvalue) << "line[" << i << "] not equal to fvalue";
    }

    line<double> line3(84261);
    for (int i = 0; i < 84261; ++i)
        line3.data[i] = 1.2569 * i;
    // Scaling every element scales the series sum: (0 + 1.2569 × 84260) × 84261 / 2 × 1.5469.
    const double dvalue = (line3.data[0] + line3.data[84260]) * 84261 * 0.5 * 1.5469;
    line3 *= 1.5469;
    EXPECT_DOUBLE_EQ(line3.sum(), dvalue);
}

TEST(Line_Operator, scalar_division)
{
    line<int> line1(42);
    for (int i = 0; i < 42; ++i)
        line1.data[i] = i;
    // Division by 1 must leave the int values 0..41 unchanged.
    line1 /= 1;
    for (int i = 0; i < 42; ++i) {
        const int ivalue = i;
        EXPECT_EQ(line1.data[i], ivalue) << "line[" << i << "] not equal to ivalue";
    }

    line<float> line2(42);
    for (int i = 0; i < 42; ++i)
        line2.data[i] = 4.3f * i;
    // 4.3i / 2.15 = 2i.
    line2 /= 2.15f;
    for (int i = 0; i < 42; ++i) {
        const float fvalue = 2.f * i;
        EXPECT_FLOAT_EQ(line2.data[i], fvalue) << "line[" << i << "] not equal to fvalue";
    }

    line<double> line3(84261);
    for (int i = 0; i < 84261; ++i)
        line3.data[i] = -0.0059332 * i;
    // The series sum divided by 154.154; a constant divisor can be taken out of the sum.
    const double dvalue = (line3.data[0] + line3.data[84260]) * 84261 * 0.5 / 154.154;
    line3 /= 154.154;
    EXPECT_DOUBLE_EQ(line3.sum(), dvalue);
}

TEST(Line_Operator, vectorial_plus)
{
    // Lengths differ: a warning and a copy of the left operand.
    line<int> line1(99);
    // line2 is longer than line1, and only its first 99 elements are set.
    line<int> line2(111);
    // This line is default-constructed, so assigning the sum to it must give it its size.
    line<int> line3;
    for (int i = 0; i < 99; ++i) {
        line1.data[i] = i + 69;
        line2.data[i] = 12 - 5 * i;
    }
    // The sizes 99 and 111 differ, so the expected result is line1 unchanged, not an element-wise
    // sum.
    line3 = line1 + line2;
    EXPECT_EQ(line3.size(), line1.size()) << "sum line not the same size than lhs";
    for (int i = 0; i < 99; ++i)
        EXPECT_EQ(line3.data[i], line1.data[i]) << "int line[" << i << "] not equal to sum";

    // Now line2 (84) is shorter than line1, and line3 is first shrunk to 1 so that its old size of
    // 99 cannot pass the size check by chance.
    line2.resize(84);
    line3.resize(1);
    for (int i = 0; i < 84; ++i) {
        line1.data[i] = i + 69;
        line2.data[i] = 12 - 5 * i;
    }
    line3 = line1 + line2;
    EXPECT_EQ(line3.size(), line1.size()) << "sum line not the same size than lhs";
    for (int i = 0; i < 99; ++i)
        EXPECT_EQ(line3.data[i], line1.data[i]) << "int line[" << i << "] not equal to sum";

    // linei1 stays all zero, so the sum equals linei2.
    line<int> linei1(99);
    line<int> linei2(99);
    line<int> linei3;
    for (int i = 0; i < 99; ++i)
        linei2.data[i] = i + 69;
    linei3 = linei1 + linei2;
    EXPECT_EQ(linei3.size(), linei2.size()) << "sum line not the same size than over line<int>";
    for (int i = 0; i < 99; ++i)
        EXPECT_EQ(linei3.data[i], linei2.data[i]) << "int line[" << i << "] not equal to sum";

    line<float> linef1(99);
    line<float> linef2(99);
    // The size is 5 before assignment; the sum's size of 99 must replace it.
    line<float> linef3(5);
    for (int i = 0; i < 99; ++i) {
        linef1.data[i] = i + 69.69f;
        linef2.data[i] = 12.42f - i;
    }
    linef3 = linef1 + linef2;
    EXPECT_EQ(linef3.size(), linef2.size()) << "sum line not the same size than over line<float>";
    // (i + 69.69) + (12.42 − i) = 82.11 for every i, within float rounding.
    for (int i = 0; i < 99; ++i)
        EXPECT_FLOAT_EQ(linef3.data[i], 69.69f + 12.42f) << "float line[" << i << "] not equal to sum";

    line<double> lined1(990);
    line<double> lined2(990);
    line<double> lined3(5);
    for (int i = 0; i < 990; ++i) {
        lined1.data[i] = 1.25 * i + 4.258;
        // lined2 continues lined1's series from index 990, so together they form one arithmetic
        // series of 1980 terms, and the element-wise sum has the same total.
        lined2.data[i] = 1.25 * (i + 990) + 4.258;
    }
    lined3 = lined1 + lined2;
    // (first term of lined1 + last term of lined2) × 1980 / 2.
    const double dvalue = (lined1.data[0] + lined2.data[989]) * 1980 * 0.5;
    EXPECT_EQ(lined3.size(), lined2.size()) << "sum line not the same size than over line<float>";
    // A relative tolerance replaces EXPECT_DOUBLE_EQ because 990 pair sums and the closed form
    // round in different orders.
    EXPECT_LE(relative_error(dvalue, lined3.sum()), 1e-12);
}

TEST(Line_Operator, vectorial_minus)
{
    line<int> line1(99);
    line<int> line2(111);
    line<int> line3;
    for (int i = 0; i < 99; ++i) {
        line1.data[i] = i + 69;
        line2.data[i] = 12 - 5 * i;
    }
    // The lengths 99 and 111 differ, so the result is expected to be a copy of the left operand.
    line3 = line1 - line2;
    EXPECT_EQ(line3.size(), line1.size()) << "minus line not the same size than lhs";
    for (int i = 0; i < 99; ++i)
        EXPECT_EQ(line3.data[i], line1.data[i]) << "int line[" << i << "] not equal to minus";

    line2.resize(84);
    line3.resize(1);
    for (int i = 0; i < 84; ++i) {
        line1.data[i] = i + 69;
        line2.data[i] = 12 - 5 * i;
    }
    // The same check is repeated with line2 shorter than line1.
    line3 = line1 - line2;
    EXPECT_EQ(line3.size(), line1.size()) << "minus line not the same size than lhs";
    for (int i = 0; i < 99; ++i)
        EXPECT_EQ(line3.data[i], line1.data[i]) << "int line[" << i << "] not equal to minus";

    line<int> linei1(99);
    line<int> linei2(99);
    line<int> linei3;
    for (int i = 0; i < 99; ++i)
        linei1.data[i] = i + 69;
    // linei2 becomes a copy of linei1, so their difference is zero everywhere.
    linei2 = linei1;
    linei3 = linei2 - linei1;
    EXPECT_EQ(linei3.size(), linei2.size()) << "minus line not the same size than over line<int>";
    for (int i = 0; i < 99; ++i)
        EXPECT_EQ(linei3.data[i], 0) << "int line[" << i << "] not equal to minus";

    line<float> linef1(99);
    line<float> linef2(99);
    line<float> linef3(5);
    for (int i = 0; i < 99; ++i) {
        linef1.data[i] = i + 69.69f;
        linef2.data[i] = static_cast<float>(i);
    }
    // (i + 69.69) − i = 69.69 for every i.
    linef3 = linef1 - linef2;
    EXPECT_EQ(linef3.size(), linef2.size()) << "minus line not the same size than over line<float>";
    for (int i = 0; i < 99; ++i)
        EXPECT_FLOAT_EQ(linef3.data[i], 69.69f) << "float line[" << i << "] not equal to minus";

    line<double> lined1(990);
    line<double> lined2(990);
    line<double> lined3(5);
    for (int i = 0; i < 990; ++i) {
        lined1.data[i] = 1.25 * i + 4.258;
        // lined2 is the negated continuation of lined1's series, so lined1 − lined2 sums like the
        // series in the plus test.
        lined2.data[i] = -1.25 * (i + 990) - 4.258;
    }
    lined3 = lined1 - lined2;
    // lined1.data[0] − lined2.data[989] equals the first plus the last term of that 1980-term
    // series.
    const double dvalue = (lined1.data[0] - lined2.data[989]) * 1980 * 0.5;
    EXPECT_EQ(lined3.size(), lined2.size()) << "sum line not the same size than over line<float>";
    EXPECT_LE(relative_error(dvalue, lined3.sum()), 1e-12);
}

TEST(Line_Operator, vectorial_multiply)
{
    line<int> line1(99);
    line<int> line2(111);
    line<int> line3;
    for (int i = 0; i < 99; ++i) {
        line1.data[i] = i + 69;
        line2.data[i] = 12 - 5 * i;
    }
    // The lengths differ again, so the left operand is expected back.
    line3 = line1 * line2;
    EXPECT_EQ(line3.size(), line1.size()) << "* line not the same size than lhs";
    for (int i = 0; i < 99; ++i)
        EXPECT_EQ(line3.data[i], line1.data[i]) << "int line[" << i << "] not equal to *";

    line2.resize(84);
    line3.resize(1);
    for (int i = 0; i < 84; ++i) {
        line1.data[i] = i + 69;
        line2.data[i] = 12 - 5 * i;
    }
    line3 = line1 * line2;
    EXPECT_EQ(line3.size(), line1.size()) << "* line not the same size than lhs";
    for (int i = 0; i < 99; ++i)
        EXPECT_EQ(line3.data[i], line1.data[i]) << "int line[" << i << "] not equal to *";

    line<int> linei1(99);
    line<int> linei2(99);
    line<int> linei3;
    for (int i = 0; i < 99; ++i) {
        // Ones times i give i.
        linei1.data[i] = 1;
        linei2.data[i] = i;
    }
    linei3 = linei1 * linei2;
    EXPECT_EQ(linei3.size(), linei2.size()) << "* line not the same size than over line<int>";
    for (int i = 0; i < 99; ++i)
        EXPECT_EQ(linei3.data[i], i) << "int line[" << i << "] not equal to *";

    line<float> linef1(99);
    line<float> linef2(99);
    line<float> linef3(5);
    for (int i = 0; i < 99; ++i) {
        linef1.data[i] = i + 69.69f;
        linef2.data[i] = i + 69.69f;
    }
    linef3 = linef1 * linef2;
    EXPECT_EQ(linef3.size(), linef2.size()) << "* line not the same size than over line<float>";
    for (int i = 0; i < 99; ++i) {
        // The square is computed the same way as each product, so the two agree within FLOAT_EQ's
        // units.
        const float fvalue = (i + 69.69f) * (i + 69.69f);
        EXPECT_FLOAT_EQ(linef3.data[i], fvalue) << "float line[" << i << "] not equal to *";
    }

    line<double> lined1(99);
    line<double> lined2(99);
    line<double> lined3(5);
    for (int i = 0; i < 99; ++i) {
        lined1.data[i] = 1.357;
        lined2.data[i] = -0.19436 * i;
    }
    lined3 = lined1 * lined2;
    // lined1 is the constant 1.357, so the product sum is 1.357 × 99 × (0 − 0.19436 × 98) / 2.
    const double dvalue = 99 * lined1.data[0] * (lined2.data[0] + lined2.data[98]) * 0.5;
    EXPECT_EQ(lined3.size(), lined2.size()) << "* line not the same size than over line<float>";
    EXPECT_LE(relative_error(dvalue, lined3.sum()), 1e-12);
}

TEST(Line_Operator, vectorial_divide)
{
    line<int> line1(99);
    line<int> line2(111);
    line<int> line3;
    for (int i = 0; i < 99; ++i) {
        line1.data[i] = i + 69;
        line2.data[i] = 12 - 5 * i;
    }
    // The lengths differ, so the left operand is expected back.
    line3 = line1 / line2;
    EXPECT_EQ(line3.size(), line1.size()) << "* line not the same size than lhs";
    for (int i = 0; i < 99; ++i)
        EXPECT_EQ(line3.data[i], line1.data[i]) << "int line[" << i << "] not equal to *";

    line2.resize(84);
    line3.resize(1);
    for (int i = 0; i < 84; ++i) {
        line1.data[i] = i + 69;
        line2.data[i] = 12 - 5 * i;
    }
    line3 = line1 / line2;
    EXPECT_EQ(line3.size(), line1.size()) << "* line not the same size than lhs";
    for (int i = 0; i < 99; ++i)
        EXPECT_EQ(line3.data[i], line1.data[i]) << "int line[" << i << "] not equal to *";

    line<int> linei1(99);
    line<int> linei2(99);
    line<int> linei3;
    for (int i = 0; i < 99; ++i)
        linei1.data[i] = i + 69;
    // Zero numerators over linei1's values 69..167, none of them zero, give an int quotient of 0
    // in each element.
    linei3 = linei2 / linei1;
    EXPECT_EQ(linei3.size(), linei2.size()) << "* line not the same size than over line<int>";
    for (int i = 0; i < 99; ++i)
        EXPECT_EQ(linei3.data[i], 0) << "int line[" << i << "] not equal to *";

    line<float> linef1(99);
    line<float> linef2(5);
    // 12.42 − 5.1i is never zero for an integer i, so dividing the line by itself gives 1 in every
    // element.
    for (int i = 0; i < 99; ++i)
        linef1.data[i] = 12.42f - 5.1f * i;
    // Both operands are the same object; the result goes into linef2, whose size of 5 must become
    // 99.
    linef2 = linef1 / linef1;
    EXPECT_EQ(linef2.size(), linef1.size()) << "* line not the same size than over line<float>";
    for (int i = 0; i < 99; ++i)
        EXPECT_FLOAT_EQ(linef2.data[i], 1) << "float line[" << i << "] not equal to *";

    line<double> lined1(99);
    line<double> lined2(99);
    line<double> lined3(5);
    for (int i = 0; i < 99; ++i) {
        lined1.data[i] = 1.357;
        // The (i + 1) keeps every numerator nonzero; the divisor is the constant 1.357.
        lined2.data[i] = -0.19436 * (i + 1);
    }
    lined3 = lined2 / lined1;
    // The series sum divided by 1.357: (1 / 1.357) × 99 × (−0.19436 − 0.19436 × 99) / 2.
    const double dvalue = (1 / lined1.data[0]) * 99 * (lined2.data[0] + lined2.data[98]) * 0.5;
    EXPECT_EQ(lined3.size(), lined2.size()) << "/ line not the same size than over line<float>";
    // Prints both totals to standard output, so they are visible when the check below fails.
    std::cout << "dvalue: " << dvalue << ", sum: " << lined3.sum() << std::endl;
    EXPECT_LE(relative_error(dvalue, lined3.sum()), 1e-12);
}
