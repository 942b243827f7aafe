// SPDX-License-Identifier: Apache-2.0
// The scan conversion table in output-row order, as the whole-image
// conversions walk it, and the frame copies they read from when the frame
// cannot be read in place.
//
// Every in-sector pixel keeps its four samples, its four weights and the
// order of its four terms, so each pixel's result is that of the list order.
// The pixels are sorted by output row (within a row they keep the list's
// column order); each run of consecutive columns of a row is cut into groups
// of sixteen pixels, stored term by term (run_kernels.h), so that a run is
// converted sixteen (or eight, or four) pixels at a time.
//
// Internal header of the imaging library.
#ifndef IMAGING_SCAN_ROW_TABLE_H
#define IMAGING_SCAN_ROW_TABLE_H

#include <cstdint>
#include <vector>

#include "scan/run_kernels.h"

namespace echo_processing {
namespace scan {

// What the row table is built from: the scan converter's lists, indices
// and weights, and the frame size they read. Under the pure rotation the
// second sample of both lines is read as k + 1 (row 1 of the indices must
// then be row 0 plus one).
struct table_source {
    const int* pixel_row;    // [count] output row of each in-sector pixel
    const int* pixel_column; // [count] output column
    int count;
    const int* const* indices;   // [4][count]: k or k0, k + 1 or k1, l, l + 1
    const float* const* weights; // [4][count]
    bool pure;                   // the pure rotation's reading of the indices
    int rows;                    // output rows (every pixel_row lies below)
    int lines;                   // frame rows (lines)
    int points;                  // frame columns (samples per line)
};

// Copies of frames, kept from one call to the next.
class frame_copies {
public:
    // A copy of the first `points` samples of lines 0 .. lines - 1 of `in`,
    // stored `stride` floats apart.
    const float* packed(const float* const* in, int lines, int points, int stride);
    // A copy of a rows x columns frame with its own row pointers.
    const float* const* with_rows(const float* const* in, int rows, int columns);

private:
    std::vector<float> storage_;
    std::vector<const float*> rows_;
};

class row_table {
public:
    // Builds the table; false (and nothing usable) when an index lies outside
    // the frame or the offsets would not fit an int.
    bool build(const table_source& source);

    // The lists, indices or weights changed since the table was built.
    void invalidate() { valid_ = false; }

    // Serves a whole-image conversion of `count` pixels under the pure
    // rotation's reading or the other one, from a frame of in_rows x
    // in_columns.
    bool usable(int count, bool pure, int in_rows, int in_columns) const;

    // The frame as the table reads it, through offsets from its first row:
    // in place when its rows lie where the offsets expect them, or where they
    // lay in the previous call too (the offsets are then moved there once);
    // otherwise, or when the frame is also the output, a copy of the part the
    // table reads. A host that converts the same frame storage call after
    // call thus reads it in place from the second call on, whatever the
    // distances between its rows.
    const float* frame(const float* const* in, bool aliased);

    // Pixels first .. last (both included, in table order) of the frame
    // returned by frame(), into out, with the given kernels.
    void convert(const float* frame, float* const* out, int first, int last,
                 const run_kernels& kernels) const;

    int size() const { return count_; }

    frame_copies& copies() { return copies_; }

private:
    // A run of consecutive columns of one output row.
    struct run {
        int row;
        int column;
        int first; // first pixel, in table order
        int group; // its first group
    };

    // The frame line of every lane's two samples and of every window, to
    // move the offsets to another layout of the rows.
    struct group_lines {
        std::uint16_t a[group_lanes];
        std::uint16_t b[group_lanes];
        std::uint16_t windows[4]; // a_first, a_second, b_first, b_second
    };

    // The layout of the frame's rows (where each starts, in floats from row
    // 0) into seen_; false when an offset could not express it.
    bool read_layout(const float* const* in);
    void relocate(const std::vector<int>& layout);

    std::vector<run_group> groups_;
    std::vector<group_windows> windows_;
    std::vector<group_lines> lines_of_;
    std::vector<run> runs_; // then an end marker
    int count_ = 0;
    bool valid_ = false;
    bool pure_ = true;
    int copy_stride_ = 0;          // row stride of the frame copy (the samples per line)
    int lines_ = 0;                // frame rows read: 0 .. lines_ - 1
    int points_ = 0;               // frame columns read: 0 .. points_ - 1
    std::vector<int> layout_;      // the row layout the offsets assume
    std::vector<int> copy_layout_; // that of the copy: l * copy_stride_
    std::vector<int> seen_;        // that of this call's frame
    std::vector<int> previous_;    // that of the previous call's frame, read from a copy
    frame_copies copies_;
};

} // namespace scan
} // namespace echo_processing

#endif // IMAGING_SCAN_ROW_TABLE_H
