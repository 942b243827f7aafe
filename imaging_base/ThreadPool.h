// SPDX-License-Identifier: Apache-2.0
// Worker pool of the processing components. Two ways to use it: enqueue, a
// first-in first-out queue of tasks with futures, and run_indexed, the light
// path of the processing calls, which runs one call's numbered pieces on the
// calling thread and the workers and allocates nothing.
//
// Contract
//
// - Threads. A pool of n threads is the calling thread of each run_indexed
//   call plus n - 1 workers: all n take part in a call that is worth it, so
//   none waits for pieces it can never get. A pool of 1 (or 0) has no worker
//   for run_indexed; its first enqueue starts one worker for the queued
//   tasks, which then stays.
// - Who runs what. enqueue(f, args...) queues one task, run later by one
//   worker; tasks start in submission order (one after another with one
//   worker). run_indexed(count, task) calls task(i) exactly once for every i
//   in [0, count): on the calling thread and on up to min(count, n) - 1
//   workers at the same time, each index taken by whichever of them is free
//   first. So the task is called from several threads at once, and nothing
//   may depend on which thread runs which index. With one piece, on a pool
//   of 1, or while another call uses the workers (below), the calling thread
//   runs every index itself, in increasing order; a call whose pieces are too
//   short to be worth a worker's wake-up does the same (below).
// - Visibility. When run_indexed returns, normally or by an exception, every
//   piece has finished, nothing of the call is still running, and every
//   write of the pieces is visible to the caller. For a queued task the
//   ready state of its future does the same.
// - Exceptions. A queued task's exception is stored in its future. In
//   run_indexed a piece that throws does not stop the others: once all have
//   finished, the exception of the lowest-numbered failing piece is raised
//   again in the caller and the others are dropped.
// - Nested and concurrent calls. One run_indexed call at a time uses the
//   workers. A call made meanwhile on the same pool (from one of the running
//   call's pieces, from a queued task, or from another thread) runs all its
//   pieces in its own calling thread, in order: calls never wait for one
//   another and nesting cannot deadlock. Calls and queued tasks share the
//   workers; a worker busy with a task just takes no piece.
// - Forbidden. Waiting, inside a piece or a queued task, for the future of a
//   task queued on the same pool (every worker may be the one waiting).
//   Destroying the pool while another thread still uses it, or from inside
//   one of its run_indexed pieces. Destroying it from one of its own queued
//   tasks (say by dropping the last shared_ptr to it there) is allowed: the
//   destructor still returns only once every queued task has run (that
//   worker runs some of them itself) and the other workers have ended; that
//   worker's thread is detached and ends as soon as its task returns.
// - Which workers a call wakes. The pool measures what handing pieces to
//   a worker costs on this machine (a sleeping worker's wake-up, a polling
//   worker's arrival, the caller's time per wake-up call) and how long the
//   pieces of each kind of call (piece function and piece count) took in
//   this pool before. A call then wakes, in one system call from the calling
//   thread, only the workers that arrive while it still has pieces to hand
//   out and end it sooner by more than they cost: a call whose pieces the
//   caller alone finishes before a worker could arrive runs on the caller
//   alone, and a long call wakes every worker it can use. A call of a kind
//   not seen before starts alone and, after its first piece, wakes the
//   workers that its remaining pieces are worth. What the caller measures of
//   its own pieces during a call can add workers to it, never remove any.
//   These choices change only who runs a piece, never a result.
// - Idle cost. Each worker sleeps on a futex word, on a bit of its own, and
//   is woken only by a run_indexed call that invites it, by a queued task,
//   or by the pool's destruction: a pool nobody calls uses no CPU. After a
//   call, the workers poll for the next one only when that call came back
//   to back after the pool's previous one, and for a bounded time (the
//   longer of a short window and the call's own length, within a fixed
//   longest poll), yielding their core between polls once a short pause
//   phase is over; otherwise they go back to sleep at once. Calls back to
//   back also invite the sleeping workers that would be worth it while
//   polling (woken by the first worker that takes part, not by the caller),
//   so that a stream of short calls gets its workers polling. A caller
//   waiting for the workers' last pieces polls for a bounded time, then
//   sleeps. Every bound, and the reason for it, is in the pool's design
//   note (imaging_base/pool/DESIGN.md in the source tree).
// - Platform. Linux only: the pool sleeps and wakes its threads on futexes,
//   and the library does not compile elsewhere.
// - fork. A child forked while pools exist may use, resize (through the
//   components' thread-count edits) and destroy every pool and component it
//   inherited, and exit normally with such pools in static objects. In the
//   child an inherited pool has no workers (the parent's threads do not
//   exist there; they are neither joined nor detached): its run_indexed
//   calls run on the calling thread, with the same results, until a queued
//   task starts one worker, which then serves calls too. A child that wants
//   every thread back builds a new pool (a component's thread-count edit
//   does). Tasks still queued at the fork are the parent's, which runs them:
//   in the child their futures report a broken promise (std::future_error,
//   broken_promise) at once, with no further call on the pool, and the
//   child's copies of the tasks are destroyed unrun at its next enqueue on
//   that pool or with the pool. (Tasks queued by a host built with the 3.0
//   headers report it only then.) A task running at the fork does not go on
//   in the child, and its future never becomes ready there: the child must
//   not wait for it. Likewise a piece running on a worker at the fork; a
//   child forked from inside a task or a piece should only exec or exit. The
//   fork handlers allocate nothing in the child.
#ifndef IMAGING_BASE_THREADPOOL_H
#define IMAGING_BASE_THREADPOOL_H

#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include "echo_processing.h"

namespace echo_processing {

class ECHO_PROCESSING_API ThreadPool {
public:
    // The most threads a pool may have, the same on every machine, so that
    // what a count does never depends on the host's processor count. The
    // machines this library runs on have a few dozen processors at most: a
    // pool of more than 1,024 threads for one component is always a mistake
    // (a mistyped count used to start threads until the system refused one,
    // stalling the host for tens of seconds), while 1,024 threads still start
    // in about 45 ms on an 8-core machine. A larger count is refused at once,
    // with the error a refused thread gives, before anything is allocated or
    // started; the components take their own counts above it as the
    // ceiling, with a warning.
    static constexpr size_t max_threads = 1024;

    // A pool of `threads` threads: the caller of each call and threads - 1
    // workers, started here; 0 is taken as 1, more than max_threads is
    // refused (std::system_error, resource_unavailable_try_again). When the
    // system refuses a thread part of the way, the workers already started
    // are stopped and joined before the error (std::system_error) leaves the
    // constructor.
    explicit ThreadPool(size_t threads);

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    ThreadPool(ThreadPool&&) = delete;
    ThreadPool& operator=(ThreadPool&&) = delete;

    // Stops the pool; the queued tasks still run before the workers end.
    ~ThreadPool();

    // Queues f(args...) and returns the future of its result. The arguments
    // are bound by copy now. Throws std::runtime_error once the pool is being
    // destroyed, and std::system_error when the worker for the queued tasks
    // of a pool of 1 cannot start.
    template <class F, class... Args>
    auto enqueue(F&& f, Args&&... args)
        -> std::future<std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>&...>>
    {
        using return_type = std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>&...>;
        using call_type = decltype(std::bind(std::forward<F>(f), std::forward<Args>(args)...));
        auto* task = new promised_task<return_type, call_type>(
            std::bind(std::forward<F>(f), std::forward<Args>(args)...));
        std::future<return_type> res = task->promise.get_future();
        enqueue_task(task);
        return res;
    }

    // The number of threads that take part in a call: the caller and the
    // workers (the count the pool was built with, at least 1).
    size_t size() const noexcept;

    // Calls task(i) for i = 0 .. count - 1, from several threads at once, and
    // returns when every call has finished (the contract above says who runs
    // what, the exception rule and the nested-call fallback). Nothing is
    // allocated.
    template <class Task>
    void run_indexed(int count, const Task& task)
    {
        run_indexed_impl(count, &call_piece<Task>, static_cast<const void*>(&task));
    }

    // The same rule, always in the calling thread (for callers without a pool).
    template <class Task>
    static void run_indexed_here(int count, const Task& task)
    {
        run_here_impl(count, &call_piece<Task>, static_cast<const void*>(&task));
    }

private:
    // The pool's state, and the library's access to it: defined in the
    // library only.
    struct state;
    friend struct thread_pool_access;

    using piece_function = void (*)(const void* context, int index);

    template <class Task>
    static void call_piece(const void* context, int index)
    {
        (*static_cast<const Task*>(context))(index);
    }

    // A queued task as the library links, runs and drops it.
    struct task_node {
        task_node* next;
        // Runs the task, its result or exception going to its future, and
        // destroys it.
        void (*run)(task_node* task) noexcept;
        // Makes its future report `error` without running it, allocating
        // nothing (in a forked child); it is destroyed later, with destroy.
        void (*abandon)(task_node* task, const std::exception_ptr& error) noexcept;
        // Destroys it unrun.
        void (*destroy)(task_node* task) noexcept;
    };

    // The task of enqueue: the bound call and the promise of its future.
    template <class R, class Call>
    struct promised_task final : task_node {
        explicit promised_task(Call&& c)
            : task_node{nullptr, &run_it, &abandon_it, &destroy_it}, call(std::move(c))
        {
        }

        static void run_it(task_node* task) noexcept
        {
            std::unique_ptr<promised_task> self(static_cast<promised_task*>(task));
            try {
                if constexpr (std::is_void_v<R>) {
                    self->call();
                    self->promise.set_value();
                } else {
                    self->promise.set_value(self->call());
                }
            } catch (...) {
                self->promise.set_exception(std::current_exception());
            }
        }

        static void abandon_it(task_node* task, const std::exception_ptr& error) noexcept
        {
            static_cast<promised_task*>(task)->promise.set_exception(error);
        }

        static void destroy_it(task_node* task) noexcept
        {
            delete static_cast<promised_task*>(task);
        }

        std::promise<R> promise;
        Call call;
    };

    // Out of line, in the library. enqueue_task owns `task` from the call
    // on: it runs it once, or destroys it unrun (then also when it throws).
    // enqueue_impl is the same for hosts built with the headers of version
    // 3.0, whose enqueue passes an opaque task and its two functions.
    void run_indexed_impl(int count, piece_function piece, const void* context);
    static void run_here_impl(int count, piece_function piece, const void* context);
    void enqueue_task(task_node* task);
    void enqueue_impl(void (*run)(void*), void (*drop)(void*), void* task);

    state* state_;
};

} // namespace echo_processing

#ifndef ECHO_PROCESSING_NO_GLOBAL_NAMES
using echo_processing::ThreadPool;
#endif

#endif // IMAGING_BASE_THREADPOOL_H
