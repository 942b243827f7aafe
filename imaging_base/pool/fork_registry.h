// SPDX-License-Identifier: Apache-2.0
// The live pools of the process, for the fork handlers. Before a fork the
// handlers take the registry's lock and every pool's locks, so that the child
// gets them in a known state; the parent releases them, and the child makes
// each pool forget its threads (they do not exist there), then releases them
// too. The child's handler allocates nothing: it may not fail.
#ifndef IMAGING_BASE_POOL_FORK_REGISTRY_H
#define IMAGING_BASE_POOL_FORK_REGISTRY_H

namespace echo_processing {
namespace thread_pool_detail {

// A pool as the fork handlers see it.
class fork_member {
public:
    // Before the fork: takes the pool's locks.
    virtual void lock_for_fork() noexcept = 0;
    // After it, in the parent and in the child: releases them.
    virtual void unlock_after_fork() noexcept = 0;
    // In the child, before the release: forgets the parent's threads.
    virtual void forget_threads_in_child() noexcept = 0;

protected:
    ~fork_member() = default;

private:
    friend struct fork_registry;
    fork_member* previous_ = nullptr;
    fork_member* next_ = nullptr;
};

// Registers the fork handlers once (std::system_error when the system
// refuses), then adds member to the live pools.
void join_fork_registry(fork_member& member);
void leave_fork_registry(fork_member& member) noexcept;

} // namespace thread_pool_detail
} // namespace echo_processing

#endif // IMAGING_BASE_POOL_FORK_REGISTRY_H
