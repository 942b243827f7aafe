// SPDX-License-Identifier: Apache-2.0
// The live pools, the fork handlers and the threads' call frames
// (fork_registry.h).
#include "pool/fork_registry.h"

#include <pthread.h>

#include <future>
#include <mutex>
#include <system_error>

namespace echo_processing {
namespace thread_pool_detail {

namespace {

// The innermost call frame of this thread.
thread_local call_frame* innermost = nullptr;

} // namespace

struct fork_registry {
    std::mutex mutex;
    fork_member* first = nullptr;
    // The futures' error for the tasks a child drops, made here, where an
    // allocation may fail normally, so that the child's handler need not.
    const std::exception_ptr broken_promise =
        std::make_exception_ptr(std::future_error(std::future_errc::broken_promise));
    // The forking thread's frames, read by the prepare handler in that very
    // thread (its thread-local storage exists there already) for the
    // child's handler.
    const call_frame* forking_frames = nullptr;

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
        r.forking_frames = innermost;
        for (fork_member* m = r.first; m != nullptr; m = m->next_)
            m->lock_for_fork();
    }

    static void release_after_fork() noexcept
    {
        fork_registry& r = get();
        for (fork_member* m = r.first; m != nullptr; m = m->next_)
            m->unlock_after_fork();
        r.forking_frames = nullptr;
        r.mutex.unlock();
    }

    static void in_child_after_fork() noexcept
    {
        fork_registry& r = get();
        for (fork_member* m = r.first; m != nullptr; m = m->next_)
            m->forget_threads_in_child(r.broken_promise);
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
    fork_registry& r = fork_registry::get();
    static const int handlers =
        pthread_atfork(&fork_registry::before_fork, &fork_registry::release_after_fork,
                       &fork_registry::in_child_after_fork);
    if (handlers != 0)
        throw std::system_error(handlers, std::generic_category(),
                                "cannot register the fork handlers");
    std::lock_guard<std::mutex> lock(r.mutex);
    r.add(member);
}

void leave_fork_registry(fork_member& member) noexcept
{
    fork_registry& r = fork_registry::get();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.remove(member);
}

call_frame::call_frame(const fork_member& pool) noexcept : pool_(&pool), outer_(innermost)
{
    innermost = this;
}

call_frame::~call_frame() { innermost = outer_; }

bool call_frame::forked_inside(const fork_member& pool) noexcept
{
    for (const call_frame* f = fork_registry::get().forking_frames; f != nullptr; f = f->outer_)
        if (f->pool_ == &pool)
            return true;
    return false;
}

} // namespace thread_pool_detail
} // namespace echo_processing
