// SPDX-License-Identifier: Apache-2.0
// The worker pool (ThreadPool.h states its contract; pool/DESIGN.md says how
// it works and why): the parts of pool/ composed in its state, the worker
// loop, the steps of a call, and the public entry points.
#include "ThreadPool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>

#include "pool/state.h"
#include "pool/wait.h"

namespace echo_processing {

using namespace thread_pool_detail;

hand_off_averages thread_pool_detail::process_hand_offs{tuning{}};

namespace {

// A task queued through the 3.0 entry point: the task object and its two
// functions, in a node of the library's own. Its future is the host's
// packaged task's, which cannot be broken without allocating: abandoned,
// it waits to be dropped.
struct opaque_task : queued_task {
    opaque_task(void (*run)(void*), void (*drop)(void*), void* task) noexcept
        : queued_task{nullptr, &run_it, &abandon_it, &destroy_it}, run_object(run),
          drop_object(drop), object(task)
    {
    }

    static void run_it(queued_task* t) noexcept
    {
        std::unique_ptr<opaque_task> self(static_cast<opaque_task*>(t));
        self->run_object(self->object);
    }
    static void abandon_it(queued_task*, const std::exception_ptr&) noexcept {}
    static void destroy_it(queued_task* t) noexcept
    {
        std::unique_ptr<opaque_task> self(static_cast<opaque_task*>(t));
        self->drop_object(self->object);
    }

    void (*run_object)(void*);
    void (*drop_object)(void*);
    void* object;
};

} // namespace

// ---- Threads ----

ThreadPool::state::state(std::size_t n, const tuning& t)
    : tune(t), threads(n), capacity(n > 1 ? n - 1 : 1), workers(new worker[capacity]),
      handles(new pthread_t[capacity]), words(capacity),
      current(workers.get(), words, process_hand_offs, tune), poll_ns(tune.poll_window_ns)
{
    for (std::size_t i = 0; i < capacity; ++i) {
        workers[i].index = i;
        workers[i].pool = this;
    }
}

// Starts the next worker; the caller holds the queue's lock or is the
// constructor. Throws std::system_error when the system refuses.
void ThreadPool::state::start_worker()
{
    const std::size_t i = started.load(std::memory_order_relaxed);
    worker& w = workers[i];
    w.slot.store(0, std::memory_order_relaxed);
    w.asleep.lower();
    w.invited_at.store(0, std::memory_order_relaxed);
    w.pool_gone = nullptr;
    const int error = pthread_create(&handles[i], nullptr, &worker_main, &w);
    if (error != 0)
        throw std::system_error(error, std::generic_category(), "cannot start a worker thread");
    started.store(i + 1, std::memory_order_release);
}

void* ThreadPool::state::worker_main(void* arg)
{
    worker& w = *static_cast<worker*>(arg);
    static_cast<state*>(w.pool)->worker_loop(w);
    return nullptr;
}

// A worker's look for work before it sleeps (sleepers.h).
bool ThreadPool::state::has_work(const worker& w) const noexcept
{
    return call::invited(w) || queue.has_tasks() || queue.stopped();
}

// Wakes w if it sleeps; true when it did.
bool ThreadPool::state::ring(worker& w) noexcept
{
    if (!w.asleep.claim())
        return false;
    words.wake(w.index, wake_words::bit_of(w.index));
    return true;
}

// Runs the oldest queued task, if any. Touches nothing of the pool once the
// task has started: the task may destroy the pool.
bool ThreadPool::state::run_queued()
{
    queued_task* task = queue.pop();
    if (task == nullptr)
        return false;
    task->run(task);
    return true;
}

void ThreadPool::state::worker_loop(worker& w)
{
    bool pool_gone = false;
    w.pool_gone = &pool_gone;
    bool woke = false;
    const poll_pace pace{tune.pause_phase_ns, tune.polls_per_clock_read - 1};
    const auto work = [this, &w] { return has_work(w); };
    for (;;) {
        // Read first: once stop is seen, an empty queue stays empty.
        const bool stopping = queue.stopped();
        if (current.take_part(w, woke)) {
            woke = false;
            continue;
        }
        if (woke) {
            // Woken for a call that ended before this worker came: the
            // wake-up took that long all the same.
            const std::int64_t invited = w.invited_at.exchange(0, std::memory_order_relaxed);
            if (invited != 0) {
                const std::int64_t now = now_ns();
                process_hand_offs.wake_latency.sample(now - invited, now, tune);
            }
            woke = false;
        }
        if (run_queued()) {
            if (pool_gone)
                return; // the pool no longer exists
            continue;
        }
        if (stopping)
            return; // every queued task has run
        // Idle: poll while the calls come back to back, else sleep.
        if (poll_after.load(std::memory_order_relaxed) &&
            poll_until(work, now_ns() + poll_ns.load(std::memory_order_relaxed), pace))
            continue;
        // An invitation withdrawn before this worker saw it is no wake-up to
        // measure.
        w.invited_at.store(0, std::memory_order_relaxed);
        woke = sleep_until_woken(w.asleep, words, w.index, work);
    }
}

// Queues a task (owned from the call on) and wakes one sleeping worker for
// it: awake ones see the queue by themselves.
void ThreadPool::state::queue_task(task_node* task)
{
    queue.drop_set_aside();
    {
        std::unique_lock<std::mutex> lock(queue.mutex());
        try {
            if (queue.stopped())
                throw std::runtime_error("enqueue on stopped ThreadPool");
            if (started.load(std::memory_order_relaxed) == 0)
                start_worker();
        } catch (...) {
            lock.unlock();
            task->destroy(task);
            throw;
        }
        queue.push(task);
    }
    const std::size_t running = started.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < running; ++i)
        if (ring(workers[i]))
            break;
}

void ThreadPool::state::shut_down() noexcept
{
    {
        std::lock_guard<std::mutex> lock(queue.mutex());
        queue.stop();
    }
    const std::size_t running = started.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < running; ++i)
        ring(workers[i]);
    // Destroyed from one of its own tasks: that worker cannot join itself; it
    // runs what is left in the queue here, and is let go.
    const pthread_t self = pthread_self();
    std::size_t own = running;
    for (std::size_t i = 0; i < running; ++i)
        if (pthread_equal(handles[i], self))
            own = i;
    if (own < running)
        while (run_queued()) {
        }
    for (std::size_t i = 0; i < running; ++i) {
        if (i == own) {
            pthread_detach(handles[i]);
            *workers[i].pool_gone = true;
        } else {
            pthread_join(handles[i], nullptr);
        }
    }
    queue.drop_set_aside();
}

// ---- A call on the workers ----

// Workers that a call may invite: the first ones, at most pieces - 1.
std::size_t ThreadPool::state::candidates(int pieces) const noexcept
{
    const std::size_t running = std::min(started.load(std::memory_order_acquire), threads - 1);
    return std::min(running, static_cast<std::size_t>(pieces - 1));
}

// Takes the workers for a call of this thread; false while another call
// holds them.
bool ThreadPool::state::take_workers() noexcept
{
    if (dispatching.exchange(true, std::memory_order_acquire))
        return false;
    if (void (*hook)(void*) = pause.load(std::memory_order_acquire))
        hook(pause_context.load(std::memory_order_relaxed));
    return true;
}

// The steps of a call whose caller has taken the workers.
void ThreadPool::state::run(int count, piece_function piece, const void* context)
{
    struct hold {
        state& s;
        call_frame frame{s};
        ~hold() { s.dispatching.store(false, std::memory_order_release); }
    } held{*this};

    plan p = open(count, piece, context);
    const own_work own = work_and_replan(p);
    current.close(p.invited > 0);
    remember(p, own);
    current.rethrow_first_error();
}

// Sets the call up and makes the first invitations, from the record of this
// kind of call.
ThreadPool::state::plan ThreadPool::state::open(int count, piece_function piece,
                                                const void* context)
{
    plan p{};
    p.key = call_key{piece, count};
    p.start = now_ns();
    p.back_to_back =
        polling_allowed.load(std::memory_order_relaxed) && back_to_back(tune, p.start, last_end);
    poll_after.store(p.back_to_back, std::memory_order_relaxed);
    p.limit = candidates(count);
    current.open(count, piece, context, p.limit);
    p.known = records.find(p.key, tune);
    p.may_invite = worth_estimating(tune, p.known, count, p.limit);
    if (!p.may_invite)
        return p;
    p.costs = process_hand_offs.costs(now_ns(), tune);
    if (invite_at_once(p.known, count, p.costs))
        p.invited += invite_worth(p, count, p.known->ns);
    return p;
}

// Invites the workers that `left` pieces of piece_ns each are worth.
std::size_t ThreadPool::state::invite_worth(plan& p, int left, double piece_ns) noexcept
{
    std::size_t awake = 0;
    std::size_t asleep = 0;
    current.count_uninvited(awake, asleep);
    const invitations i =
        workers_to_invite(tune, p.costs, left, piece_ns, awake, asleep, p.back_to_back);
    std::size_t n = i.now > 0 ? current.invite(i.now, true) : 0;
    if (i.warm > 0)
        n += current.invite(i.warm, false);
    return n;
}

// The caller's own pieces. After each, what it measured may call for more
// workers (policy: after_own_piece).
ThreadPool::state::own_work ThreadPool::state::work_and_replan(plan& p) noexcept
{
    const std::int64_t own_start = now_ns();
    std::int64_t inviting_ns = 0; // the caller's time spent inviting, not in pieces
    int own_pieces = 0;
    while (current.work_one()) {
        ++own_pieces;
        if (!p.may_invite || p.invited >= p.limit)
            continue;
        const std::int64_t now = now_ns();
        const double measured = static_cast<double>(now - own_start - inviting_ns) / own_pieces;
        const int left = current.left();
        switch (after_own_piece(tune, p.costs, p.known, left, measured)) {
        case next_step::stop_inviting: p.may_invite = false; break;
        case next_step::invite:
            p.invited += invite_worth(p, left, measured);
            inviting_ns += now_ns() - now;
            break;
        case next_step::go_on: break;
        }
    }
    return own_work{own_pieces, now_ns() - own_start - inviting_ns};
}

// The end of the call: how long the workers poll after it, and the mean
// piece time in its record.
void ThreadPool::state::remember(const plan& p, const own_work& own) noexcept
{
    last_end = now_ns();
    poll_ns.store(poll_after_call_ns(tune, last_end - p.start), std::memory_order_relaxed);
    const std::int64_t pieces = own.pieces + current.worker_pieces();
    if (pieces == 0)
        return;
    const std::int64_t ns = own.ns + current.worker_piece_ns();
    records.remember(p.key, static_cast<double>(ns) / static_cast<double>(pieces), tune);
}

// ---- fork ----

void ThreadPool::state::lock_for_fork() noexcept
{
    queue.mutex().lock();
    current.error_mutex().lock();
}

void ThreadPool::state::unlock_after_fork() noexcept
{
    current.error_mutex().unlock();
    queue.mutex().unlock();
}

// In a forked child: the parent's threads do not exist here. They are
// forgotten (neither joined nor detached); a hold on the workers taken by
// one of them is let go (a call of the forking thread goes on, and lets go
// itself); the queued tasks, the parent's, are set aside, their futures
// broken. Allocates nothing.
void ThreadPool::state::forget_threads_in_child(const std::exception_ptr& broken) noexcept
{
    started.store(0, std::memory_order_relaxed);
    current.forget_caller();
    poll_after.store(false, std::memory_order_relaxed);
    if (!call_frame::forked_inside(*this))
        dispatching.store(false, std::memory_order_relaxed);
    queue.set_aside_in_child(broken);
}

// ---- ThreadPool ----

ThreadPool::ThreadPool(size_t threads) : state_(nullptr)
{
    if (threads == 0)
        threads = 1;
    if (threads > max_threads)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "more threads than a pool may have (1024)");
    std::unique_ptr<state> s(new state(threads, new_pool_tuning()));
    join_fork_registry(*s);
    try {
        for (size_t i = 1; i < threads; ++i)
            s->start_worker();
    } catch (...) {
        leave_fork_registry(*s);
        s->shut_down();
        throw;
    }
    state_ = s.release();
}

ThreadPool::~ThreadPool()
{
    leave_fork_registry(*state_);
    state_->shut_down();
    delete state_;
}

size_t ThreadPool::size() const noexcept { return state_->threads; }

void ThreadPool::run_here_impl(int count, piece_function piece, const void* context)
{
    std::exception_ptr first_error;
    for (int i = 0; i < count; ++i) {
        try {
            piece(context, i);
        } catch (...) {
            if (!first_error)
                first_error = std::current_exception();
        }
    }
    if (first_error)
        std::rethrow_exception(first_error);
}

void ThreadPool::run_indexed_impl(int count, piece_function piece, const void* context)
{
    if (count <= 0)
        return;
    state& s = *state_;
    if (count == 1 || s.candidates(count) == 0 || !s.take_workers()) {
        run_here_impl(count, piece, context);
        return;
    }
    s.run(count, piece, context);
}

void ThreadPool::enqueue_task(task_node* task) { state_->queue_task(task); }

void ThreadPool::enqueue_impl(void (*run)(void*), void (*drop)(void*), void* task)
{
    opaque_task* node = new (std::nothrow) opaque_task(run, drop, task);
    if (node == nullptr) {
        drop(task);
        throw std::bad_alloc();
    }
    state_->queue_task(node);
}

} // namespace echo_processing
