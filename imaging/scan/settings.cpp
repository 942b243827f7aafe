// SPDX-License-Identifier: Apache-2.0
// Scan converter: construction, the worker pool, and the settings that only
// store values (sampling, delay, counts, output size).
#include <math.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "echo_processing.h"
#include "scan/common.h"
#include "scan/row_table.h"
#include "scan_conversion_float.h"

namespace echo_processing {

namespace {

// Counts of lines, samples and output pixels: the angle steps divide by the
// count minus one and the grid and neighbour search need two entries.
int constructor_count(int n, const char* what)
{
    if (n < 2) {
        message_stream() << "Warning, " << what << " must be at least 2, taking 2 instead of " << n
                         << std::endl;
        return 2;
    }
    return n;
}

// A matrix of a new shape, allocated before anything is replaced (none when
// the shape stays) and freed again unless installed, so that an edit that
// runs out of memory part of the way leaves every table as it was.
template <typename T>
class staged_matrix {
public:
    staged_matrix(unsigned int old_rows, unsigned int old_columns, unsigned int rows,
                  unsigned int columns)
        : rows_(rows)
    {
        if (old_rows != rows || old_columns != columns)
            resize_matrix(m_, 0, 0, rows, columns);
    }
    ~staged_matrix() { delete_matrix(m_, rows_); }
    staged_matrix(const staged_matrix&) = delete;
    staged_matrix& operator=(const staged_matrix&) = delete;

    // Puts the new matrix in place; the replaced one goes with this object.
    void install(T**& target, unsigned int target_rows) noexcept
    {
        if (m_ == nullptr)
            return;
        std::swap(target, m_);
        rows_ = target_rows;
    }

private:
    T** m_ = nullptr;
    unsigned int rows_;
};

// A float truncated toward zero, as text without a fraction ("0" for -0.4,
// "3000000000" for 3e9, "nan" and "inf" as such).
std::string whole_number(float v)
{
    char text[64];
    const double whole = static_cast<double>(truncf(v)) + 0.0; // no "-0"
    std::snprintf(text, sizeof(text), "%.0f", whole);
    return text;
}

} // namespace

scan_conv::scan_conv(int Nline_, int Npoint_, int Nx_, int Ny_)
    : thread_number(1), pool(), error(0), interpolation_type(bilinear), square_pixel(true),
      Nx(constructor_count(Nx_, "number of image rows")),
      Ny(constructor_count(Ny_, "number of image columns")), R0(0.0f), Rf(200.0f), Rmin(0.0f),
      Rmax(200.0f), mechanism(pure_rotation), scanning_option(delta_theta_constant), h0(0.0f),
      sector(60.0f), sector_rad(static_cast<float>(60.0 * scan::pi_d / 180.0)),
      total_sector(360.0f), total_sector_rad(static_cast<float>(2.0 * scan::pi_d)), dx(0.0f),
      rb(0.0f), li(0.0f), ti(0.0f), ti_rd(0.0f), rtang(0.0f), x0(0.0f),
      Npoint(constructor_count(Npoint_, "number of points per line")),
      Nline(constructor_count(Nline_, "number of lines")), decimation(1), sampling_rate(80.0f),
      true_sampling_rate(80.0f), speed_of_sound(1540.0f), dr(0.0f), delay_us(0.0f), delay_mm(0.0f),
      N_point_to_change(1), N_out(1), x_vector(nullptr), y_vector(nullptr),
      point_to_change_index(nullptr), out_index(nullptr), indicial_matrix(nullptr),
      weight_matrix(nullptr), r_vector(nullptr), theta_vector(nullptr), rmatrix(nullptr),
      tmatrix(nullptr), xi(nullptr), yi(nullptr), ri(nullptr), thetai(nullptr), image_out(nullptr),
      r_rows_(1), list_capacity_(0), list_rows_(1), list_columns_(1), index_count_(1),
      index_max_sample_(0), index_max_base_(0), index_max_line_(1), rows_(new scan::row_table)
{
    if (static_cast<long long>(Nx) * Ny > INT_MAX) {
        message_stream() << "Warning, image size " << Nx << " by " << Ny
                         << " is too large, taking 2 by 2" << std::endl;
        Nx = 2;
        Ny = 2;
    }
    dr = speed_of_sound / ((true_sampling_rate + true_sampling_rate) * 1000.0f);

    const unsigned int npixel = static_cast<unsigned int>(Nx * Ny);
    list_capacity_ = Nx * Ny;
    x_vector = scan::new_zero_array(Nx);
    y_vector = scan::new_zero_array(Ny);
    resize_matrix(point_to_change_index, 0, 0, 2, npixel);
    resize_matrix(out_index, 0, 0, 2, npixel);
    resize_matrix(indicial_matrix, 0, 0, 4, 1);
    resize_matrix(weight_matrix, 0, 0, 4, 1);
    resize_matrix(r_vector, 0, 0, 1, static_cast<unsigned int>(Npoint));
    resize_matrix(theta_vector, 0, 0, static_cast<unsigned int>(Nline), 1);
    resize_matrix(rmatrix, 0, 0, static_cast<unsigned int>(Nx), static_cast<unsigned int>(Ny));
    resize_matrix(tmatrix, 0, 0, static_cast<unsigned int>(Nx), static_cast<unsigned int>(Ny));
    xi = scan::new_zero_array(Nline);
    yi = scan::new_zero_array(Nline);
    ri = scan::new_zero_array(Nline);
    thetai = scan::new_zero_array(Nline);
    resize_matrix(image_out, 0, 0, static_cast<unsigned int>(Nx), static_cast<unsigned int>(Ny));
}

scan_conv::~scan_conv()
{
    delete[] x_vector;
    delete[] y_vector;
    delete_matrix(point_to_change_index, 2);
    delete_matrix(out_index, 2);
    delete_matrix(indicial_matrix, 4);
    delete_matrix(weight_matrix, 4);
    delete_matrix(r_vector, static_cast<unsigned int>(r_rows_));
    delete_matrix(theta_vector, static_cast<unsigned int>(Nline));
    delete_matrix(rmatrix, static_cast<unsigned int>(Nx));
    delete_matrix(tmatrix, static_cast<unsigned int>(Nx));
    delete[] xi;
    delete[] yi;
    delete[] ri;
    delete[] thetai;
    delete_matrix(image_out, static_cast<unsigned int>(Nx));
}

void scan_conv::setUp(std::shared_ptr<ThreadPool> new_pool) { pool = std::move(new_pool); }

void scan_conv::edit_delay_us(float d)
{
    delay_us = d;
    delay_mm = ((d * speed_of_sound) / 1000.0f) * 0.5f;
}

void scan_conv::edit_delay_mm(float d)
{
    delay_mm = d;
    delay_us = ((d / speed_of_sound) * 1000.0f) * 2.0f;
}

void scan_conv::edit_sampling_us(float rate, int new_decimation, float c, int n)
{
    sampling_rate = rate;
    speed_of_sound = c;
    if (new_decimation < 1) {
        message_stream() << "Warning, decimation must be at least 1, taking 1 instead of "
                         << new_decimation << std::endl;
        new_decimation = 1;
    }
    decimation = new_decimation;
    true_sampling_rate = rate / static_cast<float>(decimation);
    dr = c / ((true_sampling_rate + true_sampling_rate) * 1000.0f);
    edit_Npoint(n);
}

void scan_conv::edit_sampling_mm(float dr_new, int n)
{
    dr = dr_new;
    const float ratio = sampling_rate / (speed_of_sound / ((dr_new + dr_new) * 1000.0f));
    // A step finer than the base sampling (or a meaningless one) would give
    // a decimation of 0 and an infinite true sampling rate; one too coarse
    // would not fit an int. The warnings show the decimation the step asks
    // for, as a whole number.
    if (ratio >= 2147483648.0f) {
        message_stream()
            << "Warning, decimation can't be more than 2147483647, taking 1 instead of "
            << whole_number(ratio) << std::endl;
        decimation = 1;
    } else if (!(ratio >= 1.0f)) {
        message_stream() << "Warning, decimation must be at least 1, taking 1 instead of "
                         << whole_number(ratio) << std::endl;
        decimation = 1;
    } else {
        decimation = static_cast<int>(ratio);
    }
    true_sampling_rate = sampling_rate / static_cast<float>(decimation);
    message_stream() << "true sampling depth is "
                     << static_cast<double>(speed_of_sound /
                                            ((true_sampling_rate + true_sampling_rate) * 1000.0f))
                     << " mm ???" << std::endl;
    edit_Npoint(n);
}

void scan_conv::edit_Npoint(int n)
{
    if (n == Npoint)
        return;
    if (n < 2) {
        message_stream() << "Warning, number of points per line must be at least 2, keeping "
                         << Npoint << " instead of " << n << std::endl;
        return;
    }
    resize_matrix(r_vector, static_cast<unsigned int>(r_rows_), static_cast<unsigned int>(Npoint),
                  static_cast<unsigned int>(r_rows_), static_cast<unsigned int>(n));
    Npoint = n;
}

void scan_conv::edit_Nline(int n)
{
    if (n == Nline)
        return;
    if (n < 2) {
        message_stream() << "Warning, number of lines must be at least 2, keeping " << Nline
                         << " instead of " << n << std::endl;
        return;
    }
    scan::renew_zero_array(xi, n);
    scan::renew_zero_array(yi, n);
    scan::renew_zero_array(ri, n);
    scan::renew_zero_array(thetai, n);
    resize_matrix(theta_vector, static_cast<unsigned int>(Nline), 1, static_cast<unsigned int>(n),
                  1);
    Nline = n;
    match_r_vector_rows();
}

void scan_conv::edit_us_image_parameters(int new_Nline, int new_Npoint)
{
    edit_Npoint(new_Npoint);
    edit_Nline(new_Nline);
    edit_scanning(sector, Nline, scanning_option);
    edit_depth(R0, Rf);
}

void scan_conv::edit_image_size(int new_Nx, int new_Ny)
{
    if (new_Nx < 2) {
        message_stream() << "Warning, number of image rows must be at least 2, keeping " << Nx
                         << " instead of " << new_Nx << std::endl;
        new_Nx = Nx;
    }
    if (new_Ny < 2) {
        message_stream() << "Warning, number of image columns must be at least 2, keeping " << Ny
                         << " instead of " << new_Ny << std::endl;
        new_Ny = Ny;
    }
    if (static_cast<long long>(new_Nx) * new_Ny > INT_MAX) {
        message_stream() << "Warning, image size " << new_Nx << " by " << new_Ny
                         << " is too large, keeping " << Nx << " by " << Ny << std::endl;
        new_Nx = Nx;
        new_Ny = Ny;
    }

    // Everything new is allocated before anything is replaced: when memory
    // runs out, the object keeps its previous size and contents.
    message_stream() << "resize vector" << std::endl;
    std::unique_ptr<float[]> fresh_x(scan::new_zero_array(new_Nx));
    std::unique_ptr<float[]> fresh_y(scan::new_zero_array(new_Ny));

    message_stream() << "resize matrix" << std::endl;
    const unsigned int old_x = static_cast<unsigned int>(Nx);
    const unsigned int old_y = static_cast<unsigned int>(Ny);
    const unsigned int nx = static_cast<unsigned int>(new_Nx);
    const unsigned int ny = static_cast<unsigned int>(new_Ny);
    const unsigned int old_pixels = static_cast<unsigned int>(list_capacity_);
    const unsigned int new_pixels = nx * ny;
    staged_matrix<float> fresh_image(old_x, old_y, nx, ny);
    staged_matrix<int> fresh_in_list(2, old_pixels, 2, new_pixels);
    staged_matrix<int> fresh_out_list(2, old_pixels, 2, new_pixels);
    staged_matrix<float> fresh_r(old_x, old_y, nx, ny);
    staged_matrix<float> fresh_t(old_x, old_y, nx, ny);

    delete[] x_vector;
    x_vector = fresh_x.release();
    delete[] y_vector;
    y_vector = fresh_y.release();
    fresh_image.install(image_out, old_x);
    fresh_in_list.install(point_to_change_index, 2);
    fresh_out_list.install(out_index, 2);
    fresh_r.install(rmatrix, old_x);
    fresh_t.install(tmatrix, old_x);
    if (new_pixels != old_pixels) {
        // The lists were zero-filled: every entry names pixel (0, 0), so
        // applying them would write one pixel many times (from several tasks
        // at once). They are unusable until the table is recomputed.
        list_rows_ = INT_MAX;
        list_columns_ = INT_MAX;
        rows_->invalidate();
    }
    list_capacity_ = static_cast<int>(new_pixels);
    Nx = new_Nx;
    Ny = new_Ny;
}

} // namespace echo_processing
