// SPDX-License-Identifier: Apache-2.0
// Row ranges of the threaded filters. Internal to the library: kept out of
// Filter.h so that hosts do not see the range helpers.
#ifndef IMAGING_KERNELS_FILTER_ROW_RANGES_H
#define IMAGING_KERNELS_FILTER_ROW_RANGES_H

#include "internal/range_tasks.h"

// Range t of the n inclusive row ranges [first, last] of the threaded
// filters (n at least 1): n ranges in order from row 0, the first nrow % n
// one row longer; empty ranges start at nrow (last = first - 1).
namespace echo_processing {
namespace filter_kernels {

inline range_tasks::task_range filter_row_range(int nrow, int n, int t)
{
    range_tasks::task_range r = range_tasks::balanced_range(nrow, n, t);
    r.second -= 1;
    return r;
}

} // namespace filter_kernels
} // namespace echo_processing

#endif // IMAGING_KERNELS_FILTER_ROW_RANGES_H
