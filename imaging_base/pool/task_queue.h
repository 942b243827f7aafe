// SPDX-License-Identifier: Apache-2.0
// The pool's queue of enqueued tasks: first in, first out, linked through the
// tasks themselves, so that moving them (in a forked child) allocates
// nothing. Also the tasks a forked child inherited, set aside to be dropped.
#ifndef IMAGING_BASE_POOL_TASK_QUEUE_H
#define IMAGING_BASE_POOL_TASK_QUEUE_H

#include <atomic>
#include <exception>
#include <mutex>

#include "pool/access.h"

namespace echo_processing {
namespace thread_pool_detail {

// (The queued tasks are ThreadPool::task_node, which enqueue builds: the
// queue links them through their `next`.)

class task_queue {
public:
    task_queue() = default;
    task_queue(const task_queue&) = delete;
    task_queue& operator=(const task_queue&) = delete;

    // ---- With mutex() held
    std::mutex& mutex() noexcept { return mutex_; }
    bool stopped() const noexcept { return stop_.load(std::memory_order_seq_cst); }
    // Once stopped, the queue only empties.
    void stop() noexcept { stop_.store(true, std::memory_order_seq_cst); }
    // Appends task and publishes it (a worker going to sleep sees it).
    void push(queued_task* task) noexcept;

    // ---- Without the lock
    // Published work, for the workers' look before they sleep.
    bool has_tasks() const noexcept { return queued_.load(std::memory_order_seq_cst) > 0; }
    // The oldest task, taken off the queue, or nullptr.
    queued_task* pop() noexcept;
    // Destroys, unrun, the tasks set aside in a forked child.
    void drop_set_aside() noexcept;

    // ---- In a forked child, the fork handlers holding mutex(): the tasks
    // still queued are the parent's. Their futures report `broken` at once
    // (that of a task queued through the 3.0 entry point only once it is
    // dropped), and the tasks are set aside to be dropped later, outside the
    // fork handler. Allocates nothing.
    void set_aside_in_child(const std::exception_ptr& broken) noexcept;

private:
    struct list {
        queued_task* head = nullptr;
        queued_task* tail = nullptr;
    };
    static void append(list& to, list& from) noexcept;

    std::mutex mutex_;
    list tasks_;
    list set_aside_;
    std::atomic<bool> stop_{false};
    std::atomic<int> queued_{0};
};

} // namespace thread_pool_detail
} // namespace echo_processing

#endif // IMAGING_BASE_POOL_TASK_QUEUE_H
