// SPDX-License-Identifier: Apache-2.0
#include "SigProc1D.h"

#include <cmath>
#include <ostream>
#include <vector>

namespace echo_processing {

namespace {

// Negative lengths have no meaning: taken as 0.
int checked_length(int n) { return line_detail::checked_count(n, "line length"); }

void warn_empty_curve()
{
    message_stream() << "Warning, gain curve without points, no gain applied" << std::endl;
}

// out[i] = f(in[i]) for the n samples; in and out may be the same array.
// Every per-sample step of the three forms goes through it.
template <class F>
void map_samples(const float* in, float* out, int n, F f)
{
    for (int i = 0; i < n; ++i)
        out[i] = f(in[i]);
}

// The mean is the line's own: single-precision sum in index order, divided
// in double precision, rounded back to single precision.
void center_samples(line<float>& l)
{
    if (l.size() < 1)
        return;
    const float mean = l.mean();
    for (int i = 0; i < l.size(); ++i)
        l.data[i] = l.data[i] - mean;
}

// The largest magnitude, the sign bit cleared; the earliest of equal values
// wins and a NaN after sample 0 is never taken.
float largest_magnitude(const float* x, int n)
{
    float m = std::fabs(x[0]);
    for (int i = 1; i < n; ++i) {
        const float a = std::fabs(x[i]);
        if (a > m)
            m = a;
    }
    return m;
}

void warn_zero_line()
{
    message_stream()
        << "Warning, normalisation of a line whose samples are all 0, line left unchanged"
        << std::endl;
}

// A line of zeros has no scale: dividing by 0 would turn valid input into
// NaNs, so it is left as it is.
void normalize_samples(float* x, int n)
{
    if (n < 1)
        return;
    const float m = largest_magnitude(x, n);
    if (m == 0.0f) {
        warn_zero_line();
        return;
    }
    for (int i = 0; i < n; ++i)
        x[i] = x[i] / m;
}

inline float dB(float x) { return 20.0f * std::log10(x); }

// Resamples the m-point curve src onto the n samples of dst by piecewise
// linear interpolation. The knots are accumulated additions of one step and
// every slope divides by that step, both in single precision; the first and
// last destination samples are pinned to the first and last curve points.
// src and dst must not overlap. An empty curve writes nothing and returns
// false.
bool resample(const float* src, int m, float* dst, int n)
{
    if (m < 1) {
        warn_empty_curve();
        return false;
    }
    if (n < 1)
        return true;
    if (m == 1) {
        for (int j = 0; j < n; ++j)
            dst[j] = src[0];
        return true;
    }

    std::vector<float> knot(static_cast<size_t>(m), 0.0f);
    const float last_position = static_cast<float>(n - 1);
    knot[0] = 0.0f;
    knot[m - 1] = last_position;
    const float step = (last_position - knot[0]) / static_cast<float>(m - 1);
    for (int k = 1; k <= m - 2; ++k)
        knot[k] = knot[k - 1] + step;

    dst[0] = src[0];
    if (m <= n) {
        // Every segment spans at least one destination sample: the segment
        // advances at most once per sample, after the sample is written.
        int i = 0;
        float slope = (src[1] - src[0]) / step;
        for (int j = 1; j <= n - 2; ++j) {
            const float x = static_cast<float>(j);
            if (knot[i] == x)
                dst[j] = src[i];
            else
                dst[j] = (x - knot[i]) * slope + src[i];
            if (i + 2 < m && static_cast<float>(j + 1) >= knot[i + 1]) {
                slope = (src[i + 2] - src[i + 1]) / step;
                ++i;
            }
        }
    } else {
        // Several curve points fall between two destination samples: the
        // segment is searched forward from the current one. i stays at most
        // m - 2 so that knot[i + 1] is always a knot; the last knot lies
        // beyond every interior position, so the search stops there at the
        // latest.
        int i = 1;
        for (int j = 1; j <= n - 2; ++j) {
            const float x = static_cast<float>(j);
            if (knot[i] == x) {
                dst[j] = src[i];
                if (i < m - 2)
                    ++i;
            } else if (x <= knot[i + 1]) {
                dst[j] = (x - knot[i]) * ((src[i + 1] - src[i]) / step) + src[i];
            } else {
                int k = i + 2;
                while (k < m - 1 && !(x <= knot[k]))
                    ++k;
                dst[j] = (x - knot[k - 1]) * ((src[k] - src[k - 1]) / step) + src[k - 1];
                i = k - 1;
            }
        }
    }
    dst[n - 1] = src[m - 1];
    return true;
}

} // namespace

SigProc1D::SigProc1D(int n) : internal_vector_size(checked_length(n))
{
    raw_data.resize(internal_vector_size);
    filtered_data.resize(internal_vector_size);
    internal_gain.resize(internal_vector_size);
}

void SigProc1D::resize(int n)
{
    n = checked_length(n);
    if (n == internal_vector_size)
        return;
    internal_vector_size = n;
    raw_data.resize(n);
    filtered_data.resize(n);
    internal_gain.resize(n);
}

void SigProc1D::edit_raw_data_vector(line<float> const& in)
{
    if (in.size() != internal_vector_size)
        resize(in.size());
    raw_data = in;
    filtered_data = in;
}

void SigProc1D::reset_filtered_data_vector() { filtered_data = raw_data; }

line<float> SigProc1D::get_filtered_data() const { return filtered_data; }

line<float> SigProc1D::get_internal_gain() const { return internal_gain; }

line<float> SigProc1D::get_gain() const { return input_gain; }

int SigProc1D::get_internal_vector_size() const
{
    if (raw_data.size() == internal_vector_size && filtered_data.size() == internal_vector_size &&
        internal_gain.size() == internal_vector_size)
        return internal_vector_size;
    return 0;
}

// One message: every line goes to the stream in effect when it starts.
void SigProc1D::print() const
{
    std::ostream& out = message_stream();
    out << "Size: " << internal_vector_size << std::endl;
    out << "Raw data: " << raw_data;
    out << "Filtered data: " << filtered_data;
    out << "Gain: " << internal_gain;
    out << "Input gain: " << input_gain;
}

// Shift

void SigProc1D::shift_data(float offset)
{
    map_samples(filtered_data.data, filtered_data.data, filtered_data.size(),
                [offset](float x) { return x + offset; });
}

void SigProc1D::shift_data(line<float> const& in, line<float>& out, float offset)
{
    out = in;
    map_samples(out.data, out.data, out.size(), [offset](float x) { return x + offset; });
}

void SigProc1D::shift_data(float const* in, float* out, int n, float offset)
{
    map_samples(in, out, n, [offset](float x) { return x + offset; });
}

// Centring

void SigProc1D::center_data() { center_samples(filtered_data); }

void SigProc1D::center_data(line<float> const& in, line<float>& out)
{
    out = in;
    center_samples(out);
}

// Here the mean is a single-precision division of the single-precision sum.
void SigProc1D::center_data(float const* in, float* out, int n)
{
    if (n < 1)
        return;
    float s = in[0];
    for (int i = 1; i < n; ++i)
        s = s + in[i];
    const float mean = s / static_cast<float>(n);
    for (int i = 0; i < n; ++i)
        out[i] = in[i] - mean;
}

// Absolute value

void SigProc1D::absolute_value()
{
    map_samples(filtered_data.data, filtered_data.data, filtered_data.size(),
                [](float x) { return std::fabs(x); });
}

void SigProc1D::absolute_value(line<float> const& in, line<float>& out)
{
    out = in;
    map_samples(out.data, out.data, out.size(), [](float x) { return std::fabs(x); });
}

void SigProc1D::absolute_value(float const* in, float* out, int n)
{
    map_samples(in, out, n, [](float x) { return x < 0 ? -x : x; });
}

// Normalisation

void SigProc1D::normalize() { normalize_samples(filtered_data.data, filtered_data.size()); }

void SigProc1D::normalize(line<float> const& in, line<float>& out)
{
    out = in;
    normalize_samples(out.data, out.size());
}

// The magnitudes are taken the array way: negative samples negated.
void SigProc1D::normalize(float const* in, float* out, int n)
{
    if (n < 1)
        return;
    float m = in[0] < 0 ? -in[0] : in[0];
    for (int i = 1; i < n; ++i) {
        const float a = in[i] < 0 ? -in[i] : in[i];
        if (a > m)
            m = a;
    }
    if (m == 0.0f) {
        warn_zero_line();
        if (out != in)
            for (int i = 0; i < n; ++i)
                out[i] = in[i];
        return;
    }
    for (int i = 0; i < n; ++i)
        out[i] = in[i] / m;
}

// Decibels

void SigProc1D::get_dB()
{
    map_samples(filtered_data.data, filtered_data.data, filtered_data.size(), dB);
}

void SigProc1D::get_dB(line<float> const& in, line<float>& out)
{
    out.resize(in.size());
    map_samples(in.data, out.data, in.size(), dB);
}

void SigProc1D::get_dB(float const* in, float* out, int n) { map_samples(in, out, n, dB); }

// Constant gain

void SigProc1D::apply_constant_gain(float gain)
{
    map_samples(filtered_data.data, filtered_data.data, filtered_data.size(),
                [gain](float x) { return x * gain; });
}

void SigProc1D::apply_constant_gain(line<float> const& in, line<float>& out, float gain)
{
    out.resize(in.size());
    map_samples(in.data, out.data, in.size(), [gain](float x) { return x * gain; });
}

void SigProc1D::apply_constant_gain(float const* in, float* out, int n, float gain)
{
    map_samples(in, out, n, [gain](float x) { return x * gain; });
}

// Gain curves

void SigProc1D::interpolate_line(line<float> const& src, line<float>& dst)
{
    if (&src == &dst) {
        // Resampling a line onto itself: read from a copy.
        const line<float> copy(src);
        resample(copy.data, copy.size(), dst.data, dst.size());
        return;
    }
    resample(src.data, src.size(), dst.data, dst.size());
}

void SigProc1D::interpolate_line(float const* src, int m, float* dst, int n)
{
    if (src == dst && m > 0 && n > 0) {
        const std::vector<float> copy(src, src + m);
        resample(copy.data(), m, dst, n);
        return;
    }
    resample(src, m, dst, n);
}

// An empty curve is refused whole, so the stored curve and its resampling
// stay consistent.
void SigProc1D::edit_internal_gain(line<float> const& gain)
{
    if (gain.size() < 1) {
        message_stream() << "Warning, gain curve without points, gain left unchanged" << std::endl;
        return;
    }
    input_gain = gain;
    resample(input_gain.data, input_gain.size(), internal_gain.data, internal_gain.size());
}

void SigProc1D::apply_gain() { filtered_data = filtered_data * internal_gain; }

void SigProc1D::apply_external_gain(line<float> const& gain)
{
    line<float> resampled(internal_vector_size);
    if (!resample(gain.data, gain.size(), resampled.data, resampled.size()))
        return;
    filtered_data = filtered_data * resampled;
}

void SigProc1D::apply_external_gain(line<float> const& in, line<float>& out,
                                    line<float> const& gain)
{
    line<float> resampled(internal_vector_size);
    if (!resample(gain.data, gain.size(), resampled.data, resampled.size())) {
        out = in;
        return;
    }
    out = in * resampled;
}

// The curve is resampled straight into out, then multiplied by the input.
// When in and out are the same array the input is read from a copy.
void SigProc1D::apply_external_gain(float const* in, float* out, int n, float const* gain, int m)
{
    if (n < 1)
        return;
    std::vector<float> input_copy;
    if (in == out) {
        input_copy.assign(in, in + n);
        in = input_copy.data();
    }
    if (!resample(gain, m, out, n)) {
        for (int i = 0; i < n; ++i)
            out[i] = in[i];
        return;
    }
    for (int i = 0; i < n; ++i)
        out[i] = out[i] * in[i];
}

} // namespace echo_processing
