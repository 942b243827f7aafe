/*
 * Resamples frames of sampled lines onto an Nx by Ny Cartesian image through a precomputed table.
 * The edit methods store geometry and sampling. kernel_calculation then rebuilds, in order, the
 * grid, the depth and angle tables, each pixel's polar position with in- and out-of-sector lists,
 * four neighbour indices and weights per in-sector pixel, and the same entries sorted by output
 * row. Every conversion first checks the recorded table extents against the frame and output, then
 * runs the row table or the list order over ranges. Each table step clears row_table_valid_ until
 * build_row_table sets it again.
 */
#include "scan_conversion_float.h"

#include <immintrin.h>
#include <math.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <utility>
#include <vector>

#include "cpu_dispatch.h"
#include "range_tasks.h"

namespace {

// Kept in double so that degree and radian conversions are done in double and rounded to float
// only once.
const double pi_d = 3.141592653589793;

// Counts of lines, samples and output pixels: the angle steps divide by the
// count minus one and the grid and neighbour search need two entries.
int constructor_count(int n, const char* what)
{
    // Example: 1, 0 or any negative count prints the warning and yields 2; larger counts pass
    // unchanged.
    if (n < 2) {
        std::cout << "Warning, " << what << " must be at least 2, taking 2 instead of " << n
                  << std::endl;
        return 2;
    }
    return n;
}

// The mechanisms whose conversion reads the neighbour indices; any other
// value converts nothing (see convert_range).
bool reads_indices(Mechanism m)
{
    // These are the three mechanisms for which indicial_matrix_calculation fills indices and
    // convert_range reads them; indices_fit and build_row_table use the same test.
    return m == pure_rotation || m == linear_displacement || m == lounger;
}

float* new_zero_array(int n)
{
    // The trailing () value-initialises every element to 0.0f; n is converted to size_t, so it
    // must not be negative.
    return new float[static_cast<size_t>(n)]();
}

// Replaces an owned array by n zeros. The new array is allocated first: on
// failure the old one stays.
void renew_zero_array(float*& a, int n)
{
    float* fresh = new_zero_array(n);
    delete[] a;
    a = fresh;
}

// A matrix of a new shape, allocated before anything is replaced (none when
// the shape stays) and freed again unless installed, so that an edit that
// runs out of memory part of the way leaves every table as it was.
template <typename T>
class staged_matrix {
public:
    // Allocates only when the shape differs; with the same shape m_ stays null and install leaves
    // the target, contents included, in place. rows_ starts as the new row count, which the
    // destructor needs to free a matrix that was never installed.
    staged_matrix(unsigned int old_rows, unsigned int old_columns, unsigned int rows,
                  unsigned int columns)
        : rows_(rows)
    {
        if (old_rows != rows || old_columns != columns)
            resize_matrix(m_, 0, 0, rows, columns);
    }
    // Frees whichever matrix m_ holds at the end: the unused new one, or, after install, the
    // replaced one; m_ can be null when the shape did not change.
    ~staged_matrix() { delete_matrix(m_, rows_); }
    staged_matrix(const staged_matrix&) = delete;
    staged_matrix& operator=(const staged_matrix&) = delete;

    // Puts the new matrix in place; the replaced one goes with this object.
    void install(T**& target, unsigned int target_rows) noexcept
    {
        if (m_ == nullptr)
            return;
        // After the swap m_ owns the old matrix, so rows_ must become its row count:
        // install(image_out, 512) after a change to 256 rows lets the destructor free all 512 old
        // rows.
        std::swap(target, m_);
        rows_ = target_rows;
    }

private:
    T** m_ = nullptr;
    unsigned int rows_;
};

const char* mechanism_text(Mechanism m)
{
    switch (m) {
    case pure_rotation:
        return "pure rotation";
    case linear_displacement:
        return "linear displacement chart";
    case lounger:
        return "lounger";
    }
    // Reached for a value outside the three enumerators, which then prints as an empty label.
    return "";
}

const char* scanning_text(ScanningOption o)
{
    switch (o) {
    case delta_theta_constant:
        return "delta theta constant";
    case delta_x_constant:
        return "delat x constant (equivalent to constant deplacement of chart)";
    }
    return "";
}

const char* interpolation_text(int kind)
{
    // Takes an int, so any stored interpolation_type is accepted; unknown kinds print as an empty
    // label.
    if (kind == bilinear)
        return "bilinear interpolation";
    if (kind == distance_weight)
        return "distance/weight interpolation";
    return "";
}

// A NaN on either side compares neither smaller nor greater; a NaN previous
// value must not freeze a bracket for the pixels that follow it.
inline bool is_nan(float v)
{
    // True only for NaN, since under IEEE comparison NaN is the one value unequal to itself.
    return v != v;
}

// Moves a line index so that A[l] < t <= A[l + 1], starting from the
// previous pixel's bracket; l stays within 0 .. nline - 2.
inline int walk_line(const float* const* theta_vector, int nline, int l, float t, float previous_t)
{
    if (t < previous_t || (is_nan(previous_t) && !is_nan(t))) {
        l = 0;
        while (l < nline - 2 && t > theta_vector[l + 1][0])
            ++l;
    } else if (t > previous_t) {
        while (l < nline - 2 && t > theta_vector[l + 1][0])
            ++l;
    }
    return l;
}

// Moves a depth index against its own line's depths; stays within
// 0 .. npoint - 2.
inline int walk_depth(const float* depth, int npoint, int k, float r)
{
    // Moves up while r lies past the next depth and down while the current depth lies above r; a
    // NaN r moves nothing. Example: depths 10, 10.5, 11, 11.5 with k = 0 and r = 11.2 end at k =
    // 2, and then r = 10.2 walks back to k = 0. Values beyond either end keep the end pair, 0 or
    // npoint - 2.
    if (r > depth[k]) {
        while (k < npoint - 2 && r > depth[k + 1])
            ++k;
    } else if (depth[k] > r) {
        while (k > 0 && depth[k] > r)
            --k;
    }
    return k;
}

// Printed from worker threads: unformatted output leaves the stream's
// formatting state (width) untouched, so concurrent tasks do not race on it,
// and the text goes out with its newline in one write, so lines from
// different tasks do not mix.
void undefined_mechanism_line()
{
    // sizeof counts the terminating null, hence the minus one.
    static const char text[] = "Warning, MechanismType undefined\n";
    std::cout.write(text, sizeof(text) - 1);
    std::cout.flush();
}

// A float truncated toward zero, as text without a fraction ("0" for -0.4,
// "3000000000" for 3e9, "nan" and "inf" as such).
std::string whole_number(float v)
{
    char text[64];
    // -0.0 + 0.0 is +0.0 under round-to-nearest, so -0.4 prints as 0; 64 bytes hold the widest
    // float's 39 integer digits and a sign.
    const double whole = static_cast<double>(truncf(v)) + 0.0; // no "-0"
    std::snprintf(text, sizeof(text), "%.0f", whole);
    return text;
}

void table_warning()
{
    // Printed by every guarded entry, which then returns without writing anything.
    std::cout << "Warning, scan conversion table does not fit the current sizes, run "
                 "kernel_calculation first; nothing done"
              << std::endl;
}

} // namespace

// Counts are checked before any array is sized from them. wide_runs_ records once whether the
// processor supports AVX2, which convert_rows consults. row_table_valid_ starts false, so no
// conversion uses a row table before build_row_table has run.
scan_conv::scan_conv(int Nline_, int Npoint_, int Nx_, int Ny_)
    : thread_number(1), pool(), error(0), interpolation_type(bilinear), square_pixel(true),
      Nx(constructor_count(Nx_, "number of image rows")),
      Ny(constructor_count(Ny_, "number of image columns")), R0(0.0f), Rf(200.0f), Rmin(0.0f),
      Rmax(200.0f), mechanism(pure_rotation), scanning_option(delta_theta_constant), h0(0.0f),
      sector(60.0f), sector_rad(static_cast<float>(60.0 * pi_d / 180.0)), total_sector(360.0f),
      total_sector_rad(static_cast<float>(2.0 * pi_d)), dx(0.0f), rb(0.0f), li(0.0f), ti(0.0f),
      ti_rd(0.0f), rtang(0.0f), x0(0.0f),
      Npoint(constructor_count(Npoint_, "number of points per line")),
      Nline(constructor_count(Nline_, "number of lines")), decimation(1), sampling_rate(80.0f),
      true_sampling_rate(80.0f), speed_of_sound(1540.0f), dr(0.0f), delay_us(0.0f),
      delay_mm(0.0f), N_point_to_change(1), N_out(1), x_vector(nullptr), y_vector(nullptr),
      point_to_change_index(nullptr), out_index(nullptr), indicial_matrix(nullptr),
      weight_matrix(nullptr), r_vector(nullptr), theta_vector(nullptr), rmatrix(nullptr),
      tmatrix(nullptr), xi(nullptr), yi(nullptr), ri(nullptr), thetai(nullptr),
      image_out(nullptr), r_rows_(1), list_capacity_(0), list_rows_(1), list_columns_(1),
      index_count_(1), index_max_sample_(0), index_max_base_(0), index_max_line_(1),
      row_table_valid_(false), row_table_pure_(true), row_stride_(0),
      copy_stride_(0), wide_runs_(cpu_dispatch::supported(cpu_dispatch::isa::avx2)),
      row_table_lines_(0), row_table_points_(0)
{
    // Computed in long long: 50000 by 50000 is 2.5e9, beyond INT_MAX, and would wrap in int; later
    // code treats Nx * Ny as an int pixel count.
    if (static_cast<long long>(Nx) * Ny > INT_MAX) {
        std::cout << "Warning, image size " << Nx << " by " << Ny
                  << " is too large, taking 2 by 2" << std::endl;
        Nx = 2;
        Ny = 2;
    }
    // Depth between samples is the sound speed over twice the sampling rate, twice because the
    // sound goes there and back. With the defaults, 1540 / (160 * 1000) = 0.009625, in the mm that
    // print shows.
    dr = speed_of_sound / ((true_sampling_rate + true_sampling_rate) * 1000.0f);

    const unsigned int npixel = static_cast<unsigned int>(Nx * Ny);
    // list_capacity_ is the width both pixel lists are allocated for; lists_fit and fill_list
    // compare counts with it.
    list_capacity_ = Nx * Ny;
    x_vector = new_zero_array(Nx);
    y_vector = new_zero_array(Ny);
    // Each list gets room for every pixel, since either one may hold all of them and their counts
    // sum to Nx * Ny.
    resize_matrix(point_to_change_index, 0, 0, 2, npixel);
    resize_matrix(out_index, 0, 0, 2, npixel);
    // Four rows by one column until fill_rtheta_matrices resizes them to the in-sector count;
    // index_count_ = 1 records that width.
    resize_matrix(indicial_matrix, 0, 0, 4, 1);
    resize_matrix(weight_matrix, 0, 0, 4, 1);
    // One row of depths, matching the default pure rotation and r_rows_ = 1; match_r_vector_rows
    // gives the other mechanisms one row per line.
    resize_matrix(r_vector, 0, 0, 1, static_cast<unsigned int>(Npoint));
    // Nline rows of one column: each line's angle is read as theta_vector[l][0].
    resize_matrix(theta_vector, 0, 0, static_cast<unsigned int>(Nline), 1);
    resize_matrix(rmatrix, 0, 0, static_cast<unsigned int>(Nx), static_cast<unsigned int>(Ny));
    resize_matrix(tmatrix, 0, 0, static_cast<unsigned int>(Nx), static_cast<unsigned int>(Ny));
    xi = new_zero_array(Nline);
    yi = new_zero_array(Nline);
    ri = new_zero_array(Nline);
    thetai = new_zero_array(Nline);
    resize_matrix(image_out, 0, 0, static_cast<unsigned int>(Nx), static_cast<unsigned int>(Ny));
}

scan_conv::~scan_conv()
{
    // Each matrix below is freed with the row count it currently has: r_rows_ for the depths,
    // Nline for the angles, Nx for the pixel matrices.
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

void scan_conv::setUp(std::shared_ptr<ThreadPool> new_pool)
{
    // Shared ownership: the threaded conversions take pool.get() on each call, so a replaced pool
    // is used from the next conversion on.
    pool = std::move(new_pool);
}

// ---------------------------------------------------------------------------
// Settings

void scan_conv::edit_delay_us(float d)
{
    delay_us = d;
    // Half the distance sound covers in d microseconds: with 1540, 10 us gives 15.4 / 2 = 7.7.
    // edit_delay_mm is the inverse, turning 7.7 back into 10.
    delay_mm = ((d * speed_of_sound) / 1000.0f) * 0.5f;
}

void scan_conv::edit_delay_mm(float d)
{
    delay_mm = d;
    delay_us = ((d / speed_of_sound) * 1000.0f) * 2.0f;
}

void scan_conv::edit_sampling_us(float rate, int new_decimation, float c, int n)
{
    // The rate and sound speed are stored even if n is then refused, and nothing here rebuilds the
    // table; kernel_calculation must run again. Example: rate 80, decimation 4 and c 1540 give a
    // true rate of 20 and dr = 1540 / (40 * 1000) = 0.0385.
    sampling_rate = rate;
    speed_of_sound = c;
    if (new_decimation < 1) {
        std::cout << "Warning, decimation must be at least 1, taking 1 instead of "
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
    // Base rate over the rate that dr_new implies: dr_new = 0.0385 with 1540 and 80 gives 80 /
    // (1540 / 77) = 4.
    const float ratio = sampling_rate / (speed_of_sound / ((dr_new + dr_new) * 1000.0f));
    // A step finer than the base sampling (or a meaningless one) would give
    // a decimation of 0 and an infinite true sampling rate; one too coarse
    // would not fit an int. The warnings show the decimation the step asks
    // for, as a whole number.
    if (ratio >= 2147483648.0f) {
        std::cout << "Warning, decimation can't be more than 2147483647, taking 1 instead of "
                  << whole_number(ratio) << std::endl;
        decimation = 1;
    } else if (!(ratio >= 1.0f)) {
        std::cout << "Warning, decimation must be at least 1, taking 1 instead of "
                  << whole_number(ratio) << std::endl;
        decimation = 1;
    } else {
        // Truncates: dr_new = 0.045 gives a ratio near 4.675 and a decimation of 4, so the depth
        // printed below (0.0385) differs from dr, which keeps 0.045.
        decimation = static_cast<int>(ratio);
    }
    true_sampling_rate = sampling_rate / static_cast<float>(decimation);
    std::cout << "true sampling depth is "
              << static_cast<double>(speed_of_sound /
                                     ((true_sampling_rate + true_sampling_rate) * 1000.0f))
              << " mm ???" << std::endl;
    // edit_Npoint can refuse n; dr and decimation stay changed even then.
    edit_Npoint(n);
}

void scan_conv::edit_Npoint(int n)
{
    // Same count: no reallocation, and the depths stay as they are.
    if (n == Npoint)
        return;
    if (n < 2) {
        std::cout << "Warning, number of points per line must be at least 2, keeping " << Npoint
                  << " instead of " << n << std::endl;
        return;
    }
    // The old shape is passed while Npoint still holds it; r_rows_ is kept, so the depths keep
    // either one row or one row per line.
    resize_matrix(r_vector, static_cast<unsigned int>(r_rows_), static_cast<unsigned int>(Npoint),
                  static_cast<unsigned int>(r_rows_), static_cast<unsigned int>(n));
    Npoint = n;
}

void scan_conv::edit_Nline(int n)
{
    if (n == Nline)
        return;
    if (n < 2) {
        std::cout << "Warning, number of lines must be at least 2, keeping " << Nline
                  << " instead of " << n << std::endl;
        return;
    }
    // Each per-line array is replaced by n zeros; calcul_transducer_position fills them again, and
    // both edit_depth and get_maximum_depth call it.
    renew_zero_array(xi, n);
    renew_zero_array(yi, n);
    renew_zero_array(ri, n);
    renew_zero_array(thetai, n);
    // Given the old row count before Nline changes, because Nline is what records theta_vector's
    // current rows.
    resize_matrix(theta_vector, static_cast<unsigned int>(Nline), 1, static_cast<unsigned int>(n),
                  1);
    Nline = n;
    // Runs after Nline changes, so that a per-line mechanism gets one depth row for each new line.
    match_r_vector_rows();
}

void scan_conv::edit_us_image_parameters(int new_Nline, int new_Npoint)
{
    edit_Npoint(new_Npoint);
    edit_Nline(new_Nline);
    // Calls edit_Nline again with the count just set, which does nothing; it re-derives the sector
    // limits, and edit_depth then recomputes the line positions and clamps R0 and Rf to the new
    // depth range.
    edit_scanning(sector, Nline, scanning_option);
    edit_depth(R0, Rf);
}

void scan_conv::edit_image_size(int new_Nx, int new_Ny)
{
    if (new_Nx < 2) {
        std::cout << "Warning, number of image rows must be at least 2, keeping " << Nx
                  << " instead of " << new_Nx << std::endl;
        new_Nx = Nx;
    }
    if (new_Ny < 2) {
        std::cout << "Warning, number of image columns must be at least 2, keeping " << Ny
                  << " instead of " << new_Ny << std::endl;
        new_Ny = Ny;
    }
    if (static_cast<long long>(new_Nx) * new_Ny > INT_MAX) {
        std::cout << "Warning, image size " << new_Nx << " by " << new_Ny
                  << " is too large, keeping " << Nx << " by " << Ny << std::endl;
        new_Nx = Nx;
        new_Ny = Ny;
    }

    // Everything new is allocated before anything is replaced: when memory
    // runs out, the object keeps its previous size and contents.
    std::cout << "resize vector" << std::endl;
    // unique_ptr frees these if a later allocation throws.
    std::unique_ptr<float[]> fresh_x(new_zero_array(new_Nx));
    std::unique_ptr<float[]> fresh_y(new_zero_array(new_Ny));

    std::cout << "resize matrix" << std::endl;
    const unsigned int old_x = static_cast<unsigned int>(Nx);
    const unsigned int old_y = static_cast<unsigned int>(Ny);
    const unsigned int nx = static_cast<unsigned int>(new_Nx);
    const unsigned int ny = static_cast<unsigned int>(new_Ny);
    const unsigned int old_pixels = static_cast<unsigned int>(list_capacity_);
    const unsigned int new_pixels = nx * ny;
    // Each staged matrix allocates only if its shape changes; if one throws, those already built
    // free theirs, and no member has been touched yet.
    staged_matrix<float> fresh_image(old_x, old_y, nx, ny);
    // Lists compare by pixel count: going from 100 by 50 to 50 by 100 keeps 5000 pixels, so the
    // lists are neither reallocated nor cleared.
    staged_matrix<int> fresh_in_list(2, old_pixels, 2, new_pixels);
    staged_matrix<int> fresh_out_list(2, old_pixels, 2, new_pixels);
    staged_matrix<float> fresh_r(old_x, old_y, nx, ny);
    staged_matrix<float> fresh_t(old_x, old_y, nx, ny);

    delete[] x_vector;
    x_vector = fresh_x.release();
    delete[] y_vector;
    y_vector = fresh_y.release();
    // Old row counts are passed so that each replaced matrix is freed with its own shape when the
    // staged object goes out of scope.
    fresh_image.install(image_out, old_x);
    fresh_in_list.install(point_to_change_index, 2);
    fresh_out_list.install(out_index, 2);
    fresh_r.install(rmatrix, old_x);
    fresh_t.install(tmatrix, old_x);
    // With an unchanged count the lists stay, but list_rows_ and list_columns_ still hold the old
    // size: after 100 by 50 becomes 50 by 100, lists_fit(50, 100) fails on 100 > 50 until
    // fill_rtheta_matrices runs. INT_MAX exceeds every target size, so lists_fit fails for all of
    // them, and the row table built from the old lists goes with them.
    if (new_pixels != old_pixels) {
        // The lists were zero-filled: every entry names pixel (0, 0), so
        // applying them would write one pixel many times (from several tasks
        // at once). They are unusable until the table is recomputed.
        list_rows_ = INT_MAX;
        list_columns_ = INT_MAX;
        row_table_valid_ = false;
    }
    // Recorded only after every install, so the stored sizes describe the installed matrices.
    list_capacity_ = static_cast<int>(new_pixels);
    Nx = new_Nx;
    Ny = new_Ny;
}

void scan_conv::edit_mechanism(Mechanism m, float new_rb, float new_dx, float new_h0,
                               float new_li, float new_ti)
{
    // The unsigned cast turns negative values into large ones, so one comparison rejects both
    // ends.
    if (static_cast<unsigned int>(m) > 2u) {
        std::cout << "Warning mechanism must be in [0;2], taking default value 0 (pure rotation)"
                  << std::endl;
        m = pure_rotation;
    }
    // Pure rotation keeps only rb; every parameter of the other mechanisms is zeroed.
    if (m == pure_rotation) {
        rb = new_rb;
        dx = 0.0f;
        h0 = 0.0f;
        li = 0.0f;
        ti = 0.0f;
        ti_rd = 0.0f;
        rtang = 0.0f;
        x0 = 0.0f;
        mechanism = pure_rotation;
    } else if (m == linear_displacement) {
        // edit_scanning divides dx by h0 for these mechanisms; the early return leaves the
        // mechanism and every parameter as they were.
        if (new_h0 == 0.0f || new_dx == 0.0f) {
            std::cout << "Warning h0 and dx can't be equal to 0 for linear displacement, no "
                         "changement of mechanism"
                      << std::endl;
            return;
        }
        rb = new_rb;
        dx = new_dx;
        h0 = new_h0;
        li = 0.0f;
        ti = 0.0f;
        ti_rd = 0.0f;
        rtang = 0.0f;
        x0 = 0.0f;
        mechanism = linear_displacement;
    } else {
        if (new_h0 == 0.0f || new_dx == 0.0f) {
            std::cout << "Warning h0 and dx can't be equal to 0 for lounger, no changement of "
                         "mechanism"
                      << std::endl;
            return;
        }
        dx = new_dx;
        li = new_li;
        rb = new_rb;
        h0 = new_h0;
        ti = new_ti;
        // Degrees to radians in double, rounded once to float.
        ti_rd = static_cast<float>(static_cast<double>(new_ti) * pi_d / 180.0);
        // x0 depends on the sector; edit_scanning sets it.
        x0 = 0.0f;
        // With ti = 0 this is just li; a tilt scales it by its cosine and shifts li by rb tan(ti).
        rtang = cosf(ti_rd) * (new_li - new_rb * tanf(ti_rd));
        mechanism = lounger;
        if (new_rb == 0.0f)
            std::cout << "Warning, rb = 0 for lounger, the depths of the lines are taken positive"
                      << std::endl;
    }
    // The depth rows follow the mechanism: one for pure rotation, Nline otherwise.
    match_r_vector_rows();
}

void scan_conv::edit_scanning(float s, int n, ScanningOption option)
{
    scanning_option = option;
    // If n is refused, Nline and the per-line arrays keep their old size.
    edit_Nline(n);

    bool zero_sector = false;
    if (s < 0.0f) {
        std::cout << "Warning, sector can't be negative, we take " << static_cast<double>(-s)
                  << " instead of " << static_cast<double>(s) << std::endl;
        s = -s;
    } else if (s == 0.0f) {
        zero_sector = true;
    }
    // Example: 450 becomes 90; 720 leaves 0, which is taken as a zero sector and replaced by 60.
    if (!zero_sector && s > 360.0f) {
        const float reduced = static_cast<float>(fmod(static_cast<double>(s), 360.0));
        std::cout << "Warning, sector can't be superior to one turn, taking modulo 360 value: "
                  << static_cast<double>(reduced) << " instead of " << static_cast<double>(s)
                  << std::endl;
        s = reduced;
        // A whole number of turns leaves no sector at all: same as a zero one.
        zero_sector = (s == 0.0f);
    }
    if (zero_sector) {
        std::cout << "Warning, sector can't be equal to zero, we take 60\u00b0 as default sector"
                  << " instead of " << static_cast<double>(s) << std::endl;
        s = 60.0f;
    }

    if (mechanism == pure_rotation) {
        total_sector = 360.0f;
        total_sector_rad = static_cast<float>(2.0 * pi_d);
    } else if (mechanism == linear_displacement || mechanism == lounger) {
        // Half the chart travel seen from h0: dx = 100 and h0 = 50 give atan(1), so a total of
        // about 1.571 rad, or 90 degrees; the lounger loses its tilt on each side.
        float a = atanf(0.5f * dx / h0);
        if (mechanism == lounger)
            a = a - fabsf(ti_rd);
        total_sector_rad = a + a;
        total_sector =
            static_cast<float>(static_cast<double>(total_sector_rad * 180.0f) / pi_d);
    } else {
        std::cout << "Warning, mechanism type " << static_cast<int>(mechanism)
                  << "not implement yet" << std::endl;
    }

    if (s > total_sector) {
        std::cout << "Warning, sector exceed total sector swept by the mechanism, take maximum "
                     "value: "
                  << static_cast<double>(total_sector) << std::endl;
        s = total_sector;
    }
    sector = s;
    // Derived from the clamped degrees in double, so sector and sector_rad agree.
    sector_rad = static_cast<float>(static_cast<double>(s) * pi_d / 180.0);
    // Only the lounger uses x0, which is rtang over the cosine of the half sector.
    if (mechanism == lounger)
        x0 = rtang / cosf(0.5f * sector_rad);
}

void scan_conv::edit_depth(float R0_in, float Rf_in)
{
    // Positions come first, because under the per-line mechanisms Rmin and Rmax are derived from
    // ri.
    calcul_transducer_position();
    calcul_maximum_depth();

    float R0_candidate;
    float Rf_candidate;
    // Example with limits 5 and 100: a request from 2 to 150 is not wholly outside, so R0 becomes
    // 5.005 below, and 150 > 100 then gives Rf = 99.9. A request from 120 to 150 lies outside and
    // takes 5.005 to 99.9, 0.1% inside each limit.
    if (Rmin > Rf_in || R0_in > Rmax) {
        std::cout << "Warning, you asked for a scan from " << static_cast<double>(R0_in) << " to "
                  << static_cast<double>(Rf_in) << "whereas limit scan depth is from "
                  << static_cast<double>(Rmin) << " to " << static_cast<double>(Rmax)
                  << "... Verify your settings, limit scan depth is taken for calculation."
                  << std::endl;
        R0_candidate = 1.001f * Rmin;
        Rf_candidate = 0.999f * Rmax;
    } else if (Rmin > R0_in) {
        std::cout << "Warning, R0 is toos small, taking " << static_cast<double>(Rmin)
                  << std::endl;
        R0_candidate = 1.001f * Rmin;
        Rf_candidate = Rf_in;
    } else {
        R0_candidate = R0_in;
        Rf_candidate = Rf_in;
    }
    R0 = R0_candidate;
    // An inverted pair gets Rf = R0 + 10, which the next test can still pull down to 0.999 * Rmax.
    if (R0_candidate > Rf_candidate) {
        std::cout << "Warning, Rf can't be smaller than R0, taking "
                  << static_cast<double>(10.0f + Rmin) << std::endl;
        Rf_candidate = 10.0f + R0;
    }
    if (Rf_candidate > Rmax) {
        std::cout << "Warning, Rf is too high, taking " << static_cast<double>(Rmax) << std::endl;
        Rf = 0.999f * Rmax;
    } else {
        Rf = Rf_candidate;
    }
}

void scan_conv::calcul_transducer_position()
{
    const int N = Nline;
    const float half = 0.5f * sector_rad;

    // Even angular steps: the ends are set exactly to minus and plus half the sector, the interior
    // by running sums. Five lines over 60 degrees step by 15 degrees.
    if (scanning_option == delta_theta_constant) {
        thetai[0] = (-sector_rad) * 0.5f;
        thetai[N - 1] = 0.5f * sector_rad;
        for (int l = 1; l < N - 1; ++l)
            thetai[l] = thetai[l - 1] + sector_rad / static_cast<float>(N - 1);
        if (mechanism == pure_rotation)
            std::cout << std::endl;
    } else if (scanning_option == delta_x_constant) {
        if (mechanism == pure_rotation) {
            thetai[0] = (-sector_rad) * 0.5f;
            thetai[N - 1] = 0.5f * sector_rad;
            // Even steps in tangent instead: three lines over 90 degrees take x = -1, 0, 1, so the
            // angles are -45, 0 and 45 degrees.
            const float t = tanf(half);
            const float step = (t + t) / static_cast<float>(N - 1);
            float x = -t;
            for (int l = 1; l < N - 1; ++l) {
                x = x + step;
                thetai[l] = atanf(x);
            }
        } else if (mechanism == linear_displacement) {
            thetai[0] = (-sector_rad) * 0.5f;
            thetai[N - 1] = 0.5f * sector_rad;
            // Same spacing on a chart at distance h0: positions step by 2 h0 tan(half) / (N - 1),
            // and each angle is atan(x / h0).
            const float step = tanf(half) * (h0 + h0) / static_cast<float>(N - 1);
            float x = h0 * tanf(-half);
            for (int l = 1; l < N - 1; ++l) {
                x = x + step;
                thetai[l] = atanf(x / h0);
            }
        } else if (mechanism == lounger) {
            // Lounger angles are shifted by the tilt, then spaced evenly in tangent between the
            // two shifted ends.
            thetai[0] = (-sector_rad) * 0.5f - ti_rd;
            thetai[N - 1] = 0.5f * sector_rad - ti_rd;
            const float step = (tanf(thetai[N - 1]) - tanf(thetai[0])) * h0 / static_cast<float>(N - 1);
            float x = tanf(thetai[0]) * h0;
            for (int l = 1; l < N - 1; ++l) {
                x = x + step;
                thetai[l] = atanf(x / h0);
            }
        }
    }

    if (mechanism == pure_rotation) {
        // Each line starts on a circle of radius rb at its own angle, so ri is rb for every line.
        for (int l = 0; l < N; ++l) {
            const float theta = thetai[l];
            ri[l] = rb;
            xi[l] = sinf(theta) * (-rb);
            yi[l] = cosf(theta) * rb;
        }
    } else if (mechanism == linear_displacement) {
        // Line origins lie at height rb, offset sideways by rb tan(theta): rb = 10 at 45 degrees
        // gives xi = -10 and ri of about 14.14.
        for (int l = 0; l < N; ++l) {
            const float theta = thetai[l];
            xi[l] = tanf(theta) * (-rb);
            yi[l] = rb;
            ri[l] = sqrtf(xi[l] * xi[l] + rb * rb);
        }
    } else if (mechanism == lounger) {
        for (int l = 0; l < N; ++l) {
            // (li, rb) rotated by the line angle less the tilt.
            const float a = thetai[l] - ti_rd;
            float s;
            float c;
            sincosf(a, &s, &c);
            xi[l] = li * c - rb * s;
            yi[l] = c * rb + s * li;
        }
        // rb = 0 has no sign: the depths are then taken positive.
        const float sign = (rb == 0.0f) ? 1.0f : rb / fabsf(rb);
        for (int l = 0; l < N; ++l) {
            // Each origin moves along x by rtang / cos(theta), and ri takes rb's sign.
            xi[l] = xi[l] - rtang / cosf(thetai[l]);
            ri[l] = sign * sqrtf(xi[l] * xi[l] + yi[l] * yi[l]);
        }
    }
}

void scan_conv::calcul_maximum_depth()
{
    // Prints the limits from before this recomputation.
    std::cout << "(scan::conv::calcul_maximum_depth()) Scan conversion edit depth, asked: Rmin = "
              << static_cast<double>(Rmin) << ", Rmax = " << static_cast<double>(Rmax)
              << " and dr = " << static_cast<double>(dr) << std::endl;
    if (mechanism == pure_rotation) {
        const float s = delay_mm + rb;
        // A negative start (delay plus rb) is floored to 0.
        Rmin = (s < 0.0f) ? 0.0f : s;
        // Depth of the last sample: 1000 samples at 0.0385 with no delay or rb give 999 * 0.0385 =
        // 38.4615. It is a product here, while fill_rtheta_vectors sums, so the two can differ in
        // the last places.
        Rmax = ((static_cast<float>(Npoint - 1) * dr) + delay_mm) + rb;
    } else if (mechanism == linear_displacement || mechanism == lounger) {
        // The deepest first sample and the shallowest last sample.
        const float s = vector_max(ri) + delay_mm;
        Rmin = (s < 0.0f) ? 0.0f : s;
        Rmax = vector_min(ri) + ((static_cast<float>(Npoint - 1) * dr) + delay_mm);
    }
}

void scan_conv::get_maximum_depth(float& Rmin_out, float& Rmax_out)
{
    // Recomputes the limits from the current settings without touching R0 or Rf, so it shows what
    // edit_depth would clamp to.
    calcul_transducer_position();
    calcul_maximum_depth();
    Rmin_out = Rmin;
    Rmax_out = Rmax;
}

float scan_conv::vector_min(float* v)
{
    // Reads the first Nline entries, so v must hold at least Nline, as xi, yi, ri and thetai do.
    float m = v[0];
    for (int l = 1; l < Nline; ++l)
        if (v[l] < m)
            m = v[l];
    return m;
}

float scan_conv::vector_max(float* v)
{
    float m = v[0];
    for (int l = 1; l < Nline; ++l)
        if (v[l] > m)
            m = v[l];
    return m;
}

void scan_conv::print()
{
    // Reports stored values only; nothing is recomputed.
    std::ostream& o = std::cout;
    o << "scan conversion parameters:" << std::endl;
    o << "Nline = " << Nline << std::endl;
    o << "Npoint = " << Npoint << std::endl;
    o << "Nx = " << Nx << std::endl;
    o << "Ny = " << Ny << std::endl;
    o << "error = " << error << std::endl;
    o << "interpolation_type: " << interpolation_text(interpolation_type) << std::endl;
    o << "R0 = " << static_cast<double>(R0) << std::endl;
    o << "Rf = " << static_cast<double>(Rf) << std::endl;
    o << "Rmin = " << static_cast<double>(Rmin) << std::endl;
    o << "Rmax = " << static_cast<double>(Rmax) << std::endl;
    o << "mechanism type: " << mechanism_text(mechanism) << std::endl;
    o << "scanning option: " << scanning_text(scanning_option) << std::endl;
    o << "rb = " << static_cast<double>(rb) << std::endl;
    o << "sector (degree) = " << static_cast<double>(sector) << std::endl;
    o << "sector (rad) = " << static_cast<double>(sector_rad) << std::endl;
    o << "total sector (degree) = " << static_cast<double>(total_sector) << std::endl;
    o << "total sector (rad) = " << static_cast<double>(total_sector_rad) << std::endl;
    o << "dx (total displacement of the chart) = " << static_cast<double>(dx) << std::endl;
    o << "h0 = " << static_cast<double>(h0) << std::endl;
    o << "li = " << static_cast<double>(li) << std::endl;
    o << "ti = " << static_cast<double>(ti) << std::endl;
    o << "ti_rd = " << static_cast<double>(ti_rd) << " rad" << std::endl;
    o << "rtang = " << static_cast<double>(rtang) << std::endl;
    o << "x0 = " << static_cast<double>(x0) << std::endl;
    o << "decimation = " << decimation << std::endl;
    o << "sampling rate = " << static_cast<double>(sampling_rate) << " MHz" << std::endl;
    o << "true sampling rate = " << static_cast<double>(true_sampling_rate) << " MHz"
      << std::endl;
    o << "speed of sound = " << static_cast<double>(speed_of_sound) << " m.s^{-1}" << std::endl;
    o << "dr (sampling depth) = " << static_cast<double>(dr) << " mm" << std::endl;
    o << "delay (us) = " << static_cast<double>(delay_us) << std::endl;
    o << "delay (mm) = " << static_cast<double>(delay_mm) << std::endl;
    o << "N point to change = " << N_point_to_change << std::endl;
    o << "N out = " << N_out << std::endl;
}

void scan_conv::print_position()
{
    std::ostream& o = std::cout;
    const auto print_values = [this](const char* label, const float* v) {
        std::cout << label;
        for (int l = 0; l < Nline; ++l)
            std::cout << static_cast<double>(v[l]) << " ";
        std::cout << std::endl;
    };
    print_values("xi: ", xi);
    print_values("yi: ", yi);
    print_values("ri: ", ri);
    print_values("thetai: ", thetai);
    o << "dthetai: ";
    // Nline - 1 differences between neighbouring line angles.
    for (int l = 1; l < Nline; ++l)
        o << static_cast<double>(thetai[l] - thetai[l - 1]) << " ";
    o << std::endl;
}

// ---------------------------------------------------------------------------
// Conversion table

void scan_conv::kernel_calculation()
{
    // The order matters: depth limits; the sector for the current mechanism and line count;
    // positions with R0 and Rf clamped; the grid they bound; the depths and angles; the pixel
    // lists and polar maps; the indices against those tables; the weights from the indices; and
    // finally the row table from all of them. Each step reads what the steps before it wrote.
    calcul_maximum_depth();
    edit_scanning(sector, Nline, scanning_option);
    edit_depth(R0, Rf);
    fill_xy_vector();
    fill_rtheta_vectors();
    fill_rtheta_matrices();
    indicial_matrix_calculation();
    weight_matrix_calculation();
    build_row_table();
}

void scan_conv::fill_xy_vector()
{
    float s;
    float c;
    sincosf(0.5f * sector_rad, &s, &c);
    // Bounding box of the sector: a sector of 60 with R0 0 and Rf 100 gives x from -50 to 50 and y
    // from 0 to 100.
    float xmin = (-Rf) * s;
    float xmax = -xmin;
    float ymin = c * R0;
    float ymax = Rf;
    float step_x = (xmax + xmax) / static_cast<float>(Nx);
    float step_y = (Rf - ymin) / static_cast<float>(Ny);
    // Square pixels take the larger of the two steps, and the other axis is laid out with it
    // around the sector's middle.
    if (square_pixel) {
        if (step_y > step_x) {
            step_x = step_y;
            xmin = -((static_cast<float>(Nx / 2) - 0.5f) * step_y);
            xmax = (static_cast<float>(Nx / 2) - 0.5f) * step_y;
        } else {
            step_y = step_x;
            const float yc = 0.5f * ((c * R0) + Rf);
            ymin = yc - (static_cast<float>(Ny / 2) - 0.5f) * step_x;
            ymax = yc + (static_cast<float>(Ny / 2) + 0.5f) * step_x;
        }
    }
    // The ends are set exactly; interior entries are running sums from the first.
    x_vector[0] = xmin;
    for (int i = 1; i < Nx - 1; ++i)
        x_vector[i] = x_vector[i - 1] + step_x;
    x_vector[Nx - 1] = xmax;
    y_vector[0] = ymin;
    for (int i = 1; i < Ny - 1; ++i)
        y_vector[i] = y_vector[i - 1] + step_y;
    y_vector[Ny - 1] = ymax;
}

void scan_conv::fill_rtheta_vectors()
{
    // Rows first, so that the per-line loop below has one depth row for each line.
    match_r_vector_rows();
    if (mechanism == pure_rotation) {
        float* depth = r_vector[0];
        // The depths of the one shared line start at delay plus rb and step by dr.
        depth[0] = delay_mm + rb;
        // error keeps the code of the last warning (1 for R0, 2 for Rf); nothing here resets it.
        if (depth[0] > R0) {
            std::cout << "Warning R0 out of bound, too small, min = " << static_cast<double>(Rmin)
                      << std::endl;
            error = 1;
        }
        for (int k = 1; k < Npoint; ++k)
            depth[k] = depth[k - 1] + dr;
        if (Rf > depth[Npoint - 1]) {
            std::cout << "Warning Rf out of bound, too high, max = " << static_cast<double>(Rmax)
                      << std::endl;
            error = 2;
        }
        // Copied on every rebuild, since thetai changes with the sector and the scanning option.
        for (int l = 0; l < Nline; ++l)
            theta_vector[l][0] = thetai[l];
    } else if (mechanism == linear_displacement || mechanism == lounger) {
        for (int l = 0; l < Nline; ++l) {
            float* depth = r_vector[l];
            // Each line starts at its own ri plus the delay.
            depth[0] = ri[l] + delay_mm;
            if (depth[0] > R0) {
                std::cout << "Warning R0 out of bound, too small for line " << l
                          << ", min = " << static_cast<double>(Rmin) << std::endl;
                error = 1;
            }
            for (int k = 1; k < Npoint; ++k)
                depth[k] = depth[k - 1] + dr;
            if (Rf > depth[Npoint - 1]) {
                std::cout << "Warning Rf out of bound, too high for line " << l
                          << ", max= " << static_cast<double>(Rmax) << std::endl;
                error = 2;
            }
            theta_vector[l][0] = thetai[l];
        }
    } else {
        std::cout << "Warning, MechanismType undefined" << std::endl;
    }
}

void scan_conv::fill_rtheta_matrices()
{
    // The lists below replace the ones the row table was built from.
    row_table_valid_ = false;
    const float half = 0.5f * sector_rad;
    int count_in = 0;
    int count_out = 0;
    // iy outer, ix inner: both lists run down each output column with ix changing fastest, which
    // build_row_table relies on to get columns in order within a row.
    for (int iy = 0; iy < Ny; ++iy) {
        const float y = y_vector[iy];
        for (int ix = 0; ix < Nx; ++ix) {
            const float x = x_vector[ix];
            // Distance from the origin; the angle is measured from the y axis, so x = r sin a and
            // y = r cos a.
            const float r = sqrtf(x * x + y * y);
            rmatrix[ix][iy] = r;
            // The origin has no direction: it is taken on the depth axis, but
            // for the lounger, whose band test classes an undefined angle
            // outside (and whose remap gives it radius and angle 0).
            const float a =
                (x == 0.0f && y == 0.0f && mechanism != lounger) ? 0.0f : atanf(x / y);
            bool inside;
            if (mechanism != lounger) {
                tmatrix[ix][iy] = a;
                // Written as a negation, so a comparison involving NaN cannot reject a pixel.
                inside = !(R0 > r || r > Rf || -half > a || a > half);
            } else {
                // The lounger stores the opposite angle, and its test below is written positively,
                // so a NaN angle fails it.
                tmatrix[ix][iy] = -a;
                inside = r > R0 && Rf > r && half > a && half > -a;
                // Outside the wedge, a pixel still counts as inside when b = r cos(a) is within 2
                // of 0, on the side opposite li's sign or at 0, nearer 0 than x0, and (x0 + b)^2 +
                // b^2 exceeds rtang^2 by more than 1%.
                if (!inside) {
                    const float b = cosf(a) * r;
                    inside = static_cast<double>((x0 + b) * (x0 + b) + b * b) >
                                 1.01 * static_cast<double>(rtang * rtang) &&
                             2.0 > fabsf(b) && b * (li / fabsf(li)) <= 0.0f &&
                             fabsf(x0) > fabsf(b);
                }
            }
            // Entries are appended in scan order, and each pixel lands in exactly one list, so the
            // two counts sum to Nx * Ny.
            if (inside) {
                point_to_change_index[0][count_in] = ix;
                point_to_change_index[1][count_in] = iy;
                ++count_in;
            } else {
                out_index[0][count_out] = ix;
                out_index[1][count_out] = iy;
                ++count_out;
            }
        }
    }
    // Records the image size the lists were built for, which lists_fit checks.
    list_rows_ = Nx;
    list_columns_ = Ny;

    // Remap for the lounger over every pixel, inside or not. Two candidate angles, p1 and p2, each
    // twice an arc tangent, are computed; the one within the half sector is taken, and when both
    // are, the smaller if li < 0 and otherwise the larger. With neither, the radius and angle
    // become 0.
    if (mechanism == lounger) {
        for (int iy = 0; iy < Ny; ++iy) {
            for (int ix = 0; ix < Nx; ++ix) {
                const float r = rmatrix[ix][iy];
                const float t = tmatrix[ix][iy];
                float st;
                float ct;
                sincosf(t, &st, &ct);
                const float u = ct * r;
                const float v = r * st;
                const float q =
                    sqrtf(((((v * v) + u * u) - rtang * rtang) + x0 * x0) + (x0 + x0) * v);
                const float D = ((-rtang) - v) - x0;
                float p1 = atanf((u + q) / D);
                p1 = p1 + p1;
                float p2 = atanf((u - q) / D);
                p2 = p2 + p2;
                float psi;
                if (fabsf(p1) <= half) {
                    psi = p1;
                    if (fabsf(p2) <= half) {
                        if (li < 0.0f)
                            psi = (p1 < p2) ? p1 : p2;
                        else
                            psi = (p1 > p2) ? p1 : p2;
                    }
                } else if (fabsf(p2) <= half) {
                    psi = p2;
                } else {
                    rmatrix[ix][iy] = 0.0f;
                    tmatrix[ix][iy] = 0.0f;
                    continue;
                }
                // The pixel's new radius and angle are those of (u, w), where w is v shifted by x0
                // less rtang / cos(psi).
                const float w = v + (x0 - rtang / cosf(psi));
                rmatrix[ix][iy] = sqrtf(w * w + u * u);
                tmatrix[ix][iy] = atanf(w / u);
            }
        }
    }

    // Resized only when the in-sector count changes; the index maxima are then reset, since the
    // indices for the new width are not yet computed.
    if (N_point_to_change != count_in || index_count_ != count_in) {
        resize_matrix(indicial_matrix, 4, static_cast<unsigned int>(index_count_), 4,
                      static_cast<unsigned int>(count_in));
        resize_matrix(weight_matrix, 4, static_cast<unsigned int>(index_count_), 4,
                      static_cast<unsigned int>(count_in));
        index_count_ = count_in;
        index_max_sample_ = 0;
        index_max_base_ = 0;
        index_max_line_ = 1;
    }
    N_point_to_change = count_in;
    // N_out is the complement, equal to count_out.
    N_out = Nx * Ny - N_point_to_change;
}

void scan_conv::indicial_matrix_calculation()
{
    // Cleared first: the indices computed below replace those the row table holds.
    row_table_valid_ = false;
    std::cout << std::endl;
    std::cout << std::endl;
    std::cout << "mechanism: " << static_cast<int>(mechanism) << std::endl;
    std::cout << std::endl;

    // Both lists must fit the current image, and the index matrices must hold every in-sector
    // entry; otherwise nothing is computed and the old maxima stay.
    if (!lists_fit(Nx, Ny) || N_point_to_change > index_count_) {
        table_warning();
        return;
    }
    match_r_vector_rows();

    int* row0 = indicial_matrix[0];
    int* row1 = indicial_matrix[1];
    int* row2 = indicial_matrix[2];
    int* row3 = indicial_matrix[3];
    const int* pix = point_to_change_index[0];
    const int* piy = point_to_change_index[1];
    int max_sample = 0;
    int max_base = 0;
    int max_line = 1;

    if (mechanism == pure_rotation) {
        const float* depth = r_vector[0];
        int k = 0;
        int l = 0;
        // With depth index 0 and previous_r 0, the first pixel walks up from the first sample
        // pair.
        float previous_r = 0.0f;
        float previous_t = 0.0f;
        for (int i = 0; i < N_point_to_change; ++i) {
            const float r = rmatrix[pix[i]][piy[i]];
            const float t = tmatrix[pix[i]][piy[i]];
            // The same walk as walk_depth, plus a restart from 0 after a NaN depth; an equal depth
            // keeps k.
            if (r > previous_r) {
                while (k < Npoint - 2 && r > depth[k + 1])
                    ++k;
            } else if (r < previous_r) {
                while (k > 0 && depth[k] > r)
                    --k;
            } else if (is_nan(previous_r) && !is_nan(r)) {
                k = 0;
                while (k < Npoint - 2 && r > depth[k + 1])
                    ++k;
            }
            l = walk_line(theta_vector, Nline, l, t, previous_t);
            // Pure rotation reads k and k + 1 on both lines, so the two depth rows hold k and k +
            // 1.
            row0[i] = k;
            row1[i] = k + 1;
            row2[i] = l;
            row3[i] = l + 1;
            // Maxima of what the conversion reads, which indices_fit checks against each frame.
            if (k > max_base)
                max_base = k;
            if (k + 1 > max_sample)
                max_sample = k + 1;
            if (l + 1 > max_line)
                max_line = l + 1;
            previous_r = r;
            previous_t = t;
        }
    } else if (mechanism == linear_displacement || mechanism == lounger) {
        int k0 = 0;
        int k1 = 0;
        int l = 0;
        float previous_t = 0.0f;
        for (int i = 0; i < N_point_to_change; ++i) {
            const float r = rmatrix[pix[i]][piy[i]];
            const float t = tmatrix[pix[i]][piy[i]];
            l = walk_line(theta_vector, Nline, l, t, previous_t);
            // k0 and k1 carry over from the previous pixel even when l changes; walk_depth moves
            // them either way, so only the length of the walk depends on that.
            k0 = walk_depth(r_vector[l], Npoint, k0, r);
            k1 = walk_depth(r_vector[l + 1], Npoint, k1, r);
            row0[i] = k0;
            row1[i] = k1;
            row2[i] = l;
            row3[i] = l + 1;
            if (k0 > max_base)
                max_base = k0;
            // The largest first index on either line; indices_fit adds one for the sample after
            // it.
            const int kmax = (k0 > k1) ? k0 : k1;
            if (kmax > max_sample)
                max_sample = kmax;
            if (l + 1 > max_line)
                max_line = l + 1;
            previous_t = t;
        }
    } else {
        // Another mechanism computes nothing and leaves the stored maxima as they were.
        return;
    }
    // Stored only after a full pass.
    index_max_sample_ = max_sample;
    index_max_base_ = max_base;
    index_max_line_ = max_line;
}

void scan_conv::weight_matrix_calculation()
{
    row_table_valid_ = false;
    // Any other interpolation leaves the weights as they are.
    if (interpolation_type != bilinear && interpolation_type != distance_weight)
        return;
    // Checking indices_fit against the current Nline and Npoint keeps every index inside the depth
    // and angle tables read below.
    if (!lists_fit(Nx, Ny) || N_point_to_change > index_count_ || !indices_fit(Nline, Npoint)) {
        table_warning();
        return;
    }
    match_r_vector_rows();

    const int* pix = point_to_change_index[0];
    const int* piy = point_to_change_index[1];
    int* const* ind = indicial_matrix;
    float* const* W = weight_matrix;

    if (interpolation_type == bilinear) {
        for (int i = 0; i < N_point_to_change; ++i) {
            const float r = rmatrix[pix[i]][piy[i]];
            const float t = tmatrix[pix[i]][piy[i]];
            if (mechanism == pure_rotation) {
                const float* depth = r_vector[0];
                const int k = ind[0][i];
                const int l = ind[2][i];
                const float r0 = depth[k];
                const float r1 = depth[k + 1];
                const float t0 = theta_vector[l][0];
                const float t1 = theta_vector[l + 1][0];
                // a and b split the depth interval, c and d the angle interval. Example: r0 10, r1
                // 10.5, r 10.2, t0 0, t1 0.1, t 0.025 give a = 0.6, b = 0.4, c = 0.75 and d =
                // 0.25, so the weights are 0.45, 0.15, 0.3 and 0.1, summing to 1.
                const float a = (r1 - r) / (r1 - r0);
                const float b = (r - r0) / (r1 - r0);
                const float c = (t1 - t) / (t1 - t0);
                const float d = (t - t0) / (t1 - t0);
                // Order (l, k), (l + 1, k), (l, k + 1), (l + 1, k + 1): the order in which
                // convert_range multiplies.
                W[0][i] = a * c;
                W[1][i] = a * d;
                W[2][i] = b * c;
                W[3][i] = b * d;
            } else if (mechanism == linear_displacement || mechanism == lounger) {
                const int k0 = ind[0][i];
                const int k1 = ind[1][i];
                const int l = ind[2][i];
                // Depth fractions on each of the two lines, taking the step as dr; d is the angle
                // fraction. Example: f0 0.4, f1 0.2 and d 0.25 give 0.45, 0.2, 0.3 and 0.05.
                const float f0 = (r - r_vector[l][k0]) / dr;
                const float f1 = (r - r_vector[l + 1][k1]) / dr;
                const float d =
                    (t - theta_vector[l][0]) / (theta_vector[l + 1][0] - theta_vector[l][0]);
                W[0][i] = (1.0f - f0) * (1.0f - d);
                W[1][i] = (1.0f - f1) * d;
                W[2][i] = (1.0f - d) * f0;
                W[3][i] = f1 * d;
            } else {
                std::cout << "Warning, MechanismType undefined" << std::endl;
            }
        }
        return;
    }

    // Normalised inverse distances from the pixel to its four samples.
    if (!reads_indices(mechanism)) {
        std::cout << "Warning, MechanismType undefined" << std::endl;
        return;
    }
    for (int i = 0; i < N_point_to_change; ++i) {
        const float x = x_vector[pix[i]];
        const float y = y_vector[piy[i]];
        const int l = ind[2][i];
        // Sample radii and angles in the order of the weights, as convert_range reads them.
        float R[4];
        float T[4];
        T[0] = theta_vector[l][0];
        T[1] = theta_vector[l + 1][0];
        T[2] = T[0];
        T[3] = T[1];
        if (mechanism == pure_rotation) {
            const int k = ind[0][i];
            R[0] = r_vector[0][k];
            R[1] = r_vector[0][k];
            R[2] = r_vector[0][k + 1];
            R[3] = r_vector[0][k + 1];
        } else {
            const int k0 = ind[0][i];
            const int k1 = ind[1][i];
            R[0] = r_vector[l][k0];
            R[1] = r_vector[l + 1][k1];
            R[2] = r_vector[l][k0 + 1];
            R[3] = r_vector[l + 1][k1 + 1];
        }
        float d[4];
        for (int j = 0; j < 4; ++j) {
            float s;
            float c;
            sincosf(T[j], &s, &c);
            // Sample position as x = R sin T and y = R cos T, the same convention as the pixel
            // angle.
            const float ex = x - R[j] * s;
            const float ey = y - R[j] * c;
            d[j] = sqrtf(ex * ex + ey * ey);
        }
        // A pixel lying on a sample takes that sample alone.
        int on_sample = -1;
        // An exact hit would divide by zero below.
        for (int j = 0; j < 4 && on_sample < 0; ++j)
            if (d[j] == 0.0f)
                on_sample = j;
        if (on_sample >= 0) {
            for (int j = 0; j < 4; ++j)
                W[j][i] = (j == on_sample) ? 1.0f : 0.0f;
            continue;
        }
        // S normalises the inverse distances, so the four weights sum to 1: distances 1, 1, 2, 2
        // give S = 1/3 and weights 1/3, 1/3, 1/6 and 1/6.
        const float S = 1.0f / (((1.0f / d[0] + 1.0f / d[1]) + 1.0f / d[2]) + 1.0f / d[3]);
        for (int j = 0; j < 4; ++j)
            W[j][i] = S / d[j];
    }
}

// ---------------------------------------------------------------------------
// Conversions

void scan_conv::convert_range(const float* const* in, float** out, int first, int last) const
{
    const int* pix = point_to_change_index[0];
    const int* piy = point_to_change_index[1];
    const int* i0 = indicial_matrix[0];
    const int* i1 = indicial_matrix[1];
    const int* i2 = indicial_matrix[2];
    const int* i3 = indicial_matrix[3];
    const float* w0 = weight_matrix[0];
    const float* w1 = weight_matrix[1];
    const float* w2 = weight_matrix[2];
    const float* w3 = weight_matrix[3];
    float v = 0.0f;
    // Inclusive range. Each entry writes one pixel, and the lists fill_rtheta_matrices builds name
    // each pixel once, so ranges can run on separate threads.
    for (int i = first; i <= last; ++i) {
        const Mechanism m = mechanism;
        if (m == pure_rotation) {
            const float* line_l = in[i2[i]];
            const float* line_n = in[i3[i]];
            // Pure rotation: the same two depth indices on both lines.
            const int k = i0[i];
            const int kn = i1[i];
            // Each product is added left to right, the order the row-table kernels reproduce bit
            // for bit.
            v = ((w0[i] * line_l[k] + w1[i] * line_n[k]) + w2[i] * line_l[kn]) +
                w3[i] * line_n[kn];
        } else if (m == linear_displacement || m == lounger) {
            const float* line_l = in[i2[i]];
            const float* line_n = in[i3[i]];
            const int k0 = i0[i];
            const int k1 = i1[i];
            v = ((w0[i] * line_l[k0] + w1[i] * line_n[k1]) + w2[i] * line_l[k0 + 1]) +
                w3[i] * line_n[k1 + 1];
        } else {
            undefined_mechanism_line();
        }
        // Row pix, column piy of the output.
        out[pix[i]][piy[i]] = v;
    }
}

// Converts the list entries first .. last, clamped to the list.
void scan_conv::convert_clamped(const float* const* in, float** out, int first, int last) const
{
    // Example: first -5 and last 1000 with 100 entries convert 0 to 99; an empty list gives last
    // -1 and returns.
    if (first < 0)
        first = 0;
    if (last >= N_point_to_change)
        last = N_point_to_change - 1;
    if (last < first)
        return;
    convert_range(in, out, first, last);
}

// Builds the table in output-row order from the lists, indices and weights
// as kernel_calculation left them. Every in-sector pixel keeps its four
// samples, its weights and the order of its four terms, so the result of
// each pixel is that of the list. Entries are placed by a counting sort on
// the output row; the list runs down each column, so within a row they come
// in column order. Nothing is built (the conversions then follow the list)
// for another mechanism, whose rule depends on the list order, or for
// indices the offsets cannot express.
void scan_conv::build_row_table()
{
    row_table_valid_ = false;
    const bool pure = (mechanism == pure_rotation);
    const int count = N_point_to_change;
    // Offsets l * Npoint + k are ints, hence the bound on the product.
    if (!reads_indices(mechanism) || count < 0 ||
        count > index_count_ || !lists_fit(Nx, Ny) ||
        static_cast<long long>(Nline) * Npoint > INT_MAX)
        return;

    const int stride = Npoint;
    const int* pix = point_to_change_index[0];
    const int* piy = point_to_change_index[1];
    // Counting sort: next[ix + 1] first counts row ix, then the prefix sums make next[ix] the
    // start of row ix. Counts 2, 0, 3 for rows 0 to 2 give starts 0, 2, 2 and a total of 5.
    std::vector<int> next(static_cast<size_t>(Nx) + 1, 0);
    for (int i = 0; i < count; ++i)
        ++next[static_cast<size_t>(pix[i]) + 1];
    for (int ix = 0; ix < Nx; ++ix)
        next[static_cast<size_t>(ix) + 1] += next[static_cast<size_t>(ix)];

    // Resized before the checks below; an early return leaves row_table_valid_ false, so partly
    // filled entries are not used.
    row_entries_.resize(static_cast<size_t>(count));
    std::vector<int> columns(static_cast<size_t>(count));
    int lines_read = 0;
    int points_read = 0;
    for (int i = 0; i < count; ++i) {
        const int k0 = indicial_matrix[0][i];
        const int k1 = indicial_matrix[1][i];
        const int l0 = indicial_matrix[2][i];
        const int l1 = indicial_matrix[3][i];
        // The sample read on line l1, then the next one: k and k + 1 under
        // the pure rotation (which reads k1 as the second sample of both
        // lines), k1 and k1 + 1 otherwise.
        const int kb = pure ? k0 : k1;
        // indicial_matrix_calculation writes k + 1 there; any other value cannot be expressed in
        // the pure layout.
        if (pure && k1 != k0 + 1)
            return;
        // Both pairs, k and k + 1, must lie inside a row of stride samples.
        if (l0 < 0 || l1 < 0 || l0 >= Nline || l1 >= Nline || k0 < 0 || kb < 0 ||
            k0 + 1 >= stride || kb + 1 >= stride)
            return;
        // Placed at the next free slot of its row; after the loop, next[ix] is the end of row ix.
        const size_t at = static_cast<size_t>(next[static_cast<size_t>(pix[i])]++);
        row_entry& e = row_entries_[at];
        // Offsets into a frame stored row after row, stride samples apart; row_table_frame
        // rewrites them for another distance.
        e.a = l0 * stride + k0;
        e.b = l1 * stride + kb;
        e.w0 = weight_matrix[0][i];
        e.w1 = weight_matrix[1][i];
        e.w2 = weight_matrix[2][i];
        e.w3 = weight_matrix[3][i];
        columns[at] = piy[i];
        lines_read = std::max(lines_read, std::max(l0, l1) + 1);
        // Largest line + 1 and largest sample + 2 (the pair's second sample): the extent of the
        // frame the table reads.
        points_read = std::max(points_read, std::max(k0, kb) + 2);
    }

    // next[ix] now ends row ix, that is starts row ix + 1.
    row_spans_.clear();
    int first = 0;
    for (int ix = 0; ix < Nx; ++ix) {
        const int end = next[static_cast<size_t>(ix)];
        // A span starts at each row's first entry and wherever a column does not follow the
        // previous one: columns 10, 11, 12, 20, 21 of a row give spans at 10 and at 20.
        for (int p = first; p < end; ++p)
            if (p == first || columns[static_cast<size_t>(p)] != columns[static_cast<size_t>(p) - 1] + 1)
                row_spans_.push_back(row_span{ix, columns[static_cast<size_t>(p)], p});
        first = end;
    }
    // Sentinel: its first, equal to count, ends the last span.
    row_spans_.push_back(row_span{0, 0, count});

    // Room for the part that is read, at stride Npoint; the buffer only grows.
    const size_t frame_size = static_cast<size_t>(lines_read) * static_cast<size_t>(stride);
    if (frame_copy_.size() < frame_size)
        frame_copy_.resize(frame_size);
    row_table_pure_ = pure;
    row_stride_ = stride;
    // copy_stride_ fixes the copy's layout, while row_stride_ follows whichever frame the offsets
    // currently address.
    copy_stride_ = stride;
    row_table_lines_ = lines_read;
    row_table_points_ = points_read;
    row_table_valid_ = true;
}

// The row table serves a whole-image conversion when it was built from the
// current table, for the current mechanism, and reads inside the frame.
bool scan_conv::row_table_usable(int in_rows, int in_columns) const
{
    // The entry count must equal the list's, the pure flag must match the mechanism (pure entries
    // hold k in b), and the frame must cover every line and sample the table reads.
    return row_table_valid_ && row_entries_.size() == static_cast<size_t>(N_point_to_change) &&
           row_table_pure_ == (mechanism == pure_rotation) && reads_indices(mechanism) &&
           row_table_lines_ <= in_rows && row_table_points_ <= in_columns;
}

// Rewrites the row table's offsets for a frame whose rows lie `stride`
// floats apart (each offset keeps its row and its column).
void scan_conv::restride_row_table(int stride)
{
    const int old = row_stride_;
    for (row_entry& e : row_entries_) {
        // The quotient is the row and the remainder the column: old 1000, stride 1024 and a = 3005
        // give row 3, column 5, so 3077.
        e.a = e.a / old * stride + e.a % old;
        e.b = e.b / old * stride + e.b % old;
    }
    row_stride_ = stride;
}

// The frame as the row table reads it: its own storage when its rows lie one
// after another at a constant distance (the table's offsets follow that
// distance, rewritten only when it changes), otherwise, or when it is also
// the output, a copy of the part the table reads.
const float* scan_conv::row_table_frame(const float* const* in, bool aliased)
{
    // An empty table reads no row.
    if (row_table_lines_ == 0)
        return nullptr;
    // Compared as addresses: rows allocated apart have no pointer relation.
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(in[0]);
    int stride = row_stride_;
    bool constant = !aliased;
    // With one line there is no distance to check, and the current one stays.
    if (constant && row_table_lines_ > 1) {
        const std::uintptr_t second = reinterpret_cast<std::uintptr_t>(in[1]);
        // Unsigned: a second row below the first wraps to a huge value, which second > start
        // rejects below.
        const std::uintptr_t bytes = second - start;
        const std::uintptr_t floats = bytes / sizeof(float);
        // The largest stride whose last offset, (lines - 1) * stride + points, still fits an int:
        // 128 lines of 2048 points allow 16909303.
        const std::uintptr_t largest =
            (static_cast<std::uintptr_t>(INT_MAX) - static_cast<std::uintptr_t>(row_table_points_)) /
            static_cast<std::uintptr_t>(row_table_lines_ - 1);
        constant = second > start && bytes % sizeof(float) == 0 &&
                   floats >= static_cast<std::uintptr_t>(row_table_points_) && floats <= largest;
        stride = static_cast<int>(constant ? floats : 0);
        // Every further row must sit at exactly l times the first distance.
        for (int l = 2; l < row_table_lines_ && constant; ++l)
            constant = reinterpret_cast<std::uintptr_t>(in[l]) ==
                       start + static_cast<std::uintptr_t>(l) * bytes;
    }
    if (constant) {
        // Rewritten only when the distance changes, so repeated conversions of one layout skip it.
        if (stride != row_stride_)
            restride_row_table(stride);
        return in[0];
    }
    // A copy uses copy_stride_, so offsets changed for a direct frame are put back first.
    if (row_stride_ != copy_stride_)
        restride_row_table(copy_stride_);
    float* copy = frame_copy_.data();
    // Only the lines and samples the table reads are copied.
    for (int l = 0; l < row_table_lines_; ++l)
        std::copy(in[l], in[l] + row_table_points_,
                  copy + static_cast<size_t>(l) * static_cast<size_t>(copy_stride_));
    return copy;
}

// A copy of a rows x columns frame with its own row table, for the list
// order when the frame is also the output.
const float* const* scan_conv::copied_frame_rows(const float* const* in, int rows, int columns)
{
    // Shares frame_copy_ with row_table_frame; both only grow it, and each call refills it.
    const size_t size = static_cast<size_t>(rows) * static_cast<size_t>(columns);
    if (frame_copy_.size() < size)
        frame_copy_.resize(size);
    // frame_rows_ holds the row pointers that the list conversion reads.
    if (frame_rows_.size() < static_cast<size_t>(rows))
        frame_rows_.resize(static_cast<size_t>(rows));
    // After any resize: the row table points into the current storage.
    for (int l = 0; l < rows; ++l) {
        float* row = frame_copy_.data() + static_cast<size_t>(l) * static_cast<size_t>(columns);
        std::copy(in[l], in[l] + columns, row);
        frame_rows_[static_cast<size_t>(l)] = row;
    }
    return frame_rows_.data();
}

namespace {

// p[0] and p[1] in the two low lanes (one 8-byte load, p aligned to 4 bytes
// only).
inline __m128 pair_at(const float* p)
{
    // memcpy avoids an unaligned or type-punned read; _mm_set_sd zeroes the upper two lanes.
    double d;
    std::memcpy(&d, p, sizeof d);
    return _mm_castpd_ps(_mm_set_sd(d));
}

// The four samples of a pixel, (l, k), (l', k'), (l, k + 1), (l', k' + 1),
// from the two pairs at offsets a and b, in the order of its weights.
inline __m128 pixel_samples(const float* frame, int a, int b)
{
    // unpacklo interleaves (f[a], f[a + 1]) with (f[b], f[b + 1]) into f[a], f[b], f[a + 1], f[b +
    // 1], the order of w0 to w3.
    return _mm_unpacklo_ps(pair_at(frame + a), pair_at(frame + b));
}

// ((p0 + p1) + p2) + p3 of the four products of one pixel.
inline float ordered_sum(__m128 p)
{
    // Lane 1 is added into lane 0, then lane 2, then lane 3; the scalar adds keep the
    // left-to-right order of convert_range.
    __m128 s = _mm_add_ss(p, _mm_shuffle_ps(p, p, 1));
    s = _mm_add_ss(s, _mm_movehl_ps(p, p));
    s = _mm_add_ss(s, _mm_shuffle_ps(p, p, 3));
    return _mm_cvtss_f32(s);
}

// n entries of the row table (any type with the offsets a, b and the weights
// w0 .. w3 in that order) into o[0 .. n-1], eight pixels per step: the four
// products of each pixel side by side, transposed so that each of the four
// is a vector over the eight pixels, then added in the pixel's order.
template <class Entry>
__attribute__((target("avx2"))) void convert_run_avx2(const Entry* e, int n, const float* frame,
                                                      float* o)
{
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        // Vector k: pixel k in its lower half, pixel k + 4 in its upper half.
        __m256 p[4];
        // Pixels i to i + 3 fill the lower halves and i + 4 to i + 7 the upper ones, so each half
        // stays in pixel order after the transpose.
        for (int k = 0; k < 4; ++k) {
            const Entry& lo = e[i + k];
            const Entry& hi = e[i + k + 4];
            const __m256 samples = _mm256_set_m128(pixel_samples(frame, hi.a, hi.b),
                                                   pixel_samples(frame, lo.a, lo.b));
            // One load reads w0 to w3, so the four weights must lie consecutively from w0.
            const __m256 weights = _mm256_set_m128(_mm_loadu_ps(&hi.w0), _mm_loadu_ps(&lo.w0));
            // The products are formed in a separate multiply, before any add.
            p[k] = _mm256_mul_ps(weights, samples);
        }
        // Transpose within each 128-bit half: unpacklo of p[0] and p[1] interleaves their products
        // 0 and 1, and unpackhi their products 2 and 3. Shuffle 0x44 takes the low pair of each
        // source and 0xee the high pair, so first holds product 0 of pixels 0 to 3 (4 to 7 above),
        // second product 1, and so on.
        const __m256 t0 = _mm256_unpacklo_ps(p[0], p[1]);
        const __m256 t1 = _mm256_unpackhi_ps(p[0], p[1]);
        const __m256 t2 = _mm256_unpacklo_ps(p[2], p[3]);
        const __m256 t3 = _mm256_unpackhi_ps(p[2], p[3]);
        const __m256 first = _mm256_shuffle_ps(t0, t2, 0x44);
        const __m256 second = _mm256_shuffle_ps(t0, t2, 0xee);
        const __m256 third = _mm256_shuffle_ps(t1, t3, 0x44);
        const __m256 fourth = _mm256_shuffle_ps(t1, t3, 0xee);
        // ((first + second) + third) + fourth, the per-pixel order; the store puts pixels i to i +
        // 7 in order.
        _mm256_storeu_ps(o + i, _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(first, second), third), fourth));
    }
    // Fewer than eight left: one pixel at a time, in the same order.
    for (; i < n; ++i)
        o[i] = ordered_sum(_mm_mul_ps(_mm_loadu_ps(&e[i].w0), pixel_samples(frame, e[i].a, e[i].b)));
}

} // namespace

// Converts entries first .. last of the row table: one span of consecutive
// output columns after the other, each pixel with the four terms of its list
// entry, added in the same order.
void scan_conv::convert_rows(const float* frame, float** out, int first, int last) const
{
    if (last < first)
        return;
    const row_span* spans = row_spans_.data();
    // The sentinel is left out of the search.
    const int span_count = static_cast<int>(row_spans_.size()) - 1;
    // upper_bound finds the first span starting after first, and the one before it contains first:
    // starts 0, 5, 12 with first = 7 give span 1.
    int s = static_cast<int>(std::upper_bound(spans, spans + span_count, first,
                                              [](int p, const row_span& span) {
                                                  return p < span.first;
                                              }) -
                             spans) -
            1;
    const row_entry* entries = row_entries_.data();
    for (int p = first; p <= last; ++s) {
        const row_span& span = spans[s];
        // Entries of a span go to consecutive columns, so one pointer walks them.
        const int end = std::min(spans[s + 1].first - 1, last);
        float* o = out[span.row] + span.column + (p - span.first);
        // wide_runs_ was fixed at construction from the processor's AVX2 support.
        if (wide_runs_) {
            convert_run_avx2(entries + p, end - p + 1, frame, o);
            p = end + 1;
            continue;
        }
        for (; p <= end; ++p, ++o) {
            const row_entry& e = entries[p];
            *o = ordered_sum(_mm_mul_ps(_mm_loadu_ps(&e.w0), pixel_samples(frame, e.a, e.b)));
        }
    }
}

// Whole-image conversion, on the pool or in the calling thread, once the
// table is known to fit the frame (in_rows x in_columns) and the output. The
// ranges are remainder-first over the row table, or over the list when the
// row table does not serve.
void scan_conv::convert_whole(const float* const* in, int in_rows, int in_columns, float** out,
                              bool aliased, bool threaded)
{
    // One range unless the conversion is threaded.
    const int n = threaded ? checked_range_count(thread_number) : 1;
    ThreadPool* workers = threaded ? pool.get() : nullptr;
    // The row table comes first; otherwise the list order, which any fitting table supports.
    if (row_table_usable(in_rows, in_columns)) {
        const float* frame = row_table_frame(in, aliased);
        run_remainder_first_ranges(workers, static_cast<int>(row_entries_.size()), n,
                                   [this, frame, out](int first, int last) {
                                       convert_rows(frame, out, first, last);
                                   });
        return;
    }
    // An aliased frame is copied whole before the list writes into it.
    const float* const* rows = aliased ? copied_frame_rows(in, in_rows, in_columns) : in;
    run_remainder_first_ranges(workers, N_point_to_change, n, [this, rows, out](int first, int last) {
        convert_clamped(rows, out, first, last);
    });
}

// Every conversion form ends here: nothing is written unless the table fits
// the frame (in_rows x in_columns) and the output; a frame that is also the
// output is read from a copy.
void scan_conv::convert(const float* const* in, int in_rows, int in_columns, bool in_is_output,
                        float** out, int out_rows, int out_columns, conversion how, int first,
                        int last)
{
    // Checked for every form, so a stale or missing table writes nothing.
    if (!table_fits(in_rows, in_columns, out_rows, out_columns)) {
        table_warning();
        return;
    }
    if (how == conversion::part) {
        // Part conversions index the list, so they use the list order even when a row table
        // exists.
        convert_clamped(in_is_output ? copied_frame_rows(in, in_rows, in_columns) : in, out, first,
                        last);
        return;
    }
    convert_whole(in, in_rows, in_columns, out, in_is_output, how == conversion::threaded);
}

// The row-table forms read Nline rows of Npoint samples into image_out;
// image_out itself given as the frame is read as what it is, Nx rows of Ny.
void scan_conv::convert_row_table(float** in, conversion how, int first, int last)
{
    const bool own = (in == image_out);
    // Example: an own-frame call converts an Nx by Ny frame, while a separate frame is taken as
    // Nline by Npoint.
    convert(in, own ? Nx : Nline, own ? Ny : Npoint, own, image_out, Nx, Ny, how, first, last);
}

void scan_conv::partial_scan_conversion(image<float> const& in, image<float>& out, int first,
                                        int last)
{
    // The frame counts as the output only when both arguments are the same image object.
    convert(in.data, in.Nrow, in.Ncolumn, &in == &out, out.data, out.Nrow, out.Ncolumn,
            conversion::part, first, last);
}

void scan_conv::partial_scan_conversion(float** in, int first, int last)
{
    convert_row_table(in, conversion::part, first, last);
}

void scan_conv::image_scan_conversion_raw(image<float> const& in, image<float>& out)
{
    // here: the whole image, in the calling thread.
    convert(in.data, in.Nrow, in.Ncolumn, &in == &out, out.data, out.Nrow, out.Ncolumn,
            conversion::here, 0, 0);
}

void scan_conv::image_scan_conversion_raw(float** in)
{
    convert_row_table(in, conversion::here, 0, 0);
}

void scan_conv::image_scan_conversion(image<float> const& in, image<float>& out)
{
    // threaded: ranges on the pool set by setUp.
    convert(in.data, in.Nrow, in.Ncolumn, &in == &out, out.data, out.Nrow, out.Ncolumn,
            conversion::threaded, 0, 0);
}

void scan_conv::image_scan_conversion(float** in)
{
    convert_row_table(in, conversion::threaded, 0, 0);
}

// ---------------------------------------------------------------------------
// Sector fills

// Writes v into the count pixels of a list, once the list is known to fit
// the target's rows and columns.
void scan_conv::fill_list(int** list, int count, float** target, int rows, int columns,
                          float v) const
{
    // A count beyond the lists' width is refused, as are lists that do not fit the target.
    if (count > list_capacity_ || !lists_fit(rows, columns)) {
        table_warning();
        return;
    }
    const int* px = list[0];
    const int* py = list[1];
    for (int i = 0; i < count; ++i)
        target[px[i]][py[i]] = v;
}

void scan_conv::change_image_background(image<float>& im, float v)
{
    // Background: the out-of-sector pixels.
    fill_list(out_index, N_out, im.data, im.Nrow, im.Ncolumn, v);
}

void scan_conv::change_image_background(float v)
{
    fill_list(out_index, N_out, image_out, Nx, Ny, v);
}

void scan_conv::change_image_background(image<float> const& in, image<float>& out, float v)
{
    // Copy first, then only the out-of-sector pixels change.
    out = in;
    change_image_background(out, v);
}

void scan_conv::change_image_value(image<float>& im, float v)
{
    // The in-sector pixels.
    fill_list(point_to_change_index, N_point_to_change, im.data, im.Nrow, im.Ncolumn, v);
}

void scan_conv::change_image_value(float v)
{
    fill_list(point_to_change_index, N_point_to_change, image_out, Nx, Ny, v);
}

void scan_conv::change_image_value(image<float> const& in, image<float>& out, float v)
{
    out = in;
    change_image_value(out, v);
}

// ---------------------------------------------------------------------------
// Text dumps

void scan_conv::save_matrix(float** m, const std::string& name) const
{
    // Truncates an existing file; failure to open ends the process with status 1.
    std::ofstream file(name.c_str(), std::ios::out | std::ios::trunc);
    if (!file.is_open()) {
        std::cout << "Error opening file " << name << " to write line<T>" << std::endl;
        std::exit(1);
    }
    // Nx lines of Ny values each, so the matrix must have at least that shape.
    for (int ix = 0; ix < Nx; ++ix) {
        for (int iy = 0; iy < Ny; ++iy)
            file << static_cast<double>(m[ix][iy]) << " ";
        file << std::endl;
    }
    file.close();
}

void scan_conv::save_image(std::string name)
{
    save_matrix(image_out, name);
}

void scan_conv::save_rmatrix(std::string name)
{
    save_matrix(rmatrix, name);
}

void scan_conv::save_tmatrix(std::string name)
{
    save_matrix(tmatrix, name);
}

// ---------------------------------------------------------------------------
// Bookkeeping

// r_vector holds one row under pure rotation and one row per line otherwise.
void scan_conv::match_r_vector_rows()
{
    const int rows = (mechanism == pure_rotation) ? 1 : Nline;
    // Unchanged count: nothing is reallocated.
    if (rows == r_rows_)
        return;
    resize_matrix(r_vector, static_cast<unsigned int>(r_rows_), static_cast<unsigned int>(Npoint),
                  static_cast<unsigned int>(rows), static_cast<unsigned int>(Npoint));
    r_rows_ = rows;
}

// Both pixel lists name only pixels of a rows x columns target.
bool scan_conv::lists_fit(int rows, int columns) const
{
    // The counts are in range, and the lists were built for a size no larger than the target.
    return N_point_to_change >= 0 && N_out >= 0 && N_point_to_change <= list_capacity_ &&
           N_out <= list_capacity_ && list_rows_ <= rows && list_columns_ <= columns;
}

// The neighbour indices read only samples of a lines x points frame, under
// the way the current mechanism reads them.
bool scan_conv::indices_fit(int lines, int points) const
{
    // Another mechanism reads no index.
    if (!reads_indices(mechanism))
        return true;
    // index_max_line_ is the largest l + 1 read, so the frame needs more lines than that.
    if (index_max_line_ > lines - 1)
        return false;
    if (mechanism == pure_rotation) {
        // Pure rotation reads k + 1 from row 1; the larger of that and max_base + 1 must be a
        // sample, so maxima 1998 and 1999 need at least 2000 points.
        const int largest = (index_max_sample_ > index_max_base_ + 1) ? index_max_sample_
                                                                       : index_max_base_ + 1;
        return largest <= points - 1;
    }
    // Per line, the largest first index plus one is read: a maximum of 1998 needs at least 2000
    // points.
    return index_max_sample_ + 1 <= points - 1;
}

bool scan_conv::table_fits(int in_rows, int in_columns, int out_rows, int out_columns) const
{
    // index_count_ is the width of the index and weight matrices, which must hold every list
    // entry.
    return lists_fit(out_rows, out_columns) && N_point_to_change <= index_count_ &&
           indices_fit(in_rows, in_columns);
}
