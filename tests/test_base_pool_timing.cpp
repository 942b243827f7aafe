// SPDX-License-Identifier: Apache-2.0
// The worker pool against the wall clock: workers that arrive in time for
// long calls, every worker of a pool reached, calls that found every worker
// at once, and workers kept polling by back-to-back calls. Each outcome depends on how fast this
// machine hands a core to a woken thread, so these tests carry the ctest label "timing": they run
// in their own preset (cmake --workflow --preset timing), never in the fast loop, which tests the
// same decisions without a clock (test_base_pool_policy, test_base_thread_pool).
#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "SigProc2D.h"
#include "ThreadPool.h"
#include "internal/thread_pool_internal.h"
#include "support/image_test_support.h"
#include "support/message_capture.h"
#include "support/quiet_stdout.h"
#include "support/watched_pool.h"

using watched_pool::HeldHandOffs;
using watched_pool::WatchedPool;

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

// A pool of n threads is the caller and n - 1 workers, and a call of long
// pieces reaches every worker. A pool of n used to start n workers, of which
// a call of n pieces invited n - 1: the last one never worked.
TEST(ThreadPoolWorkers, LongCallsReachEveryWorker)
{
    for (size_t n : {2u, 3u, 8u}) {
        WatchedPool watched(n);
        EXPECT_EQ(n - 1, watched.workers.size()) << "threads started by a pool of " << n;
        std::set<pid_t> took_part;
        size_t most_in_one_call = 0;
        for (int call = 0; call < 6; ++call) {
            std::mutex m;
            std::set<pid_t> threads;
            auto piece = [&](int) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                std::lock_guard<std::mutex> lock(m);
                threads.insert(gettid());
            };
            watched.pool->run_indexed(static_cast<int>(n), piece);
            took_part.insert(threads.begin(), threads.end());
            most_in_one_call = std::max(most_in_one_call, threads.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(10)); // the workers fall asleep
        }
        for (pid_t worker : watched.workers)
            EXPECT_EQ(1u, took_part.count(worker))
                << "a worker of a pool of " << n << " never took a piece";
        EXPECT_EQ(n, most_in_one_call) << "threads in the fullest call, pool of " << n;
    }
}

// A call wakes the sleeping workers it invites in one system call. It used
// to make one per worker: the system could run the first one on the
// caller's processor and stop the caller for milliseconds before it woke
// the next (2 ms instead of 1 for a 2048 x 2048 smoothing at a frame rate).
TEST(ThreadPoolWorkers, OneWakeUpCallPerCallAndTheWokenWorkersCome)
{
    WatchedPool watched(8);
    ASSERT_EQ(7u, watched.workers.size());
    auto piece = [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
    watched.pool->run_indexed(8, piece); // the piece time of this kind of call
    std::this_thread::sleep_for(std::chrono::milliseconds(10)); // the workers fall asleep
    const int calls = 4;
    int full_calls = 0;
    const std::uint64_t before = echo_processing::pool_tuning::wake_up_calls(*watched.pool);
    for (int call = 0; call < calls; ++call) {
        std::mutex m;
        std::set<std::thread::id> threads;
        watched.pool->run_indexed(8, [&](int i) {
            piece(i);
            std::lock_guard<std::mutex> lock(m);
            threads.insert(std::this_thread::get_id());
        });
        full_calls += threads.size() == 8 ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::uint64_t made = echo_processing::pool_tuning::wake_up_calls(*watched.pool) - before;
    EXPECT_GE(full_calls, 1) << "calls on all 8 threads";
    EXPECT_LE(made, static_cast<std::uint64_t>(calls)) << "wake-up calls for " << calls << " calls";
}

// Calls back to back find the workers polling, not asleep (a wake-up costs
// tens of microseconds per call); with polling switched off, the comparison
// the benchmarks make, the workers sleep after the calls they take part in.
// How often a woken worker gets a core in time (and so how often the pool
// finds a wake-up worth it) depends on the machine's load, so the second case
// is compared with the first, when its workers took part often enough to
// show a difference.
TEST(ThreadPoolIdle, BackToBackCallsKeepTheWorkersAwakeUnlessPollingIsOff)
{
    const int calls = 400;
    long slept[2] = {0, 0};
    int joined[2] = {0, 0};
    for (bool polling : {true, false}) {
        WatchedPool watched(3);
        ASSERT_EQ(2u, watched.workers.size());
        echo_processing::pool_tuning::set_polling(*watched.pool, polling);
        const std::vector<long> before = watched.sleeps();
        std::atomic<long> sum{0};
        const std::thread::id caller = std::this_thread::get_id();
        for (int call = 0; call < calls; ++call) {
            std::atomic<bool> elsewhere{false};
            auto piece = [&](int i) {
                if (std::this_thread::get_id() != caller)
                    elsewhere.store(true);
                const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
                while (std::chrono::steady_clock::now() < end)
                    sum.fetch_add(i, std::memory_order_relaxed);
            };
            watched.pool->run_indexed(3, piece);
            joined[polling ? 0 : 1] += elsewhere.load() ? 1 : 0;
        }
        const std::vector<long> after = watched.sleeps();
        for (size_t i = 0; i < after.size(); ++i)
            slept[polling ? 0 : 1] += after[i] - before[i];
    }
    EXPECT_LT(slept[0], calls / 4)
        << "times the polling workers slept during " << calls << " calls";
    if (joined[1] >= calls / 4) {
        EXPECT_GT(slept[1], slept[0])
            << "times the workers slept with polling off, against with it on";
    }
}

// A thread count of 100,000 is refused within a second wherever a count is
// set: the pool's constructor, the facade's edit and a component's own
// field. It used to start threads until the system refused one, 25 to 34 s.
TEST(ThreadPoolCeiling, CountOf100000IsRefusedWithinASecond)
{
    using clock = std::chrono::steady_clock;
    const auto seconds_of = [](const auto& step) {
        const clock::time_point start = clock::now();
        step();
        return std::chrono::duration<double>(clock::now() - start).count();
    };
    QuietStdout quiet_components;
    CapturedMessages messages;
    SigProc2D sp;
    image<int> gray(64, 48);
    const double pool = seconds_of([] {
        try {
            ThreadPool refused(100000);
        } catch (const std::system_error&) {
        }
    });
    const double edit = seconds_of([&sp] { sp.edit_LUT_thread_number(100000); });
    sp.LUT.thread_number = 100000;
    const double component = seconds_of([&] { sp.apply_LUT(ramp(64, 48), gray); });
    EXPECT_LT(pool, 1.0) << "s to refuse a pool of 100,000 threads";
    EXPECT_LT(edit, 1.0) << "s for the facade to refuse 100,000 threads";
    EXPECT_LT(component, 1.0) << "s for a call with a component count of 100,000";
    EXPECT_NE(std::string::npos, messages.str().find("keeping the pool of 1 threads"));
}
