// Worker pool: ordering, draining on destruction, exceptions kept in futures,
// the light path of the processing calls, and the range helpers built on it.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ThreadPool.h"
#include "range_tasks.h"

TEST(ThreadPool, OneWorkerRunsTasksInSubmissionOrder)
{
    std::vector<int> order;
    std::vector<std::future<bool>> futures;
    {
        ThreadPool pool(1);
        for (int i = 0; i < 50; ++i)
            futures.push_back(pool.enqueue([&order](int k) { order.push_back(k); return true; }, i));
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

TEST(ThreadPool, ThrowingTaskKeepsItsExceptionAndTheNextTaskRuns)
{
    ThreadPool pool(1);
    auto bad = pool.enqueue([]() -> bool { throw std::logic_error("task failed"); });
    auto good = pool.enqueue([](int a, int b) { return a + b; }, 2, 3);
    bad.wait();
    EXPECT_THROW(bad.get(), std::logic_error);
    EXPECT_EQ(5, good.get());
}

TEST(ThreadPool, ZeroThreadsStillRunsTasks)
{
    ThreadPool pool(0);
    auto f = pool.enqueue([] { return 7; });
    ASSERT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(7, f.get());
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
    EXPECT_EQ((std::vector<task_range>{{0, 1}, {2, 1}, {2, 1}, {2, 1}}), split_remainder_first(2, 4));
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

TEST(RangeTasks, CountBelowOneIsTakenAsOne)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, checked_range_count(0));
    EXPECT_EQ(1, checked_range_count(-4));
    EXPECT_EQ(3, checked_range_count(3));
    EXPECT_EQ("Warning, number of thread must be at least 1, taking 1 instead of 0\n"
              "Warning, number of thread must be at least 1, taking 1 instead of -4\n",
              testing::internal::GetCapturedStdout());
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
void run_on(const std::shared_ptr<ThreadPool>& pool, int count, Task& task)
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
                    ASSERT_EQ(1, runs[static_cast<size_t>(i)].load()) << name_of(pool) << ", " << count;
                    ASSERT_EQ(i + 1, written[static_cast<size_t>(i)]) << name_of(pool) << ", " << count;
                }
            }
        }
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

// With pieces long enough, the calling thread cannot do them all before the
// workers join in: polling ones at once, sleeping ones once woken.
TEST(RangeRunner, WorkersTakePartInLongCalls)
{
    auto pool = std::make_shared<ThreadPool>(3);
    for (int round = 0; round < 4; ++round) {
        if (round >= 2) // long enough for the workers to stop polling and sleep
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        std::mutex m;
        std::set<std::thread::id> threads;
        auto piece = [&](int) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::lock_guard<std::mutex> lock(m);
            threads.insert(std::this_thread::get_id());
        };
        pool->run_indexed(4, piece);
        EXPECT_GE(threads.size(), 2u) << round;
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
            EXPECT_EQ(count == 1 ? "last piece" : "middle piece", raised) << name_of(pool) << ", " << count;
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
            pthread_attr_t attr;
            pthread_attr_init(&attr);
            pthread_attr_setstacksize(&attr, 8u << 20);
            pthread_setattr_default_np(&attr);
            long pages = 0;
            std::ifstream("/proc/self/statm") >> pages;
            rlimit limit;
            limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (512u << 20);
            limit.rlim_max = limit.rlim_cur;
            setrlimit(RLIMIT_AS, &limit);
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
