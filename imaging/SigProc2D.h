// The one object through which a host drives the processing of a frame:
// gray-level quantification, 3x3 filtering and scan conversion, each with its
// own worker pool, and lazy recomputation of their derived data.
#ifndef IMAGING_SIGPROC2D_H
#define IMAGING_SIGPROC2D_H

#include "Filter.h"
#include "GrayScale.h"
#include "image.h"
#include "scan_conversion_float.h"

class SigProc2D {
public:
    GrayScale LUT;
    bool LUT_dirty;
    Filter filter;
    scan_conv scan;
    bool scan_dirty;

    SigProc2D();
    // A facade owns worker pools and derived tables; it is not copied.
    SigProc2D(const SigProc2D&) = delete;
    SigProc2D& operator=(const SigProc2D&) = delete;

    // Gray-level quantification.
    void edit_LUT_bound(float lower, float upper);
    void edit_LUT_gray_level(int bits);
    void edit_LUT_quantification_type(QuantificationType type);
    void edit_LUT_thread_number(int n);
    void init_LUT();
    void print_LUT();
    float get_LUT_lower_bound() const;
    float get_LUT_upper_bound() const;
    int get_LUT_gray_level() const;
    QuantificationType get_LUT_quantification_type() const;
    int get_LUT_number_of_thread() const;
    void apply_LUT(const image<float>& in, image<int>& out);

    // Filter.
    void edit_filter_type(FilterType type);
    void edit_filter_kernel(const image<float>& kernel);
    void edit_filter_kernel(float k00, float k01, float k02, float k10, float k11, float k12,
                            float k20, float k21, float k22);
    void edit_filter_thread_number(int n);
    void print_filter();
    FilterType get_filter_type() const;
    image<float> get_filter_kernel() const;
    void apply_filter(const image<float>& in, image<float>& out);

    // Scan conversion.
    void edit_scan_conv_image_size(int Nx, int Ny);
    void edit_scan_conv_us_image_parameters(int Nline, int Npoint);
    void edit_scan_conv_mechanism(Mechanism mechanism, float rb, float dx, float h0, float li,
                                  float ti);
    void edit_scan_conv_scanning(float sector, int Nline, ScanningOption option);
    void edit_scan_conv_depth(float R0, float Rf);
    void edit_scan_conv_sampling(float sampling_rate, int decimation, float speed_of_sound,
                                 int Npoint);
    void edit_scan_conv_delay_us(float delay);
    void edit_scan_conv_sampling_mm(float dr, int Npoint);
    void edit_scan_conv_delay_mm(float delay);
    void edit_scan_conv_speed_of_sound(float c);
    void edit_scan_conv_thread_number(int n);
    void get_scan_conv_max_depth(float& Rmin, float& Rmax);
    void calcul_scan_conv_kernel();
    void print_scan_conv();
    int get_scan_conv_Nx() const;
    int get_scan_conv_Ny() const;
    int get_scan_conv_Nline() const;
    int get_scan_conv_Npoint() const;
    void apply_scan_conv(const image<float>& in, image<float>& out);
    void scan_conv_change_image_background(image<float>& im, float value);
    void scan_conv_change_image_value(image<float>& im, float value);

private:
    void refresh_scan_table();
};

#endif // IMAGING_SIGPROC2D_H
