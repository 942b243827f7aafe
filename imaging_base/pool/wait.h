// SPDX-License-Identifier: Apache-2.0
// How the pool's threads wait: sleeping on a futex word until woken, waking
// sleepers, polling a condition for a bounded time, and the clock they read.
// The only part of the pool that talks to the kernel about waiting.
#ifndef IMAGING_BASE_POOL_WAIT_H
#define IMAGING_BASE_POOL_WAIT_H

#if !defined(__linux__)
#error "echo_processing needs Linux: its worker pool sleeps and wakes its threads on futexes"
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace echo_processing {
namespace thread_pool_detail {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "a futex word is a plain 32-bit word");

// Nanoseconds of the steady clock: every time the pool measures or compares.
inline std::int64_t now_ns() noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Blocks while word holds expected, until woken; may return early (a signal,
// a stale wake-up), so callers test their condition again.
void sleep_while(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept;

// Wakes one thread sleeping on word, if any.
void wake_one(std::atomic<std::uint32_t>& word) noexcept;

// Threads sharing a futex word, each on its own bit: sleep_on_bit is
// sleep_while for the thread of `bit`, and wake_bits wakes, in one system
// call, every thread sleeping on word whose bit is in bits.
void sleep_on_bit(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                  std::uint32_t bit) noexcept;
void wake_bits(std::atomic<std::uint32_t>& word, std::uint32_t bits) noexcept;

// A pause of the processor inside a polling loop (it frees the core's
// shared resources for its sibling thread).
inline void cpu_relax() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// How poll_until polls: with pause instructions for pause_ns, then yielding
// the core between polls; the clock is read once every clock_mask + 1 polls
// (a power of two).
struct poll_pace {
    std::int64_t pause_ns;
    unsigned clock_mask;
};

// Polls ready() until it holds (true) or the clock passes deadline_ns
// (false).
template <class Ready>
bool poll_until(const Ready& ready, std::int64_t deadline_ns, const poll_pace& pace)
{
    const std::int64_t start = now_ns();
    for (unsigned n = 1;; ++n) {
        if (ready())
            return true;
        if ((n & pace.clock_mask) != 0) {
            cpu_relax();
            continue;
        }
        const std::int64_t now = now_ns();
        if (now > deadline_ns)
            return false;
        if (now - start > pace.pause_ns)
            std::this_thread::yield();
    }
}

} // namespace thread_pool_detail
} // namespace echo_processing

#endif // IMAGING_BASE_POOL_WAIT_H
