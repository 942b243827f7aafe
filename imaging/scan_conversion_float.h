// SPDX-License-Identifier: Apache-2.0
// Scan conversion of a frame of echo lines into a Cartesian image.
//
// The acquisition geometry (mechanism, sector, line count, depth range,
// sampling, delay) is set through the edit_ operations; kernel_calculation
// turns it into a conversion table: the list of output pixels inside the
// imaged sector and, for each of them, four neighbouring sample indices and
// four weights. Converting a frame is then four multiply-adds per in-sector
// pixel, split into thread_number ranges (four times as many from 2^20
// in-sector pixels) that the calling thread and the pool's workers share (a
// pool of n threads is the calling thread and n - 1 workers).
//
// The whole-image conversions walk a private copy of that table, sorted by
// output row, that kernel_calculation builds next to the public lists (kept
// out of this header, behind a pointer); the results are those of the lists,
// pixel for pixel. Tables edited directly through the public members are
// followed by partial_scan_conversion; the whole-image conversions follow
// them again after the next kernel_calculation (the step operations alone
// make them fall back to the list order).
//
// Frame: an image of Nline rows (one per acquisition line) by Npoint columns
// (samples in depth order). Output: Nx rows (lateral x) by Ny columns (depth
// y). Depths in mm, angles in degrees at the interface and radians inside,
// rates in MHz, speed of sound in m/s; geometry in single precision.
#ifndef IMAGING_SCAN_CONVERSION_FLOAT_H
#define IMAGING_SCAN_CONVERSION_FLOAT_H

#include <memory>
#include <string>

#include "ThreadPool.h"
#include "echo_processing.h"
#include "image.h"

namespace echo_processing {

namespace scan {
class row_table;
} // namespace scan

// Probe mechanisms. The underlying type is fixed so that any unsigned value
// can be held (values above 2 take the "other mechanism" paths).
enum Mechanism : unsigned int {
    pure_rotation = 0,       // lines fan out from a rotation axis at the origin
    linear_displacement = 1, // probe moved along a straight chart of length dx
    lounger = 2              // probe on an arm of length li, tilted by ti
};

// Line spacing rules.
enum ScanningOption : unsigned int {
    delta_theta_constant = 0, // equal angle steps
    delta_x_constant = 1      // equal lateral steps (equal steps of the tangent)
};

// Interpolation kinds, stored in the int member scan_conv::interpolation_type.
enum InterpolationKind : int {
    bilinear = 0,       // bilinear in depth and angle
    distance_weight = 1 // normalised inverse distances
};

class ECHO_PROCESSING_API scan_conv {
public:
    // The members' comments keep one column.
    // clang-format off
    int thread_number;                 // ranges of the threaded conversion
    std::shared_ptr<ThreadPool> pool;  // set by setUp
    // Set when something went wrong, 0 until then; never cleared, each
    // fault writes its own code over the previous one:
    //   1  kernel_calculation: the first sample of a line lies deeper than R0
    //   2  kernel_calculation: the last sample of a line lies short of Rf,
    //      and Rf beyond the Rmax that get_maximum_depth reports
    //   3  a conversion was refused, nothing written: the frame or the
    //      output does not have the sizes of the table (SigProc2D's
    //      apply_scan_conv sets it too when it refuses a frame)
    int error;
    int interpolation_type;            // bilinear or distance_weight
    bool square_pixel;                 // equal pixel pitch in x and y
    int Nx;                            // output rows (lateral)
    int Ny;                            // output columns (depth)
    float R0;                          // start depth of the image (mm)
    float Rf;                          // end depth of the image (mm)
    float Rmin;                        // smallest depth every line reaches (mm)
    float Rmax;                        // largest depth every line reaches (mm)
    Mechanism mechanism;
    ScanningOption scanning_option;
    float h0;                          // chart height (mm)
    float sector;                      // imaged sector (degrees)
    float sector_rad;
    float total_sector;                // largest sector the mechanism sweeps (degrees)
    float total_sector_rad;
    float dx;                          // total displacement of the chart (mm)
    float rb;                          // radius from the axis (or chart) to the transducer (mm)
    float li;                          // lounger arm length (mm)
    float ti;                          // lounger tilt (degrees)
    float ti_rd;
    float rtang;                       // lounger tangential offset (mm)
    float x0;                          // lounger lateral offset (mm)
    int Npoint;                        // samples per line
    int Nline;                         // lines per frame
    int decimation;
    float sampling_rate;               // MHz
    float true_sampling_rate;          // sampling_rate / decimation
    float speed_of_sound;              // m/s
    float dr;                          // depth step between two samples (mm)
    float delay_us;
    float delay_mm;
    int N_point_to_change;             // in-sector pixel count
    int N_out;                         // out-of-sector pixel count
    float* x_vector;                   // [Nx] x of every output row
    float* y_vector;                   // [Ny] y of every output column
    int** point_to_change_index;       // [2][Nx*Ny] (row, column) of in-sector pixels
    int** out_index;                   // [2][Nx*Ny] (row, column) of out-of-sector pixels
    int** indicial_matrix;             // [4][N_point_to_change] neighbour indices
    float** weight_matrix;             // [4][N_point_to_change] weights
    float** r_vector;                  // depth of every sample: [1][Npoint] or [Nline][Npoint]
    float** theta_vector;              // [Nline][1] angle of every line
    float** rmatrix;                   // [Nx][Ny] polar radius of every pixel
    float** tmatrix;                   // [Nx][Ny] polar angle of every pixel
    float* xi;                         // [Nline] transducer x
    float* yi;                         // [Nline] transducer y
    float* ri;                         // [Nline] radius of every line's first sample before the delay
    float* thetai;                     // [Nline] angle of every line
    float** image_out;                 // [Nx][Ny] output of the row-table conversions
    // clang-format on

    scan_conv(int Nline, int Npoint, int Nx, int Ny);
    ~scan_conv();

    // The object owns raw tables and is never meant to be duplicated (nor
    // moved).
    scan_conv(const scan_conv&) = delete;
    scan_conv& operator=(const scan_conv&) = delete;

    void setUp(std::shared_ptr<ThreadPool> new_pool);

    // Settings and acquisition geometry.
    void edit_delay_us(float d);
    void edit_delay_mm(float d);
    void edit_sampling_us(float rate, int new_decimation, float c, int n);
    void edit_sampling_mm(float dr_new, int n);
    void edit_Npoint(int n);
    void edit_Nline(int n);
    void edit_us_image_parameters(int new_Nline, int new_Npoint);
    void edit_image_size(int new_Nx, int new_Ny);
    void edit_mechanism(Mechanism m, float new_rb, float new_dx, float new_h0, float new_li,
                        float new_ti);
    void edit_scanning(float s, int n, ScanningOption option);
    void edit_depth(float R0_in, float Rf_in);
    void calcul_transducer_position();
    void calcul_maximum_depth();
    void get_maximum_depth(float& Rmin_out, float& Rmax_out);
    float vector_min(float* v);
    float vector_max(float* v);
    void print();
    void print_position();

    // Conversion table.
    void kernel_calculation();
    void fill_xy_vector();
    void fill_rtheta_vectors();
    void fill_rtheta_matrices();
    void indicial_matrix_calculation();
    void weight_matrix_calculation();

    // Conversions. An image given as both input and output (or image_out
    // given as the row-table input) is read from a copy.
    void partial_scan_conversion(image<float> const& in, image<float>& out, int first, int last);
    void partial_scan_conversion(float** in, int first, int last);
    void image_scan_conversion_raw(image<float> const& in, image<float>& out);
    void image_scan_conversion_raw(float** in);
    void image_scan_conversion(image<float> const& in, image<float>& out);
    void image_scan_conversion(float** in);

    // Sector fills.
    void change_image_background(image<float>& im, float v);
    void change_image_background(float v);
    void change_image_background(image<float> const& in, image<float>& out, float v);
    void change_image_value(image<float>& im, float v);
    void change_image_value(float v);
    void change_image_value(image<float> const& in, image<float>& out, float v);

    // Text dumps.
    void save_image(std::string name);
    void save_rmatrix(std::string name);
    void save_tmatrix(std::string name);

private:
    // Bookkeeping that keeps every table access in range whatever the order
    // of the calls (a stale table is never read or written outside its
    // storage, and never addresses outside the images it is applied to).
    int r_rows_;           // rows of r_vector as allocated
    int list_capacity_;    // columns of point_to_change_index and out_index
    int list_rows_;        // bound (exclusive) of the row entries of both lists
    int list_columns_;     // bound (exclusive) of the column entries of both lists
    int index_count_;      // columns of indicial_matrix and weight_matrix
    int index_max_sample_; // largest entry of indicial rows 0 and 1
    int index_max_base_;   // largest entry of indicial row 0
    int index_max_line_;   // largest line read: max(row 3, row 2 + 1)

    // The table in output-row order and the frame copies of the whole-image
    // conversions (scan/row_table.h).
    std::unique_ptr<scan::row_table> rows_;

    ECHO_PROCESSING_LOCAL void match_r_vector_rows();
    ECHO_PROCESSING_LOCAL bool lists_fit(int rows, int columns) const;
    ECHO_PROCESSING_LOCAL bool indices_fit(int lines, int points) const;
    ECHO_PROCESSING_LOCAL bool table_fits(int in_rows, int in_columns, int out_rows,
                                          int out_columns) const;
    ECHO_PROCESSING_LOCAL void convert_range(const float* const* in, float** out, int first,
                                             int last) const;
    ECHO_PROCESSING_LOCAL void convert_clamped(const float* const* in, float** out, int first,
                                               int last) const;
    ECHO_PROCESSING_LOCAL void build_row_table();
    ECHO_PROCESSING_LOCAL void convert_whole(const float* const* in, int in_rows, int in_columns,
                                             float** out, bool aliased, bool threaded);
    // A range of the list in list order, the whole table in the calling
    // thread, or the whole table over the pool.
    enum class conversion { part, here, threaded };
    ECHO_PROCESSING_LOCAL void convert(const float* const* in, int in_rows, int in_columns,
                                       bool in_is_output, float** out, int out_rows,
                                       int out_columns, conversion how, int first, int last);
    ECHO_PROCESSING_LOCAL void convert_row_table(float** in, conversion how, int first, int last);
    ECHO_PROCESSING_LOCAL void fill_list(int** list, int count, float** target, int rows,
                                         int columns, float v) const;
    ECHO_PROCESSING_LOCAL void save_matrix(float** m, const std::string& name) const;
};

} // namespace echo_processing

#ifndef ECHO_PROCESSING_NO_GLOBAL_NAMES
using echo_processing::scan_conv;
using echo_processing::Mechanism;
using echo_processing::pure_rotation;
using echo_processing::linear_displacement;
using echo_processing::lounger;
using echo_processing::ScanningOption;
using echo_processing::delta_theta_constant;
using echo_processing::delta_x_constant;
using echo_processing::InterpolationKind;
using echo_processing::bilinear;
using echo_processing::distance_weight;
#endif

#endif // IMAGING_SCAN_CONVERSION_FLOAT_H
