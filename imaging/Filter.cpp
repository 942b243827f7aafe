// SPDX-License-Identifier: Apache-2.0
#include "Filter.h"
#include "kernels/filter_row_ranges.h"

#include "kernels/filter_kernels.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <ostream>
#include <utility>

namespace echo_processing {

using namespace filter_kernels;

namespace {

// The nine weights and the four side divisors, copied out of the filter once
// per row range so that the pixel loops read locals.
inline conv_weights load_weights(const Filter& f)
{
    // Reads nine elements from the first three rows and columns, so the kernel must be at least
    // 3x3; each caller checks kernel_usable first. The four side divisors are copied as
    // normalise_kernel last computed them.
    float** k = f.kernel.data;
    conv_weights w;
    w.k00 = k[0][0];
    w.k01 = k[0][1];
    w.k02 = k[0][2];
    w.k10 = k[1][0];
    w.k11 = k[1][1];
    w.k12 = k[1][2];
    w.k20 = k[2][0];
    w.k21 = k[2][1];
    w.k22 = k[2][2];
    w.rows12 = f.sum_rows12;
    w.rows01 = f.sum_rows01;
    w.cols12 = f.sum_cols12;
    w.cols01 = f.sum_cols01;
    return w;
}

// Median of a rows x columns window whose upper-left element is (x, y), in
// the work vector brought to the window's size.
inline float window_median(float** data, int x, int y, int rows, int columns, int rank,
                           std::vector<float>& work)
{
    const size_t count = static_cast<size_t>(rows) * static_cast<size_t>(columns);
    // Resizing only when the window size changes lets repeated windows of one shape reuse the same
    // storage.
    if (work.size() != count)
        work.resize(count);
    // The callers pass rank 4 for a 3x3 window of 9 values, 2 for the 6 values of a 2x3 or 3x2
    // window, and 1 for the 4 values of a 2x2 window.
    return filter_kernels::select_in_window(data, x, y, rows, columns, rank, work.data());
}

// Image form of the median: the window must lie inside the image.
inline float checked_window_median(const image<float>& im, int x, int y, int rows, int columns,
                                   int rank, std::vector<float>& work)
{
    // x is a row and y a column, and the window covers rows x to x + rows - 1. For example, with
    // Nrow 5 and a 3-row window, x may go up to 2. A refused position returns 0, which looks the
    // same as a true median of 0.
    if (x < 0 || y < 0 || x > im.Nrow - rows || y > im.Ncolumn - columns) {
        message_stream() << "Warning wrong median window position asked" << std::endl;
        return 0.0f;
    }
    return window_median(im.data, x, y, rows, columns, rank, work);
}

inline bool same_size(const image<float>& a, const image<float>& b)
{
    return a.Ncolumn == b.Ncolumn && a.Nrow == b.Nrow;
}

inline void report_size_mismatch()
{
    // Unlike the other warnings, this one goes to std::cerr and not to message_stream.
    std::cerr << "Image data format invalid - Input/Output" << std::endl;
}

// Usable normalising sum: at least 1e-6 and finite (a NaN or an infinity
// would turn every weight into a NaN or a 0).
inline bool usable_sum(float s) { return s >= 1e-6f && std::isfinite(s); }

inline void report_unusable_kernel()
{
    message_stream() << "Warning, convolution kernel smaller than 3x3, no filtering done"
                     << std::endl;
}

// Clamps an inclusive row range to the image; false when nothing is left.
inline bool clamp_rows(int nrow, int& first, int& last)
{
    // Example: with nrow 10, first -3 and last 20 become 0 and 9. A first of 12 gives false, and a
    // last below first gives false after clamping.
    if (first < 0)
        first = 0;
    if (first >= nrow)
        return false;
    if (last >= nrow)
        last = nrow - 1;
    return first <= last;
}

// Images of one row or one column have no 3x3 window at all: they are copied.
inline void copy_rows(const image<float>& in, image<float>& out, int first, int last)
{
    // The range must already be clamped to the image; for an image of 0 rows, first 0 and last -1
    // copy nothing.
    for (int i = first; i <= last; ++i)
        std::copy(in.data[i], in.data[i] + in.Ncolumn, out.data[i]);
}

// Common start of the row workers: checks the sizes and clamps the range.
// Images too small for any 3x3 window get their rows copied here. True when
// the worker has rows [first, last] left to filter.
inline bool rows_to_filter(const image<float>& in, image<float>& out, int& first, int& last)
{
    // The size check comes before the clamp, and the copy of a too small image uses the clamped
    // range, so each worker copies only its own rows.
    if (!same_size(in, out)) {
        report_size_mismatch();
        return false;
    }
    if (!clamp_rows(in.Nrow, first, last))
        return false;
    if (in.Nrow < 2 || in.Ncolumn < 2) {
        copy_rows(in, out, first, last);
        return false;
    }
    return true;
}

// Runs the row worker on each row range (one a thread, several a thread for
// a large image) and waits for all of them. An image filtered onto itself is
// read from a copy.
template <class Worker>
void run_row_ranges(const Filter& f, const image<float>& in, image<float>& out, image<float>& copy,
                    Worker worker)
{
    const int nrow = in.Nrow;
    const int ncolumn = in.Ncolumn;
    // This is checked once per call rather than in each worker, so the warning prints once. An
    // empty image gives no warning.
    if (nrow > 0 && ncolumn > 0 && (nrow < 2 || ncolumn < 2))
        message_stream() << "Warning, image of " << nrow << " x " << ncolumn
                         << " pixels is too small for a 3x3 window, input copied to output"
                         << std::endl;

    // Every output pixel must come from the unchanged input.
    const image<float>* src = &in;
    // Filtering in place would let a worker read pixels already overwritten by its own or another
    // range. The input is copied into the member input_copy instead, and later in-place calls
    // reuse that buffer.
    if (&in == &out) {
        copy = in;
        src = &copy;
    }

    // The pixel count is formed in long long so that nrow * ncolumn cannot overflow int before the
    // piece count is chosen from it and thread_number.
    const int n = range_tasks::piece_count(f.thread_number, static_cast<long long>(nrow) * ncolumn);
    // Range t of n comes from filter_row_range. Each range calls the const member function worker
    // on the same Filter, reading from src and writing to out.
    range_tasks::run_ranges(
        f.pool.get(), n, [nrow, n](int t) { return filter_row_range(nrow, n, t); },
        [&f, src, &out, worker](int first, int last) { (f.*worker)(*src, out, first, last); });
}

} // namespace

// The starting side sums of 6/9 match a uniform kernel of 1/9 weights, where six weights lie on
// each side.
Filter::Filter()
    : thread_number(1), pool(), filter_type(no_filter), kernel_sum(9.0f), sum_rows12(6.0f / 9.0f),
      sum_rows01(6.0f / 9.0f), sum_cols12(6.0f / 9.0f), sum_cols01(6.0f / 9.0f), kernel(3, 3)
{
    // This fills the kernel with ones and normalises it, which sets kernel_sum to 9 and every
    // weight to 1/9.
    reset_kernel();
}

void Filter::setUp(std::shared_ptr<ThreadPool> new_pool)
{
    // The previous pool goes here; as its last holder, its workers are
    // joined within this call.
    pool = std::move(new_pool);
}

void Filter::edit_filter_type(FilterType type)
{
    // The cast makes negative values huge, so one comparison accepts only the underlying values 0,
    // 1 and 2 and rejects everything else.
    if (static_cast<unsigned int>(type) <= 2u) {
        filter_type = type;
    } else {
        message_stream() << "Warning, wrong filter parameter" << std::endl;
        filter_type = no_filter;
    }
}

void Filter::edit_kernel(image<float> k)
{
    // The sum is computed before the size check, so a kernel with both faults gets only the sum
    // warning.
    const float s = k.sum();
    bool accepted = true;
    if (!usable_sum(s)) {
        message_stream() << "Warning, sum of element is too small for normalisation" << std::endl;
        accepted = false;
    } else if (k.Nrow != 3 || k.Ncolumn != 3) {
        // Only a 3x3 kernel has the nine weights the filter uses.
        message_stream() << "Warning, kernel must be 3x3, kernel unchanged" << std::endl;
        accepted = false;
    }
    // A rejected kernel keeps the one in force. It falls back to the default only when the current
    // kernel is itself too small or has an unusable sum.
    if (!accepted) {
        // The kernel in force stays, unless it cannot be used itself.
        if (!kernel_usable() || !usable_sum(kernel.sum()))
            reset_kernel();
        return;
    }
    // kernel_sum is set here, but normalise_kernel recomputes it from kernel.sum(). Example: nine
    // weights of 2 sum to 18, and each becomes 1/9.
    kernel = k;
    kernel_sum = s;
    normalise_kernel();
}

// The arguments are given row first, and they pass through the same sum and size checks as the
// image form.
void Filter::edit_kernel(float k00, float k01, float k02, float k10, float k11, float k12,
                         float k20, float k21, float k22)
{
    image<float> k(3, 3);
    k.data[0][0] = k00;
    k.data[0][1] = k01;
    k.data[0][2] = k02;
    k.data[1][0] = k10;
    k.data[1][1] = k11;
    k.data[1][2] = k12;
    k.data[2][0] = k20;
    k.data[2][1] = k21;
    k.data[2][2] = k22;
    edit_kernel(k);
}

void Filter::reset_kernel()
{
    // Resizing happens only on a wrong size, so a 3x3 kernel keeps its storage.
    if (kernel.Nrow != 3 || kernel.Ncolumn != 3)
        kernel.resize(3, 3);
    kernel.reset(1.0f);
    // normalise_kernel calls reset_kernel on failure. A 3x3 kernel of ones always has a usable sum
    // of 9, so this mutual recursion stops after one round.
    normalise_kernel();
}

void Filter::normalise_kernel()
{
    // The kernel is public: guard against a state no edit can produce.
    if (!kernel_usable()) {
        message_stream() << "Warning, kernel smaller than 3x3, default kernel restored"
                         << std::endl;
        reset_kernel();
        return;
    }
    // The sum covers the whole kernel, which kernel_usable allows to be larger than 3x3, but only
    // the upper-left nine weights are divided.
    const float s = kernel.sum();
    if (!usable_sum(s)) {
        message_stream() << "Warning, sum of element is too small for normalisation" << std::endl;
        reset_kernel();
        return;
    }
    kernel_sum = s;
    float** k = kernel.data;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            k[r][c] = k[r][c] / kernel_sum;
    // These are the divisors for border pixels. rows12 serves the first image row, where kernel
    // row 0 falls outside, and rows01 serves the last row. cols12 and cols01 are the sums that
    // leave out kernel column 0 and column 2. With the default kernel each is 6/9.
    sum_rows12 = k[1][0] + k[1][1] + k[1][2] + k[2][0] + k[2][1] + k[2][2];
    sum_rows01 = k[0][0] + k[0][1] + k[0][2] + k[1][0] + k[1][1] + k[1][2];
    sum_cols12 = k[0][1] + k[1][1] + k[2][1] + k[0][2] + k[1][2] + k[2][2];
    sum_cols01 = k[0][0] + k[1][0] + k[2][0] + k[0][1] + k[1][1] + k[2][1];
    warn_zero_divisors();
}

bool Filter::kernel_usable() const { return kernel.Nrow >= 3 && kernel.Ncolumn >= 3; }

// Weights that cancel out on one side leave those border pixels without a
// divisor: they then keep the plain sum of their products.
void Filter::warn_zero_divisors() const
{
    float** k = kernel.data;
    // These are the four 2x2 sums for the corner pixels, in the order upper-left, upper-right,
    // lower-left, lower-right: each leaves out the kernel row and column that fall outside the
    // image.
    const float corners[4] = {
        k[1][1] + k[1][2] + k[2][1] + k[2][2], k[1][0] + k[1][1] + k[2][0] + k[2][1],
        k[0][1] + k[0][2] + k[1][1] + k[1][2], k[0][0] + k[0][1] + k[1][0] + k[1][1]};
    // Comparisons are exact, so sums that are tiny but nonzero pass without a warning.
    bool zero =
        sum_rows12 == 0.0f || sum_rows01 == 0.0f || sum_cols12 == 0.0f || sum_cols01 == 0.0f;
    for (float d : corners)
        zero = zero || d == 0.0f;
    if (zero)
        message_stream() << "Warning, kernel weights add up to 0 on a border, pixels there are not "
                            "renormalised"
                         << std::endl;
}

void Filter::print() const
{
    switch (filter_type) {
    case no_filter: message_stream() << "No filter apply" << std::endl; break;
    case median_filter: message_stream() << "Median filter apply" << std::endl; break;
    case convolution_filter: {
        std::ostream& out = message_stream();
        out << "Convolution filter apply" << std::endl;
        // The printed weights are the normalised ones, not those passed to edit_kernel.
        out << "Normalised convolution kernel: " << kernel;
        break;
    }
    default: message_stream() << "Warning, wrong filter parameter..." << std::endl; break;
    }
}

void Filter::applyFilter(const image<float>& in, image<float>& out)
{
    switch (filter_type) {
    case convolution_filter: applyConvolutionFilter(in, out); break;
    case median_filter: applyMedianFilter(in, out); break;
    case no_filter: NoFilter(in, out); break;
    default:
        // edit_filter_type never stores a value outside the three cases, so this branch is reached
        // only if filter_type was set another way.
        message_stream() << "Warning wrong value for filter parameters, no gain apply" << std::endl;
        NoFilter(in, out);
        break;
    }
}

void Filter::NoFilter(const image<float>& in, image<float>& out)
{
    if (!same_size(in, out)) {
        report_size_mismatch();
        return;
    }
    // The image is its own output already, so nothing is copied.
    if (&in == &out)
        return;
    copy_rows(in, out, 0, in.Nrow - 1);
}

void Filter::applyConvolutionFilter(const image<float>& in, image<float>& out)
{
    if (!same_size(in, out)) {
        report_size_mismatch();
        return;
    }
    // Checking here, before any thread starts, gives one warning for the whole call instead of one
    // per row range.
    if (!kernel_usable()) {
        report_unusable_kernel();
        return;
    }
    // The kernel is not copied for the workers; they read the Filter's weights while they run.
    run_row_ranges(*this, in, out, input_copy, &Filter::partial_convolution_filter);
}

void Filter::applyMedianFilter(const image<float>& in, image<float>& out)
{
    if (!same_size(in, out)) {
        report_size_mismatch();
        return;
    }
    // No kernel check is made here, since the median does not use the kernel.
    run_row_ranges(*this, in, out, input_copy, &Filter::partial_median_filter);
}

void Filter::partial_convolution_filter(const image<float>& in, image<float>& out, int first,
                                        int last) const
{
    if (!rows_to_filter(in, out, first, last))
        return;
    const int nrow = in.Nrow;
    const int ncolumn = in.Ncolumn;
    // A too small image has already been copied by rows_to_filter, so it reaches the output even
    // when the kernel is unusable.
    if (!kernel_usable()) {
        report_unusable_kernel();
        return;
    }
    // The weights are loaded once per row range and handed to the row loop together with the row
    // pointers.
    active().convolution_rows(load_weights(*this), in.data, out.data, nrow, ncolumn, first, last);
}

void Filter::partial_median_filter(const image<float>& in, image<float>& out, int first,
                                   int last) const
{
    if (!rows_to_filter(in, out, first, last))
        return;
    const int nrow = in.Nrow;
    const int ncolumn = in.Ncolumn;
    active().median_rows(in.data, out.data, nrow, ncolumn, first, last);
}

float Filter::getWeightedValueOn3x3Sector(const image<float>& in, int x, int y) const
{
    if (!kernel_usable()) {
        report_unusable_kernel();
        return 0.0f;
    }
    // The pixel must have a neighbour on every side: rows 1 to Nrow - 2 and columns 1 to Ncolumn -
    // 2. Unlike the median functions, (x, y) here is the centre of the window.
    if (x < 1 || x > in.Nrow - 2 || y < 1 || y > in.Ncolumn - 2) {
        message_stream() << "Warning wrong 3x3 position asked" << std::endl;
        return 0.0f;
    }
    const conv_weights w = load_weights(*this);
    return conv_interior(w, in.data[x - 1], in.data[x], in.data[x + 1], y);
}

float Filter::getWeightedValueOn2x3Sector(const image<float>& in, int x, int y) const
{
    if (!kernel_usable()) {
        report_unusable_kernel();
        return 0.0f;
    }
    const int nrow = in.Nrow;
    // nrow >= 2 guarantees that the row next to an edge row exists. For a 2-row image, x values 0
    // and 1 both qualify.
    const bool column_inside = nrow >= 2 && y >= 1 && y <= in.Ncolumn - 2;
    const conv_weights w = load_weights(*this);
    float k[6];
    if (column_inside && x == 0) {
        // Six weights are used for the first row: kernel rows 1 and 2, with rows12 as the divisor.
        first_row_weights(w, k);
        return conv_edge_row(k, w.rows12, in.data[0], in.data[1], y);
    }
    if (column_inside && x == nrow - 1) {
        // For the last row, kernel rows 0 and 1 are applied to rows x - 1 and x, with rows01 as
        // the divisor.
        last_row_weights(w, k);
        return conv_edge_row(k, w.rows01, in.data[x - 1], in.data[x], y);
    }
    message_stream() << "Warning wrong 2x3 position asked" << std::endl;
    return 0.0f;
}

float Filter::getWeightedValueOn3x2Sector(const image<float>& in, int x, int y) const
{
    if (!kernel_usable()) {
        report_unusable_kernel();
        return 0.0f;
    }
    const int ncolumn = in.Ncolumn;
    const bool row_inside = ncolumn >= 2 && x >= 1 && x <= in.Nrow - 2;
    const conv_weights w = load_weights(*this);
    if (row_inside && y == 0)
        return conv_first_column(w, in.data[x - 1], in.data[x], in.data[x + 1]);
    if (row_inside && y == ncolumn - 1)
        return conv_last_column(w, in.data[x - 1], in.data[x], in.data[x + 1], ncolumn);
    message_stream() << "Warning wrong 3x2 position asked" << std::endl;
    return 0.0f;
}

float Filter::getWeightedValueOn2x2Sector(const image<float>& in, int x, int y) const
{
    if (!kernel_usable()) {
        report_unusable_kernel();
        return 0.0f;
    }
    const int nrow = in.Nrow;
    const int ncolumn = in.Ncolumn;
    if (nrow < 2 || ncolumn < 2) {
        message_stream() << "Warning wrong 2x2 position asked" << std::endl;
        return 0.0f;
    }
    const conv_weights w = load_weights(*this);
    // x selects the top or bottom row and y the left or right column. Any other pixel gets a
    // warning and 0.
    if (x == 0) {
        if (y == 0)
            return conv_upper_left(w, in.data[0], in.data[1]);
        if (y == ncolumn - 1)
            return conv_upper_right(w, in.data[0], in.data[1], ncolumn);
        message_stream() << "Warning wrong 2x2 position asked for iX = 0" << std::endl;
        return 0.0f;
    }
    if (x == nrow - 1) {
        if (y == 0)
            return conv_lower_left(w, in.data[x - 1], in.data[x]);
        if (y == ncolumn - 1)
            return conv_lower_right(w, in.data[x - 1], in.data[x], ncolumn);
        message_stream() << "Warning wrong 2x2 position asked for iX = end line" << std::endl;
        return 0.0f;
    }
    message_stream() << "Warning wrong 2x2 position asked" << std::endl;
    return 0.0f;
}

float Filter::getMedianOn3x3Neighboors(float** data, int x, int y, std::vector<float>& work) const
{
    // These raw-pointer forms do no bounds check. (x, y) is the upper-left element of the window,
    // not its centre.
    return window_median(data, x, y, 3, 3, 4, work);
}

float Filter::getMedianOn2x3Neighboors(float** data, int x, int y, std::vector<float>& work) const
{
    return window_median(data, x, y, 2, 3, 2, work);
}

float Filter::getMedianOn3x2Neighboors(float** data, int x, int y, std::vector<float>& work) const
{
    return window_median(data, x, y, 3, 2, 2, work);
}

float Filter::getMedianOn2x2Neighboors(float** data, int x, int y, std::vector<float>& work) const
{
    return window_median(data, x, y, 2, 2, 1, work);
}

float Filter::getMedianOn3x3Neighboors(image<float> im, int x, int y,
                                       std::vector<float>& work) const
{
    // The image forms check that the window lies inside the image before taking the median.
    return checked_window_median(im, x, y, 3, 3, 4, work);
}

float Filter::getMedianOn2x3Neighboors(image<float> im, int x, int y,
                                       std::vector<float>& work) const
{
    return checked_window_median(im, x, y, 2, 3, 2, work);
}

float Filter::getMedianOn3x2Neighboors(image<float> im, int x, int y,
                                       std::vector<float>& work) const
{
    return checked_window_median(im, x, y, 3, 2, 2, work);
}

float Filter::getMedianOn2x2Neighboors(image<float> im, int x, int y,
                                       std::vector<float>& work) const
{
    return checked_window_median(im, x, y, 2, 2, 1, work);
}

} // namespace echo_processing
