// SPDX-License-Identifier: Apache-2.0
// Scan converter: the conversions. Every form ends in convert(), which
// checks that the table fits the frame and the output. A range of the list
// goes through the list-order conversion below, the reference of every
// result; the whole-image forms go through the row-ordered table
// (scan/row_table.h), split into ranges over the pool, and give the same
// bits.
#include "echo_processing.h"
#include "internal/range_tasks.h"
#include "scan/common.h"
#include "scan/row_table.h"
#include "scan/run_kernels.h"
#include "scan_conversion_float.h"

namespace echo_processing {

// ---------------------------------------------------------------------------
// The reference: the list order, one pixel after the other through the row
// pointers, with the mechanism read again for every pixel.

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
    for (int i = first; i <= last; ++i) {
        const Mechanism m = mechanism;
        if (m == pure_rotation) {
            const float* line_l = in[i2[i]];
            const float* line_n = in[i3[i]];
            const int k = i0[i];
            const int kn = i1[i];
            v = ((w0[i] * line_l[k] + w1[i] * line_n[k]) + w2[i] * line_l[kn]) + w3[i] * line_n[kn];
        } else if (m == linear_displacement || m == lounger) {
            const float* line_l = in[i2[i]];
            const float* line_n = in[i3[i]];
            const int k0 = i0[i];
            const int k1 = i1[i];
            v = ((w0[i] * line_l[k0] + w1[i] * line_n[k1]) + w2[i] * line_l[k0 + 1]) +
                w3[i] * line_n[k1 + 1];
        } else {
            scan::undefined_mechanism_line();
        }
        out[pix[i]][piy[i]] = v;
    }
}

// Converts the list entries first .. last, clamped to the list.
void scan_conv::convert_clamped(const float* const* in, float** out, int first, int last) const
{
    if (first < 0)
        first = 0;
    if (last >= N_point_to_change)
        last = N_point_to_change - 1;
    if (last < first)
        return;
    convert_range(in, out, first, last);
}

// ---------------------------------------------------------------------------
// The row-ordered table

// Built from the lists, indices and weights as kernel_calculation left them;
// nothing is built (the conversions then follow the list) for another
// mechanism, whose rule depends on the list order, or for indices the
// offsets cannot express.
void scan_conv::build_row_table()
{
    rows_->invalidate();
    const int count = N_point_to_change;
    if (!scan::reads_indices(mechanism) || count < 0 || count > index_count_ || !lists_fit(Nx, Ny))
        return;
    scan::table_source source;
    source.pixel_row = point_to_change_index[0];
    source.pixel_column = point_to_change_index[1];
    source.count = count;
    source.indices = indicial_matrix;
    source.weights = weight_matrix;
    source.pure = (mechanism == pure_rotation);
    source.rows = Nx;
    source.lines = Nline;
    source.points = Npoint;
    rows_->build(source);
}

// ---------------------------------------------------------------------------
// Entry points and the split into ranges

// Whole-image conversion, on the pool or in the calling thread, once the
// table is known to fit the frame (in_rows x in_columns) and the output. The
// ranges are remainder-first over the row table, or over the list when the
// row table does not serve.
void scan_conv::convert_whole(const float* const* in, int in_rows, int in_columns, float** out,
                              bool aliased, bool threaded)
{
    const int n = threaded ? range_tasks::piece_count(thread_number,
                                                      static_cast<long long>(N_point_to_change))
                           : 1;
    ThreadPool* workers = threaded ? pool.get() : nullptr;
    scan::row_table& table = *rows_;
    if (scan::reads_indices(mechanism) &&
        table.usable(N_point_to_change, mechanism == pure_rotation, in_rows, in_columns)) {
        const float* frame = table.frame(in, aliased);
        // The set in effect now, for every range of this call.
        const scan::run_kernels& kernels = scan::active();
        range_tasks::run_remainder_first_ranges(
            workers, table.size(), n, [&table, &kernels, frame, out](int first, int last) {
                table.convert(frame, out, first, last, kernels);
            });
        return;
    }
    const float* const* rows = aliased ? table.copies().with_rows(in, in_rows, in_columns) : in;
    range_tasks::run_remainder_first_ranges(
        workers, N_point_to_change, n,
        [this, rows, out](int first, int last) { convert_clamped(rows, out, first, last); });
}

// Every conversion form ends here: nothing is written unless the table fits
// the frame (in_rows x in_columns) and the output (a refusal sets error 3);
// a frame that is also the output is read from a copy.
void scan_conv::convert(const float* const* in, int in_rows, int in_columns, bool in_is_output,
                        float** out, int out_rows, int out_columns, conversion how, int first,
                        int last)
{
    if (!table_fits(in_rows, in_columns, out_rows, out_columns)) {
        scan::table_warning();
        error = 3;
        return;
    }
    if (how == conversion::part) {
        convert_clamped(in_is_output ? rows_->copies().with_rows(in, in_rows, in_columns) : in, out,
                        first, last);
        return;
    }
    convert_whole(in, in_rows, in_columns, out, in_is_output, how == conversion::threaded);
}

// The row-table forms read Nline rows of Npoint samples into image_out;
// image_out itself given as the frame is read as what it is, Nx rows of Ny.
void scan_conv::convert_row_table(float** in, conversion how, int first, int last)
{
    const bool own = (in == image_out);
    convert(in, own ? Nx : Nline, own ? Ny : Npoint, own, image_out, Nx, Ny, how, first, last);
}

void scan_conv::partial_scan_conversion(image<float> const& in, image<float>& out, int first,
                                        int last)
{
    convert(in.data, in.Nrow, in.Ncolumn, &in == &out, out.data, out.Nrow, out.Ncolumn,
            conversion::part, first, last);
}

void scan_conv::partial_scan_conversion(float** in, int first, int last)
{
    convert_row_table(in, conversion::part, first, last);
}

void scan_conv::image_scan_conversion_raw(image<float> const& in, image<float>& out)
{
    convert(in.data, in.Nrow, in.Ncolumn, &in == &out, out.data, out.Nrow, out.Ncolumn,
            conversion::here, 0, 0);
}

void scan_conv::image_scan_conversion_raw(float** in)
{
    convert_row_table(in, conversion::here, 0, 0);
}

void scan_conv::image_scan_conversion(image<float> const& in, image<float>& out)
{
    convert(in.data, in.Nrow, in.Ncolumn, &in == &out, out.data, out.Nrow, out.Ncolumn,
            conversion::threaded, 0, 0);
}

void scan_conv::image_scan_conversion(float** in)
{
    convert_row_table(in, conversion::threaded, 0, 0);
}

} // namespace echo_processing
