// SPDX-License-Identifier: Apache-2.0
// The switches the tests and benchmarks use to look into the worker pool and
// to compare it with other settings. Not installed: hosts reach none of
// this. (The pool's own parts are in pool/.)
#ifndef IMAGING_BASE_INTERNAL_THREAD_POOL_INTERNAL_H
#define IMAGING_BASE_INTERNAL_THREAD_POOL_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "../ThreadPool.h"
#include "../echo_processing.h"

namespace echo_processing {
namespace pool_tuning {

// Whether the workers may poll between back-to-back calls (the default), for
// the tests that compare the pool with workers that always sleep at once.
ECHO_PROCESSING_API void set_polling(ThreadPool& pool, bool on) noexcept;

// The workers started so far (0 in a forked child until its first enqueue).
ECHO_PROCESSING_API std::size_t started_workers(const ThreadPool& pool) noexcept;

// The workers asleep or about to sleep: those a call would have to wake (a
// snapshot, for tests that wait until every worker sleeps).
ECHO_PROCESSING_API std::size_t sleeping_workers(const ThreadPool& pool) noexcept;

// The wake-up system calls the pool has made for its workers so far.
ECHO_PROCESSING_API std::uint64_t wake_up_calls(const ThreadPool& pool) noexcept;

// What the pool would measure of the hand-offs on a machine, in nanoseconds
// (the switches' own copy of the pool's measure, for hosts of the test
// switches built against the shared library).
struct HandOffs {
    double poll_ns;      // from a call to a polling worker taking part
    double wake_ns;      // from waking a sleeping worker to it running
    double wake_call_ns; // the waker's time per worker it wakes
};

// Holds every pool's estimates of the hand-offs at these values, whatever
// the pools measure, until called with nullptr (for tests whose outcome
// would otherwise depend on the machine's wake-up latency).
ECHO_PROCESSING_API void hold_hand_offs(const HandOffs* hand_offs) noexcept;

// The pool's choice of how many uninvited workers a call is worth, with
// `pieces` pieces of piece_ns each left, `awake` workers polling and `asleep`
// sleeping.
ECHO_PROCESSING_API std::size_t workers_worth(const HandOffs& hand_offs, int pieces,
                                              double piece_ns, std::size_t awake,
                                              std::size_t asleep) noexcept;

// Queues a task the way enqueue of the 3.0 headers does, through the entry
// point hosts built with those headers still call: `task` with its run and
// drop functions (run runs and destroys it, drop destroys it unrun).
ECHO_PROCESSING_API void enqueue_opaque(ThreadPool& pool, void (*run)(void*), void (*drop)(void*),
                                        void* task);

// The pool's heuristics that a measurement can turn off, one at a time (the
// design note, pool/DESIGN.md, says what each does and why).
enum class heuristic : int {
    none = -1,          // (every heuristic on)
    polling,            // workers poll after back-to-back calls
    warm_up,            // back-to-back calls wake the workers worth it when polling
    caller_poll,        // the caller polls for the workers' last pieces before sleeping
    tie_margin,         // near ties go to fewer workers
    tiny_call_shortcut, // tiny known calls run alone without an estimate
    replanning,         // a known call's caller adds workers when its pieces run long
    estimate_caps,      // caps on the hand-off estimates a call uses
    estimate_decay,     // high estimates decay back to their typical value
    sample_bounds,      // a hand-off sample counts as at most a few times the estimate
    records_by_count,   // records of calls kept per piece count too
    count
};

// Its name, as the benchmarks print it ("every" for none).
ECHO_PROCESSING_API const char* name_of(heuristic h) noexcept;

// The pools built from now on run without heuristic `off` (none: with
// every heuristic), so that one benchmark run can compare them.
ECHO_PROCESSING_API void new_pools_without(heuristic off) noexcept;

// Makes the caller of every call of pool that takes its workers run
// pause(context) right after taking them, before anything else of the call
// (nullptr: no pause), so that a test can fork from another thread at that
// moment.
ECHO_PROCESSING_API void pause_after_taking_workers(ThreadPool& pool, void (*pause)(void* context),
                                                    void* context) noexcept;

} // namespace pool_tuning
} // namespace echo_processing

#endif // IMAGING_BASE_INTERNAL_THREAD_POOL_INTERNAL_H
