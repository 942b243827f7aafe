// SPDX-License-Identifier: Apache-2.0
// The row-ordered scan conversion table: building it from the lists, reading
// a frame in place or from a copy, and converting a range of it through the
// run kernels.
#include "scan/row_table.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>

namespace echo_processing {
namespace scan {

namespace {

// The windows of one side of a group (run_kernels.h), from the offsets of
// its 16 lanes in a frame whose rows are `stride` floats apart and hold
// `points` samples read: one line whose samples (and the next ones) span at
// most 32 positions, or two lines spanning at most 16 each. False when the
// lanes need more, or a window would reach past the samples read. The lines
// of the two windows go to lines[0] and lines[1].
bool side_windows(const int* offsets, int stride, int points, int& first, int& second,
                  std::uint16_t& mask, std::uint16_t* lines)
{
    const int line0 = offsets[0] / stride;
    int line1 = -1;
    int low[2] = {offsets[0] % stride, 0};
    int high[2] = {low[0], 0};
    mask = 0;
    for (int j = 1; j < group_lanes; ++j) {
        const int line = offsets[j] / stride;
        const int k = offsets[j] % stride;
        int side = 0;
        if (line != line0) {
            if (line1 < 0) {
                line1 = line;
                low[1] = k;
                high[1] = k;
            } else if (line != line1) {
                return false;
            }
            side = 1;
            mask = static_cast<std::uint16_t>(mask | (1u << j));
        }
        low[side] = std::min(low[side], k);
        high[side] = std::max(high[side], k);
    }
    first = line0 * stride + low[0];
    lines[0] = static_cast<std::uint16_t>(line0);
    lines[1] = static_cast<std::uint16_t>(line1 < 0 ? line0 : line1);
    if (line1 < 0) {
        if (high[0] - low[0] <= 14 && low[0] + 16 <= points) {
            second = first;
            return true;
        }
        second = first + 16;
        return high[0] - low[0] <= 30 && low[0] + 32 <= points;
    }
    second = line1 * stride + low[1];
    return high[0] - low[0] <= 14 && high[1] - low[1] <= 14 && low[0] + 16 <= points &&
           low[1] + 16 <= points;
}

} // namespace

// ---------------------------------------------------------------------------
// Frame copies

const float* frame_copies::packed(const float* const* in, int lines, int points, int stride)
{
    const std::size_t size = static_cast<std::size_t>(lines) * static_cast<std::size_t>(stride);
    if (storage_.size() < size)
        storage_.resize(size);
    float* copy = storage_.data();
    for (int l = 0; l < lines; ++l)
        std::copy(in[l], in[l] + points,
                  copy + static_cast<std::size_t>(l) * static_cast<std::size_t>(stride));
    return copy;
}

const float* const* frame_copies::with_rows(const float* const* in, int rows, int columns)
{
    const std::size_t size = static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns);
    if (storage_.size() < size)
        storage_.resize(size);
    if (rows_.size() < static_cast<std::size_t>(rows))
        rows_.resize(static_cast<std::size_t>(rows));
    // After any resize: the row pointers point into the current storage.
    for (int l = 0; l < rows; ++l) {
        float* row =
            storage_.data() + static_cast<std::size_t>(l) * static_cast<std::size_t>(columns);
        std::copy(in[l], in[l] + columns, row);
        rows_[static_cast<std::size_t>(l)] = row;
    }
    return rows_.data();
}

// ---------------------------------------------------------------------------
// Building

// Pixels are placed by a counting sort on the output row; the list runs down
// each column, so within a row they come in column order.
bool row_table::build(const table_source& s)
{
    valid_ = false;
    if (s.count < 0 || s.lines > UINT16_MAX + 1 ||
        static_cast<long long>(s.lines) * s.points > INT_MAX)
        return false;
    const int stride = s.points;
    std::vector<int> next(static_cast<std::size_t>(s.rows) + 1, 0);
    for (int i = 0; i < s.count; ++i)
        ++next[static_cast<std::size_t>(s.pixel_row[i]) + 1];
    for (int ix = 0; ix < s.rows; ++ix)
        next[static_cast<std::size_t>(ix) + 1] += next[static_cast<std::size_t>(ix)];
    std::vector<int> order(static_cast<std::size_t>(s.count)); // table position -> list entry
    for (int i = 0; i < s.count; ++i)
        order[static_cast<std::size_t>(next[static_cast<std::size_t>(s.pixel_row[i])]++)] = i;

    // Runs of consecutive columns, then their groups.
    runs_.clear();
    int group_count = 0;
    for (int p = 0; p < s.count; ++p) {
        const int i = order[static_cast<std::size_t>(p)];
        const int previous = (p > 0) ? order[static_cast<std::size_t>(p) - 1] : -1;
        if (previous < 0 || s.pixel_row[i] != s.pixel_row[previous] ||
            s.pixel_column[i] != s.pixel_column[previous] + 1) {
            if (!runs_.empty())
                group_count += (p - runs_.back().first + group_lanes - 1) / group_lanes;
            runs_.push_back(run{s.pixel_row[i], s.pixel_column[i], p, group_count});
        }
    }
    if (!runs_.empty())
        group_count += (s.count - runs_.back().first + group_lanes - 1) / group_lanes;
    runs_.push_back(run{0, 0, s.count, group_count});

    groups_.resize(static_cast<std::size_t>(group_count));
    windows_.resize(static_cast<std::size_t>(group_count));
    lines_of_.resize(static_cast<std::size_t>(group_count));
    int lines = 0;
    int points = 0;
    for (std::size_t r = 0; r + 1 < runs_.size(); ++r) {
        const int first = runs_[r].first;
        const int end = runs_[r + 1].first;
        for (int p = first; p < end; ++p) {
            const int i = order[static_cast<std::size_t>(p)];
            const int k0 = s.indices[0][i];
            const int k1 = s.indices[1][i];
            const int l0 = s.indices[2][i];
            const int l1 = s.indices[3][i];
            // The sample read on line l1, then the next one: k and k + 1
            // under the pure rotation, k1 and k1 + 1 otherwise.
            const int kb = s.pure ? k0 : k1;
            if (s.pure && k1 != k0 + 1)
                return false;
            if (l0 < 0 || l1 < 0 || l0 >= s.lines || l1 >= s.lines || k0 < 0 || kb < 0 ||
                k0 + 1 >= stride || kb + 1 >= stride)
                return false;
            const std::size_t gi =
                static_cast<std::size_t>(runs_[r].group + (p - first) / group_lanes);
            run_group& g = groups_[gi];
            group_lines& gl = lines_of_[gi];
            const int lane = (p - first) % group_lanes;
            // The last pixel of a run fills the lanes after it, weights 0.
            const int last_lane = (p + 1 == end) ? group_lanes : lane + 1;
            for (int j = lane; j < last_lane; ++j) {
                const bool own = (j == lane);
                g.a[j] = l0 * stride + k0;
                g.b[j] = l1 * stride + kb;
                gl.a[j] = static_cast<std::uint16_t>(l0);
                gl.b[j] = static_cast<std::uint16_t>(l1);
                for (int t = 0; t < 4; ++t)
                    g.w[t][j] = own ? s.weights[t][i] : 0.0f;
            }
            lines = std::max(lines, std::max(l0, l1) + 1);
            points = std::max(points, std::max(k0, kb) + 2);
        }
    }
    for (std::size_t gi = 0; gi < groups_.size(); ++gi) {
        group_windows& w = windows_[gi];
        const run_group& g = groups_[gi];
        std::uint16_t* window_lines = lines_of_[gi].windows;
        w.narrow =
            side_windows(g.a, stride, points, w.a_first, w.a_second, w.a_mask, window_lines) &&
            side_windows(g.b, stride, points, w.b_first, w.b_second, w.b_mask, window_lines + 2);
    }

    count_ = s.count;
    pure_ = s.pure;
    copy_stride_ = stride;
    lines_ = lines;
    points_ = points;
    copy_layout_.resize(static_cast<std::size_t>(lines));
    for (int l = 0; l < lines; ++l)
        copy_layout_[static_cast<std::size_t>(l)] = l * stride;
    layout_ = copy_layout_;
    previous_.clear();
    valid_ = true;
    return true;
}

bool row_table::usable(int count, bool pure, int in_rows, int in_columns) const
{
    return valid_ && count_ == count && pure_ == pure && lines_ <= in_rows && points_ <= in_columns;
}

// ---------------------------------------------------------------------------
// Reading a frame

bool row_table::read_layout(const float* const* in)
{
    // Compared as addresses: rows allocated apart have no pointer relation.
    // Every offset (a row's start plus a sample read) must fit an int.
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(in[0]);
    const std::intptr_t largest = INT_MAX - points_;
    seen_.resize(static_cast<std::size_t>(lines_));
    for (int l = 0; l < lines_; ++l) {
        const std::intptr_t bytes =
            static_cast<std::intptr_t>(reinterpret_cast<std::uintptr_t>(in[l]) - start);
        if (bytes % static_cast<std::intptr_t>(sizeof(float)) != 0)
            return false;
        const std::intptr_t floats = bytes / static_cast<std::intptr_t>(sizeof(float));
        if (floats > largest || floats < -largest)
            return false;
        seen_[static_cast<std::size_t>(l)] = static_cast<int>(floats);
    }
    return true;
}

// Moves every offset from the current layout to `layout` (same line, same
// sample).
void row_table::relocate(const std::vector<int>& layout)
{
    const auto moved = [this, &layout](int offset, std::uint16_t line) {
        return offset - layout_[line] + layout[line];
    };
    for (std::size_t gi = 0; gi < groups_.size(); ++gi) {
        run_group& g = groups_[gi];
        const group_lines& lines = lines_of_[gi];
        for (int j = 0; j < group_lanes; ++j) {
            g.a[j] = moved(g.a[j], lines.a[j]);
            g.b[j] = moved(g.b[j], lines.b[j]);
        }
        group_windows& w = windows_[gi];
        if (!w.narrow)
            continue;
        w.a_first = moved(w.a_first, lines.windows[0]);
        w.a_second = moved(w.a_second, lines.windows[1]);
        w.b_first = moved(w.b_first, lines.windows[2]);
        w.b_second = moved(w.b_second, lines.windows[3]);
    }
    layout_ = layout;
}

const float* row_table::frame(const float* const* in, bool aliased)
{
    if (lines_ == 0)
        return nullptr;
    if (!aliased && read_layout(in)) {
        if (seen_ == layout_)
            return in[0];
        if (seen_ == previous_) {
            relocate(seen_);
            return in[0];
        }
        previous_ = seen_;
    } else {
        previous_.clear();
    }
    if (layout_ != copy_layout_)
        relocate(copy_layout_);
    return copies_.packed(in, lines_, points_, copy_stride_);
}

// ---------------------------------------------------------------------------
// Converting

void row_table::convert(const float* frame, float* const* out, int first, int last,
                        const run_kernels& kernels) const
{
    if (last < first)
        return;
    const run* runs = runs_.data();
    const int run_count = static_cast<int>(runs_.size()) - 1;
    int r = static_cast<int>(std::upper_bound(runs, runs + run_count, first,
                                              [](int p, const run& x) { return p < x.first; }) -
                             runs) -
            1;
    for (int p = first; p <= last; ++r) {
        const run& x = runs[r];
        const int end = std::min(runs[r + 1].first - 1, last);
        const int offset = p - x.first;
        const int from = offset % group_lanes;
        const std::size_t group = static_cast<std::size_t>(x.group + offset / group_lanes);
        kernels.convert(&groups_[group], &windows_[group], from, from + (end - p + 1), frame,
                        out[x.row] + x.column + (offset - from));
        p = end + 1;
    }
}

} // namespace scan
} // namespace echo_processing
