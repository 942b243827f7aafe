// SPDX-License-Identifier: Apache-2.0
// A pool's state: its parts put together. ThreadPool.cpp defines what it
// does (the worker loop, the steps of a call, the public entry points);
// switches.cpp reads it for the tests.
#ifndef IMAGING_BASE_POOL_STATE_H
#define IMAGING_BASE_POOL_STATE_H

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "ThreadPool.h"
#include "pool/access.h"
#include "pool/call.h"
#include "pool/fork_registry.h"
#include "pool/policy.h"
#include "pool/sleepers.h"
#include "pool/task_queue.h"

namespace echo_processing {
namespace thread_pool_detail {

// The hand-off estimates, shared by every pool of the process (a machine's
// wake-up latency is the same for all).
extern hand_off_averages process_hand_offs;

// The tuning of the pools built from now on (tuning{} unless a test or
// benchmark switch changed it).
tuning new_pool_tuning() noexcept;

} // namespace thread_pool_detail

// Hidden, though nested in an exported class: none of it is interface.
struct __attribute__((visibility("hidden"))) ThreadPool::state final
    : thread_pool_detail::fork_member {
    using tuning = thread_pool_detail::tuning;
    using worker = thread_pool_detail::worker;

    state(std::size_t n, const tuning& t);

    // ---- Threads (ThreadPool.cpp)
    void start_worker();
    static void* worker_main(void* arg);
    void worker_loop(worker& w);
    bool has_work(const worker& w) const noexcept;
    bool ring(worker& w) noexcept;
    bool run_queued();
    void queue_task(task_node* task);
    void shut_down() noexcept;

    // ---- A call on the workers (ThreadPool.cpp)
    std::size_t candidates(int pieces) const noexcept;
    bool take_workers() noexcept;
    // What the caller knows and decides during a call.
    struct plan {
        thread_pool_detail::call_key key;
        std::int64_t start;
        bool back_to_back;
        std::size_t limit;
        const thread_pool_detail::call_record* known;
        bool may_invite;
        thread_pool_detail::hand_offs costs;
        std::size_t invited;
    };
    // What the caller measured of its own pieces.
    struct own_work {
        int pieces;
        std::int64_t ns;
    };
    void run(int count, piece_function piece, const void* context);
    plan open(int count, piece_function piece, const void* context);
    std::size_t invite_worth(plan& p, int left, double piece_ns) noexcept;
    own_work work_and_replan(plan& p) noexcept;
    void remember(const plan& p, const own_work& own) noexcept;

    // ---- fork (ThreadPool.cpp)
    void lock_for_fork() noexcept override;
    void unlock_after_fork() noexcept override;
    void forget_threads_in_child(const std::exception_ptr& broken) noexcept override;

    // ---- Members
    const tuning tune;
    const std::size_t threads;  // the caller and threads - 1 workers
    const std::size_t capacity; // worker slots: threads - 1, at least 1
    std::unique_ptr<worker[]> workers;
    std::unique_ptr<pthread_t[]> handles;
    thread_pool_detail::wake_words words;
    // Workers running: workers[0 .. started).
    std::atomic<std::size_t> started{0};
    thread_pool_detail::task_queue queue;
    thread_pool_detail::call current;
    // A call is using the workers while dispatching is set: any other runs
    // in its own thread. The caller holding it has a call_frame on its stack.
    std::atomic<bool> dispatching{false};
    // Whether the workers poll after the current call, and how long.
    std::atomic<bool> poll_after{false};
    std::atomic<bool> polling_allowed{true};
    std::atomic<std::int64_t> poll_ns;
    // End of the previous call that went through the workers (caller only).
    std::int64_t last_end = 0;
    thread_pool_detail::call_records records;
    // Test switch: pause(pause_context) right after a caller took the
    // workers (the context is stored first).
    std::atomic<void (*)(void*)> pause{nullptr};
    std::atomic<void*> pause_context{nullptr};
};

} // namespace echo_processing

#endif // IMAGING_BASE_POOL_STATE_H
