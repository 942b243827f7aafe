// Splitting of rows or pixel lists into contiguous ranges, one task per range
// on a worker pool, and the wait for all of them in submission order.
#ifndef IMAGING_BASE_RANGE_TASKS_H
#define IMAGING_BASE_RANGE_TASKS_H

#include <future>
#include <iostream>
#include <memory>
#include <utility>
#include <vector>

#include "ThreadPool.h"

// A range as handed to a task: its two ends, half-open or inclusive as the
// submitter decides.
using task_range = std::pair<int, int>;

// Number of ranges actually used for a component's thread count: a count
// below 1 would divide by zero, so it is taken as 1 with a warning.
inline int checked_range_count(int thread_number)
{
    if (thread_number < 1) {
        std::cout << "Warning, number of thread must be at least 1, taking 1 instead of "
                  << thread_number << std::endl;
        return 1;
    }
    return thread_number;
}

// n half-open ranges [first, end) over count items: the first count % n
// ranges hold one item more than the others; ranges past the end are empty
// and start at count.
inline std::vector<task_range> split_balanced(int count, int n)
{
    std::vector<task_range> ranges;
    ranges.reserve(static_cast<size_t>(n));
    const int q = count / n;
    const int m = count % n;
    int start = 0;
    for (int t = 0; t < n; ++t) {
        const int length = q + (t < m ? 1 : 0);
        ranges.emplace_back(start, start + length);
        start += length;
    }
    return ranges;
}

// n inclusive ranges [first, last] over count items: the first range takes
// the remainder, the others hold count / n items each (empty ones have
// last < first).
inline std::vector<task_range> split_remainder_first(int count, int n)
{
    std::vector<task_range> ranges;
    ranges.reserve(static_cast<size_t>(n));
    const int q = count / n;
    const int m = count % n;
    int last = q + m - 1;
    ranges.emplace_back(0, last);
    for (int t = 1; t < n; ++t) {
        ranges.emplace_back(last + 1, last + q);
        last += q;
    }
    return ranges;
}

// Runs task(first, second) for every range: one task per range on the pool,
// submitted in order, then waits for each future in submission order without
// reading its result. Without a pool the ranges run in the calling thread.
template <class Task>
void run_range_tasks(const std::shared_ptr<ThreadPool>& pool, const std::vector<task_range>& ranges,
                     Task task)
{
    if (!pool) {
        for (const task_range& r : ranges)
            task(r.first, r.second);
        return;
    }
    std::vector<std::future<bool>> futures;
    futures.reserve(ranges.size());
    try {
        for (const task_range& r : ranges)
            futures.push_back(pool->enqueue(task, r.first, r.second));
    } catch (...) {
        // The tasks already queued refer to the caller's data: let them end
        // before the error leaves.
        for (std::future<bool>& f : futures)
            f.wait();
        throw;
    }
    for (std::future<bool>& f : futures)
        f.wait();
}

#endif // IMAGING_BASE_RANGE_TASKS_H
