// SPDX-License-Identifier: Apache-2.0
// The switches of the tests and benchmarks (internal/thread_pool_internal.h).
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>

#include "internal/thread_pool_internal.h"
#include "pool/state.h"

namespace echo_processing {

using namespace thread_pool_detail;

namespace {

// The heuristic the pools built from now on run without.
std::atomic<int> new_pools_off{static_cast<int>(pool_tuning::heuristic::none)};

// The default tuning but for one heuristic, at its "off" value.
tuning without(pool_tuning::heuristic h) noexcept
{
    using pool_tuning::heuristic;
    // Each case below resets only the field or fields of one heuristic on a default tuning{}. The
    // none and count values leave the defaults whole, so new_pools_without(heuristic::none) brings
    // back the full tuning for later pools.
    constexpr double infinity = std::numeric_limits<double>::infinity();
    tuning t;
    switch (h) {
    case heuristic::polling: t.polling = false; break;
    case heuristic::warm_up: t.warm_up = false; break;
    case heuristic::caller_poll: t.caller_poll_ns = 0; break;
    case heuristic::tie_margin: t.tie_margin = 0.0; break;
    case heuristic::tiny_call_shortcut: t.no_worker_below_ns = 0.0; break;
    case heuristic::replanning: t.replan_factor = infinity; break;
    // Both estimate caps are set to infinity in one chained assignment.
    case heuristic::estimate_caps: t.poll_cap_ns = t.wake_call_cap_ns = infinity; break;
    case heuristic::estimate_decay: t.half_life_ns = 0.0; break;
    case heuristic::sample_bounds: t.bound_samples = false; break;
    case heuristic::records_by_count: t.key_by_count = false; break;
    case heuristic::none:
    case heuristic::count: break;
    }
    return t;
}

} // namespace

tuning thread_pool_detail::new_pool_tuning() noexcept
{
    // The heuristic is stored as an int and read back into the enum. A pool already built keeps
    // the tuning it was given, because state::tune is const; only pools built after a switch see
    // it.
    return without(static_cast<pool_tuning::heuristic>(new_pools_off.load()));
}

const char* pool_tuning::name_of(heuristic h) noexcept
{
    // The names are indexed by the enum's value, in declaration order.
    static const char* const names[] = {
        "polling",    "warm_up",       "caller_poll",    "tie_margin",    "tiny_call_shortcut",
        "replanning", "estimate_caps", "estimate_decay", "sample_bounds", "records_by_count"};
    // This assertion fails the build if a heuristic is added without a matching name, which keeps
    // every index below count valid.
    static_assert(sizeof names / sizeof names[0] == static_cast<std::size_t>(heuristic::count),
                  "a name per heuristic");
    const int i = static_cast<int>(h);
    // Any value outside [0, count), count itself included, gets "every" rather than reading past
    // the array.
    return i >= 0 && i < static_cast<int>(heuristic::count) ? names[i] : "every";
}

void pool_tuning::new_pools_without(heuristic off) noexcept
{
    new_pools_off.store(static_cast<int>(off));
}

void pool_tuning::set_polling(ThreadPool& pool, bool on) noexcept
{
    // The relaxed store orders nothing else; the pool reads the flag when it next decides whether
    // to poll.
    thread_pool_access::of(pool).polling_allowed.store(on, std::memory_order_relaxed);
}

std::size_t pool_tuning::started_workers(const ThreadPool& pool) noexcept
{
    return thread_pool_access::of(pool).started.load(std::memory_order_acquire);
}

std::size_t pool_tuning::sleeping_workers(const ThreadPool& pool) noexcept
{
    const auto& s = thread_pool_access::of(pool);
    // Only workers[0 .. started) are running, so the scan stops there.
    const std::size_t running = s.started.load(std::memory_order_acquire);
    std::size_t asleep = 0;
    // Workers keep sleeping and waking during the scan, so the result is a snapshot and not an
    // exact count at any single moment.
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
    // Every given value is clamped to at least 1 ns, for example 0.4 becomes 1. Only a null
    // hand_offs passes 0, so the two cases stay apart.
    const auto ns = [](double v) { return static_cast<std::int64_t>(std::max(1.0, v)); };
    process_hand_offs.poll_latency.hold(hand_offs != nullptr ? ns(hand_offs->poll_ns) : 0);
    process_hand_offs.wake_latency.hold(hand_offs != nullptr ? ns(hand_offs->wake_ns) : 0);
    process_hand_offs.wake_call.hold(hand_offs != nullptr ? ns(hand_offs->wake_call_ns) : 0);
}

std::size_t pool_tuning::workers_worth(const HandOffs& hand_offs, int pieces, double piece_ns,
                                       std::size_t awake, std::size_t asleep) noexcept
{
    // The public fields are copied in the order poll, wake, wake_call.
    const thread_pool_detail::hand_offs c{hand_offs.poll_ns, hand_offs.wake_ns,
                                          hand_offs.wake_call_ns};
    // This uses the default tuning{}, not new_pool_tuning(), so the new_pools_without switch has
    // no effect here.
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
    // The context is stored before the function, and the function is stored with release ordering.
    // A reader that loads pause with acquire ordering and finds it non-null therefore also sees
    // this context.
    s.pause_context.store(context, std::memory_order_relaxed);
    s.pause.store(pause, std::memory_order_release);
}

} // namespace echo_processing
