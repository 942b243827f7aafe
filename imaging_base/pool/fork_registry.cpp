// SPDX-License-Identifier: Apache-2.0
// The live pools and the fork handlers (fork_registry.h).
#include "pool/fork_registry.h"

#include <pthread.h>

#include <mutex>
#include <system_error>

namespace echo_processing {
namespace thread_pool_detail {

struct fork_registry {
    std::mutex mutex;
    fork_member* first = nullptr;

    // Never destroyed: pools in static objects may outlive it otherwise.
    static fork_registry& get()
    {
        static fork_registry* r = new fork_registry;
        return *r;
    }

    static void before_fork() noexcept
    {
        fork_registry& r = get();
        r.mutex.lock();
        for (fork_member* m = r.first; m != nullptr; m = m->next_)
            m->lock_for_fork();
    }

    static void release_after_fork() noexcept
    {
        fork_registry& r = get();
        for (fork_member* m = r.first; m != nullptr; m = m->next_)
            m->unlock_after_fork();
        r.mutex.unlock();
    }

    static void in_child_after_fork() noexcept
    {
        for (fork_member* m = get().first; m != nullptr; m = m->next_)
            m->forget_threads_in_child();
        release_after_fork();
    }

    void add(fork_member& m) noexcept
    {
        m.previous_ = nullptr;
        m.next_ = first;
        if (first != nullptr)
            first->previous_ = &m;
        first = &m;
    }

    void remove(fork_member& m) noexcept
    {
        if (m.previous_ != nullptr)
            m.previous_->next_ = m.next_;
        else
            first = m.next_;
        if (m.next_ != nullptr)
            m.next_->previous_ = m.previous_;
    }
};

void join_fork_registry(fork_member& member)
{
    static const int handlers =
        pthread_atfork(&fork_registry::before_fork, &fork_registry::release_after_fork,
                       &fork_registry::in_child_after_fork);
    if (handlers != 0)
        throw std::system_error(handlers, std::generic_category(),
                                "cannot register the fork handlers");
    fork_registry& r = fork_registry::get();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.add(member);
}

void leave_fork_registry(fork_member& member) noexcept
{
    fork_registry& r = fork_registry::get();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.remove(member);
}

} // namespace thread_pool_detail
} // namespace echo_processing
