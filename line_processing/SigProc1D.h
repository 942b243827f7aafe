// Processing of one acquisition line of echo samples, in single precision.
//
// The object holds the line as given (raw_data), a working copy that every
// in-place step changes (filtered_data), and a gain curve both as given
// (input_gain) and resampled to the line's length (internal_gain).
//
// Every per-sample step exists in three forms with one name: in place on the
// working line; line to line (the output takes the input's length); array to
// array with an explicit count. The line and array forms touch no member.
#ifndef LINE_PROCESSING_SIGPROC1D_H
#define LINE_PROCESSING_SIGPROC1D_H

#include "echo_processing.h"
#include "line.h"

namespace echo_processing {

class ECHO_PROCESSING_API SigProc1D {
public:
    explicit SigProc1D(int n);
    ~SigProc1D() = default;

    // Changes the working length: the raw line, the working line and the
    // resampled gain become zeros of the new length. The same length keeps
    // everything.
    void resize(int n);
    // Adopts in's length (see resize), then copies in into the raw and the
    // working line. The gain curve is not resampled here.
    void edit_raw_data_vector(line<float> const& in);
    // Working line = raw line: undoes every in-place step.
    void reset_filtered_data_vector();

    line<float> get_filtered_data() const;
    line<float> get_internal_gain() const;
    line<float> get_gain() const;
    // The working length, or 0 if the three working lines disagree with it.
    int get_internal_vector_size() const;
    void print() const;

    // y = x + offset
    void shift_data(float offset);
    void shift_data(line<float> const& in, line<float>& out, float offset);
    void shift_data(float const* in, float* out, int n, float offset);

    // y = x - mean of the line
    void center_data();
    void center_data(line<float> const& in, line<float>& out);
    void center_data(float const* in, float* out, int n);

    // y = |x|. The in-place and line forms clear the sign bit; the array form
    // negates negative samples only (so -0.0 stays -0.0 there).
    void absolute_value();
    void absolute_value(line<float> const& in, line<float>& out);
    void absolute_value(float const* in, float* out, int n);

    // y = x / largest magnitude of the line
    void normalize();
    void normalize(line<float> const& in, line<float>& out);
    void normalize(float const* in, float* out, int n);

    // y = 20 log10(x), unguarded: 0 gives -inf, a negative sample NaN.
    void get_dB();
    void get_dB(line<float> const& in, line<float>& out);
    void get_dB(float const* in, float* out, int n);

    // y = x * gain (a linear factor)
    void apply_constant_gain(float gain);
    void apply_constant_gain(line<float> const& in, line<float>& out, float gain);
    void apply_constant_gain(float const* in, float* out, int n, float gain);

    // Piecewise-linear resampling of the curve src onto all the samples of
    // dst; dst keeps its length.
    void interpolate_line(line<float> const& src, line<float>& dst);
    void interpolate_line(float const* src, int m, float* dst, int n);

    // Stores the curve and its resampling onto the working length.
    void edit_internal_gain(line<float> const& gain);
    // Working line *= stored resampled gain.
    void apply_gain();
    // Resamples gain onto the working length and multiplies the working line
    // by it; the stored curves are not changed.
    void apply_external_gain(line<float> const& gain);
    // out = in * gain resampled onto the working length. On an input of
    // another length: a warning and an ungained copy of in.
    void apply_external_gain(line<float> const& in, line<float>& out, line<float> const& gain);
    // out = in * gain resampled onto n points, whatever the working length.
    void apply_external_gain(float const* in, float* out, int n, float const* gain, int m);

private:
    int internal_vector_size;
    line<float> raw_data;
    line<float> filtered_data;
    line<float> internal_gain;
    line<float> input_gain;
};

} // namespace echo_processing

#ifndef ECHO_PROCESSING_NO_GLOBAL_NAMES
using echo_processing::SigProc1D;
#endif

#endif // LINE_PROCESSING_SIGPROC1D_H
