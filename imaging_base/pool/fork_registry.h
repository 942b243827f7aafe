// SPDX-License-Identifier: Apache-2.0
// The live pools of the process, for the fork handlers, and each thread's
// calls in progress. Before a fork the handlers take the registry's lock and
// every pool's locks, so that the child gets them in a known state; the
// parent releases them, and the child makes each pool forget its threads
// (they do not exist there), then releases them too. The child's handler
// allocates nothing: it may not fail, and allocating there can end the
// process.
#ifndef IMAGING_BASE_POOL_FORK_REGISTRY_H
#define IMAGING_BASE_POOL_FORK_REGISTRY_H

#include <exception>

namespace echo_processing {
namespace thread_pool_detail {

// A pool as the fork handlers see it.
class fork_member {
public:
    // Before the fork: takes the pool's locks.
    virtual void lock_for_fork() noexcept = 0;
    // After it, in the parent and in the child: releases them.
    virtual void unlock_after_fork() noexcept = 0;
    // In the child, before the release: forgets the parent's threads, and
    // makes the futures of the parent's queued tasks report `broken` (a
    // broken promise, made ahead of time).
    virtual void forget_threads_in_child(const std::exception_ptr& broken) noexcept = 0;

protected:
    ~fork_member() = default;

private:
    friend struct fork_registry;
    fork_member* previous_ = nullptr;
    fork_member* next_ = nullptr;
};

// Registers the fork handlers once and makes the broken promise they hand
// out (std::system_error when the system refuses the handlers, bad_alloc),
// then adds member to the live pools.
void join_fork_registry(fork_member& member);
void leave_fork_registry(fork_member& member) noexcept;

// A thread inside a call that holds a pool's workers: a frame on the
// thread's stack for the length of that call, linked to the thread's outer
// ones (a piece calling another pool nests a frame). The child of a fork
// asks whether the forking thread was inside a call of a pool: that call
// goes on in the child and keeps the workers' hold; a hold taken by any
// other thread, which does not exist in the child, is let go.
class call_frame {
public:
    explicit call_frame(const fork_member& pool) noexcept;
    ~call_frame();
    call_frame(const call_frame&) = delete;
    call_frame& operator=(const call_frame&) = delete;

    // In the child's handler: whether the thread that forked was inside a
    // call of pool.
    static bool forked_inside(const fork_member& pool) noexcept;

private:
    friend struct fork_registry;
    const fork_member* const pool_;
    call_frame* const outer_;
};

} // namespace thread_pool_detail
} // namespace echo_processing

#endif // IMAGING_BASE_POOL_FORK_REGISTRY_H
