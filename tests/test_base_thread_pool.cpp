// Worker pool: ordering, draining on destruction, exceptions kept in futures,
// and the range helpers built on it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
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
