// SPDX-License-Identifier: Apache-2.0
// The pool's policy: how many workers a call is worth, when a call invites
// them, how long workers poll, and the records and
// estimates it decides from. A pure planner: it starts no thread and reads no
// clock (the time is passed in), so that tests can drive it with tables.
// DESIGN.md beside this file gives the reason of every value of `tuning`.
#ifndef IMAGING_BASE_POOL_POLICY_H
#define IMAGING_BASE_POOL_POLICY_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace echo_processing {
namespace thread_pool_detail {

using piece_function = void (*)(const void* context, int index);

// Every constant of the policy and of the waiting, with its unit. A field per
// heuristic turns it off (its "off" value is said beside it), so that one
// run can measure the pool with and without it.
struct tuning {
    // ---- Polling (workers after a call, the caller at its end)
    // Polls with pause instructions for this long before yielding the core
    // between polls (ns).
    std::int64_t pause_phase_ns = 20'000;
    // Polls between two clock reads, a power of two.
    unsigned polls_per_clock_read = 16;
    // Calls closer than this are back to back, and the workers poll after
    // them for at least this long (ns).
    std::int64_t poll_window_ns = 500'000;
    // The longest the workers poll after a call (ns).
    std::int64_t longest_poll_ns = 5'000'000;
    // Workers poll after back-to-back calls (off: false, they sleep at once).
    bool polling = true;
    // A caller waiting for the workers' last pieces polls this long before it
    // sleeps (ns; off: 0).
    std::int64_t caller_poll_ns = 500'000;
    // Back-to-back calls also wake the sleeping workers that would be worth
    // it if they polled (off: false).
    bool warm_up = true;

    // ---- Hand-off estimates (hand_off_average)
    // Typical values, before any sample and where an estimate decays to (ns):
    // a sleeping worker's wake-up, a polling worker's arrival, and the
    // caller's time per worker it wakes.
    std::int64_t typical_wake_ns = 60'000;
    std::int64_t typical_poll_ns = 3'000;
    std::int64_t typical_wake_call_ns = 5'000;
    // A sample moves the average 1 / sample_share of the way.
    std::int64_t sample_share = 4;
    // A sample counts as at most sample_bound times the estimate plus
    // sample_slack_ns (off: bound_samples false).
    bool bound_samples = true;
    std::int64_t sample_bound = 4;
    std::int64_t sample_slack_ns = 1'000;
    // Above its typical value, an estimate without samples halves every
    // half_life_ns (off: 0, no decay).
    double half_life_ns = 100e6;
    // Caps on the estimates used for a call (ns; off: infinity).
    double poll_cap_ns = 20'000.0;
    double wake_call_cap_ns = 50'000.0;

    // ---- Choices
    // Among worker counts within this share of the best estimate, the
    // fewest (off: 0).
    double tie_margin = 0.1;
    // Calls whose whole work (pieces times piece time) is under this run
    // alone, without an estimate (ns; off: 0).
    double no_worker_below_ns = 1'000.0;
    // A known kind of call invites more workers during the call when the
    // caller's own pieces take longer than replan_factor times the record
    // (off: infinity).
    double replan_factor = 1.5;
    // A record's mean piece time moves this share of the way to each call's.
    double record_share = 0.5;
    // Records are kept per piece function and piece count (off: false, per
    // piece function alone).
    bool key_by_count = true;
};

// What the hand-offs cost on this machine now (ns).
struct hand_offs {
    double poll_ns;      // from a call to a polling worker taking part
    double wake_ns;      // from waking a sleeping worker to it running
    double wake_call_ns; // the waker's time per worker it wakes
};

// A moving average of one hand-off's cost (ns), sampled by every pool of the
// process as it goes: a sample moves it a share of the way, bounded so that
// one thread that lost its core for milliseconds moves it little, a lasting
// change within a few samples. Without samples (a pool that stopped waking
// workers because they came late) it goes back towards its typical value, so
// that the pool tries again once a burst of load has passed. Races between
// threads only lose a sample.
class hand_off_average {
public:
    constexpr explicit hand_off_average(std::int64_t typical) : typical_(typical), average_(typical)
    {
    }

    void sample(std::int64_t ns, std::int64_t now, const tuning& t) noexcept;
    std::int64_t estimate(std::int64_t now, const tuning& t) const noexcept;

    // For the tests: the estimate stays at ns, whatever is sampled, until
    // held again with 0.
    void hold(std::int64_t ns) noexcept { held_.store(ns, std::memory_order_relaxed); }

private:
    const std::int64_t typical_;
    std::atomic<std::int64_t> average_;
    std::atomic<std::int64_t> sampled_at_{0};
    std::atomic<std::int64_t> held_{0};
};

// The three averages a pool decides from.
struct hand_off_averages {
    constexpr explicit hand_off_averages(const tuning& t)
        : wake_latency(t.typical_wake_ns), poll_latency(t.typical_poll_ns),
          wake_call(t.typical_wake_call_ns)
    {
    }

    // The estimates for a call at `now`, capped where a high sample says
    // more about the machine's load than about the hand-off: inviting a
    // polling worker costs the caller nothing (if it comes late, the caller
    // takes its pieces), and a wake-up call measured long is mostly the
    // caller losing its core to the thread it woke.
    hand_offs costs(std::int64_t now, const tuning& t) const noexcept;

    hand_off_average wake_latency; // from a wake-up call to the sleeping worker running
    hand_off_average poll_latency; // from posting a call to a polling worker taking part
    hand_off_average wake_call;    // what waking one worker costs the thread that wakes it
};

// Below this a call's remaining work is worth no worker.
inline double least_worth_ns(const hand_offs& c) noexcept
{
    return c.poll_ns < c.wake_ns ? c.poll_ns : c.wake_ns;
}

// How many more workers the rest of a call is worth: `pieces` pieces of
// about piece_ns each are left, `awake` uninvited workers poll and `asleep`
// sleep. The caller wakes the sleeping ones first (each wake-up call delays
// its own next piece), then works; the workers come after their latency.
// The choice minimises the estimated end of the call plus the wake-up calls'
// cost, so that a worker is woken only when it shortens the call by more
// than it costs; near ties (tie_margin) go to fewer workers.
std::size_t workers_worth(const tuning& t, const hand_offs& c, int pieces, double piece_ns,
                          std::size_t awake, std::size_t asleep) noexcept;

// Workers to invite for the rest of a call: `now` to wake (or find polling)
// for this call, and, when calls come back to back, `warm` more sleeping
// ones that would be worth it if they polled, woken to poll for the next
// calls even if they come too late for this one (otherwise a stream of short
// calls that found the workers asleep would never have them).
struct invitations {
    std::size_t now;
    std::size_t warm;
};
invitations workers_to_invite(const tuning& t, const hand_offs& c, int pieces, double piece_ns,
                              std::size_t awake, std::size_t asleep, bool back_to_back) noexcept;

// What the pool remembers of a kind of call: its mean piece time (ns).
struct call_key {
    piece_function piece;
    int count;
};
struct call_record {
    call_key key{nullptr, 0};
    double ns = 0.0;
};

// A few kinds of call, the oldest forgotten first.
class call_records {
public:
    static constexpr unsigned kept = 8;

    call_record* find(call_key key, const tuning& t) noexcept;

    // Records a call's mean piece time.
    void remember(call_key key, double piece_ns, const tuning& t) noexcept;

private:
    call_record records_[kept];
    unsigned next_ = 0;
};

// Whether a call may invite workers without reading the estimates: a call
// with no worker to invite, or of a known kind whose work is tiny, runs alone
// at no cost (the common case of small frames).
inline bool worth_estimating(const tuning& t, const call_record* known, int count,
                             std::size_t candidates) noexcept
{
    return candidates > 0 && (known == nullptr || count * known->ns > t.no_worker_below_ns);
}

// Whether a call of a known kind invites, from its record, the workers it is
// worth before its first piece (a kind not seen before starts alone, its
// first piece telling its length).
inline bool invite_at_once(const call_record* known, int count, const hand_offs& c) noexcept
{
    return known != nullptr && count * known->ns > least_worth_ns(c);
}

// After each of the caller's own pieces: what it measured (piece_ns, with
// `left` pieces not handed out) may show that the rest is worth more
// workers, always so for a kind not seen before, whose first piece tells its
// length, until the rest is too short for any.
enum class next_step { stop_inviting, go_on, invite };
next_step after_own_piece(const tuning& t, const hand_offs& c, const call_record* known, int left,
                          double piece_ns) noexcept;

// Whether a call starting at start_ns comes back to back after the pool's
// previous call, which ended at last_end_ns (0: none).
inline bool back_to_back(const tuning& t, std::int64_t start_ns, std::int64_t last_end_ns) noexcept
{
    return t.polling && start_ns - last_end_ns <= t.poll_window_ns;
}

// How long the workers poll after a back-to-back call that took took_ns:
// the poll window or the call's own length, whichever is longer, up to the
// longest poll (a worker done early with a long call's pieces would
// otherwise stop polling before the next call, which comes after the call's
// slowest piece).
inline std::int64_t poll_after_call_ns(const tuning& t, std::int64_t took_ns) noexcept
{
    const std::int64_t at_least = took_ns > t.poll_window_ns ? took_ns : t.poll_window_ns;
    return at_least < t.longest_poll_ns ? at_least : t.longest_poll_ns;
}

} // namespace thread_pool_detail
} // namespace echo_processing

#endif // IMAGING_BASE_POOL_POLICY_H
