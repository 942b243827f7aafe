// SPDX-License-Identifier: Apache-2.0
// Scan converter: the conversion table up to the pixel lists. The full
// rebuild, the pixel grid, the depth and angle tables, the polar maps with
// the sector membership (and the lounger's remap), and the bookkeeping that
// tells whether the table fits the current sizes.
#include <math.h>

#include <ostream>

#include "echo_processing.h"
#include "scan/common.h"
#include "scan/row_table.h"
#include "scan_conversion_float.h"

namespace echo_processing {

void scan_conv::kernel_calculation()
{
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
    float xmin = (-Rf) * s;
    float xmax = -xmin;
    float ymin = c * R0;
    float ymax = Rf;
    float step_x = (xmax + xmax) / static_cast<float>(Nx);
    float step_y = (Rf - ymin) / static_cast<float>(Ny);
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
    x_vector[0] = xmin;
    for (int i = 1; i < Nx - 1; ++i)
        x_vector[i] = x_vector[i - 1] + step_x;
    x_vector[Nx - 1] = xmax;
    y_vector[0] = ymin;
    for (int i = 1; i < Ny - 1; ++i)
        y_vector[i] = y_vector[i - 1] + step_y;
    y_vector[Ny - 1] = ymax;
}

// The depths are running sums, whose last entry can fall a few units in the
// last place short of the limit calcul_maximum_depth computes as a product
// (Rmax). An end depth up to that limit is in range: it is what
// get_maximum_depth reports and what edit_depth accepts.
void scan_conv::fill_rtheta_vectors()
{
    match_r_vector_rows();
    if (mechanism == pure_rotation) {
        float* depth = r_vector[0];
        depth[0] = delay_mm + rb;
        if (depth[0] > R0) {
            message_stream() << "Warning R0 out of bound, too small, min = "
                             << static_cast<double>(Rmin) << std::endl;
            error = 1;
        }
        for (int k = 1; k < Npoint; ++k)
            depth[k] = depth[k - 1] + dr;
        if (Rf > depth[Npoint - 1] && Rf > Rmax) {
            message_stream() << "Warning Rf out of bound, too high, max = "
                             << static_cast<double>(Rmax) << std::endl;
            error = 2;
        }
        for (int l = 0; l < Nline; ++l)
            theta_vector[l][0] = thetai[l];
    } else if (mechanism == linear_displacement || mechanism == lounger) {
        for (int l = 0; l < Nline; ++l) {
            float* depth = r_vector[l];
            depth[0] = ri[l] + delay_mm;
            if (depth[0] > R0) {
                message_stream() << "Warning R0 out of bound, too small for line " << l
                                 << ", min = " << static_cast<double>(Rmin) << std::endl;
                error = 1;
            }
            for (int k = 1; k < Npoint; ++k)
                depth[k] = depth[k - 1] + dr;
            if (Rf > depth[Npoint - 1] && Rf > Rmax) {
                message_stream() << "Warning Rf out of bound, too high for line " << l
                                 << ", max= " << static_cast<double>(Rmax) << std::endl;
                error = 2;
            }
            theta_vector[l][0] = thetai[l];
        }
    } else {
        message_stream() << "Warning, MechanismType undefined" << std::endl;
    }
}

void scan_conv::fill_rtheta_matrices()
{
    rows_->invalidate();
    const float half = 0.5f * sector_rad;
    int count_in = 0;
    int count_out = 0;
    for (int iy = 0; iy < Ny; ++iy) {
        const float y = y_vector[iy];
        for (int ix = 0; ix < Nx; ++ix) {
            const float x = x_vector[ix];
            const float r = sqrtf(x * x + y * y);
            rmatrix[ix][iy] = r;
            // The origin has no direction: it is taken on the depth axis, but
            // for the lounger, whose band test classes an undefined angle
            // outside (and whose remap gives it radius and angle 0).
            const float a = (x == 0.0f && y == 0.0f && mechanism != lounger) ? 0.0f : atanf(x / y);
            bool inside;
            if (mechanism != lounger) {
                tmatrix[ix][iy] = a;
                inside = !(R0 > r || r > Rf || -half > a || a > half);
            } else {
                tmatrix[ix][iy] = -a;
                inside = r > R0 && Rf > r && half > a && half > -a;
                if (!inside) {
                    const float b = cosf(a) * r;
                    inside = static_cast<double>((x0 + b) * (x0 + b) + b * b) >
                                 1.01 * static_cast<double>(rtang * rtang) &&
                             2.0 > fabsf(b) && b * (li / fabsf(li)) <= 0.0f && fabsf(x0) > fabsf(b);
                }
            }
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
    list_rows_ = Nx;
    list_columns_ = Ny;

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
                const float w = v + (x0 - rtang / cosf(psi));
                rmatrix[ix][iy] = sqrtf(w * w + u * u);
                tmatrix[ix][iy] = atanf(w / u);
            }
        }
    }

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
    N_out = Nx * Ny - N_point_to_change;
}

// ---------------------------------------------------------------------------
// Bookkeeping

// r_vector holds one row under pure rotation and one row per line otherwise.
void scan_conv::match_r_vector_rows()
{
    const int rows = (mechanism == pure_rotation) ? 1 : Nline;
    if (rows == r_rows_)
        return;
    resize_matrix(r_vector, static_cast<unsigned int>(r_rows_), static_cast<unsigned int>(Npoint),
                  static_cast<unsigned int>(rows), static_cast<unsigned int>(Npoint));
    r_rows_ = rows;
}

// Both pixel lists name only pixels of a rows x columns target.
bool scan_conv::lists_fit(int rows, int columns) const
{
    return N_point_to_change >= 0 && N_out >= 0 && N_point_to_change <= list_capacity_ &&
           N_out <= list_capacity_ && list_rows_ <= rows && list_columns_ <= columns;
}

// The neighbour indices read only samples of a lines x points frame, under
// the way the current mechanism reads them.
bool scan_conv::indices_fit(int lines, int points) const
{
    // Another mechanism reads no index.
    if (!scan::reads_indices(mechanism))
        return true;
    if (index_max_line_ > lines - 1)
        return false;
    if (mechanism == pure_rotation) {
        const int largest =
            (index_max_sample_ > index_max_base_ + 1) ? index_max_sample_ : index_max_base_ + 1;
        return largest <= points - 1;
    }
    return index_max_sample_ + 1 <= points - 1;
}

bool scan_conv::table_fits(int in_rows, int in_columns, int out_rows, int out_columns) const
{
    return lists_fit(out_rows, out_columns) && N_point_to_change <= index_count_ &&
           indices_fit(in_rows, in_columns);
}

} // namespace echo_processing
