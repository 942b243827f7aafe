// SPDX-License-Identifier: Apache-2.0
// Fixed set of worker threads. Two ways to use them: enqueue, a first-in
// first-out queue of tasks with futures, and run_indexed, the light path of
// the processing calls, which runs one call's numbered pieces on the calling
// thread and the workers, allocates nothing and waits through one state word
// per worker instead of one future per piece.
//
// Contract
//
// - Who runs what. enqueue(f, args...) queues one task, run later by one
//   worker; tasks start in submission order (one after another with one
//   worker). run_indexed(count, task) calls task(i) exactly once for every i
//   in [0, count): on the calling thread and on up to count - 1 workers, all
//   at the same time, each index taken by whichever of them is free first.
//   So the task is called from several threads at once, and nothing may
//   depend on which thread runs which index. With one piece, or while
//   another call uses the workers (below), the calling thread runs every
//   index itself, in increasing order.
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
//   workers; a worker busy with a task just takes no piece (nor wakes the
//   next worker for that call).
// - Forbidden. Waiting, inside a piece or a queued task, for the future of a
//   task queued on the same pool (every worker may be the one waiting).
//   Destroying the pool while another thread still uses it, or from inside
//   one of its run_indexed pieces. Destroying it from one of its own queued
//   tasks (say by dropping the last shared_ptr to it there) is allowed: the
//   destructor still returns only once every queued task has run (that
//   worker runs some of them itself) and the other workers have ended; that
//   worker's thread is detached and ends as soon as its task returns.
// - Idle cost. Each worker sleeps on a futex word of its own and is woken
//   only by a run_indexed call that invites it, by a queued task, or by the
//   pool's destruction: a pool nobody calls uses no CPU. A call wakes the
//   workers it invites one after another (the caller wakes the first, each
//   woken worker the next) while it still has pieces to hand out: no thread
//   makes more than one wake-up call, and a short call wakes only the
//   workers that arrive in time to take part. After a call, the workers
//   poll for the next one (pause instructions for 20 microseconds, then
//   yielding their core between polls) only when that call came back to
//   back, within poll_window (500 microseconds) of the end of the pool's
//   previous call, and for at most poll_window; otherwise they go back to
//   sleep at once. So a host calling at a frame rate (30 or 60 frames a
//   second: each pool called once per frame) pays, per call, one wake-up
//   per worker that joins in (on virtual machines some tens of microseconds
//   of CPU, and of delay, each) and nothing between frames; a host calling
//   back to back keeps the workers awake (a few microseconds per call) and
//   pays at most poll_window of CPU per worker after its last call. A
//   caller waiting for the workers' last pieces polls the same way for at
//   most poll_window, then sleeps.
#ifndef IMAGING_BASE_THREADPOOL_H
#define IMAGING_BASE_THREADPOOL_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "echo_processing.h"

namespace echo_processing {

class ThreadPool;

namespace thread_pool_detail {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "a futex word is a plain 32-bit word");

// Blocks while word holds expected, until wake_one; may return early (a
// signal, a stale wake-up), so callers test their condition again.
inline void sleep_while(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept
{
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
            nullptr, nullptr, 0);
#else
    if (word.load(std::memory_order_acquire) == expected)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
#endif
}

// Wakes a thread sleeping on word, if any.
inline void wake_one(std::atomic<std::uint32_t>& word) noexcept
{
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
#else
    (void)word;
#endif
}

inline void cpu_relax() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Hands out the indices 0 .. count - 1 of one call, each exactly once, to any
// number of threads. Every thread claims once more after the last index, so
// the counter runs past count; it is 64 bits wide so that it cannot wrap for
// a count close to INT_MAX (a 32-bit one would hand out negative indices).
class PieceCounter {
public:
    // Starts a call of count pieces at index first (0 but in tests).
    void reset(int count, int first = 0) noexcept
    {
        count_ = count;
        next_.store(first, std::memory_order_relaxed);
    }

    // The next index, or -1 once every index has been handed out.
    int claim() noexcept
    {
        const std::int64_t i = next_.fetch_add(1, std::memory_order_relaxed);
        return i < count_ ? static_cast<int>(i) : -1;
    }

private:
    std::atomic<std::int64_t> next_{0};
    std::int64_t count_ = 0;
};

// Internal switches of a pool, for the benchmarks and tests that compare it
// with workers that always sleep at once. Not for hosts.
struct Tuning {
    // Whether the workers may poll between back-to-back calls (the default).
    static void set_polling(ThreadPool& pool, bool on) noexcept;
};

} // namespace thread_pool_detail

class ThreadPool {
public:
    // More workers than the kernel has thread ids (4,194,304 on Linux) can
    // never start: such a count is refused at once, with the error a refused
    // thread gives, before anything is allocated.
    static constexpr size_t max_threads = size_t{1} << 22;

    // A pool without workers would accept tasks and never run them, so a
    // count of 0 starts one worker. When the system refuses a thread part of
    // the way, the workers already started are stopped and joined before the
    // error leaves the constructor.
    explicit ThreadPool(size_t threads)
    {
        if (threads == 0)
            threads = 1;
        if (threads > max_threads)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "more worker threads than the system can have");
        worker_states.reset(new Worker[threads]);
        workers.reserve(threads);
        try {
            for (size_t i = 0; i < threads; ++i)
                workers.emplace_back([this, i] { worker_loop(i); });
        } catch (...) {
            shut_down();
            throw;
        }
    }

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    ThreadPool(ThreadPool&&) = delete;
    ThreadPool& operator=(ThreadPool&&) = delete;

    // Queues f(args...) and returns the future of its result. The arguments
    // are bound by copy now. Throws std::runtime_error once the pool is being
    // destroyed.
    template <class F, class... Args>
    auto enqueue(F&& f, Args&&... args)
        -> std::future<std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>&...>>
    {
        using return_type = std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>&...>;

        auto task = std::make_shared<std::packaged_task<return_type()>>(
            std::bind(std::forward<F>(f), std::forward<Args>(args)...));
        std::future<return_type> res = task->get_future();
        {
            std::unique_lock<std::mutex> lock(queue_mutex);
            if (stop)
                throw std::runtime_error("enqueue on stopped ThreadPool");
            tasks.emplace([task]() { (*task)(); });
            queued.fetch_add(1, std::memory_order_seq_cst);
        }
        // One sleeping worker is enough: awake ones see the queue by
        // themselves.
        for (size_t i = 0; i < workers.size(); ++i)
            if (ring(worker_states[i]))
                break;
        return res;
    }

    // Stops the pool; the queued tasks still run before the workers end.
    ~ThreadPool() { shut_down(); }

    size_t size() const noexcept { return workers.size(); }

    // Calls task(i) for i = 0 .. count - 1, from several threads at once, and
    // returns when every call has finished (the contract above says who runs
    // what, the exception rule and the nested-call fallback). Nothing is
    // allocated.
    template <class Task>
    void run_indexed(int count, const Task& task)
    {
        run_job(count, &call_piece<Task>, static_cast<const void*>(&task));
    }

    // The same rule, always in the calling thread (for callers without a pool).
    template <class Task>
    static void run_indexed_here(int count, const Task& task)
    {
        run_here(count, &call_piece<Task>, static_cast<const void*>(&task));
    }

private:
    friend struct thread_pool_detail::Tuning;

    using clock = std::chrono::steady_clock;
    using piece_function = void (*)(const void* context, int index);

    // Polling bounds: pause instructions at first, then yielding the core at
    // every poll (so that the threads doing work, of this pool or another,
    // keep the cores: polling with pauses alone made a chain of three
    // components on three pools ten times slower). A wake-up costs about
    // 55-75 us on virtual machines, so polling pays only for calls that
    // follow one another closely; poll_window is both the longest poll and
    // the gap under which calls count as back to back.
    static constexpr std::chrono::microseconds pause_phase{20};
    static constexpr std::chrono::microseconds poll_window{500};

    // ---- Workers: one state per worker, on its own cache line ----

    struct alignas(64) Worker {
        // The worker's run_indexed slot: (call number << 2) | phase (below).
        std::atomic<std::uint64_t> slot{0};
        // Futex word: 1 while the worker sleeps (or is about to); whoever
        // wakes it swaps it to 0 first, so that one wake-up call is made.
        std::atomic<std::uint32_t> asleep{0};
        // A flag on the worker's own stack, set by a destructor running in
        // one of this worker's tasks: the worker then touches nothing of the
        // pool again.
        bool* pool_gone = nullptr;
    };

    // Wakes w if it sleeps; true when it did. The caller has just published
    // the work with a sequentially consistent operation, and a worker going
    // to sleep looks for work after announcing it: one of the two sees the
    // other.
    static bool ring(Worker& w) noexcept
    {
        if (w.asleep.load(std::memory_order_seq_cst) == 0 ||
            w.asleep.exchange(0, std::memory_order_seq_cst) == 0)
            return false;
        thread_pool_detail::wake_one(w.asleep);
        return true;
    }

    // ---- The queue of enqueue ----

    // Runs the oldest queued task, if any. Touches nothing of the pool once
    // the task has started: the task may destroy the pool.
    bool run_queued()
    {
        if (queued.load(std::memory_order_seq_cst) == 0)
            return false;
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(queue_mutex);
            if (tasks.empty())
                return false;
            task = std::move(tasks.front());
            tasks.pop();
            queued.fetch_sub(1, std::memory_order_relaxed);
        }
        task();
        return true;
    }

    // ---- run_indexed: the current call and the slot state machine ----
    //
    // For each call the caller posts the slots of the workers it invites
    // (posted), wakes the first of them if it sleeps and works on the pieces
    // itself. A worker takes part by waking the next invited worker, moving
    // its own slot from posted to taken, claiming pieces until none is left,
    // then setting done. Once every piece has been
    // claimed, the caller withdraws the invitations not taken (posted to
    // done), so it never waits for a wake-up, and waits for the workers that
    // did take part.

    static constexpr std::uint64_t phase_mask = 3;
    static constexpr std::uint64_t posted = 1; // invited to the current call
    static constexpr std::uint64_t taken = 2;  // the worker is taking part
    static constexpr std::uint64_t done = 3;   // finished, or withdrawn by the caller

    struct Call {
        // A call is using the workers: any other runs in its own thread.
        std::atomic<bool> dispatching{false};
        std::uint64_t number = 0;
        // The call's pieces: written by the caller before it posts the
        // slots, read by the workers after they have taken theirs.
        piece_function function = nullptr;
        const void* context = nullptr;
        alignas(64) thread_pool_detail::PieceCounter next;
        std::mutex error_mutex;
        std::exception_ptr error;
        int error_index = INT_MAX;
        // Futex word of the caller sleeping until a worker is done.
        std::atomic<std::uint32_t> caller_asleep{0};
        // Workers invited to the current call: worker_states[0 .. invited).
        // Atomic: a worker whose invitation was withdrawn may still read it
        // while the caller starts the next call.
        std::atomic<size_t> invited{0};
        // Whether the workers poll after the current call (it came back to
        // back and polling is allowed).
        std::atomic<bool> poll_after{false};
        std::atomic<bool> polling_allowed{true};
        // End of the previous call that used the workers (caller only).
        clock::time_point last_end{};
    };

    template <class Task>
    static void call_piece(const void* context, int index)
    {
        (*static_cast<const Task*>(context))(index);
    }

    static void run_here(int count, piece_function f, const void* context)
    {
        std::exception_ptr first_error;
        for (int i = 0; i < count; ++i) {
            try {
                f(context, i);
            } catch (...) {
                if (!first_error)
                    first_error = std::current_exception();
            }
        }
        if (first_error)
            std::rethrow_exception(first_error);
    }

    void run_job(int count, piece_function f, const void* context)
    {
        if (count <= 0)
            return;
        if (count == 1 || call.dispatching.exchange(true, std::memory_order_acquire)) {
            run_here(count, f, context);
            return;
        }
        struct Release {
            std::atomic<bool>& flag;
            ~Release() { flag.store(false, std::memory_order_release); }
        } release{call.dispatching};

        const clock::time_point start = clock::now();
        call.poll_after.store(call.polling_allowed.load(std::memory_order_relaxed) &&
                                  start - call.last_end <= poll_window,
                              std::memory_order_relaxed);
        call.function = f;
        call.context = context;
        call.next.reset(count);
        call.error = nullptr;
        call.error_index = INT_MAX;

        const size_t invited = std::min(workers.size(), static_cast<size_t>(count - 1));
        call.invited.store(invited, std::memory_order_relaxed);
        ++call.number;
        const std::uint64_t posted_state = (call.number << 2) | posted;
        const std::uint64_t done_state = (call.number << 2) | done;
        // The call's fields above are published by these stores.
        for (size_t i = 0; i < invited; ++i)
            worker_states[i].slot.store(posted_state, std::memory_order_seq_cst);
        ring_invited(0, posted_state);

        work_on_call();

        // Every piece has been claimed; withdraw the invitations nobody took
        // and wait for the workers that did take part.
        for (size_t i = 0; i < invited; ++i) {
            std::uint64_t expected = posted_state;
            if (!worker_states[i].slot.compare_exchange_strong(expected, done_state,
                                                               std::memory_order_acq_rel))
                wait_for(worker_states[i], done_state);
        }
        call.last_end = clock::now();

        // Every piece has finished: raise the first failure, if any.
        if (call.error) {
            std::exception_ptr error = std::move(call.error);
            call.error = nullptr;
            std::rethrow_exception(error);
        }
    }

    // Claims and runs pieces of the current call until none is left.
    void work_on_call() noexcept
    {
        for (;;) {
            const int i = call.next.claim();
            if (i < 0)
                return;
            try {
                call.function(call.context, i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(call.error_mutex);
                if (i < call.error_index) {
                    call.error_index = i;
                    call.error = std::current_exception();
                }
            }
        }
    }

    // Polls ready() with pauses, then yields between polls; true once it
    // holds, false when the deadline has passed without it.
    template <class Ready>
    static bool poll_until(const Ready& ready, clock::time_point deadline)
    {
        const clock::time_point start = clock::now();
        for (unsigned n = 1;; ++n) {
            if (ready())
                return true;
            if ((n & 15) != 0) {
                thread_pool_detail::cpu_relax();
                continue;
            }
            const clock::time_point now = clock::now();
            if (now > deadline)
                return false;
            if (now - start > pause_phase)
                std::this_thread::yield();
        }
    }

    // The caller's wait for a worker taking part in the call.
    void wait_for(Worker& w, std::uint64_t done_state)
    {
        const auto finished = [&] { return w.slot.load(std::memory_order_acquire) == done_state; };
        if (poll_until(finished, clock::now() + poll_window))
            return;
        for (;;) {
            call.caller_asleep.store(1, std::memory_order_seq_cst);
            if (w.slot.load(std::memory_order_seq_cst) == done_state)
                break;
            thread_pool_detail::sleep_while(call.caller_asleep, 1);
        }
        call.caller_asleep.store(0, std::memory_order_relaxed);
    }

    // Wakes invited worker i if it sleeps and its invitation still stands.
    // The caller wakes worker 0, and each worker, as it takes part, the next
    // one: a wake-up call costs the waker about 10 microseconds on virtual
    // machines, so no thread makes more than one per call, and once every
    // piece has been taken (the invitations withdrawn) nobody more is woken,
    // which keeps a short call from waking workers it has no work for.
    void ring_invited(size_t i, std::uint64_t posted_state) noexcept
    {
        if (i < call.invited.load(std::memory_order_relaxed) &&
            worker_states[i].slot.load(std::memory_order_seq_cst) == posted_state)
            ring(worker_states[i]);
    }

    // Takes part in a call worker i was invited to; false when there is none
    // (or the caller has withdrawn the invitation).
    bool take_part(size_t i)
    {
        Worker& w = worker_states[i];
        std::uint64_t s = w.slot.load(std::memory_order_acquire);
        if ((s & phase_mask) != posted)
            return false;
        // Before taking part: the caller never waits for this wake-up.
        ring_invited(i + 1, s);
        if (!w.slot.compare_exchange_strong(s, (s & ~phase_mask) | taken,
                                            std::memory_order_acq_rel))
            return false;
        work_on_call();
        w.slot.store((s & ~phase_mask) | done, std::memory_order_seq_cst);
        if (call.caller_asleep.load(std::memory_order_seq_cst) != 0 &&
            call.caller_asleep.exchange(0, std::memory_order_seq_cst) != 0)
            thread_pool_detail::wake_one(call.caller_asleep);
        return true;
    }

    bool has_work(const Worker& w) const noexcept
    {
        return (w.slot.load(std::memory_order_seq_cst) & phase_mask) == posted ||
               queued.load(std::memory_order_seq_cst) > 0 || stop.load(std::memory_order_seq_cst);
    }

    void sleep_until_rung(Worker& w) noexcept
    {
        w.asleep.store(1, std::memory_order_seq_cst);
        if (!has_work(w))
            thread_pool_detail::sleep_while(w.asleep, 1);
        w.asleep.store(0, std::memory_order_relaxed);
    }

    void worker_loop(size_t i)
    {
        Worker& w = worker_states[i];
        bool pool_gone = false;
        w.pool_gone = &pool_gone;
        for (;;) {
            // Read first: once stop is seen, an empty queue stays empty.
            const bool stopping = stop.load(std::memory_order_seq_cst);
            if (take_part(i))
                continue;
            if (run_queued()) {
                if (pool_gone)
                    return; // the pool no longer exists
                continue;
            }
            if (stopping)
                return; // every queued task has run
            // Idle: poll while the calls come back to back, else sleep.
            if (call.poll_after.load(std::memory_order_relaxed) &&
                poll_until([this, &w] { return has_work(w); }, clock::now() + poll_window))
                continue;
            sleep_until_rung(w);
        }
    }

    void shut_down() noexcept
    {
        {
            std::unique_lock<std::mutex> lock(queue_mutex);
            stop.store(true, std::memory_order_seq_cst);
        }
        for (size_t i = 0; i < workers.size(); ++i)
            ring(worker_states[i]);
        // Destroyed from one of its own tasks: that worker cannot join
        // itself; it runs what is left in the queue here, and is let go.
        const std::thread::id self = std::this_thread::get_id();
        size_t own = workers.size();
        for (size_t i = 0; i < workers.size(); ++i)
            if (workers[i].get_id() == self)
                own = i;
        if (own < workers.size())
            while (run_queued()) {
            }
        for (size_t i = 0; i < workers.size(); ++i) {
            if (i == own) {
                workers[i].detach();
                *worker_states[i].pool_gone = true;
            } else {
                workers[i].join();
            }
        }
    }

    // ---- Members ----

    std::vector<std::thread> workers;
    std::unique_ptr<Worker[]> worker_states;

    // The queue: tasks and stop are guarded by queue_mutex; queued and stop
    // are also read without it by workers looking for work.
    std::queue<std::function<void()>> tasks;
    std::mutex queue_mutex;
    std::atomic<bool> stop{false};
    std::atomic<int> queued{0};

    Call call;
};

inline void thread_pool_detail::Tuning::set_polling(ThreadPool& pool, bool on) noexcept
{
    pool.call.polling_allowed.store(on, std::memory_order_relaxed);
}

} // namespace echo_processing

#ifndef ECHO_PROCESSING_NO_GLOBAL_NAMES
using echo_processing::ThreadPool;
#endif

#endif // IMAGING_BASE_THREADPOOL_H
