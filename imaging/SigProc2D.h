// SPDX-License-Identifier: Apache-2.0
// The one object through which a host drives the processing of a frame:
// gray-level quantification, 3x3 filtering and scan conversion, each with its
// own thread pool, and lazy recomputation of their derived data.
//
// Threads: a component's thread count n splits each of its calls into n
// ranges (4n for a call of 2^20 pixels or more), run by a pool of n threads:
// the calling thread and n - 1 workers. A count of 1 starts no thread: the
// calling thread runs every range.
//
// Recomputation: the gray-level factors and the scan-conversion table are
// derived data. Every setting edit of the gray levels sets LUT_dirty, every
// setting edit of the scan conversion sets scan_dirty (even an edit that ends
// up changing nothing); the next apply or fill operation of that component
// recomputes what is dirty first, so edits are cheap and a steady stream of
// frames recomputes nothing. The filter has no derived data that waits.
// Thread-count edits, prints and getters touch no flag.
//
// Settings are never errors: a bad value prints a line starting with
// "Warning" and is replaced (clamped, defaulted or the previous value kept).
//
// Units: gray-level bounds are in the units of the frame's values; depths,
// distances and the depth step in mm; angles in degrees; the sampling rate
// in MHz; the speed of sound in m/s; delays in microseconds or mm as named.
#ifndef IMAGING_SIGPROC2D_H
#define IMAGING_SIGPROC2D_H

#include "Filter.h"
#include "GrayScale.h"
#include "echo_processing.h"
#include "image.h"
#include "instruction_set.h"
#include "scan_conversion_float.h"

namespace echo_processing {

class ECHO_PROCESSING_API SigProc2D {
public:
    GrayScale LUT;
    bool LUT_dirty;
    Filter filter;
    scan_conv scan;
    bool scan_dirty;

    // Bounds 0 to 2048, 8 bits, linear curve (factors computed); no filter,
    // kernel of nine 1/9; 64 lines of 500 samples converted to 512 x 512 with
    // the converter's default geometry (its table is computed by the first
    // scan-conversion operation); a thread count of 1 per component, so no
    // thread is started and every call runs on the calling thread.
    SigProc2D();
    // A facade owns thread pools and derived tables; it is not copied.
    SigProc2D(const SigProc2D&) = delete;
    SigProc2D& operator=(const SigProc2D&) = delete;

    // ---- Gray-level quantification ----

    // Inputs at or below lower give level 0, at or above upper give 255;
    // an upper bound not above lower becomes lower + 1. A bound that is not
    // a finite number (NaN, infinity) is refused with a warning and the
    // bounds in force stay. Sets LUT_dirty.
    void edit_LUT_bound(float lower, float upper);
    // Number of levels as bits (2^bits levels spread over 0..255), clamped
    // to 1..8. Sets LUT_dirty.
    void edit_LUT_gray_level(int bits);
    // The curve: linear, logarithmic, exponential or sigmoid (another value
    // gives a warning and linear). Sets LUT_dirty.
    void edit_LUT_quantification_type(QuantificationType type);
    // Splits every gray-level call into n row ranges (4n from 2^20 pixels),
    // run by a new pool of n threads: the calling thread and n - 1 workers
    // (n = 1 starts no thread; the old pool ends within this call). A count below 1 is taken
    // as 1 with a warning; a count whose pool the system cannot start leaves
    // the old pool and count in place, with a warning (no exception leaves).
    // Recomputes nothing.
    void edit_LUT_thread_number(int n);
    // Recomputes the curve's factors now, dirty or not; clears LUT_dirty.
    void init_LUT();
    // Prints the gray-level settings.
    void print_LUT();
    // The settings as stored (after validation); no side effects.
    float get_LUT_lower_bound() const;
    float get_LUT_upper_bound() const;
    int get_LUT_gray_level() const;
    QuantificationType get_LUT_quantification_type() const;
    int get_LUT_number_of_thread() const;
    // Quantifies every pixel of in to a level 0..255 at the same place in
    // out. Recomputes the factors first when LUT_dirty; resizes out to in's
    // size (with a warning) when it differs.
    void apply_LUT(const image<float>& in, image<int>& out);

    // ---- Filter ----

    // no_filter (a copy), convolution_filter or median_filter; another value
    // gives a warning and no_filter. Takes effect at the next apply_filter.
    void edit_filter_type(FilterType type);
    // The 3x3 convolution kernel, normalised to a sum of 1 when stored. A
    // kernel of another size, or whose sum is too small to divide by, is
    // refused with a warning and the kernel in force stays. The nine-float
    // form takes the weights row by row; k11 weights the pixel itself. Takes
    // effect at the next apply_filter.
    void edit_filter_kernel(const image<float>& kernel);
    void edit_filter_kernel(float k00, float k01, float k02, float k10, float k11, float k12,
                            float k20, float k21, float k22);
    // Splits every convolution or median call into n row ranges, as
    // edit_LUT_thread_number does for the gray levels.
    void edit_filter_thread_number(int n);
    // Prints the filter type and kernel.
    void print_filter();
    // The filter type and a copy of the normalised kernel; no side effects.
    FilterType get_filter_type() const;
    image<float> get_filter_kernel() const;
    // Filters in into out (same size; out is resized with a warning when it
    // differs). Nothing is recomputed.
    void apply_filter(const image<float>& in, image<float>& out);

    // ---- Scan conversion ----
    //
    // Every edit below sets scan_dirty: the conversion table is recomputed
    // by the next apply_scan_conv, fill or calcul_scan_conv_kernel.

    // Output image of Nx rows (lateral) by Ny columns (depth), in pixels.
    void edit_scan_conv_image_size(int Nx, int Ny);
    // Frames of Nline lines (rows) by Npoint samples (columns); the sector
    // and the depth range are validated again for the new counts.
    void edit_scan_conv_us_image_parameters(int Nline, int Npoint);
    // Probe mechanism: pure rotation, linear displacement or lounger; rb the
    // radius from the axis (or chart) to the transducer, dx the chart's
    // travel, h0 its height, li the lounger's arm, all in mm; ti the
    // lounger's tilt in degrees.
    void edit_scan_conv_mechanism(Mechanism mechanism, float rb, float dx, float h0, float li,
                                  float ti);
    // Imaged sector in degrees, over Nline lines spaced by equal angles or
    // equal lateral steps.
    void edit_scan_conv_scanning(float sector, int Nline, ScanningOption option);
    // Depth range of the image, R0 to Rf in mm (clamped to what every line
    // reaches, with warnings).
    void edit_scan_conv_depth(float R0, float Rf);
    // Sampling: rate in MHz, decimation (samples kept 1 in decimation),
    // speed of sound in m/s, Npoint samples per line; derives the depth
    // step between samples.
    void edit_scan_conv_sampling(float sampling_rate, int decimation, float speed_of_sound,
                                 int Npoint);
    // Delay before the first sample, in microseconds (its depth in mm is
    // derived from the speed of sound).
    void edit_scan_conv_delay_us(float delay);
    // Depth step between samples in mm and Npoint samples per line; derives
    // the decimation and prints the depth step it achieves.
    void edit_scan_conv_sampling_mm(float dr, int Npoint);
    // Delay before the first sample as a depth in mm (derives the delay in
    // microseconds).
    void edit_scan_conv_delay_mm(float delay);
    // Speed of sound in m/s, stored alone: the depth step and delays keep
    // the values derived from the previous speed until the next delay or
    // sampling edit.
    void edit_scan_conv_speed_of_sound(float c);
    // Splits every conversion into n ranges of in-sector pixels, as
    // edit_LUT_thread_number does for the gray levels. Does not set
    // scan_dirty.
    void edit_scan_conv_thread_number(int n);
    // The depth range every line reaches, in mm, into Rmin and Rmax;
    // recomputes the transducer positions and depth limits (with their
    // trace line), not the table. Touches no flag.
    void get_scan_conv_max_depth(float& Rmin, float& Rmax);
    // Recomputes the conversion table now, dirty or not; clears scan_dirty.
    void calcul_scan_conv_kernel();
    // Prints the scan-conversion settings.
    void print_scan_conv();
    // Output rows and columns, frame lines and samples; no side effects.
    int get_scan_conv_Nx() const;
    int get_scan_conv_Ny() const;
    int get_scan_conv_Nline() const;
    int get_scan_conv_Npoint() const;
    // Converts a frame of Nline x Npoint into out (Nx x Ny): every pixel
    // inside the imaged sector gets the weighted sum of four samples, the
    // others keep their values. A frame of another size is refused with a
    // warning and scan.error 3 (nothing computed, nothing else touched); out
    // is resized (zeros, with a warning) when it is not Nx x Ny; then the
    // table is recomputed when scan_dirty. in may be out.
    void apply_scan_conv(const image<float>& in, image<float>& out);
    // Sets every pixel outside the imaged sector of im to value (resizing im
    // to Nx x Ny first, with a warning, when needed); recomputes the table
    // when scan_dirty.
    void scan_conv_change_image_background(image<float>& im, float value);
    // Sets every pixel inside the imaged sector of im to value, as above.
    void scan_conv_change_image_value(image<float>& im, float value);

private:
    ECHO_PROCESSING_LOCAL void refresh_scan_table();
};

} // namespace echo_processing

#ifndef ECHO_PROCESSING_NO_GLOBAL_NAMES
using echo_processing::SigProc2D;
#endif

#endif // IMAGING_SIGPROC2D_H
