// SPDX-License-Identifier: Apache-2.0
// Test helper: the library's range splits as lists, and a runner over a
// list, so that tests can look at the splits and run them.
#ifndef TESTS_RANGE_TASK_SUPPORT_H
#define TESTS_RANGE_TASK_SUPPORT_H

#include <memory>
#include <vector>

#include "ThreadPool.h"
#include "internal/range_tasks.h"

namespace range_task_support {

using echo_processing::range_tasks::task_range;

// The n ranges range_of(0) .. range_of(n - 1), in order.
template <class RangeOf>
std::vector<task_range> split(int n, const RangeOf& range_of)
{
    std::vector<task_range> ranges;
    ranges.reserve(static_cast<size_t>(n));
    for (int t = 0; t < n; ++t)
        ranges.push_back(range_of(t));
    return ranges;
}

// The n balanced half-open ranges over count items.
inline std::vector<task_range> split_balanced(int count, int n)
{
    return split(
        n, [count, n](int t) { return echo_processing::range_tasks::balanced_range(count, n, t); });
}

// The n remainder-first inclusive ranges over count items.
inline std::vector<task_range> split_remainder_first(int count, int n)
{
    return split(n, [count, n](int t) {
        return echo_processing::range_tasks::remainder_first_range(count, n, t);
    });
}

// Runs task(first, second) for every range of a list, as run_ranges does.
template <class Task>
void run_range_tasks(const std::shared_ptr<echo_processing::ThreadPool>& pool,
                     const std::vector<task_range>& ranges, const Task& task)
{
    echo_processing::range_tasks::run_ranges(
        pool.get(), static_cast<int>(ranges.size()),
        [&ranges](int t) { return ranges[static_cast<size_t>(t)]; }, task);
}

} // namespace range_task_support

#endif // TESTS_RANGE_TASK_SUPPORT_H
