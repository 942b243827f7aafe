// SPDX-License-Identifier: Apache-2.0
// Splitting of rows or pixel lists into contiguous ranges, and the runner
// that works through the ranges of one call on a worker pool.
//
// Internal to the library: hosts reach none of this through the public
// headers.
#ifndef IMAGING_BASE_INTERNAL_RANGE_TASKS_H
#define IMAGING_BASE_INTERNAL_RANGE_TASKS_H

#include <ostream>
#include <utility>

#include "../ThreadPool.h"
#include "../echo_processing.h"

namespace echo_processing {
namespace range_tasks {

// A range as handed to a task: its two ends, half-open or inclusive as the
// submitter decides.
using task_range = std::pair<int, int>;

// A thread count below 1 would divide by zero: it is taken as 1 with a
// warning (the facade's thread-count edits, whose pools refuse counts above
// their ceiling themselves).
inline int at_least_one_thread(int thread_number)
{
    if (thread_number < 1) {
        message_stream() << "Warning, number of thread must be at least 1, taking 1 instead of "
                         << thread_number << std::endl;
        return 1;
    }
    return thread_number;
}

// Number of ranges actually used for a component's thread count: below 1 it
// is taken as 1, above the pools' ceiling (ThreadPool::max_threads) as the
// ceiling, each with a warning.
inline int checked_range_count(int thread_number)
{
    constexpr int ceiling = static_cast<int>(ThreadPool::max_threads);
    if (thread_number > ceiling) {
        message_stream() << "Warning, number of thread must be at most " << ceiling << ", taking "
                         << ceiling << " instead of " << thread_number << std::endl;
        return ceiling;
    }
    return at_least_one_thread(thread_number);
}

// Number of pieces that one call of a component with thread_number threads
// splits into (thread_number checked as checked_range_count does) over a
// frame of `pixels` pixels. A small call takes one piece a thread. A large
// one (a megapixel or more) takes four a thread, each taken by whichever
// thread is free first, so that a thread that the system starts late (a
// woken worker may wait for a busy processor) holds up a quarter of its
// share rather than all of it. Every pixel's result is the same however the
// rows are split.
inline int piece_count(int thread_number, long long pixels)
{
    constexpr long long large_call_pixels = 1LL << 20;
    constexpr int pieces_per_thread = 4;
    const int n = checked_range_count(thread_number);
    if (n <= 1 || pixels < large_call_pixels)
        return n;
    return n * pieces_per_thread;
}

// Range t of n half-open ranges [first, end) over count items: the first
// count % n ranges hold one item more than the others; ranges past the end
// are empty and start at count.
inline task_range balanced_range(int count, int n, int t)
{
    const int q = count / n;
    const int m = count % n;
    const int start = t * q + (t < m ? t : m);
    return task_range(start, start + q + (t < m ? 1 : 0));
}

// Range t of n inclusive ranges [first, last] over count items: the first
// range takes the remainder, the others hold count / n items each (empty
// ones have last < first).
inline task_range remainder_first_range(int count, int n, int t)
{
    const int q = count / n;
    const int m = count % n;
    if (t == 0)
        return task_range(0, q + m - 1);
    const int first = q + m + (t - 1) * q;
    return task_range(first, first + q - 1);
}

// Runs task(range_of(t).first, range_of(t).second) for t = 0 .. n - 1: on
// the pool (the calling thread taking part), or in the calling thread, in
// order, without a pool. Both functions are called from several threads at
// once. Every range runs even when one throws; the exception of the first
// failing range is raised again once all are done, so that no range is
// still running on the caller's data when the error leaves. Nothing is
// allocated.
template <class RangeOf, class Task>
void run_ranges(ThreadPool* pool, int n, const RangeOf& range_of, const Task& task)
{
    const auto piece = [&range_of, &task](int t) {
        const task_range r = range_of(t);
        task(r.first, r.second);
    };
    if (pool != nullptr)
        pool->run_indexed(n, piece);
    else
        ThreadPool::run_indexed_here(n, piece);
}

// The n balanced half-open ranges over count items.
template <class Task>
void run_balanced_ranges(ThreadPool* pool, int count, int n, const Task& task)
{
    run_ranges(
        pool, n, [count, n](int t) { return balanced_range(count, n, t); }, task);
}

// The n remainder-first inclusive ranges over count items.
template <class Task>
void run_remainder_first_ranges(ThreadPool* pool, int count, int n, const Task& task)
{
    run_ranges(
        pool, n, [count, n](int t) { return remainder_first_range(count, n, t); }, task);
}

} // namespace range_tasks
} // namespace echo_processing

#endif // IMAGING_BASE_INTERNAL_RANGE_TASKS_H
