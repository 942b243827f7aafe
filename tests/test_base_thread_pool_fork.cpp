// SPDX-License-Identifier: Apache-2.0
// Worker pools across fork(): a child inherits pools whose workers are the
// parent's threads, which do not exist in the child. It may still call,
// resize, destroy and exit with every pool and component it inherited.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "SigProc2D.h"
#include "ThreadPool.h"
#include "internal/thread_pool_internal.h"
#include "support/failing_new.h"
#include "support/image_test_support.h"
#include "support/quiet_stdout.h"

namespace {

// How a forked child ends: through exit, so that static destructors run,
// or through _exit. A child whose parent had tasks running at the fork
// takes _exit: their memory is lost in the child (their threads do not
// exist there), which a leak check at exit would report.
enum class ChildExit { normal, at_once };

// Runs body in a forked child, which exits with body's code as `how` says
// (or from within body); a hang ends it with SIGALRM. Returns a description
// of how the child ended: "exit 0" when all went well.
std::string in_child(const std::function<int()>& body, ChildExit how = ChildExit::normal)
{
    std::fflush(nullptr); // nothing buffered is written twice
    const pid_t pid = fork();
    if (pid < 0)
        return "fork failed";
    if (pid == 0) {
        alarm(30);
        int code = 70;
        try {
            code = body();
        } catch (...) {
            code = 71;
        }
        if (how == ChildExit::at_once)
            _exit(code);
        std::exit(code);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return "waitpid failed";
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// Runs count pieces on pool and says whether each ran exactly once.
bool every_piece_once(ThreadPool& pool, int count)
{
    std::vector<std::atomic<int>> runs(static_cast<size_t>(count));
    auto piece = [&runs](int i) { runs[static_cast<size_t>(i)].fetch_add(1); };
    pool.run_indexed(count, piece);
    for (const auto& r : runs)
        if (r.load() != 1)
            return false;
    return true;
}

// Keeps the workers of pool busy for a while, each with a long piece, so
// that the fork finds them inside a call or just out of one.
void work_on(ThreadPool& pool)
{
    auto piece = [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
    pool.run_indexed(static_cast<int>(pool.size()), piece);
}

// Gray levels of a ramp through the facade, flattened.
std::vector<int> gray_levels(SigProc2D& sp)
{
    image<int> out(64, 48);
    sp.apply_LUT(ramp(64, 48), out);
    std::vector<int> v;
    for (int i = 0; i < out.row_size(); ++i)
        for (int j = 0; j < out.column_size(); ++j)
            v.push_back(out.data[i][j]);
    return v;
}

// A facade in a static object, as a host may keep one: it is destroyed by
// exit() in the child too.
SigProc2D& static_facade()
{
    static SigProc2D sp;
    return sp;
}

// ThreadSanitizer keeps the parent's threads in its books after a fork and
// fails when a child's new thread reuses one of their ids: the cases whose
// child starts threads run without it.
#if defined(__SANITIZE_THREAD__)
#define SKIP_WHEN_CHILD_STARTS_THREADS()                                                           \
    GTEST_SKIP() << "a child's new threads under ThreadSanitizer"
#else
#define SKIP_WHEN_CHILD_STARTS_THREADS() (void)0
#endif

} // namespace

// Destroying an inherited pool used to join the parent's threads from the
// child: a crash in std::thread::join, or a wait for ever.
TEST(ThreadPoolFork, ChildDestroysInheritedPools)
{
    for (size_t threads : {1u, 2u, 8u}) {
        auto pool = std::make_unique<ThreadPool>(threads);
        work_on(*pool);
        EXPECT_EQ("exit 0", in_child([&pool] {
                      pool.reset();
                      return 0;
                  }))
            << threads << " threads";
        EXPECT_TRUE(every_piece_once(*pool, 8)) << "the parent's pool after the fork";
    }
}

// The child's inherited pool runs calls on the calling thread, with every
// piece once, and runs queued tasks on a worker it starts for them; tasks
// queued in the parent are not run in the child.
TEST(ThreadPoolFork, ChildCallsAndQueuesOnInheritedPools)
{
    SKIP_WHEN_CHILD_STARTS_THREADS();
    for (size_t threads : {1u, 3u, 8u}) {
        ThreadPool pool(threads);
        work_on(pool);
        std::promise<void> gate;
        std::shared_future<void> opened = gate.get_future().share();
        // Holds the workers of the parent, so that the next task stays queued.
        std::vector<std::future<void>> held;
        for (size_t i = 0; i < std::max<size_t>(threads - 1, 1); ++i)
            held.push_back(pool.enqueue([opened] { opened.wait(); }));
        std::atomic<int> parent_task_runs{0};
        std::future<void> queued =
            pool.enqueue([&parent_task_runs] { parent_task_runs.fetch_add(1); });
        EXPECT_EQ("exit 0", in_child(
                                [&] {
                                    if (echo_processing::pool_tuning::started_workers(pool) != 0)
                                        return 2;
                                    for (int count : {1, 2, 8, 100})
                                        if (!every_piece_once(pool, count))
                                            return 3;
                                    const std::thread::id caller = std::this_thread::get_id();
                                    std::future<bool> elsewhere = pool.enqueue(
                                        [caller] { return std::this_thread::get_id() != caller; });
                                    if (elsewhere.wait_for(std::chrono::seconds(10)) !=
                                            std::future_status::ready ||
                                        !elsewhere.get())
                                        return 4;
                                    if (parent_task_runs.load() != 0)
                                        return 5;
                                    try {
                                        queued.get();
                                        return 6;
                                    } catch (const std::future_error& e) {
                                        if (e.code() != std::future_errc::broken_promise)
                                            return 7;
                                    }
                                    return 0;
                                },
                                ChildExit::at_once))
            << threads << " threads";
        gate.set_value();
        queued.wait();
        EXPECT_EQ(1, parent_task_runs.load());
        EXPECT_TRUE(every_piece_once(pool, 8));
    }
}

// Through the facade: the child changes a component's thread count (which
// builds a new pool and destroys the inherited one), gets the same gray
// levels, and exits normally with a facade in a static object, whose
// destructor destroys its inherited pools. The edit used to hang, and the
// exit to crash.
TEST(ThreadPoolFork, ChildResizesFacadeComponentsAndExits)
{
    SKIP_WHEN_CHILD_STARTS_THREADS();
    QuietStdout quiet;
    SigProc2D& kept = static_facade();
    kept.edit_LUT_thread_number(4);
    kept.edit_filter_thread_number(3);
    kept.edit_scan_conv_thread_number(8);
    const std::vector<int> expected = gray_levels(kept);
    SigProc2D local;
    local.edit_LUT_thread_number(3);
    EXPECT_EQ(expected, gray_levels(local));

    EXPECT_EQ("exit 0", in_child([&] {
                  if (gray_levels(kept) != expected)
                      return 2;
                  kept.edit_LUT_thread_number(2);
                  if (gray_levels(kept) != expected)
                      return 3;
                  local.edit_LUT_thread_number(5);
                  if (gray_levels(local) != expected)
                      return 4;
                  kept.edit_LUT_thread_number(1);
                  if (gray_levels(kept) != expected)
                      return 5;
                  return 0; // exit(): the static facade is destroyed here
              }));
    EXPECT_EQ(expected, gray_levels(kept));
}

// A pool inherited through two forks (a grandchild) works the same.
TEST(ThreadPoolFork, GrandchildUsesAndDestroysThePool)
{
    SKIP_WHEN_CHILD_STARTS_THREADS();
    auto pool = std::make_unique<ThreadPool>(4);
    work_on(*pool);
    EXPECT_EQ("exit 0", in_child([&pool] {
                  std::future<int> f = pool->enqueue([] { return 5; });
                  if (f.get() != 5)
                      return 2;
                  // The worker done with the task (its future is ready a
                  // moment before), so that no task runs at the next fork.
                  for (int i = 0; i < 60'000; ++i) {
                      if (echo_processing::pool_tuning::sleeping_workers(*pool) == 1)
                          break;
                      std::this_thread::sleep_for(std::chrono::milliseconds(1));
                  }
                  const std::string grandchild = in_child([&pool] {
                      if (!every_piece_once(*pool, 16))
                          return 2;
                      std::future<int> g = pool->enqueue([] { return 6; });
                      if (g.get() != 6)
                          return 3;
                      pool.reset();
                      return 0;
                  });
                  if (grandchild != "exit 0")
                      return 3;
                  pool.reset();
                  return 0;
              }));
}

namespace {

// Workers held on a gate: every worker of a pool of `threads` runs a task
// that waits until the gate opens, so that the tasks queued after them stay
// queued.
struct HeldWorkers {
    HeldWorkers(ThreadPool& pool, size_t workers)
    {
        std::vector<std::future<void>> started;
        for (size_t i = 0; i < workers; ++i) {
            auto running = std::make_shared<std::promise<void>>();
            started.push_back(running->get_future());
            held.push_back(pool.enqueue([running, opened = opened] {
                running->set_value();
                opened.wait();
            }));
        }
        for (auto& f : started)
            all_running =
                all_running && f.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
    }
    ~HeldWorkers() { release(); }

    void release()
    {
        if (!released)
            gate.set_value();
        released = true;
        for (auto& f : held)
            f.wait();
    }

    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::vector<std::future<void>> held;
    bool all_running = true;
    bool released = false;
};

// Whether future reports a broken promise.
template <class T>
bool broken(std::future<T>& future)
{
    try {
        future.get();
        return false;
    } catch (const std::future_error& e) {
        return e.code() == std::future_errc::broken_promise;
    }
}

} // namespace

// A child waiting on the future of a task queued at the fork used to wait
// for ever: the child's copies of the parent's tasks were dropped only at
// its next enqueue on that pool or when the pool was destroyed. They are
// now broken in the fork handler itself. The future of the task running at
// the fork never becomes ready in the child (its thread does not exist
// there): the child must not wait for it.
TEST(ThreadPoolFork, ChildGetsABrokenPromiseForTasksQueuedAtTheFork)
{
    ThreadPool pool(2); // the caller and one worker
    HeldWorkers running(pool, 1);
    ASSERT_TRUE(running.all_running);
    std::future<int> queued = pool.enqueue([] { return 2; });
    EXPECT_EQ("exit 0", in_child(
                            [&] {
                                alarm(10); // a wait for ever ends the child with SIGALRM
                                if (!broken(queued))
                                    return 2;
                                if (running.held[0].wait_for(std::chrono::milliseconds(100)) ==
                                    std::future_status::ready)
                                    return 3;
                                return 0;
                            },
                            ChildExit::at_once));
    running.release();
    EXPECT_EQ(2, queued.get()) << "the parent runs its queued task";
}

namespace {

// Allocations counted around the pools' fork handlers: these handlers are
// registered after the pools' (which the first pool of the process
// registers), so that they run before the pools' in the parent and after
// them in the child.
std::atomic<bool> counting_fork{false};
long allocations_before_fork = 0;
long allocations_after_fork = 0;

void count_before_fork()
{
    if (counting_fork.load())
        allocations_before_fork = failing_new::calls.load();
}

void count_in_child()
{
    if (counting_fork.load())
        allocations_after_fork = failing_new::calls.load();
}

} // namespace

// The child's fork handler used to push the queued tasks into another
// deque: running out of memory there ended the child (the handler cannot
// fail). It now allocates nothing, however many tasks are queued (here
// more than a block of that deque held), and every queued task's future is
// broken in the child.
TEST(ThreadPoolFork, ChildHandlerAllocatesNothing)
{
    ThreadPool pool(3);
    static const int registered = pthread_atfork(&count_before_fork, nullptr, &count_in_child);
    ASSERT_EQ(0, registered);
    HeldWorkers workers(pool, 2);
    ASSERT_TRUE(workers.all_running);
    std::vector<std::future<int>> queued;
    for (int i = 0; i < 100; ++i)
        queued.push_back(pool.enqueue([i] { return i; }));
    counting_fork.store(true);
    const std::string child = in_child(
        [&] {
            const long made = allocations_after_fork - allocations_before_fork;
            if (made != 0)
                return 10 + static_cast<int>(std::min(made, 50L));
            for (auto& f : queued)
                if (!broken(f))
                    return 2;
            return 0;
        },
        ChildExit::at_once);
    counting_fork.store(false);
    EXPECT_EQ("exit 0", child) << "exit 1x: x - 10 allocations in the fork handlers";
    workers.release();
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(i, queued[static_cast<size_t>(i)].get());
}

// A call marks that it holds a pool's workers in two steps. When another
// thread, the one that held them last, forked between the two, the child
// kept the hold for ever (the thread that had taken it does not exist
// there), and every call of that pool in the child ran on its caller alone,
// even with a worker started. A caller is paused here right after taking
// the workers, while another thread forks.
TEST(ThreadPoolFork, HoldOfAThreadThatIsNotInTheChildIsLetGo)
{
    SKIP_WHEN_CHILD_STARTS_THREADS();
    ThreadPool pool(4);
    ASSERT_TRUE(every_piece_once(pool, 8)); // this thread held the workers last
    struct Pause {
        std::promise<void> paused;
        std::promise<void> resume;
        std::shared_future<void> resumed = resume.get_future().share();
        static void wait(void* context)
        {
            Pause& p = *static_cast<Pause*>(context);
            p.paused.set_value();
            p.resumed.wait();
        }
    } pause;
    std::future<void> paused = pause.paused.get_future();
    echo_processing::pool_tuning::pause_after_taking_workers(pool, &Pause::wait, &pause);
    std::thread other([&pool] { every_piece_once(pool, 8); });
    const bool other_paused = paused.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
    echo_processing::pool_tuning::pause_after_taking_workers(pool, nullptr, nullptr);
    // A queued task starts a worker in the child; then calls of long pieces
    // take it (a few tries, for a loaded machine).
    const auto child_calls_use_a_worker = [&pool] {
        if (pool.enqueue([] { return 1; }).get() != 1)
            return 2;
        const std::thread::id caller = std::this_thread::get_id();
        for (int call = 0; call < 20; ++call) {
            std::atomic<bool> elsewhere{false};
            pool.run_indexed(4, [&](int) {
                if (std::this_thread::get_id() != caller)
                    elsewhere.store(true);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            });
            if (elsewhere.load())
                return 0;
        }
        return 3;
    };
    // The child leaves by _exit: the paused thread's own allocations are the
    // parent's, which a leak check at exit cannot trace in the child.
    const std::string child =
        other_paused ? in_child(child_calls_use_a_worker, ChildExit::at_once) : "not paused";
    pause.resume.set_value();
    other.join();
    EXPECT_EQ("exit 0", child) << "exit 3: every call of the child ran on its caller alone";
    EXPECT_TRUE(every_piece_once(pool, 8));
}
