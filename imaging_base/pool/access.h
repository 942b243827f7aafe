// SPDX-License-Identifier: Apache-2.0
// The library's access to ThreadPool's private parts: its state and the node
// type of its queued tasks.
#ifndef IMAGING_BASE_POOL_ACCESS_H
#define IMAGING_BASE_POOL_ACCESS_H

#include "ThreadPool.h"

namespace echo_processing {

struct thread_pool_access {
    using state = ThreadPool::state;
    using task_node = ThreadPool::task_node;
    static state& of(const ThreadPool& pool) noexcept { return *pool.state_; }
    // The entry point of the enqueue of the 3.0 headers.
    static void enqueue_opaque(ThreadPool& pool, void (*run)(void*), void (*drop)(void*),
                               void* task)
    {
        pool.enqueue_impl(run, drop, task);
    }
};

namespace thread_pool_detail {
using queued_task = thread_pool_access::task_node;
} // namespace thread_pool_detail

} // namespace echo_processing

#endif // IMAGING_BASE_POOL_ACCESS_H
