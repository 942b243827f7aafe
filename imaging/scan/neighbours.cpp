// SPDX-License-Identifier: Apache-2.0
// Scan converter: the neighbour table. For every in-sector pixel, the
// indices of its four neighbouring samples (found by walks that start from
// the previous pixel's brackets) and its four weights, bilinear or by
// normalised inverse distances.
#include <math.h>

#include <ostream>

#include "echo_processing.h"
#include "scan/common.h"
#include "scan/row_table.h"
#include "scan_conversion_float.h"

namespace echo_processing {

namespace {

// A NaN on either side compares neither smaller nor greater; a NaN previous
// value must not freeze a bracket for the pixels that follow it.
inline bool is_nan(float v) { return v != v; }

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

// Moves a depth index from the previous pixel's bracket: towards deeper
// samples (while r is beyond depth[k + 1]) when r lies beyond `from`,
// towards shallower ones (while depth[k] is beyond r) when it lies short of
// it, and not at all when neither holds (equal, or a NaN). `from` is the
// previous pixel's depth where all lines share their depths, the bracket's
// own depth depth[k] where each line has its own. Stays within
// 0 .. npoint - 2.
inline int walk_depth(const float* depth, int npoint, int k, float r, float from)
{
    if (r > from) {
        while (k < npoint - 2 && r > depth[k + 1])
            ++k;
    } else if (from > r) {
        while (k > 0 && depth[k] > r)
            --k;
    }
    return k;
}

} // namespace

void scan_conv::indicial_matrix_calculation()
{
    rows_->invalidate();
    message_stream() << std::endl;
    message_stream() << std::endl;
    message_stream() << "mechanism: " << static_cast<int>(mechanism) << std::endl;
    message_stream() << std::endl;

    if (!lists_fit(Nx, Ny) || N_point_to_change > index_count_) {
        scan::table_warning();
        return;
    }
    match_r_vector_rows();

    if (!scan::reads_indices(mechanism))
        return;
    // Pure rotation: every line has the depths of r_vector[0], and the
    // second depth index is the first one's neighbour. Otherwise each line
    // has its own depths and each of the two lines its own depth index.
    const bool shared_depths = mechanism == pure_rotation;
    int* row0 = indicial_matrix[0];
    int* row1 = indicial_matrix[1];
    int* row2 = indicial_matrix[2];
    int* row3 = indicial_matrix[3];
    const int* pix = point_to_change_index[0];
    const int* piy = point_to_change_index[1];
    int max_sample = 0;
    int max_base = 0;
    int max_line = 1;
    int k0 = 0;
    int k1 = 0;
    int l = 0;
    float previous_r = 0.0f;
    float previous_t = 0.0f;
    for (int i = 0; i < N_point_to_change; ++i) {
        const float r = rmatrix[pix[i]][piy[i]];
        const float t = tmatrix[pix[i]][piy[i]];
        l = walk_line(theta_vector, Nline, l, t, previous_t);
        if (shared_depths) {
            // After a NaN depth the walk starts again from the first sample.
            if (is_nan(previous_r) && !is_nan(r))
                k0 = walk_depth(r_vector[0], Npoint, 0, r, -HUGE_VALF);
            else
                k0 = walk_depth(r_vector[0], Npoint, k0, r, previous_r);
            k1 = k0 + 1;
        } else {
            k0 = walk_depth(r_vector[l], Npoint, k0, r, r_vector[l][k0]);
            k1 = walk_depth(r_vector[l + 1], Npoint, k1, r, r_vector[l + 1][k1]);
        }
        row0[i] = k0;
        row1[i] = k1;
        row2[i] = l;
        row3[i] = l + 1;
        if (k0 > max_base)
            max_base = k0;
        const int kmax = (k0 > k1) ? k0 : k1;
        if (kmax > max_sample)
            max_sample = kmax;
        if (l + 1 > max_line)
            max_line = l + 1;
        previous_r = r;
        previous_t = t;
    }
    index_max_sample_ = max_sample;
    index_max_base_ = max_base;
    index_max_line_ = max_line;
}

void scan_conv::weight_matrix_calculation()
{
    rows_->invalidate();
    if (interpolation_type != bilinear && interpolation_type != distance_weight)
        return;
    if (!lists_fit(Nx, Ny) || N_point_to_change > index_count_ || !indices_fit(Nline, Npoint)) {
        scan::table_warning();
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
                const float a = (r1 - r) / (r1 - r0);
                const float b = (r - r0) / (r1 - r0);
                const float c = (t1 - t) / (t1 - t0);
                const float d = (t - t0) / (t1 - t0);
                W[0][i] = a * c;
                W[1][i] = a * d;
                W[2][i] = b * c;
                W[3][i] = b * d;
            } else if (mechanism == linear_displacement || mechanism == lounger) {
                const int k0 = ind[0][i];
                const int k1 = ind[1][i];
                const int l = ind[2][i];
                const float f0 = (r - r_vector[l][k0]) / dr;
                const float f1 = (r - r_vector[l + 1][k1]) / dr;
                const float d =
                    (t - theta_vector[l][0]) / (theta_vector[l + 1][0] - theta_vector[l][0]);
                W[0][i] = (1.0f - f0) * (1.0f - d);
                W[1][i] = (1.0f - f1) * d;
                W[2][i] = (1.0f - d) * f0;
                W[3][i] = f1 * d;
            } else {
                message_stream() << "Warning, MechanismType undefined" << std::endl;
            }
        }
        return;
    }

    // Normalised inverse distances from the pixel to its four samples.
    if (!scan::reads_indices(mechanism)) {
        message_stream() << "Warning, MechanismType undefined" << std::endl;
        return;
    }
    for (int i = 0; i < N_point_to_change; ++i) {
        const float x = x_vector[pix[i]];
        const float y = y_vector[piy[i]];
        const int l = ind[2][i];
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
            const float ex = x - R[j] * s;
            const float ey = y - R[j] * c;
            d[j] = sqrtf(ex * ex + ey * ey);
        }
        // A pixel lying on a sample takes that sample alone.
        int on_sample = -1;
        for (int j = 0; j < 4 && on_sample < 0; ++j)
            if (d[j] == 0.0f)
                on_sample = j;
        if (on_sample >= 0) {
            for (int j = 0; j < 4; ++j)
                W[j][i] = (j == on_sample) ? 1.0f : 0.0f;
            continue;
        }
        const float S = 1.0f / (((1.0f / d[0] + 1.0f / d[1]) + 1.0f / d[2]) + 1.0f / d[3]);
        for (int j = 0; j < 4; ++j)
            W[j][i] = S / d[j];
    }
}

} // namespace echo_processing
