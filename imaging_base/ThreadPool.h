// Fixed set of worker threads taking tasks from one first-in first-out queue.
//
// A pool never changes its number of threads: a new thread count means a new
// pool. Destroying a pool lets every queued task run, then joins the workers.
//
// Beside the queue, run_indexed is a light path for the processing calls: it
// runs one call's numbered pieces of work on the calling thread and the
// workers, allocates nothing and waits for the pieces through one state word
// per worker instead of one future per piece. After a piece of work the
// workers keep polling for a bounded time before they go to sleep, so that a
// host calling frame after frame does not pay a thread wake-up per call.
#ifndef IMAGING_BASE_THREADPOOL_H
#define IMAGING_BASE_THREADPOOL_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

class ThreadPool {
public:
    // A pool without workers would accept tasks and never run them, so a
    // count of 0 starts one worker. When the system refuses a thread part of
    // the way, the workers already started are stopped and joined before the
    // error leaves the constructor.
    explicit ThreadPool(size_t threads)
    {
        if (threads == 0)
            threads = 1;
        slots.reset(new Slot[threads]);
        workers.reserve(threads);
        try {
            for (size_t i = 0; i < threads; ++i)
                workers.emplace_back([this, i] { worker_loop(slots[i]); });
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
    // are bound by copy now.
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
            queued.fetch_add(1, std::memory_order_relaxed);
        }
        condition.notify_one();
        return res;
    }

    // Stops the pool; the queued tasks still run before the workers end.
    ~ThreadPool() { shut_down(); }

    size_t size() const noexcept { return workers.size(); }

    // Runs task(i) for i = 0 .. count - 1 and returns when every one has
    // finished. The calling thread takes part: with one piece of work, or
    // when the pool is already running another caller's pieces (a nested or
    // concurrent call), everything runs in the calling thread, in order.
    // Which thread runs which piece is not fixed, so the pieces must not
    // depend on it. A piece that throws does not stop the others: once all
    // have finished, the exception of the lowest-numbered failing piece is
    // raised again here. Nothing is allocated.
    template <class Task>
    void run_indexed(int count, Task& task)
    {
        run_job(count, &call_piece<Task>, const_cast<void*>(static_cast<const void*>(&task)));
    }

    // The same rule, always in the calling thread (for callers without a pool).
    template <class Task>
    static void run_indexed_here(int count, Task& task)
    {
        run_here(count, &call_piece<Task>, const_cast<void*>(static_cast<const void*>(&task)));
    }

private:
    using piece_function = void (*)(void* context, int index);

    // One state word per worker, on its own cache line:
    // (call number << 2) | phase.
    struct alignas(64) Slot {
        std::atomic<std::uint64_t> state{0};
    };
    static constexpr std::uint64_t phase_mask = 3;
    static constexpr std::uint64_t posted = 1; // invited to the current call
    static constexpr std::uint64_t taken = 2;  // the worker is taking part
    static constexpr std::uint64_t done = 3;   // finished, or withdrawn by the caller

    // After a piece of work a worker polls with pause instructions for a
    // short while, then yields its core at every poll (so that the threads
    // doing work, of this pool or of another, keep the cores: polling with
    // pauses alone made a chain of three components on three pools ten
    // times slower), and sleeps once nothing has come for a while. A caller
    // waiting for the last pieces does the same; a wake-up costs tens of
    // microseconds, little beside a wait that has already lasted longer.
    static constexpr std::chrono::microseconds pause_phase{20};
    static constexpr std::chrono::microseconds poll_phase{2000};

    template <class Task>
    static void call_piece(void* context, int index)
    {
        (*static_cast<Task*>(context))(index);
    }

    static void cpu_relax() noexcept
    {
#if defined(__x86_64__) || defined(__i386__)
        _mm_pause();
#endif
    }

    static void run_here(int count, piece_function f, void* context)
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

    void run_job(int count, piece_function f, void* context)
    {
        if (count <= 0)
            return;
        // One call at a time uses the workers; any other runs on its own.
        if (count == 1 || dispatching.exchange(true, std::memory_order_acquire)) {
            run_here(count, f, context);
            return;
        }
        struct Release {
            std::atomic<bool>& flag;
            ~Release() { flag.store(false, std::memory_order_release); }
        } release{dispatching};

        job_function = f;
        job_context = context;
        job_count = count;
        job_next.store(0, std::memory_order_relaxed);
        job_error = nullptr;
        job_error_index = INT_MAX;

        const size_t invited = std::min(workers.size(), static_cast<size_t>(count - 1));
        ++call_number;
        const std::uint64_t posted_state = (call_number << 2) | posted;
        const std::uint64_t done_state = (call_number << 2) | done;
        // The job's fields above are published by these stores.
        for (size_t i = 0; i < invited; ++i)
            slots[i].state.store(posted_state, std::memory_order_seq_cst);
        if (sleepers.load(std::memory_order_seq_cst) > 0) {
            // A worker counted as sleeping is inside the wait or about to
            // test its slot under the lock: taking the lock first means it
            // either sees the posted state or receives the notification.
            { std::lock_guard<std::mutex> lock(queue_mutex); }
            condition.notify_all();
        }

        work_on_job();

        // Every piece has been claimed; withdraw the invitations nobody took
        // and wait for the workers that did take part.
        for (size_t i = 0; i < invited; ++i) {
            std::uint64_t expected = posted_state;
            if (!slots[i].state.compare_exchange_strong(expected, done_state,
                                                        std::memory_order_acq_rel))
                wait_for(slots[i], done_state);
        }

        // Every piece has finished: raise the first failure, if any.
        if (job_error) {
            std::exception_ptr error = std::move(job_error);
            job_error = nullptr;
            std::rethrow_exception(error);
        }
    }

    // Claims and runs pieces of the current call until none is left.
    void work_on_job() noexcept
    {
        for (;;) {
            const int i = job_next.fetch_add(1, std::memory_order_relaxed);
            if (i >= job_count)
                return;
            try {
                job_function(job_context, i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(job_error_mutex);
                if (i < job_error_index) {
                    job_error_index = i;
                    job_error = std::current_exception();
                }
            }
        }
    }

    // Polls ready() with pauses, then yields between polls; true once it
    // holds, false when the polling time has passed without it.
    template <class Ready>
    static bool poll_for(const Ready& ready)
    {
        const auto start = std::chrono::steady_clock::now();
        for (unsigned n = 1;; ++n) {
            if (ready())
                return true;
            if ((n & 15) != 0) {
                cpu_relax();
                continue;
            }
            const auto waited = std::chrono::steady_clock::now() - start;
            if (waited > poll_phase)
                return false;
            if (waited > pause_phase)
                std::this_thread::yield();
        }
    }

    // The caller's wait for a worker taking part in the call.
    void wait_for(Slot& slot, std::uint64_t done_state)
    {
        if (poll_for([&] { return slot.state.load(std::memory_order_acquire) == done_state; }))
            return;
        std::unique_lock<std::mutex> lock(done_mutex);
        caller_waiting.store(true, std::memory_order_seq_cst);
        done_condition.wait(lock, [&] {
            return slot.state.load(std::memory_order_seq_cst) == done_state;
        });
        caller_waiting.store(false, std::memory_order_relaxed);
    }

    static bool is_posted(const Slot& slot) noexcept
    {
        return (slot.state.load(std::memory_order_seq_cst) & phase_mask) == posted;
    }

    // Takes part in a call this worker was invited to; false when there is
    // none (or the caller has withdrawn the invitation).
    bool take_part(Slot& slot)
    {
        std::uint64_t s = slot.state.load(std::memory_order_acquire);
        if ((s & phase_mask) != posted)
            return false;
        if (!slot.state.compare_exchange_strong(s, (s & ~phase_mask) | taken,
                                                std::memory_order_acq_rel))
            return false;
        work_on_job();
        slot.state.store((s & ~phase_mask) | done, std::memory_order_seq_cst);
        if (caller_waiting.load(std::memory_order_seq_cst)) {
            std::lock_guard<std::mutex> lock(done_mutex);
            done_condition.notify_all();
        }
        return true;
    }

    // Runs the oldest queued task, if any.
    bool run_queued()
    {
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

    void worker_loop(Slot& slot)
    {
        for (;;) {
            if (take_part(slot) || run_queued())
                continue;
            // Polls for work for a while before sleeping.
            if (!stop.load(std::memory_order_relaxed) && poll_for([this, &slot] {
                    return is_posted(slot) || queued.load(std::memory_order_relaxed) > 0 ||
                           stop.load(std::memory_order_relaxed);
                }))
                continue;
            std::unique_lock<std::mutex> lock(queue_mutex);
            sleepers.fetch_add(1, std::memory_order_seq_cst);
            condition.wait(lock, [this, &slot] { return stop || !tasks.empty() || is_posted(slot); });
            sleepers.fetch_sub(1, std::memory_order_relaxed);
            if (stop && tasks.empty() && !is_posted(slot))
                return; // every queued task has run
        }
    }

    void shut_down() noexcept
    {
        {
            std::unique_lock<std::mutex> lock(queue_mutex);
            stop.store(true, std::memory_order_relaxed);
        }
        condition.notify_all();
        for (std::thread& worker : workers)
            worker.join();
    }

    std::vector<std::thread> workers;
    std::queue<std::function<void()>> tasks;
    std::mutex queue_mutex;
    std::condition_variable condition;
    // Written under the lock; polling workers also read it without.
    std::atomic<bool> stop{false};

    // Queue state seen by polling workers without the lock.
    std::atomic<int> queued{0};
    std::atomic<int> sleepers{0};

    // The light path: one call at a time, described by the job fields below
    // (written by the caller before it posts the slots, read by the workers
    // after they have taken their slot).
    std::unique_ptr<Slot[]> slots;
    std::atomic<bool> dispatching{false};
    std::uint64_t call_number = 0;
    piece_function job_function = nullptr;
    void* job_context = nullptr;
    int job_count = 0;
    alignas(64) std::atomic<int> job_next{0};
    std::mutex job_error_mutex;
    std::exception_ptr job_error;
    int job_error_index = INT_MAX;
    std::atomic<bool> caller_waiting{false};
    std::mutex done_mutex;
    std::condition_variable done_condition;
};

#endif // IMAGING_BASE_THREADPOOL_H
