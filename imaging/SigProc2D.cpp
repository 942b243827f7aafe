// SPDX-License-Identifier: Apache-2.0
#include "SigProc2D.h"

#include <exception>
#include <memory>
#include <ostream>

#include "ThreadPool.h"
#include "internal/range_tasks.h"

namespace echo_processing {

namespace {

// A new pool of n workers for a component; a count below 1 is taken as 1
// (with a warning) so that no pool is left without workers and no split
// divides by zero. The pool is built before anything changes: when the
// system cannot start it (memory, threads, or more threads than the system
// can have), the component keeps its pool and count, and a warning says so.
template <class Component>
void give_new_pool(Component& component, int n)
{
    n = range_tasks::at_least_one_thread(n);
    std::shared_ptr<ThreadPool> pool;
    try {
        pool = std::make_shared<ThreadPool>(static_cast<size_t>(n));
    } catch (const std::exception& e) {
        message_stream() << "Warning, cannot start a pool of " << n << " threads (" << e.what()
                         << "), keeping the pool of " << component.thread_number << " threads"
                         << std::endl;
        return;
    }
    component.thread_number = n;
    component.setUp(std::move(pool));
}

// Brings an output image to rows x columns: when either size differs, one
// warning line and one resize (every element then 0).
template <typename T>
void fit_output(image<T>& im, int rows, int columns, const char* warning)
{
    if (im.row_size() != rows || im.column_size() != columns) {
        message_stream() << warning << std::endl;
        im.resize(rows, columns);
    }
}

} // namespace

SigProc2D::SigProc2D()
    : LUT(0.0f, 2047.0f, 8, linear), LUT_dirty(false), filter(), scan(64, 500, 512, 512),
      scan_dirty(false)
{
    LUT_dirty = false;
    edit_LUT_thread_number(1);
    edit_LUT_bound(0.0f, 2048.0f);
    edit_LUT_gray_level(8);
    edit_LUT_quantification_type(linear);
    init_LUT();
    edit_filter_thread_number(1);
    edit_filter_type(no_filter);
    // The converter's initial table is a placeholder: the first conversion or
    // fill computes the table of the default geometry.
    scan_dirty = true;
    edit_scan_conv_thread_number(1);
}

// ---- Gray-level quantification ----

void SigProc2D::edit_LUT_bound(float lower, float upper)
{
    LUT.edit_Bound(lower, upper);
    LUT_dirty = true;
}

void SigProc2D::edit_LUT_gray_level(int bits)
{
    LUT.edit_GrayLevel(bits);
    LUT_dirty = true;
}

void SigProc2D::edit_LUT_quantification_type(QuantificationType type)
{
    LUT.edit_QuantificationType(type);
    LUT_dirty = true;
}

void SigProc2D::edit_LUT_thread_number(int n) { give_new_pool(LUT, n); }

void SigProc2D::init_LUT()
{
    LUT.initFilter();
    LUT_dirty = false;
}

void SigProc2D::print_LUT() { LUT.print(); }

float SigProc2D::get_LUT_lower_bound() const { return LUT.lower_bound; }
float SigProc2D::get_LUT_upper_bound() const { return LUT.upper_bound; }
int SigProc2D::get_LUT_gray_level() const { return LUT.gray_level; }
QuantificationType SigProc2D::get_LUT_quantification_type() const
{
    return LUT.quantification_type;
}
int SigProc2D::get_LUT_number_of_thread() const { return LUT.thread_number; }

void SigProc2D::apply_LUT(const image<float>& in, image<int>& out)
{
    if (LUT_dirty) {
        LUT.initFilter();
        LUT_dirty = false;
    }
    fit_output(out, in.row_size(), in.column_size(),
               "Warning, size of output image for apply LUT is not the same than "
               "input image, image is resized");
    LUT.applyFilter(in, out);
}

// ---- Filter ----

void SigProc2D::edit_filter_type(FilterType type) { filter.edit_filter_type(type); }

void SigProc2D::edit_filter_kernel(const image<float>& kernel) { filter.edit_kernel(kernel); }

void SigProc2D::edit_filter_kernel(float k00, float k01, float k02, float k10, float k11, float k12,
                                   float k20, float k21, float k22)
{
    filter.edit_kernel(k00, k01, k02, k10, k11, k12, k20, k21, k22);
}

void SigProc2D::edit_filter_thread_number(int n) { give_new_pool(filter, n); }

void SigProc2D::print_filter() { filter.print(); }

FilterType SigProc2D::get_filter_type() const { return filter.filter_type; }

image<float> SigProc2D::get_filter_kernel() const { return filter.kernel; }

void SigProc2D::apply_filter(const image<float>& in, image<float>& out)
{
    fit_output(out, in.row_size(), in.column_size(),
               "Warning, size of output image is different from input image for "
               "filter calculation, resizing to input size.");
    filter.applyFilter(in, out);
}

// ---- Scan conversion ----

void SigProc2D::edit_scan_conv_image_size(int Nx, int Ny)
{
    scan.edit_image_size(Nx, Ny);
    scan_dirty = true;
}

void SigProc2D::edit_scan_conv_us_image_parameters(int Nline, int Npoint)
{
    scan.edit_us_image_parameters(Nline, Npoint);
    scan_dirty = true;
}

void SigProc2D::edit_scan_conv_mechanism(Mechanism mechanism, float rb, float dx, float h0,
                                         float li, float ti)
{
    scan.edit_mechanism(mechanism, rb, dx, h0, li, ti);
    scan_dirty = true;
}

void SigProc2D::edit_scan_conv_scanning(float sector, int Nline, ScanningOption option)
{
    scan.edit_scanning(sector, Nline, option);
    scan_dirty = true;
}

void SigProc2D::edit_scan_conv_depth(float R0, float Rf)
{
    scan.edit_depth(R0, Rf);
    scan_dirty = true;
}

void SigProc2D::edit_scan_conv_sampling(float sampling_rate, int decimation, float speed_of_sound,
                                        int Npoint)
{
    scan.edit_sampling_us(sampling_rate, decimation, speed_of_sound, Npoint);
    scan_dirty = true;
}

void SigProc2D::edit_scan_conv_delay_us(float delay)
{
    scan.edit_delay_us(delay);
    scan_dirty = true;
}

void SigProc2D::edit_scan_conv_sampling_mm(float dr, int Npoint)
{
    scan.edit_sampling_mm(dr, Npoint);
    scan_dirty = true;
}

void SigProc2D::edit_scan_conv_delay_mm(float delay)
{
    scan.edit_delay_mm(delay);
    scan_dirty = true;
}

// Only the stored speed changes: the values derived from it are refreshed by
// the next delay or sampling edit.
void SigProc2D::edit_scan_conv_speed_of_sound(float c)
{
    scan.speed_of_sound = c;
    scan_dirty = true;
}

void SigProc2D::edit_scan_conv_thread_number(int n) { give_new_pool(scan, n); }

void SigProc2D::get_scan_conv_max_depth(float& Rmin, float& Rmax)
{
    scan.get_maximum_depth(Rmin, Rmax);
}

void SigProc2D::calcul_scan_conv_kernel()
{
    scan.kernel_calculation();
    scan_dirty = false;
}

void SigProc2D::print_scan_conv() { scan.print(); }

int SigProc2D::get_scan_conv_Nx() const { return scan.Nx; }
int SigProc2D::get_scan_conv_Ny() const { return scan.Ny; }
int SigProc2D::get_scan_conv_Nline() const { return scan.Nline; }
int SigProc2D::get_scan_conv_Npoint() const { return scan.Npoint; }

void SigProc2D::refresh_scan_table()
{
    if (scan_dirty) {
        scan.kernel_calculation();
        scan_dirty = false;
    }
}

void SigProc2D::apply_scan_conv(const image<float>& in, image<float>& out)
{
    if (in.row_size() != scan.Nline || in.column_size() != scan.Npoint) {
        message_stream()
            << "Warning, size of input image for scan conversion is not good, size is ("
            << in.row_size() << "," << in.column_size() << "), while (" << scan.Nline << ","
            << scan.Npoint << ") is expected. No calculation made" << std::endl;
        scan.error = 3; // as the converter itself records a refused frame
        return;
    }
    // A frame that is also the output and has to be resized would be lost
    // by the resize: it is converted from a copy (this cannot repeat from one
    // frame to the next, the frame no longer has its size afterwards). A
    // frame that is also the output and keeps its size is copied by the
    // converter itself.
    std::unique_ptr<image<float>> frame_copy;
    if (&in == &out && (out.row_size() != scan.Nx || out.column_size() != scan.Ny))
        frame_copy.reset(new image<float>(in));
    fit_output(out, scan.Nx, scan.Ny,
               "Warning, size of output image for scan conversion is not good, "
               "automatic resize to the good one.");
    refresh_scan_table();
    scan.image_scan_conversion(frame_copy ? *frame_copy : in, out);
}

void SigProc2D::scan_conv_change_image_background(image<float>& im, float value)
{
    fit_output(im, scan.Nx, scan.Ny,
               "Warning, size of output image for changing background is not good, "
               "automatic resize to the good one.");
    refresh_scan_table();
    scan.change_image_background(im, value);
}

void SigProc2D::scan_conv_change_image_value(image<float>& im, float value)
{
    fit_output(im, scan.Nx, scan.Ny,
               "Warning, size of output image for changing image value is not good, "
               "automatic resize to the good one.");
    refresh_scan_table();
    scan.change_image_value(im, value);
}

} // namespace echo_processing
