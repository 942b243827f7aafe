// SPDX-License-Identifier: Apache-2.0
// What handing work to another thread costs on this machine, without the
// pool: the figures behind the pool's typical hand-off estimates and its
// polling pace (imaging_base/pool/DESIGN.md).
//
// hand_offs/clock_read      one read of the steady clock
// hand_offs/pause           one pause instruction
// hand_offs/wake_call       the waker's time in one futex wake-up call that
//                           wakes a sleeping thread
// hand_offs/wake_latency    from just before that call to the woken thread
//                           running
// hand_offs/poll_arrival    from a store to a thread polling for it (pause
//                           instructions between reads) seeing it
// Between two hand-offs the other thread goes back to sleep (or polling)
// and the machine rests 1 ms, as between a host's calls. The last three
// report their median as the counter median_us (their time is the mean,
// which a thread preempted now and then pulls up).
#include <benchmark/benchmark.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using hand_off_clock = std::chrono::steady_clock;

std::int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               hand_off_clock::now().time_since_epoch())
        .count();
}

// Times each iteration by `measure` (ns), and reports their median.
template <class Measure>
void time_hand_offs(benchmark::State& state, const Measure& measure)
{
    std::vector<double> ns;
    ns.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
        ns.push_back(static_cast<double>(measure()));
        state.SetIterationTime(ns.back() * 1e-9);
    }
    std::nth_element(ns.begin(), ns.begin() + static_cast<std::ptrdiff_t>(ns.size() / 2), ns.end());
    state.counters["median_us"] = ns[ns.size() / 2] * 1e-3;
}

void clock_read(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(hand_off_clock::now());
}

void pause_instruction(benchmark::State& state)
{
    for (auto _ : state)
        __builtin_ia32_pause();
}

// A thread that sleeps on a futex word until it changes, notes when it runs,
// says it is done, and sleeps again.
class Sleeper {
public:
    Sleeper()
        : thread_([this] {
              std::uint32_t seen = 0;
              for (;;) {
                  while (word_.load() == seen)
                      syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_),
                              FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
                  seen = word_.load();
                  woke_at_.store(now_ns());
                  if (stop_.load())
                      return;
                  done_.store(seen);
              }
          })
    {
    }
    ~Sleeper()
    {
        stop_.store(true);
        word_.fetch_add(1);
        syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, 1, nullptr,
                nullptr, 0);
        thread_.join();
    }
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;

    // Wakes the sleeper; returns the waker's time in the system call and
    // the time from just before it to the sleeper running (ns).
    void wake(std::int64_t& call_ns, std::int64_t& latency_ns)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1)); // asleep again
        const std::uint32_t next = word_.fetch_add(1) + 1;
        const std::int64_t start = now_ns();
        syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, 1, nullptr,
                nullptr, 0);
        call_ns = now_ns() - start;
        while (done_.load() != next) {
        }
        latency_ns = woke_at_.load() - start;
    }

private:
    std::atomic<std::uint32_t> word_{0};
    std::atomic<std::uint32_t> done_{0};
    std::atomic<std::int64_t> woke_at_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The waker's time in the wake-up call (latency false), or from just before
// it to the woken thread running (true).
void wake_up(benchmark::State& state, bool latency)
{
    Sleeper s;
    time_hand_offs(state, [&s, latency] {
        std::int64_t call_ns = 0;
        std::int64_t latency_ns = 0;
        s.wake(call_ns, latency_ns);
        return latency ? latency_ns : call_ns;
    });
}

void poll_arrival(benchmark::State& state)
{
    std::atomic<std::int64_t> posted{0};
    std::atomic<std::int64_t> seen_at{0};
    std::atomic<bool> stop{false};
    std::thread poller([&] {
        std::int64_t last = 0;
        while (!stop.load()) {
            const std::int64_t p = posted.load();
            if (p != last) {
                seen_at.store(now_ns());
                last = p;
            }
            __builtin_ia32_pause();
        }
    });
    std::int64_t n = 0;
    time_hand_offs(state, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        seen_at.store(0);
        const std::int64_t start = now_ns();
        posted.store(++n);
        std::int64_t at = 0;
        while ((at = seen_at.load()) == 0) {
        }
        return at - start;
    });
    stop.store(true);
    poller.join();
}

const bool registered = [] {
    benchmark::RegisterBenchmark("hand_offs/clock_read", clock_read);
    benchmark::RegisterBenchmark("hand_offs/pause", pause_instruction);
    for (auto* b : {benchmark::RegisterBenchmark("hand_offs/wake_call", wake_up, false),
                    benchmark::RegisterBenchmark("hand_offs/wake_latency", wake_up, true),
                    benchmark::RegisterBenchmark("hand_offs/poll_arrival", poll_arrival)})
        b->Iterations(500)->UseManualTime()->Unit(benchmark::kMicrosecond);
    return true;
}();

} // namespace
