// SPDX-License-Identifier: Apache-2.0
// Checks of the line processing: working length, the per-sample steps in
// their three forms, gain-curve resampling and gains; and the program entry.
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "SigProc1D.h"
#include "line.h"
#include "test_line.h"

TEST(Sigproc1D_Constructor, size)
{
    // A working length of 1 is the smallest case; the returned gain has one element here.
    SigProc1D sp1(1);
    line<float> lgain = sp1.get_gain();
    EXPECT_EQ(sp1.get_internal_vector_size(), 1);
    EXPECT_EQ(lgain.size(), 1);

    int npoint = 256;
    SigProc1D sp2(npoint);
    lgain = sp2.get_gain();
    EXPECT_EQ(sp2.get_internal_vector_size(), npoint);
    // With 256 samples the gain is still expected to have one element, not 256.
    EXPECT_EQ(lgain.size(), 1);
}

TEST(Sigproc1D_Resize, size)
{
    SigProc1D sp1(12);
    int npoint = 4567;
    line<float> input_line(npoint);
    // edit_raw_data_vector adopts the input's length as the working length, replacing the 12 given
    // to the constructor, and the gain stays at one element.
    sp1.edit_raw_data_vector(input_line);
    line<float> lgain = sp1.get_gain();
    EXPECT_EQ(sp1.get_internal_vector_size(), npoint);
    EXPECT_EQ(lgain.size(), 1);

    npoint = 159;
    input_line.resize(npoint);
    // A shrink from 4567 to 159 is followed the same way.
    sp1.edit_raw_data_vector(input_line);
    lgain = sp1.get_gain();
    EXPECT_EQ(sp1.get_internal_vector_size(), npoint);
    EXPECT_EQ(lgain.size(), 1);
}

TEST(Sigproc1D_basic_functions, shift_data)
{
    SigProc1D sp1(1);
    const int npoint = 42;
    const float shift = 0.354f;
    line<float> input_line(npoint);
    line<float> output_line;
    // Sample i holds 56.214 × i.
    for (int i = 0; i < npoint; ++i)
        input_line(i) = 56.214f * i;

    // Line form: output_line starts empty and is expected to come back with the input's 42
    // elements, each equal to shift + input.
    sp1.shift_data(input_line, output_line, shift);
    EXPECT_EQ(npoint, output_line.size());
    for (int i = 0; i < npoint; ++i)
        EXPECT_FLOAT_EQ(shift+input_line(i), output_line(i)) << "output_line[" << i << "] not equal to shifted value";

    // Internal form: the raw data must be loaded before the call, and the result is read back
    // through get_filtered_data afterwards; it must match the line form.
    sp1.edit_raw_data_vector(input_line);
    sp1.shift_data(shift);
    line<float> internal_vector = sp1.get_filtered_data();
    for (int i = 0; i < npoint; ++i)
        EXPECT_FLOAT_EQ(internal_vector(i), output_line(i)) << "error internal function at loop " << i;

    float* input_p = nullptr;
    float* output_p = nullptr;
    // create_vector fills the null pointer it is given with npoint floats; the delete[] at the end
    // requires them to come from new[].
    create_vector(input_p, npoint);
    create_vector(output_p, npoint);
    for (int i = 0; i < npoint; ++i)
        input_p[i] = input_line(i);
    // Pointer form: the sample count is passed explicitly, and the output buffer must already hold
    // npoint floats.
    sp1.shift_data(input_p, output_p, npoint, shift);
    for (int i = 0; i < npoint; ++i)
        EXPECT_FLOAT_EQ(output_p[i], output_line(i)) << "error external pointers at loop " << i;
    delete[] input_p;
    delete[] output_p;
}

TEST(Sigproc1D_basic_functions, center_data)
{
    SigProc1D sp1(1);
    const int npoint = 42;
    line<float> input_line(npoint);
    line<float> output_line;
    line<float> center_line(npoint);
    for (int i = 0; i < npoint; ++i) {
        // Even indexes hold 5 and odd ones 10, 21 of each over 42 samples, so the mean is exactly
        // 7.5 and centring gives −2.5 and 2.5.
        input_line(i) = i % 2 == 0 ? 5.f : 10.f;
        center_line(i) = i % 2 == 0 ? -2.5f : 2.5f;
    }

    // output_line is sized by the call; the exact EXPECT_EQ relies on 7.5, −2.5 and 2.5 being
    // exactly representable in float.
    sp1.center_data(input_line, output_line);
    EXPECT_EQ(npoint, output_line.size());
    for (int i = 0; i < npoint; ++i)
        EXPECT_EQ(center_line(i), output_line(i)) << "output_line[" << i << "] not equal to expected centered value";

    sp1.edit_raw_data_vector(input_line);
    sp1.center_data();
    line<float> internal_vector = sp1.get_filtered_data();
    for (int i = 0; i < npoint; ++i)
        EXPECT_FLOAT_EQ(internal_vector(i), center_line(i)) << "error internal function at loop " << i;

    float* input_p = nullptr;
    float* output_p = nullptr;
    create_vector(input_p, npoint);
    create_vector(output_p, npoint);
    for (int i = 0; i < npoint; ++i)
        input_p[i] = input_line(i);
    sp1.center_data(input_p, output_p, npoint);
    for (int i = 0; i < npoint; ++i)
        EXPECT_FLOAT_EQ(output_p[i], center_line(i)) << "error external pointers at loop " << i;
    delete[] input_p;
    delete[] output_p;
}

TEST(Sigproc1D_basic_functions, absolute_value)
{
    SigProc1D sp1(1);
    const int npoint = 69;
    std::random_device rd;
    // The generator is seeded from random_device, so the inputs differ on each run.
    std::mt19937 gen(rd());
    // The inputs lie in [−10, 0) and are all negative, so |x| = 0 − x.
    std::uniform_real_distribution<double> dis(-10, 0);
    line<float> input_line(npoint);
    line<float> output_line;
    for (int i = 0; i < npoint; ++i)
        input_line(i) = static_cast<float>(dis(gen));
    // A zero line minus the input gives −x exactly, which matches the absolute value bit for bit.
    line<float> abs_vec = line<float>(npoint) - input_line;

    sp1.absolute_value(input_line, output_line);
    EXPECT_EQ(npoint, output_line.size());
    for (int i = 0; i < npoint; ++i)
        EXPECT_EQ(abs_vec(i), output_line(i)) << "output_line[" << i << "] not equal to expected absolute value";

    sp1.edit_raw_data_vector(input_line);
    sp1.absolute_value();
    line<float> internal_vector = sp1.get_filtered_data();
    for (int i = 0; i < npoint; ++i)
        EXPECT_FLOAT_EQ(internal_vector(i), output_line(i)) << "error internal function at loop " << i;

    float* input_p = nullptr;
    float* output_p = nullptr;
    create_vector(input_p, npoint);
    create_vector(output_p, npoint);
    for (int i = 0; i < npoint; ++i)
        input_p[i] = input_line(i);
    sp1.absolute_value(input_p, output_p, npoint);
    for (int i = 0; i < npoint; ++i)
        EXPECT_FLOAT_EQ(output_p[i], output_line(i)) << "error external pointers at loop " << i;
    delete[] input_p;
    delete[] output_p;
}

TEST(Sigproc1D_basic_function, normalize)
{
    SigProc1D sp1(1);
    const int npoint = 1803;
    line<float> x(npoint);
    line<float> y(npoint);
    line<float> y_vec_norm(npoint);
    line<float> result;

    // Largest magnitude: the last sample, positive.
    for (int i = 0; i < npoint; ++i)
        x(i) = static_cast<float>(i - npoint / 100);
    // npoint / 100 = 18, so x runs from −18 to 1784 and the largest magnitude is the last sample.
    for (int i = 0; i < npoint; ++i) {
        y(i) = 12.65f * x(i);
        // Normalising y = 12.65x by its largest magnitude, 12.65 × 1784, leaves x / 1784; the
        // scale cancels.
        y_vec_norm(i) = x(i) * (1 / x(npoint - 1));
    }
    sp1.normalize(y, result);
    EXPECT_EQ(npoint, result.size());
    for (int i = 0; i < npoint; ++i)
        EXPECT_FLOAT_EQ(y_vec_norm(i), result(i)) << "output_line[" << i << "] not equal to expected normalized value";

    // Largest magnitude: the first sample, negative.
    for (int i = 0; i < npoint; ++i)
        x(i) = static_cast<float>(i - npoint + 15);
    // x = i − 1788 runs from −1788 to 14; dividing y by its largest magnitude gives x / 1788,
    // written x × (−1 / x(0)) because x(0) is negative, so the first sample becomes −1.
    for (int i = 0; i < npoint; ++i) {
        y(i) = 12.65f * x(i);
        y_vec_norm(i) = x(i) * (-1 / x(0));
    }
    sp1.normalize(y, result);
    for (int i = 0; i < npoint; ++i)
        EXPECT_FLOAT_EQ(y_vec_norm(i), result(i)) << "output_line[" << i << "] not equal to expected normalized value";

    // Negative factor: the largest magnitude is the last sample, negative.
    for (int i = 0; i < npoint; ++i)
        x(i) = static_cast<float>(i - npoint / 114);
    // npoint / 114 = 15, so x runs from −15 to 1787 and y = −57.65x; y over its largest magnitude
    // is −x / 1787, so the last sample becomes −1.
    for (int i = 0; i < npoint; ++i) {
        y(i) = -57.65f * x(i);
        y_vec_norm(i) = x(i) * (-1 / x(npoint - 1));
    }
    sp1.normalize(y, result);
    for (int i = 0; i < npoint; ++i)
        EXPECT_FLOAT_EQ(y_vec_norm(i), result(i)) << "output_line[" << i << "] not equal to expected normalized value";

    // A scaled cosine normalises to the cosine itself.
    for (int i = 0; i < npoint; ++i)
        x(i) = static_cast<float>(i - npoint / 4);
    // npoint / 4 = 450 puts x = 0 at i = 450, where cos is exactly 1, so the largest magnitude of
    // y is 3.14159 and dividing by it returns cos(x).
    for (int i = 0; i < npoint; ++i) {
        y(i) = 3.14159f * cosf(x(i));
        y_vec_norm(i) = cosf(x(i));
    }
    sp1.normalize(y, result);
    for (int i = 0; i < npoint; ++i)
        EXPECT_FLOAT_EQ(y_vec_norm(i), result(i)) << "output_line[" << i << "] not equal to expected normalized value";

    // The internal form, run on the last y, must reproduce the cosine.
    sp1.edit_raw_data_vector(y);
    sp1.normalize();
    line<float> internal_vector = sp1.get_filtered_data();
    for (int i = 0; i < npoint; ++i)
        EXPECT_FLOAT_EQ(internal_vector(i), y_vec_norm(i)) << "error internal function at loop " << i;

    float* input_p = nullptr;
    float* output_p = nullptr;
    create_vector(input_p, npoint);
    create_vector(output_p, npoint);
    for (int i = 0; i < npoint; ++i)
        input_p[i] = y(i);
    sp1.normalize(input_p, output_p, npoint);
    for (int i = 0; i < npoint; ++i)
        EXPECT_FLOAT_EQ(output_p[i], y_vec_norm(i)) << "error external pointers at loop " << i;
    delete[] input_p;
    delete[] output_p;
}

TEST(Sigproc1D_basic_function, get_dB)
{
    SigProc1D sp1(1);
    {
        const float input = 2.0f;
        float output = 0.f;
        // 20 × log10(2) ≈ 6.020600; the rounded target lies within FLOAT_EQ's tolerance.
        const float target = 6.0206f;
        // Pointer form with a count of 1, on a single value.
        sp1.get_dB(&input, &output, 1);
        EXPECT_FLOAT_EQ(target, output);
    }

    const int npoint = 581;
    std::random_device rd;
    std::mt19937 gen(rd());
    // Inputs between 0.1 and 10 are positive, so each logarithm is finite and each result lies
    // between −20 and 20 dB.
    std::uniform_real_distribution<double> dis(0.1f, 10.f);
    line<float> input_line(npoint);
    line<float> output_line;
    line<float> rebuild_line(npoint);
    for (int i = 0; i < npoint; ++i)
        input_line(i) = static_cast<float>(dis(gen));

    sp1.get_dB(input_line, output_line);
    EXPECT_EQ(npoint, output_line.size());
    // Rebuilt in double precision: a single-precision division by 20 adds a
    // rounding that takes some inputs just below 10 to 5 units in the last
    // place, so the check would fail at random.
    for (int i = 0; i < npoint; ++i)
        rebuild_line(i) = static_cast<float>(std::pow(10, output_line(i) / 20.0));
    // 10^(dB / 20) inverts 20 × log10, so each input must come back within FLOAT_EQ's tolerance.
    for (int i = 0; i < npoint; ++i)
        EXPECT_FLOAT_EQ(input_line(i), rebuild_line(i)) << "output_line[" << i << "] not equal to expected normalized value";

    sp1.edit_raw_data_vector(input_line);
    sp1.get_dB();
    line<float> internal_vector = sp1.get_filtered_data();
    for (int i = 0; i < npoint; ++i)
        EXPECT_FLOAT_EQ(internal_vector(i), output_line(i)) << "error internal function at loop " << i;

    float* input_p = nullptr;
    float* output_p = nullptr;
    create_vector(input_p, npoint);
    create_vector(output_p, npoint);
    for (int i = 0; i < npoint; ++i)
        input_p[i] = input_line(i);
    sp1.get_dB(input_p, output_p, npoint);
    for (int i = 0; i < npoint; ++i)
        EXPECT_FLOAT_EQ(output_p[i], output_line(i)) << "error external pointers at loop " << i;
    delete[] input_p;
    delete[] output_p;
}

TEST(Sigproc1D_basic_function, apply_constant_gain)
{
    SigProc1D sp1(1);
    const int npoint = 942;
    const float gain = 42.69f;
    std::random_device rd;
    std::mt19937 gen(rd());
    std::uniform_real_distribution<double> dis(-10, 10);
    line<float> input_line(npoint);
    line<float> output;
    for (int i = 0; i < npoint; ++i)
        input_line(i) = static_cast<float>(dis(gen));
    // The target is a copy of the input scaled by the same gain, and the input itself stays
    // unscaled for the forms below.
    line<float> target = input_line;
    target *= 42.69f;

    // Line form: output starts empty and is expected to hold 942 elements, each equal to input ×
    // 42.69.
    sp1.apply_constant_gain(input_line, output, gain);
    EXPECT_EQ(npoint, output.size());
    for (int i = 0; i < npoint; ++i)
        EXPECT_FLOAT_EQ(target(i), output(i)) << "output[" << i << "] not equal to expected value";

    sp1.edit_raw_data_vector(input_line);
    sp1.apply_constant_gain(gain);
    line<float> internal_vector = sp1.get_filtered_data();
    for (int i = 0; i < npoint; ++i)
        EXPECT_FLOAT_EQ(internal_vector(i), output(i)) << "error internal function at loop " << i;

    float* input_p = nullptr;
    float* output_p = nullptr;
    create_vector(input_p, npoint);
    create_vector(output_p, npoint);
    for (int i = 0; i < npoint; ++i)
        input_p[i] = input_line(i);
    sp1.apply_constant_gain(input_p, output_p, npoint, gain);
    for (int i = 0; i < npoint; ++i)
        EXPECT_FLOAT_EQ(output_p[i], output(i)) << "error external pointers at loop " << i;
    delete[] input_p;
    delete[] output_p;
}

TEST(Sigproc1D_basic_function, target_gain_interpolation)
{
    SigProc1D sp1(1);
    line<float> data_line(3);
    line<float> target_gain(2);
    line<float> actual_gain;

    // Two points onto three samples: the middle one halfway.
    target_gain(0) = 0.9f;
    // Two gain points onto three samples: linear interpolation keeps the ends and puts (0.9 + 2.1)
    // / 2 = 1.5 in the middle.
    target_gain(1) = 2.1f;
    sp1.edit_raw_data_vector(data_line);
    // The gain is resampled onto the working length set by the preceding edit_raw_data_vector, so
    // that call comes first.
    sp1.edit_internal_gain(target_gain);
    actual_gain = sp1.get_internal_gain();
    EXPECT_FLOAT_EQ(target_gain(0), actual_gain(0));
    EXPECT_FLOAT_EQ(1.5f, actual_gain(1));
    EXPECT_FLOAT_EQ(2.1f, actual_gain(2));

    // As many points as samples: the curve comes back.
    data_line = actual_gain;
    // data_line is resized to 666 so that the gain has as many points as there are samples.
    data_line.resize(666);
    target_gain.resize(666);
    sp1.edit_raw_data_vector(data_line);
    // i / 0.33 gives a steep ramp whose values must come back unchanged.
    for (int i = 0; i < 666; ++i)
        target_gain(i) = i / 0.33f;
    sp1.edit_internal_gain(target_gain);
    actual_gain = sp1.get_internal_gain();
    for (int i = 0; i < 666; ++i)
        EXPECT_FLOAT_EQ(target_gain(i), actual_gain(i)) << i;

    // 65 points onto 33 samples: every second point.
    data_line.resize(33);
    target_gain.resize(65);
    actual_gain.resize(33);
    // With 65 points over 33 samples, sample i falls at point 64i / 32 = 2i, exactly on a point,
    // so no interpolation error enters.
    for (int j = 0; j < 65; ++j)
        target_gain(j) = 0.1247f * j;
    sp1.edit_raw_data_vector(data_line);
    sp1.edit_internal_gain(target_gain);
    actual_gain = sp1.get_internal_gain();
    for (int i = 0; i < 33; ++i)
        EXPECT_FLOAT_EQ(target_gain(2*i), actual_gain(i)) << "target failure for i = " << i;

    // A zigzag of 11 points onto long lines: the samples sum to the last point.
    for (int P = 500; P <= 10000; P += 500) {
        data_line.resize(10 * P + 1);
        target_gain.resize(10 * P + 1);
        actual_gain.resize(11);
        // The 11 points alternate 4, −4, … and end at +4 (c = 10).
        for (int c = 0; c < 11; ++c)
            actual_gain(c) = static_cast<float>(std::pow(-1, c) * 4);
        sp1.edit_raw_data_vector(data_line);
        // With 10P + 1 samples, point c lands on sample cP. Under linear interpolation a falling
        // segment of P samples from 4 towards −4 sums to 4P − 8(P − 1) / 2 = 4 and a rising one to
        // −4, so the ten segments cancel and the last sample adds 4.
        sp1.edit_internal_gain(actual_gain);
        target_gain = sp1.get_internal_gain();
        // The relative tolerance of 1e-2 absorbs float rounding over as many as 100001 samples.
        EXPECT_LE(relative_error(actual_gain(actual_gain.size()-1), target_gain.sum()), 1e-2) << "P = " << P;
    }

    // 5 points onto 9, onto 81, back onto 9: the first resampling comes back.
    line<float> initial_gain(1);
    data_line.resize(9);
    actual_gain.resize(5);
    // Five points alternating ±2.589, resampled onto 9 samples, land on every second sample.
    for (int c = 0; c < 5; ++c)
        actual_gain(c) = static_cast<float>(std::pow(-1, c) * 2.589f);
    sp1.edit_raw_data_vector(data_line);
    sp1.edit_internal_gain(actual_gain);
    initial_gain = sp1.get_internal_gain();
    // From 9 onto 81 samples the nine points fall on every tenth sample (80 / 8 = 10), and going
    // back onto 9 samples reads exactly those positions, so the 9-sample curve is recovered up to
    // float rounding.
    data_line.resize(81);
    sp1.edit_raw_data_vector(data_line);
    sp1.edit_internal_gain(initial_gain);
    actual_gain = sp1.get_internal_gain();
    data_line.resize(9);
    sp1.edit_raw_data_vector(data_line);
    sp1.edit_internal_gain(actual_gain);
    target_gain = sp1.get_internal_gain();
    for (int i = 0; i < initial_gain.size(); ++i)
        EXPECT_LE(relative_error(initial_gain(i),target_gain(i)), 1e-4) << "target problem: i = " << i;
}

TEST(Sigproc1D_basic_function, apply_gain)
{
    SigProc1D sp1(1);
    const int npoint = 149;
    line<float> input_line(npoint);
    // The input is linear in i: −23.23, −8.63, … up to 148 × 14.6 − 23.23 = 2137.57.
    for (int i = 0; i < npoint; ++i)
        input_line(i) = i * 14.6f - 23.23f;
    line<float> gain(2);
    gain(0) = input_line(0);
    // The gain points are the input's first and last values, so the gain interpolated over 149
    // samples equals the input itself, and applying it squares each sample.
    gain(1) = input_line(npoint - 1);

    sp1.edit_raw_data_vector(input_line);
    sp1.edit_internal_gain(gain);
    sp1.apply_gain();
    // Hence the expected result is input × input, element by element.
    line<float> output = input_line * input_line;
    line<float> filt_data = sp1.get_filtered_data();
    for (int i = 0; i < npoint; ++i)
        EXPECT_FLOAT_EQ(output(i), filt_data(i)) << "compare apply gain loop " << i;
}

TEST(Sigproc1D_basic_function, external_gain)
{
    SigProc1D sp1(1);
    const int npoint = 471;
    const int ngain = 15;
    std::random_device rd;
    std::mt19937 gen(rd());
    std::uniform_real_distribution<double> dis(-10, 10);
    line<float> input_line(npoint);
    // The sine is deterministic; only the 15 gain points are random.
    for (int i = 0; i < npoint; ++i)
        input_line(i) = sinf(i / 10.f);
    line<float> gain(ngain);
    for (int c = 0; c < ngain; ++c)
        gain(c) = static_cast<float>(dis(gen));

    sp1.edit_raw_data_vector(input_line);
    sp1.edit_internal_gain(gain);
    sp1.apply_gain();
    // The reference result comes from the internal gain, resampled from the same 15 points that
    // the external forms below receive.
    line<float> output_line1 = sp1.get_filtered_data();

    sp1.reset_filtered_data_vector();
    // The external gain applies to the raw data already loaded and must give the same samples as
    // the internal path.
    sp1.apply_external_gain(gain);
    line<float> output_line2 = sp1.get_filtered_data();
    sp1.reset_filtered_data_vector();
    for (int i = 0; i < npoint; ++i)
        EXPECT_FLOAT_EQ(output_line2(i), output_line1(i)) << "internal line faillure at loop " << i;

    // Line form with the input passed explicitly; output_line2 is overwritten.
    sp1.apply_external_gain(input_line, output_line2, gain);
    for (int i = 0; i < npoint; ++i)
        EXPECT_FLOAT_EQ(output_line2(i), output_line1(i)) << "external line base faillure at loop " << i;

    float* input_p = nullptr;
    float* output_p = nullptr;
    float* gain_p = nullptr;
    create_vector(input_p, npoint);
    create_vector(output_p, npoint);
    create_vector(gain_p, ngain);
    for (int i = 0; i < npoint; ++i)
        input_p[i] = input_line(i);
    for (int c = 0; c < ngain; ++c)
        gain_p[c] = gain(c);
    // The pointer form takes the sample count and the gain point count separately.
    sp1.apply_external_gain(input_p, output_p, npoint, gain_p, ngain);
    for (int i = 0; i < npoint; ++i)
        EXPECT_FLOAT_EQ(output_p[i], output_line1(i)) << "pointer base faillure at loop " << i;
    delete[] input_p;
    delete[] output_p;
    delete[] gain_p;
}

int main(int argc, char** argv)
{
    // InitGoogleTest removes Google Test's own flags from argc and argv before Run executes every
    // registered test.
    testing::InitGoogleTest(&argc, argv);
    // Run returns 0 only when all tests pass, and that value becomes the exit status.
    return testing::UnitTest::GetInstance()->Run();
}
