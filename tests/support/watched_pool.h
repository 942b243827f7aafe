// SPDX-License-Identifier: Apache-2.0
// Test helper: a worker pool watched from /proc (its workers' thread ids,
// how often they went to sleep, their CPU time), a bounded wait until every
// worker sleeps, so that tests start from quiet workers without guessing how
// long the system takes to get them there, and the pools' hand-off
// estimates held for a test.
#ifndef TESTS_WATCHED_POOL_H
#define TESTS_WATCHED_POOL_H

#include <dirent.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ThreadPool.h"
#include "internal/thread_pool_internal.h"

namespace watched_pool {

// This process's thread ids.
inline std::set<pid_t> thread_ids()
{
    std::set<pid_t> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ids.insert(static_cast<pid_t>(std::atoll(entry->d_name)));
        closedir(dir);
    }
    return ids;
}

// The threads started since `before`: those of now that were not there.
inline std::vector<pid_t> threads_since(const std::set<pid_t>& before)
{
    std::vector<pid_t> started;
    for (pid_t id : thread_ids())
        if (before.count(id) == 0)
            started.push_back(id);
    return started;
}

// Times a thread went to sleep (voluntary context switches).
inline long sleeps_of(pid_t tid)
{
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::atol(line.c_str() + line.find(':') + 1);
    return -1;
}

// CPU time of a thread so far, in nanoseconds.
inline long long cpu_ns_of(pid_t tid)
{
    long long ns = -1;
    std::ifstream("/proc/self/task/" + std::to_string(tid) + "/schedstat") >> ns;
    return ns;
}

// Whether a thread is blocked in the kernel (state S).
inline bool blocked(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t name_end = all.rfind(')');
    return name_end != std::string::npos && name_end + 2 < all.size() && all[name_end + 2] == 'S';
}

// Every pool's hand-off estimates held at fixed values for the life of the
// object, so that the pools' choices do not depend on this machine's
// wake-up latency.
struct HeldHandOffs {
    explicit HeldHandOffs(const echo_processing::pool_tuning::HandOffs& h)
    {
        echo_processing::pool_tuning::hold_hand_offs(&h);
    }
    ~HeldHandOffs() { echo_processing::pool_tuning::hold_hand_offs(nullptr); }
    HeldHandOffs(const HeldHandOffs&) = delete;
    HeldHandOffs& operator=(const HeldHandOffs&) = delete;
};

// A pool of n threads with its workers' thread ids (the n - 1 threads it
// started), every worker asleep.
struct WatchedPool {
    explicit WatchedPool(size_t n)
    {
        const std::set<pid_t> before = thread_ids();
        pool = std::make_unique<echo_processing::ThreadPool>(n);
        workers = threads_since(before);
        wait_until_asleep();
    }

    // Waits until every worker has announced its sleep to the pool and is
    // blocked in the kernel; false if that takes over a minute (a machine
    // too loaded to say anything).
    bool wait_until_asleep() const
    {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (std::chrono::steady_clock::now() < give_up) {
            bool all = echo_processing::pool_tuning::sleeping_workers(*pool) == workers.size();
            for (pid_t id : workers)
                all = all && blocked(id);
            if (all)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    std::vector<long> sleeps() const
    {
        std::vector<long> v;
        for (pid_t id : workers)
            v.push_back(sleeps_of(id));
        return v;
    }

    long long cpu_ns() const
    {
        long long total = 0;
        for (pid_t id : workers)
            total += cpu_ns_of(id);
        return total;
    }

    std::unique_ptr<echo_processing::ThreadPool> pool;
    std::vector<pid_t> workers;
};

} // namespace watched_pool

#endif // TESTS_WATCHED_POOL_H
