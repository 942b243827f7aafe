// SPDX-License-Identifier: Apache-2.0
// Worker pool: ordering, draining on destruction (also from one of its own
// tasks), exceptions kept in futures, the light path of the processing calls,
// what the workers cost between calls, and the range helpers built on it.
// Nothing here depends on how fast the machine hands a core to a thread:
// the tests that do are in test_base_pool_timing.
#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ThreadPool.h"
#include "support/range_task_support.h"
#include "internal/range_tasks.h"
#include "internal/thread_pool_internal.h"
#include "pool/call.h"
#include "support/thread_limit.h"
#include "support/watched_pool.h"

using echo_processing::range_tasks::checked_range_count;
using echo_processing::range_tasks::task_range;
using range_task_support::run_range_tasks;
using range_task_support::split_balanced;
using range_task_support::split_remainder_first;
using watched_pool::HeldHandOffs;
using watched_pool::WatchedPool;

TEST(ThreadPool, OneWorkerRunsTasksInSubmissionOrder)
{
    std::vector<int> order;
    std::vector<std::future<bool>> futures;
    {
        ThreadPool pool(1);
        for (int i = 0; i < 50; ++i)
            futures.push_back(pool.enqueue(
                [&order](int k) {
                    order.push_back(k);
                    return true;
                },
                i));
        for (auto& f : futures)
            f.wait();
    }
    ASSERT_EQ(50u, order.size());
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(i, order[static_cast<size_t>(i)]);
}

TEST(ThreadPool, DestructionRunsEveryQueuedTask)
{
    std::atomic<int> done{0};
    std::vector<std::future<void>> futures;
    {
        ThreadPool pool(2);
        for (int i = 0; i < 40; ++i)
            futures.push_back(pool.enqueue([&done] {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ++done;
            }));
    }
    EXPECT_EQ(40, done.load());
    for (auto& f : futures)
        EXPECT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(0)));
}

// A pool destroyed from one of its own tasks (the last shared_ptr to it
// dropped there) used to end the process ("Resource deadlock avoided": the
// worker joined itself). The destroying worker now runs what is still
// queued, the others are joined, and it ends once its task returns. The last
// reference is dropped in the task's body, or is the task's own capture
// (dropped after the task has run).
TEST(ThreadPool, DestroyedFromItsOwnTask)
{
    for (size_t workers : {1u, 3u}) {
        for (bool in_body : {true, false}) {
            auto pool = std::make_shared<ThreadPool>(workers);
            std::promise<void> gate;
            std::shared_future<void> opened = gate.get_future().share();
            auto holder = std::make_shared<std::shared_ptr<ThreadPool>>(pool);
            std::future<void> first;
            if (in_body)
                first = pool->enqueue([holder, opened] {
                    opened.wait();
                    holder->reset();
                });
            else
                first = pool->enqueue([held = pool, opened] { opened.wait(); });
            std::atomic<int> ran{0};
            std::vector<std::future<void>> later;
            for (int i = 0; i < 6; ++i)
                later.push_back(pool->enqueue([&ran] {
                    std::this_thread::sleep_for(std::chrono::microseconds(300));
                    ran.fetch_add(1);
                }));
            if (!in_body)
                holder.reset();
            pool.reset(); // the task now holds the last reference
            gate.set_value();
            first.wait();
            for (auto& f : later)
                f.wait();
            EXPECT_EQ(6, ran.load())
                << workers << " workers, " << (in_body ? "in the body" : "capture");
        }
    }
}

// A count above the pools' ceiling, 1,024 threads on every machine, is
// refused at once, with the error of a refused thread, before anything is
// allocated or started. Such counts used to start threads until the system
// refused one: 25 to 34 s for 100,000, and 30,000 succeeded after 12 s (a
// count close to INT_MAX tried to allocate 128 GiB). The ceiling itself
// starts.
TEST(ThreadPool, CountAboveTheCeilingIsRefusedAtOnce)
{
    EXPECT_EQ(1024u, ThreadPool::max_threads);
    EXPECT_EQ(ThreadPool::max_threads, ThreadPool(ThreadPool::max_threads).size());
    for (size_t count : {ThreadPool::max_threads + 1, size_t{100000}, (size_t{1} << 22) + 1,
                         static_cast<size_t>(INT_MAX), SIZE_MAX}) {
        try {
            ThreadPool pool(count);
            ADD_FAILURE() << count << " workers started";
        } catch (const std::system_error& e) {
            EXPECT_EQ(std::errc::resource_unavailable_try_again, e.code()) << count;
        }
    }
}

TEST(ThreadPool, ThrowingTaskKeepsItsExceptionAndTheNextTaskRuns)
{
    ThreadPool pool(1);
    auto bad = pool.enqueue([]() -> bool { throw std::logic_error("task failed"); });
    auto good = pool.enqueue([](int a, int b) { return a + b; }, 2, 3);
    bad.wait();
    EXPECT_THROW(bad.get(), std::logic_error);
    EXPECT_EQ(5, good.get());
}

// Queued tasks run on a worker, not in the thread that queues them, whatever
// the pool's size (a pool of 0 is a pool of 1).
TEST(ThreadPool, ZeroAndOneThreadsStillRunTasksOnAWorker)
{
    for (size_t threads : {0u, 1u, 3u}) {
        ThreadPool pool(threads);
        EXPECT_EQ(std::max<size_t>(threads, 1), pool.size());
        const std::thread::id caller = std::this_thread::get_id();
        auto f = pool.enqueue([caller] { return std::this_thread::get_id() != caller ? 7 : -1; });
        ASSERT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(10))) << threads;
        EXPECT_EQ(7, f.get()) << threads;
    }
}

namespace {

// What enqueue of the 3.0 headers compiled into a host: a packaged task and
// its two functions, through the library's entry point of that version.
template <class T>
void run_packaged(void* task)
{
    std::unique_ptr<T> owned(static_cast<T*>(task));
    (*owned)();
}

template <class T>
void drop_packaged(void* task)
{
    delete static_cast<T*>(task);
}

template <class R>
std::future<R> enqueue_as_3_0(ThreadPool& pool, std::function<R()> f)
{
    using task_type = std::packaged_task<R()>;
    auto* task = new task_type(std::move(f));
    std::future<R> res = task->get_future();
    echo_processing::pool_tuning::enqueue_opaque(pool, &run_packaged<task_type>,
                                                 &drop_packaged<task_type>, task);
    return res;
}

} // namespace

// Hosts built with the 3.0 headers queue their tasks through the old entry
// point: the tasks run in order, their results and exceptions reach their
// futures, mixed with the tasks of hosts built with these headers.
TEST(ThreadPool, TasksOfHostsBuiltWithOlderHeadersStillRun)
{
    ThreadPool pool(1);
    std::vector<int> order;
    std::vector<std::future<int>> old_style;
    std::vector<std::future<int>> new_style;
    for (int i = 0; i < 10; ++i) {
        old_style.push_back(enqueue_as_3_0<int>(pool, [&order, i] {
            order.push_back(2 * i);
            return i;
        }));
        new_style.push_back(pool.enqueue([&order, i] {
            order.push_back(2 * i + 1);
            return -i;
        }));
    }
    std::future<int> failing =
        enqueue_as_3_0<int>(pool, []() -> int { throw std::logic_error("old task failed"); });
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(i, old_style[static_cast<size_t>(i)].get());
        EXPECT_EQ(-i, new_style[static_cast<size_t>(i)].get());
    }
    EXPECT_THROW(failing.get(), std::logic_error);
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i)
        expected[static_cast<size_t>(i)] = i;
    EXPECT_EQ(expected, order);
}

TEST(RangeTasks, BalancedSplitTables)
{
    struct Case {
        int count, n;
        std::vector<task_range> expected;
    };
    const Case cases[] = {
        {10, 4, {{0, 3}, {3, 6}, {6, 8}, {8, 10}}},
        {1, 8, {{0, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}}},
        {36, 8, {{0, 5}, {5, 10}, {10, 15}, {15, 20}, {20, 24}, {24, 28}, {28, 32}, {32, 36}}},
        {0, 3, {{0, 0}, {0, 0}, {0, 0}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, split_balanced(c.count, c.n)) << c.count << " in " << c.n;
}

TEST(RangeTasks, RemainderFirstSplitTables)
{
    EXPECT_EQ((std::vector<task_range>{{0, 3}, {4, 6}, {7, 9}}), split_remainder_first(10, 3));
    EXPECT_EQ((std::vector<task_range>{{0, 1}, {2, 1}, {2, 1}, {2, 1}}),
              split_remainder_first(2, 4));
    EXPECT_EQ((std::vector<task_range>{{0, 6}}), split_remainder_first(7, 1));
}

TEST(RangeTasks, EightWorkersWithEmptyRangesCompleteEveryTask)
{
    auto pool = std::make_shared<ThreadPool>(8);
    std::mutex m;
    std::vector<task_range> seen;
    run_range_tasks(pool, split_balanced(1, 8), [&](int first, int end) {
        std::lock_guard<std::mutex> lock(m);
        seen.emplace_back(first, end);
        return true;
    });
    EXPECT_EQ(8u, seen.size());

    // Without a pool the ranges run in the calling thread, in order.
    std::vector<task_range> inline_seen;
    run_range_tasks(nullptr, split_balanced(5, 2), [&](int first, int end) {
        inline_seen.emplace_back(first, end);
        return true;
    });
    EXPECT_EQ((std::vector<task_range>{{0, 3}, {3, 5}}), inline_seen);
}

// A component's thread count below 1 would divide by zero; one above the
// pools' ceiling used to split every call into that many pieces (INT_MAX
// pieces took minutes). Each is taken as the nearest count allowed, 1 or
// the ceiling, with a warning; large frames then take four pieces a thread.
TEST(RangeTasks, CountsOutsideOneToTheCeilingAreTakenAsTheNearest)
{
    const std::string below = "Warning, number of thread must be at least 1, taking 1 instead of ";
    const std::string above =
        "Warning, number of thread must be at most 1024, taking 1024 instead of ";
    const long long small = 512 * 512;
    const long long large = 2048LL * 2048;
    struct Case {
        int threads;
        long long pixels;
        int count, pieces;
        std::string warning;
    };
    const Case cases[] = {
        {0, small, 1, 1, below + "0\n"},
        {-4, small, 1, 1, below + "-4\n"},
        {INT_MIN, large, 1, 1, below + "-2147483648\n"},
        {3, small, 3, 3, ""},
        {3, large, 3, 12, ""},
        {1024, small, 1024, 1024, ""},
        {1024, large, 1024, 4096, ""},
        {1025, small, 1024, 1024, above + "1025\n"},
        {100000, large, 1024, 4096, above + "100000\n"},
        {INT_MAX, small, 1024, 1024, above + "2147483647\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.count, checked_range_count(c.threads)) << c.threads;
        EXPECT_EQ(c.warning, testing::internal::GetCapturedStdout()) << c.threads;
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.pieces, echo_processing::range_tasks::piece_count(c.threads, c.pixels))
            << c.threads << " threads, " << c.pixels << " pixels";
        EXPECT_EQ(c.warning, testing::internal::GetCapturedStdout()) << c.threads;
    }
}

// ---------------------------------------------------------------------------
// The light path of the processing calls: run_indexed.

namespace {

// Pools of 1, 3 and 8 workers, and no pool (the calling thread alone).
std::vector<std::shared_ptr<ThreadPool>> pools_and_none()
{
    return {nullptr, std::make_shared<ThreadPool>(1), std::make_shared<ThreadPool>(3),
            std::make_shared<ThreadPool>(8)};
}

template <class Task>
void run_on(const std::shared_ptr<ThreadPool>& pool, int count, const Task& task)
{
    if (pool)
        pool->run_indexed(count, task);
    else
        ThreadPool::run_indexed_here(count, task);
}

std::string name_of(const std::shared_ptr<ThreadPool>& pool)
{
    return pool ? "pool of " + std::to_string(pool->size()) : "no pool";
}

} // namespace

TEST(RangeRunner, EveryPieceRunsOnceAndIsDoneOnReturn)
{
    for (const auto& pool : pools_and_none()) {
        for (int count : {0, 1, 2, 3, 7, 8, 9, 64, 600}) {
            for (int repeat = 0; repeat < 20; ++repeat) {
                std::vector<std::atomic<int>> runs(static_cast<size_t>(count));
                std::vector<int> written(static_cast<size_t>(count), 0);
                auto piece = [&](int i) {
                    runs[static_cast<size_t>(i)].fetch_add(1);
                    written[static_cast<size_t>(i)] = i + 1; // plain write, read after the call
                };
                run_on(pool, count, piece);
                for (int i = 0; i < count; ++i) {
                    ASSERT_EQ(1, runs[static_cast<size_t>(i)].load())
                        << name_of(pool) << ", " << count;
                    ASSERT_EQ(i + 1, written[static_cast<size_t>(i)])
                        << name_of(pool) << ", " << count;
                }
            }
        }
    }
}

// Every thread of a call claims once more after the last piece, so the
// shared piece counter runs past the count: with a count within (threads - 1)
// of INT_MAX a 32-bit counter wrapped and handed out negative indices. The
// counter is started near the end here (running INT_MAX pieces would take
// minutes).
TEST(RangeRunner, PieceCounterNeverWrapsNearIntMax)
{
    for (int left : {0, 1, 5}) {
        echo_processing::thread_pool_detail::piece_counter counter;
        counter.reset(INT_MAX, INT_MAX - left);
        std::vector<std::vector<int>> claimed(8);
        std::vector<std::thread> threads;
        for (auto& mine : claimed)
            threads.emplace_back([&counter, &mine] {
                for (int k = 0; k < 2000; ++k) {
                    const int i = counter.claim();
                    if (i != -1)
                        mine.push_back(i);
                }
            });
        for (auto& t : threads)
            t.join();
        std::multiset<int> all;
        for (const auto& mine : claimed)
            all.insert(mine.begin(), mine.end());
        std::multiset<int> expected;
        for (int i = INT_MAX - left; i < INT_MAX; ++i)
            expected.insert(i);
        EXPECT_EQ(expected, all) << left << " pieces left";
    }
}

TEST(RangeRunner, OnePieceRunsInTheCallingThread)
{
    for (const auto& pool : pools_and_none()) {
        std::thread::id ran_on;
        auto piece = [&](int) { ran_on = std::this_thread::get_id(); };
        run_on(pool, 1, piece);
        EXPECT_EQ(std::this_thread::get_id(), ran_on) << name_of(pool);
    }
}

TEST(RangeRunner, FailingPiecesLetTheOthersFinishThenTheFirstIsRaised)
{
    for (const auto& pool : pools_and_none()) {
        for (int count : {1, 3, 8, 12}) {
            std::atomic<int> finished{0};
            std::atomic<int> running{0};
            auto piece = [&](int i) {
                running.fetch_add(1);
                std::this_thread::sleep_for(std::chrono::microseconds(200 * (count - i)));
                running.fetch_sub(1);
                finished.fetch_add(1);
                if (i == count - 1)
                    throw std::runtime_error("last piece");
                if (i == count / 2)
                    throw std::logic_error("middle piece");
            };
            std::string raised;
            try {
                run_on(pool, count, piece);
            } catch (const std::exception& e) {
                raised = e.what();
                // Nothing of the call is still running when the error leaves.
                EXPECT_EQ(0, running.load()) << name_of(pool) << ", " << count;
            }
            EXPECT_EQ(count, finished.load()) << name_of(pool) << ", " << count;
            EXPECT_EQ(count == 1 ? "last piece" : "middle piece", raised)
                << name_of(pool) << ", " << count;
        }
        // The pool goes on working after a failed call.
        std::atomic<int> after{0};
        auto piece = [&](int) { after.fetch_add(1); };
        run_on(pool, 8, piece);
        EXPECT_EQ(8, after.load()) << name_of(pool);
    }
}

TEST(RangeRunner, NestedAndConcurrentCallsOnOnePoolComplete)
{
    auto pool = std::make_shared<ThreadPool>(4);
    // A piece that itself runs pieces on the same pool (they run where it runs).
    std::atomic<int> inner{0};
    auto outer_piece = [&](int) {
        auto inner_piece = [&](int) { inner.fetch_add(1); };
        pool->run_indexed(5, inner_piece);
    };
    pool->run_indexed(6, outer_piece);
    EXPECT_EQ(30, inner.load());

    // Two threads calling at once: every piece of both calls runs once.
    std::atomic<int> a{0};
    std::atomic<int> b{0};
    std::thread other([&] {
        auto piece = [&](int) { a.fetch_add(1); };
        for (int r = 0; r < 200; ++r)
            pool->run_indexed(7, piece);
    });
    auto piece = [&](int) { b.fetch_add(1); };
    for (int r = 0; r < 200; ++r)
        pool->run_indexed(9, piece);
    other.join();
    EXPECT_EQ(1400, a.load());
    EXPECT_EQ(1800, b.load());
}

TEST(RangeRunner, QueuedTasksAndCallsShareTheWorkers)
{
    for (size_t workers : {1u, 2u}) {
        ThreadPool pool(workers);
        std::mutex m;
        std::vector<int> started;
        std::vector<std::future<bool>> futures;
        for (int i = 0; i < 30; ++i) {
            futures.push_back(pool.enqueue(
                [&](int k) {
                    std::lock_guard<std::mutex> lock(m);
                    started.push_back(k);
                    return true;
                },
                i));
            std::atomic<int> n{0};
            auto piece = [&](int) { n.fetch_add(1); };
            pool.run_indexed(3, piece);
            ASSERT_EQ(3, n.load());
        }
        for (auto& f : futures)
            f.wait();
        ASSERT_EQ(30u, started.size());
        // One worker starts the queued tasks in submission order.
        if (workers == 1) {
            for (int i = 0; i < 30; ++i)
                EXPECT_EQ(i, started[static_cast<size_t>(i)]);
        }
    }
}

// Several threads calling one pool at once, with pieces of varied length
// (so that calls run alone, with some workers or all, and the pool's piece
// times keep changing), failing pieces, nested calls and queued tasks in
// between: every piece runs once and every task once.
TEST(RangeRunner, StressMixedCallsAndTasks)
{
    for (size_t threads : {2u, 5u}) {
        ThreadPool pool(threads);
        std::atomic<int> task_runs{0};
        std::atomic<int> bad_calls{0};
        std::vector<std::thread> callers;
        for (unsigned seed = 1; seed <= 3; ++seed) {
            callers.emplace_back([&pool, &task_runs, &bad_calls, seed] {
                std::uint32_t state = seed * 2654435761u;
                const auto next = [&state](std::uint32_t n) {
                    state = state * 1664525u + 1013904223u;
                    return (state >> 8) % n;
                };
                std::vector<std::future<void>> tasks;
                for (int call = 0; call < 150; ++call) {
                    const int count = 1 + static_cast<int>(next(12));
                    const int piece_us = static_cast<int>(next(4) == 0 ? next(400) : next(5));
                    const int failing =
                        next(8) == 0 ? static_cast<int>(next(static_cast<std::uint32_t>(count)))
                                     : -1;
                    const bool nested = next(10) == 0;
                    std::vector<std::atomic<int>> runs(static_cast<size_t>(count));
                    auto piece = [&](int i) {
                        runs[static_cast<size_t>(i)].fetch_add(1);
                        const auto end =
                            std::chrono::steady_clock::now() + std::chrono::microseconds(piece_us);
                        while (std::chrono::steady_clock::now() < end) {
                        }
                        if (nested) {
                            std::atomic<int> inner{0};
                            pool.run_indexed(3, [&inner](int) { inner.fetch_add(1); });
                            if (inner.load() != 3)
                                throw std::logic_error("nested call");
                        }
                        if (i == failing)
                            throw std::runtime_error("piece failed");
                    };
                    bool raised = false;
                    try {
                        pool.run_indexed(count, piece);
                    } catch (const std::runtime_error&) {
                        raised = true;
                    } catch (...) {
                        bad_calls.fetch_add(1);
                    }
                    bool once = true;
                    for (const auto& r : runs)
                        once = once && r.load() == 1;
                    if (!once || raised != (failing >= 0))
                        bad_calls.fetch_add(1);
                    if (next(6) == 0)
                        tasks.push_back(pool.enqueue([&task_runs] { task_runs.fetch_add(1); }));
                }
                for (auto& t : tasks)
                    t.get();
            });
        }
        for (auto& c : callers)
            c.join();
        EXPECT_EQ(0, bad_calls.load()) << threads << " threads";
        EXPECT_GT(task_runs.load(), 0);
    }
}

TEST(ThreadPool, DestructionStopsPollingAndSleepingWorkers)
{
    for (int round = 0; round < 20; ++round) {
        ThreadPool pool(8);
        std::atomic<int> n{0};
        auto piece = [&](int) { n.fetch_add(1); };
        pool.run_indexed(8, piece);
        if (round % 2 == 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(5)); // workers asleep
        EXPECT_EQ(8, n.load());
    }
}

// A call wakes the sleeping workers it invites in one system call. It used
// to make one per worker: the system could run the first one on the
// caller's processor and stop the caller for milliseconds before it woke
// the next (2 ms instead of 1 for a 2048 x 2048 smoothing at a frame rate).
// The hand-offs are held, so that every call of pieces of a millisecond or
// more invites all 7 workers whatever this machine's wake-up latency, and
// each call starts with every worker asleep. (Whether the woken workers come
// in time is the timing program's test.)
TEST(ThreadPoolWorkers, OneWakeUpCallPerCall)
{
    const HeldHandOffs held(echo_processing::pool_tuning::HandOffs{3e3, 60e3, 2e3});
    WatchedPool watched(8);
    ASSERT_EQ(7u, watched.workers.size());
    auto piece = [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    watched.pool->run_indexed(8, piece); // the piece time of this kind of call
    const int calls = 4;
    std::uint64_t made = 0;
    for (int call = 0; call < calls; ++call) {
        ASSERT_TRUE(watched.wait_until_asleep());
        const std::uint64_t before = echo_processing::pool_tuning::wake_up_calls(*watched.pool);
        watched.pool->run_indexed(8, piece);
        made += echo_processing::pool_tuning::wake_up_calls(*watched.pool) - before;
    }
    EXPECT_EQ(static_cast<std::uint64_t>(calls), made) << "wake-up calls for " << calls << " calls";
}

TEST(ThreadPoolIdle, CallWakesOnlyTheWorkersItInvites)
{
    WatchedPool watched(8);
    ASSERT_EQ(7u, watched.workers.size());
    const std::vector<long> before = watched.sleeps();
    for (int call = 0; call < 20; ++call) {
        auto piece = [](int) { std::this_thread::sleep_for(std::chrono::microseconds(200)); };
        watched.pool->run_indexed(2, piece);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::vector<long> after = watched.sleeps();
    int woken = 0;
    for (size_t i = 0; i < after.size(); ++i)
        woken += after[i] != before[i] ? 1 : 0;
    EXPECT_LE(woken, 1);
}

// After a call that came alone (frames far apart), the workers go to sleep
// at once: they used to poll for up to 2 ms after every call, about
// 10 x 4 x 2 ms of CPU here. Waking up and taking a piece cost tens of
// microseconds; the bound is half a millisecond per worker and call.
TEST(ThreadPoolIdle, WorkersSleepAtOnceAfterACallThatCameAlone)
{
    WatchedPool watched(4);
    ASSERT_EQ(3u, watched.workers.size());
    const long long before = watched.cpu_ns();
    ASSERT_GE(before, 0) << "no per-thread CPU time in /proc";
    for (int call = 0; call < 10; ++call) {
        auto piece = [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
        watched.pool->run_indexed(5, piece);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const long long used = watched.cpu_ns() - before;
    EXPECT_LT(used, 20'000'000LL) << "ns of worker CPU for 10 calls";
}

// When the system refuses a thread part of the way, the workers already
// started are stopped and joined and the error leaves the constructor (it
// used to hang, destroying the condition variable they were waiting on).
TEST(ThreadPoolDeathTest, RefusedThreadStopsTheStartedWorkers)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "address-space limits do not mix with the sanitizers' shadow memory";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(30); // a hang ends the child with SIGALRM
            limit_threads_by_address_space(512u << 20);
            try {
                ThreadPool pool(1000);
                std::_Exit(3); // every thread started: the limit did not bite
            } catch (const std::system_error&) {
                std::_Exit(0);
            }
        },
        testing::ExitedWithCode(0), "");
#endif
}
