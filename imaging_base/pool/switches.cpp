// SPDX-License-Identifier: Apache-2.0
// The switches of the tests and benchmarks (internal/thread_pool_internal.h).
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "internal/thread_pool_internal.h"
#include "pool/state.h"

namespace echo_processing {

using namespace thread_pool_detail;

tuning thread_pool_detail::new_pool_tuning() noexcept { return tuning{}; }

void pool_tuning::set_polling(ThreadPool& pool, bool on) noexcept
{
    thread_pool_access::of(pool).polling_allowed.store(on, std::memory_order_relaxed);
}

std::size_t pool_tuning::started_workers(const ThreadPool& pool) noexcept
{
    return thread_pool_access::of(pool).started.load(std::memory_order_acquire);
}

std::size_t pool_tuning::sleeping_workers(const ThreadPool& pool) noexcept
{
    const auto& s = thread_pool_access::of(pool);
    const std::size_t running = s.started.load(std::memory_order_acquire);
    std::size_t asleep = 0;
    for (std::size_t i = 0; i < running; ++i)
        asleep += s.workers[i].asleep.still_up() ? 1 : 0;
    return asleep;
}

std::uint64_t pool_tuning::wake_up_calls(const ThreadPool& pool) noexcept
{
    return thread_pool_access::of(pool).words.calls();
}

void pool_tuning::hold_hand_offs(const HandOffs* hand_offs) noexcept
{
    const auto ns = [](double v) { return static_cast<std::int64_t>(std::max(1.0, v)); };
    process_hand_offs.poll_latency.hold(hand_offs != nullptr ? ns(hand_offs->poll_ns) : 0);
    process_hand_offs.wake_latency.hold(hand_offs != nullptr ? ns(hand_offs->wake_ns) : 0);
    process_hand_offs.wake_call.hold(hand_offs != nullptr ? ns(hand_offs->wake_call_ns) : 0);
}

std::size_t pool_tuning::workers_worth(const HandOffs& hand_offs, int pieces, double piece_ns,
                                       std::size_t awake, std::size_t asleep) noexcept
{
    const thread_pool_detail::hand_offs c{hand_offs.poll_ns, hand_offs.wake_ns,
                                          hand_offs.wake_call_ns};
    return thread_pool_detail::workers_worth(tuning{}, c, pieces, piece_ns, awake, asleep);
}

void pool_tuning::enqueue_opaque(ThreadPool& pool, void (*run)(void*), void (*drop)(void*),
                                 void* task)
{
    thread_pool_access::enqueue_opaque(pool, run, drop, task);
}

void pool_tuning::pause_after_taking_workers(ThreadPool& pool, void (*pause)(void* context),
                                             void* context) noexcept
{
    auto& s = thread_pool_access::of(pool);
    s.pause_context.store(context, std::memory_order_relaxed);
    s.pause.store(pause, std::memory_order_release);
}

} // namespace echo_processing
