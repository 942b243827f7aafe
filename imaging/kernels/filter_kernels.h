// SPDX-License-Identifier: Apache-2.0
// Pixel formulas and row-range kernels of the 3x3 convolution and median.
//
// The per-pixel formulas below are the reference: the filter's per-pixel
// operations use them as they stand, and the range kernels give the same
// bits for every pixel. The range kernels exist once per instruction set
// (cpu_dispatch.h); active() is the set chosen for this processor.
//
// Internal header of the imaging library and of its tests.
#ifndef IMAGING_KERNELS_FILTER_KERNELS_H
#define IMAGING_KERNELS_FILTER_KERNELS_H

#include <algorithm>
#include <cmath>

#include "cpu_dispatch.h"

namespace echo_processing {
namespace filter_kernels {

// The nine normalised weights and the four side divisors.
struct conv_weights {
    float k00, k01, k02;
    float k10, k11, k12;
    float k20, k21, k22;
    float rows12, rows01, cols12, cols01;
};

// The products of every formula below are added in single precision from 0,
// in the order written: results are fixed to the last bit.

// A border divisor of 0 (weights on that side cancelling out) would give an
// infinity or a NaN: the plain sum of the products is kept instead.
inline float renormalise(float s, float d) { return d != 0.0f ? s / d : s; }

// Interior pixel (i, j) from rows a = i-1, b = i, c = i+1: the nine weights
// add up to 1, so no division.
inline float conv_interior(const conv_weights& w, const float* a, const float* b, const float* c,
                           int j)
{
    float s = 0.0f;
    s = s + w.k00 * a[j - 1];
    s = s + w.k01 * a[j];
    s = s + w.k02 * a[j + 1];
    s = s + w.k10 * b[j - 1];
    s = s + w.k11 * b[j];
    s = s + w.k12 * b[j + 1];
    s = s + w.k20 * c[j - 1];
    s = s + w.k21 * c[j];
    s = s + w.k22 * c[j + 1];
    return s;
}

// First or last row: six weights w[0..5] taken row by row over the upper
// image row p and the lower image row q, then the side divisor. The first
// row uses kernel rows 1 and 2 over image rows 0 and 1, the last row kernel
// rows 0 and 1 over image rows.
inline float conv_edge_row(const float* w, float divisor, const float* p, const float* q, int j)
{
    float s = 0.0f;
    s = s + w[0] * p[j - 1];
    s = s + w[1] * p[j];
    s = s + w[2] * p[j + 1];
    s = s + w[3] * q[j - 1];
    s = s + w[4] * q[j];
    s = s + w[5] * q[j + 1];
    return renormalise(s, divisor);
}

inline void first_row_weights(const conv_weights& w, float (&k)[6])
{
    const float v[6] = {w.k10, w.k11, w.k12, w.k20, w.k21, w.k22};
    std::copy(v, v + 6, k);
}

inline void last_row_weights(const conv_weights& w, float (&k)[6])
{
    const float v[6] = {w.k00, w.k01, w.k02, w.k10, w.k11, w.k12};
    std::copy(v, v + 6, k);
}

// First column, columns 0 and 1 with kernel columns 1 and 2, column by column.
inline float conv_first_column(const conv_weights& w, const float* a, const float* b,
                               const float* c)
{
    float s = 0.0f;
    s = s + w.k01 * a[0];
    s = s + w.k11 * b[0];
    s = s + w.k21 * c[0];
    s = s + w.k02 * a[1];
    s = s + w.k12 * b[1];
    s = s + w.k22 * c[1];
    return renormalise(s, w.cols12);
}

// Last column, columns C-2 and C-1 with kernel columns 0 and 1, column by column.
inline float conv_last_column(const conv_weights& w, const float* a, const float* b, const float* c,
                              int ncolumn)
{
    const int l = ncolumn - 2;
    const int r = ncolumn - 1;
    float s = 0.0f;
    s = s + w.k00 * a[l];
    s = s + w.k10 * b[l];
    s = s + w.k20 * c[l];
    s = s + w.k01 * a[r];
    s = s + w.k11 * b[r];
    s = s + w.k21 * c[r];
    return renormalise(s, w.cols01);
}

// A corner from its 2x2 window (p = upper row, q = lower row, from column
// j0) and the four weights used, row by row; the divisor is their sum.
inline float conv_corner(float wa, float wb, float wc, float wd, const float* p, const float* q,
                         int j0)
{
    float s = 0.0f;
    s = s + wa * p[j0];
    s = s + wb * p[j0 + 1];
    s = s + wc * q[j0];
    s = s + wd * q[j0 + 1];
    const float d = wa + wb + wc + wd;
    return renormalise(s, d);
}

inline float conv_upper_left(const conv_weights& w, const float* r0, const float* r1)
{
    return conv_corner(w.k11, w.k12, w.k21, w.k22, r0, r1, 0);
}

inline float conv_upper_right(const conv_weights& w, const float* r0, const float* r1, int ncolumn)
{
    return conv_corner(w.k10, w.k11, w.k20, w.k21, r0, r1, ncolumn - 2);
}

inline float conv_lower_left(const conv_weights& w, const float* above, const float* own)
{
    return conv_corner(w.k01, w.k02, w.k11, w.k12, above, own, 0);
}

inline float conv_lower_right(const conv_weights& w, const float* above, const float* own,
                              int ncolumn)
{
    return conv_corner(w.k00, w.k01, w.k10, w.k11, above, own, ncolumn - 2);
}

// Copies the rows x columns window whose upper-left element is (x, y) row by
// row into w, and returns the value that would stand at index `rank` once
// sorted, found by partial selection. This order of the copy and this
// selection fix which of two equal values (+0 and -0) comes out.
inline float select_in_window(const float* const* data, int x, int y, int rows, int columns,
                              int rank, float* w)
{
    float* v = w;
    for (int r = 0; r < rows; ++r) {
        const float* row = data[x + r];
        for (int c = 0; c < columns; ++c)
            *v++ = row[y + c];
    }
    std::nth_element(w, w + rank, v);
    return w[rank];
}

// The same for a window of at most 9 values, on a stack copy.
inline float select_in_window(const float* const* data, int x, int y, int rows, int columns,
                              int rank)
{
    float w[9];
    return select_in_window(data, x, y, rows, columns, rank, w);
}

// The value to keep for a window whose rank-th value a min/max network found
// to be `found`. Among ordered values only +0 and -0 compare equal with
// different bits: when the value found is a zero and the window holds a -0,
// the window goes through the partial selection above, so that the same zero
// comes out as from the per-pixel operation. A window holding a NaN keeps the
// value found (any value of such a window is acceptable).
inline float settle_signed_zero(const float* const* data, int x, int y, int rows, int columns,
                                int rank, float found)
{
    if (found != 0.0f)
        return found;
    bool negative_zero = false;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            const float v = data[x + r][y + c];
            if (v != v)
                return found;
            negative_zero = negative_zero || (v == 0.0f && std::signbit(v));
        }
    return negative_zero ? select_in_window(data, x, y, rows, columns, rank) : found;
}

// Rows [first, last] of the output and nothing else (the median writes the
// interior rows by bands of rows, each band's interior columns then its edge
// columns). The images have at least 2 rows and 2 columns, the range lies
// inside them, and the input and the output are different images.
struct range_kernels {
    void (*median_rows)(const float* const* in, float* const* out, int nrow, int ncolumn, int first,
                        int last);
    void (*convolution_rows)(const conv_weights& w, const float* const* in, float* const* out,
                             int nrow, int ncolumn, int first, int last);
};

// The kernels compiled for one instruction set, all of them its own; only
// call them when cpu_dispatch::supported(set).
const range_kernels& own_kernels(cpu_dispatch::isa set);

// The kernels that set runs: its own, but for the exceptions of
// set_overrides.h. Only call them when cpu_dispatch::supported(set).
const range_kernels& kernels(cpu_dispatch::isa set);

// The kernels of cpu_dispatch::active(), the set in effect.
const range_kernels& active();

} // namespace filter_kernels
} // namespace echo_processing

#endif // IMAGING_KERNELS_FILTER_KERNELS_H
