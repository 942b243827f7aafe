// SPDX-License-Identifier: Apache-2.0
// The pool's policy (policy.h): pure functions of what was measured.
#include "pool/policy.h"

#include <algorithm>
#include <cmath>

namespace echo_processing {
namespace thread_pool_detail {

// ---- Hand-off estimates ----

void hand_off_average::sample(std::int64_t ns, std::int64_t now, const tuning& t) noexcept
{
    if (held_.load(std::memory_order_relaxed) != 0)
        return;
    const std::int64_t old = estimate(now, t);
    if (t.bound_samples)
        ns = std::min(ns, t.sample_bound * old + t.sample_slack_ns);
    ns = std::max<std::int64_t>(0, ns);
    average_.store(old + (ns - old) / t.sample_share, std::memory_order_relaxed);
    sampled_at_.store(now, std::memory_order_relaxed);
}

std::int64_t hand_off_average::estimate(std::int64_t now, const tuning& t) const noexcept
{
    if (const std::int64_t held = held_.load(std::memory_order_relaxed))
        return held;
    const std::int64_t average = average_.load(std::memory_order_relaxed);
    if (average <= typical_ || !(t.half_life_ns > 0.0))
        return average;
    const double age = static_cast<double>(now - sampled_at_.load(std::memory_order_relaxed));
    const double kept = std::exp2(-std::max(0.0, age) / t.half_life_ns);
    return typical_ + static_cast<std::int64_t>(static_cast<double>(average - typical_) * kept);
}

hand_offs hand_off_averages::costs(std::int64_t now, const tuning& t) const noexcept
{
    return hand_offs{std::min(t.poll_cap_ns, static_cast<double>(poll_latency.estimate(now, t))),
                     static_cast<double>(wake_latency.estimate(now, t)),
                     std::min(t.wake_call_cap_ns, static_cast<double>(wake_call.estimate(now, t)))};
}

// ---- Workers for a call ----

std::size_t workers_worth(const tuning& t, const hand_offs& c, int pieces, double piece_ns,
                          std::size_t awake, std::size_t asleep) noexcept
{
    if (pieces < 2 || !(piece_ns > 0.0))
        return 0;
    const double n = pieces;
    // The estimate with k workers; infinite when they would come after the
    // caller has started every piece.
    const auto cost_of = [&](std::size_t k) {
        if (k == 0)
            return n * piece_ns;
        const double woken = k > awake ? static_cast<double>(k - awake) : 0.0;
        const double caller_start = woken * c.wake_call_ns;
        const double arrival = woken > 0.0 ? caller_start + c.wake_ns : c.poll_ns;
        // Pieces the caller has started before the workers arrive; it is free
        // again at caller_free, up to one piece after them.
        const double before = std::max(1.0, std::ceil((arrival - caller_start) / piece_ns));
        const double left = n - before;
        if (left <= 0.0)
            return std::numeric_limits<double>::infinity();
        const double caller_free = caller_start + before * piece_ns;
        // The rest in rounds of k + 1 pieces; a last, partial round is the
        // workers' alone.
        const double rounds = std::floor(left / static_cast<double>(k + 1));
        const double partial = left - rounds * static_cast<double>(k + 1);
        const double end = partial > 0.0 ? std::max(caller_free + rounds * piece_ns,
                                                    arrival + (rounds + 1.0) * piece_ns)
                                         : std::max(caller_free, arrival) + rounds * piece_ns;
        return end + woken * c.wake_call_ns;
    };
    const std::size_t most = std::min(awake + asleep, static_cast<std::size_t>(pieces - 1));
    double best = cost_of(0);
    std::size_t last = 0;
    for (std::size_t k = 1; k <= most; ++k) {
        const double cost = cost_of(k);
        if (!(cost < std::numeric_limits<double>::infinity()))
            break;
        best = std::min(best, cost);
        last = k;
    }
    // The fewest workers within tie_margin of the best estimate: a worker
    // that shortens the call by less costs more processor time than the
    // estimate shows (its pieces run slower than the caller's, on a
    // processor that was idle), for little.
    for (std::size_t k = 0; k < last; ++k)
        if (cost_of(k) <= best * (1.0 + t.tie_margin))
            return k;
    return last;
}

invitations workers_to_invite(const tuning& t, const hand_offs& c, int pieces, double piece_ns,
                              std::size_t awake, std::size_t asleep, bool back_to_back) noexcept
{
    invitations plan{workers_worth(t, c, pieces, piece_ns, awake, asleep), 0};
    if (t.warm_up && back_to_back && asleep > 0 && plan.now < awake + asleep) {
        const std::size_t polling = workers_worth(t, c, pieces, piece_ns, awake + asleep, 0);
        if (polling > plan.now)
            plan.warm = polling - plan.now;
    }
    return plan;
}

// ---- Records ----

call_record* call_records::find(call_key key, const tuning& t) noexcept
{
    for (call_record& r : records_)
        if (r.key.piece == key.piece && (!t.key_by_count || r.key.count == key.count))
            return &r;
    return nullptr;
}

void call_records::remember(call_key key, double piece_ns, const tuning& t) noexcept
{
    call_record* r = find(key, t);
    if (r != nullptr) {
        r->ns = (1.0 - t.record_share) * r->ns + t.record_share * piece_ns;
        return;
    }
    r = &records_[next_++ % kept];
    *r = call_record{key, piece_ns};
}

// ---- The plan of a call ----

next_step after_own_piece(const tuning& t, const hand_offs& c, const call_record* known, int left,
                          double piece_ns) noexcept
{
    if (left * piece_ns <= least_worth_ns(c))
        return next_step::stop_inviting;
    if (known == nullptr || piece_ns > t.replan_factor * known->ns)
        return next_step::invite;
    return next_step::go_on;
}

} // namespace thread_pool_detail
} // namespace echo_processing
