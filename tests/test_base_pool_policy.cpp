// SPDX-License-Identifier: Apache-2.0
// The worker pool's policy without a clock or a thread: the workers a call
// is worth, the opening of a call and its re-planning, the hand-off
// estimates' bounds, decay and caps (a burst of load replayed), the records
// of kinds of call and the polling bounds, all from values passed in.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "pool/policy.h"

namespace {

using echo_processing::thread_pool_detail::call_key;
using echo_processing::thread_pool_detail::call_record;
using echo_processing::thread_pool_detail::call_records;
using echo_processing::thread_pool_detail::hand_off_average;
using echo_processing::thread_pool_detail::hand_off_averages;
using echo_processing::thread_pool_detail::hand_offs;
using echo_processing::thread_pool_detail::next_step;
using echo_processing::thread_pool_detail::tuning;
namespace policy = echo_processing::thread_pool_detail;

constexpr double infinity = std::numeric_limits<double>::infinity();

// Hand-offs of a virtual machine: 3 us for a polling worker, 60 us for a
// sleeping one, 2 us of the caller's time per worker it wakes.
const hand_offs vm{3e3, 60e3, 2e3};

// Two kinds of call (their piece functions; never called).
void piece_a(const void*, int) {}
void piece_b(const void*, int) {}

} // namespace

// How many workers the pool finds a call worth.
TEST(PoolPolicy, WorkersWorthACall)
{
    tuning no_ties;
    no_ties.tie_margin = 0.0;
    struct Case {
        const char* what;
        const tuning& t;
        int pieces;
        double piece_ns;
        std::size_t awake;
        std::size_t asleep;
        std::size_t expected;
    };
    const tuning t;
    const Case cases[] = {
        {"long pieces take every worker", t, 8, 1e6, 0, 7, 7},
        {"many pieces take every worker", t, 32, 100e3, 0, 7, 7},
        {"no more workers than pieces but the caller's", t, 4, 1e6, 0, 7, 3},
        {"pieces gone before a worker wakes", t, 8, 5e3, 0, 7, 0},
        {"polling workers join short calls", t, 8, 20e3, 7, 0, 7},
        {"two polling workers, the sleeping ones too late", t, 8, 5e3, 2, 5, 2},
        {"one piece is the caller's", t, 1, 1e9, 7, 7, 0},
        {"no piece time, no worker", t, 8, 0.0, 7, 0, 0},
        {"no worker to invite", t, 8, 1e6, 0, 0, 0},
        // Near ties go to fewer workers: a worker that saves 6 us of 80, or
        // 1 us of 154, costs more processor time than it saves.
        {"one worker saving 6 us of 80", t, 8, 10e3, 0, 7, 0},
        {"a seventh worker saving 1 us of 154", t, 8, 65e3, 0, 7, 6},
        {"without the tie margin, the worker saving 6 us", no_ties, 8, 10e3, 0, 7, 1},
        {"without the tie margin, the seventh worker", no_ties, 8, 65e3, 0, 7, 7},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected,
                  policy::workers_worth(c.t, vm, c.pieces, c.piece_ns, c.awake, c.asleep))
            << c.what;
}

// Calls back to back also wake the sleeping workers that would be worth it
// if they polled, to poll for the next calls; others do not.
TEST(PoolPolicy, BackToBackCallsWarmUpSleepingWorkers)
{
    tuning no_warm_up;
    no_warm_up.warm_up = false;
    const tuning t;
    struct Case {
        const char* what;
        const tuning& t;
        std::size_t awake;
        std::size_t asleep;
        bool back_to_back;
        std::size_t now, warm;
    };
    // 8 pieces of 5 us: gone before a sleeping worker wakes, long enough for
    // a polling one.
    const Case cases[] = {
        {"back to back, all asleep", t, 0, 7, true, 0, 7},
        {"back to back, some polling", t, 3, 4, true, 3, 4},
        {"back to back, all polling", t, 7, 0, true, 7, 0},
        {"a call that came alone", t, 0, 7, false, 0, 0},
        {"warm-up off", no_warm_up, 0, 7, true, 0, 0},
    };
    for (const Case& c : cases) {
        const policy::invitations i =
            policy::workers_to_invite(c.t, vm, 8, 5e3, c.awake, c.asleep, c.back_to_back);
        EXPECT_EQ(c.now, i.now) << c.what;
        EXPECT_EQ(c.warm, i.warm) << c.what;
    }
}

// After each of the caller's own pieces: more workers for a kind of call not
// seen before, or one whose pieces run much longer than recorded; none once
// the rest of the call is too short for any.
TEST(PoolPolicy, CallerReplansFromItsOwnPieces)
{
    call_record known;
    known.ns = 10e3;
    tuning no_replan;
    no_replan.replan_factor = infinity;
    const tuning t;
    struct Case {
        const char* what;
        const tuning& t;
        const call_record* known;
        int left;
        double piece_ns;
        next_step expected;
    };
    const Case cases[] = {
        {"a new kind", t, nullptr, 7, 10e3, next_step::invite},
        {"a known kind as recorded", t, &known, 7, 10e3, next_step::go_on},
        {"a known kind, half as long again", t, &known, 7, 15e3, next_step::go_on},
        {"a known kind, longer still", t, &known, 7, 15.1e3, next_step::invite},
        {"re-planning off", no_replan, &known, 7, 1e9, next_step::go_on},
        {"the rest shorter than a polling worker's arrival", t, nullptr, 1, 2e3,
         next_step::stop_inviting},
        {"nothing left", t, &known, 0, 1e9, next_step::stop_inviting},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, policy::after_own_piece(c.t, vm, c.known, c.left, c.piece_ns))
            << c.what;
}

// The opening of a call: tiny known calls cost no estimate, long enough known
// ones invite at once, new kinds start alone and invite after their first
// piece, known ones too short for any worker never invite.
TEST(PoolPolicy, OpeningOfACall)
{
    const tuning t;
    const call_record tiny{{&piece_a, 8}, 100.0};       // 8 pieces: 0.8 us
    const call_record long_call{{&piece_a, 8}, 1e6};    // 1 ms a piece
    const call_record short_call{{&piece_a, 8}, 300.0}; // 2.4 us in all: under a poll
    EXPECT_TRUE(policy::worth_estimating(t, nullptr, 8, 7));
    EXPECT_FALSE(policy::worth_estimating(t, nullptr, 8, 0)) << "no candidate";
    EXPECT_FALSE(policy::worth_estimating(t, &tiny, 8, 7)) << "tiny call";
    tuning no_shortcut;
    no_shortcut.no_worker_below_ns = 0.0;
    EXPECT_TRUE(policy::worth_estimating(no_shortcut, &tiny, 8, 7)) << "shortcut off";

    EXPECT_FALSE(policy::invite_at_once(nullptr, 8, vm)) << "a new kind starts alone";
    EXPECT_EQ(next_step::invite, policy::after_own_piece(t, vm, nullptr, 7, 1e6))
        << "and invites once its first piece tells its length";
    EXPECT_TRUE(policy::invite_at_once(&long_call, 8, vm));
    EXPECT_FALSE(policy::invite_at_once(&short_call, 8, vm))
        << "a known kind shorter than any hand-off";
}

// A hand-off estimate: a sample moves it a quarter of the way, counting as
// at most four times the estimate plus 1 us; above its typical value it
// halves its excess every 100 ms without samples, with the time passed in.
TEST(PoolPolicy, HandOffEstimateBoundsAndDecay)
{
    const tuning t;
    const std::int64_t at = 1'000'000'000;
    const std::int64_t ms = 1'000'000;
    hand_off_average a(60'000);
    EXPECT_EQ(60'000, a.estimate(at, t));
    a.sample(100'000, at, t);
    EXPECT_EQ(70'000, a.estimate(at, t)) << "a quarter of the way";
    hand_off_average b(60'000);
    b.sample(10'000'000'000, at, t); // a thread that lost its core for 10 s
    EXPECT_EQ(60'000 + (241'000 - 60'000) / 4, b.estimate(at, t)) << "bounded sample";
    struct Decay {
        std::int64_t after_ns;
        std::int64_t expected;
    };
    const std::int64_t excess = (241'000 - 60'000) / 4;
    const Decay decays[] = {
        {-5 * ms, 60'000 + excess}, // a clock read before the sample
        {0, 60'000 + excess},
        {100 * ms, 60'000 + excess / 2},
        {200 * ms, 60'000 + excess / 4},
        {2000 * ms, 60'000},
    };
    for (const Decay& d : decays)
        EXPECT_EQ(d.expected, b.estimate(at + d.after_ns, t)) << d.after_ns << " ns after";

    // Below its typical value an estimate stays; negative samples count as 0.
    hand_off_average c(60'000);
    c.sample(-5'000, at, t);
    EXPECT_EQ(45'000, c.estimate(at + 1000 * ms, t));

    // A lasting change shows within a few samples.
    hand_off_average d(60'000);
    for (int i = 0; i < 8; ++i)
        d.sample(200'000, at + i * ms, t);
    EXPECT_GT(d.estimate(at + 8 * ms, t), 170'000) << "three quarters of the way";

    // Held for the tests: samples change nothing until released.
    hand_off_average e(60'000);
    e.hold(7'000);
    e.sample(1'000'000, at, t);
    EXPECT_EQ(7'000, e.estimate(at, t));
    e.hold(0);
    EXPECT_EQ(60'000, e.estimate(at, t));

    // The switches: unbounded samples, no decay.
    tuning unbounded;
    unbounded.bound_samples = false;
    hand_off_average f(60'000);
    f.sample(300'000, at, unbounded);
    EXPECT_EQ(120'000, f.estimate(at, unbounded));
    tuning no_decay;
    no_decay.half_life_ns = 0.0;
    EXPECT_EQ(60'000 + excess, b.estimate(at + 1000 * ms, no_decay));
}

// The estimates a call uses: a polling worker's arrival capped at 20 us and
// a wake-up call at 50 us, the wake-up latency not capped.
TEST(PoolPolicy, CostsOfACallAreCapped)
{
    const std::int64_t at = 1'000'000'000;
    tuning t;
    hand_off_averages averages(t);
    const hand_offs typical = averages.costs(at, t);
    EXPECT_EQ(3e3, typical.poll_ns);
    EXPECT_EQ(60e3, typical.wake_ns);
    EXPECT_EQ(5e3, typical.wake_call_ns);
    averages.poll_latency.hold(500'000);
    averages.wake_latency.hold(500'000);
    averages.wake_call.hold(500'000);
    const hand_offs loaded = averages.costs(at, t);
    EXPECT_EQ(20e3, loaded.poll_ns);
    EXPECT_EQ(500e3, loaded.wake_ns);
    EXPECT_EQ(50e3, loaded.wake_call_ns);
    t.poll_cap_ns = infinity;
    t.wake_call_cap_ns = infinity;
    const hand_offs uncapped = averages.costs(at, t);
    EXPECT_EQ(500e3, uncapped.poll_ns);
    EXPECT_EQ(500e3, uncapped.wake_call_ns);
}

// What the estimates' bounds, decay and caps buy a host after a burst of
// load, replayed through the policy: the workers a 2048 x 2048 smoothing
// (32 pieces of 63 us, every worker asleep) and a back-to-back 512 x 512 one
// (8 pieces of 12 us, every worker polling) are worth, before the burst,
// right after it, and one second later with no sample meanwhile (a pool that
// invites no worker takes none).
TEST(PoolPolicy, EstimatesRecoverFromABurstOfLoad)
{
    const std::int64_t at = 1'000'000'000;
    const std::int64_t ms = 1'000'000;
    tuning every;
    tuning no_decay;
    no_decay.half_life_ns = 0.0;
    tuning unbounded;
    unbounded.bound_samples = false;
    tuning uncapped;
    uncapped.poll_cap_ns = infinity;
    uncapped.wake_call_cap_ns = infinity;
    struct Case {
        const char* what;
        const tuning& t;
        int samples; // hand-offs taking 5 ms (workers started 5 ms late), 1 ms apart
        std::size_t large_before, large_after, large_later;
        std::size_t small_after;
    };
    const Case cases[] = {
        {"every heuristic, a burst", every, 8, 7, 0, 7, 6},
        {"every heuristic, one late worker", every, 1, 7, 5, 7, 7},
        {"no decay: the large call stays alone for ever", no_decay, 8, 7, 0, 0, 6},
        {"unbounded samples: one late worker takes the workers", unbounded, 1, 7, 1, 7, 6},
        {"uncapped: polling workers priced out of small calls", uncapped, 8, 7, 0, 7, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hand_off_averages averages(c.t);
        const auto large = [&](std::int64_t now) {
            return policy::workers_worth(c.t, averages.costs(now, c.t), 32, 63e3, 0, 7);
        };
        const auto small = [&](std::int64_t now) {
            return policy::workers_worth(c.t, averages.costs(now, c.t), 8, 12e3, 7, 0);
        };
        EXPECT_EQ(c.large_before, large(at));
        std::int64_t now = at;
        for (int i = 0; i < c.samples; ++i, now += ms) {
            averages.wake_latency.sample(5 * ms, now, c.t);
            averages.poll_latency.sample(5 * ms, now, c.t);
            averages.wake_call.sample(5 * ms, now, c.t);
        }
        EXPECT_EQ(c.large_after, large(now));
        EXPECT_EQ(c.small_after, small(now));
        EXPECT_EQ(c.large_later, large(now + 1000 * ms));
    }
}

// A record's mean piece time moves half way to each call's; eight kinds are
// kept, the oldest forgotten first.
TEST(PoolPolicy, RecordsOfKindsOfCall)
{
    const tuning t;
    call_records records;
    const call_key a{&piece_a, 8};
    EXPECT_EQ(nullptr, records.find(a, t));
    records.remember(a, 10e3, t);
    records.remember(a, 30e3, t);
    const call_record* r = records.find(a, t);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(20e3, r->ns);

    // Eight kinds kept: a ninth forgets the oldest.
    for (int count = 1; count <= 7; ++count)
        records.remember(call_key{&piece_b, count}, 1e3, t);
    EXPECT_NE(nullptr, records.find(a, t));
    records.remember(call_key{&piece_b, 100}, 1e3, t);
    EXPECT_EQ(nullptr, records.find(a, t));
    // Keyed by the piece function alone (the switch), every count is a.
    tuning by_function = t;
    by_function.key_by_count = false;
    records.remember(a, 10e3, t);
    EXPECT_EQ(records.find(a, t), records.find(call_key{&piece_a, 3}, by_function));
}

// A component fed 512 x 512 and 2048 x 2048 frames in turn calls the same
// piece function with 8 pieces of 12 us and with 32 pieces of 63 us (four a
// thread from a megapixel on): it keeps one record per piece count, and each
// size is planned from its own piece time. One record for both used to
// average the two, so that the small frames' calls woke workers for pieces
// they do not have.
TEST(PoolPolicy, AlternatingFrameSizesKeepOneRecordEach)
{
    struct Case {
        const char* what;
        bool key_by_count;
        double small_ns, large_ns; // the records' piece times after 20 frames, the last a large one
        std::size_t small_workers; // the small frames' workers, all asleep
    };
    const Case cases[] = {
        {"one record per size", true, 12e3, 63e3, 1},
        {"one record for both (the switch)", false, 46e3, 46e3, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tuning t;
        t.key_by_count = c.key_by_count;
        call_records records;
        const call_key small{&piece_a, 8};
        const call_key large{&piece_a, 32};
        for (int frame = 0; frame < 20; ++frame)
            records.remember(frame % 2 == 0 ? small : large, frame % 2 == 0 ? 12e3 : 63e3, t);
        const call_record* s = records.find(small, t);
        const call_record* l = records.find(large, t);
        ASSERT_NE(nullptr, s);
        ASSERT_NE(nullptr, l);
        EXPECT_EQ(c.key_by_count, s != l);
        EXPECT_NEAR(c.small_ns, s->ns, 1.0);
        EXPECT_NEAR(c.large_ns, l->ns, 1.0);
        EXPECT_EQ(c.small_workers, policy::workers_worth(t, vm, 8, s->ns, 0, 7));
        EXPECT_EQ(7u, policy::workers_worth(t, vm, 32, l->ns, 0, 7));
    }
}

// Calls are back to back within the poll window of the previous one's end;
// the workers then poll for the window or the call's length, whichever is
// longer, up to 5 ms: polling after back-to-back calls is bounded.
TEST(PoolPolicy, PollingIsBounded)
{
    const tuning t;
    const std::int64_t us = 1000;
    const std::int64_t end = 1'000'000'000;
    EXPECT_TRUE(policy::back_to_back(t, end + 10 * us, end));
    EXPECT_TRUE(policy::back_to_back(t, end + 500 * us, end));
    EXPECT_FALSE(policy::back_to_back(t, end + 501 * us, end));
    EXPECT_FALSE(policy::back_to_back(t, end, 0)) << "no call before";
    tuning off;
    off.polling = false;
    EXPECT_FALSE(policy::back_to_back(off, end + 10 * us, end));

    struct Case {
        std::int64_t took_ns, poll_ns;
    };
    const Case cases[] = {
        {0, 500 * us},
        {100 * us, 500 * us},
        {2000 * us, 2000 * us},
        {5000 * us, 5000 * us},
        {60'000 * us, 5000 * us},
        {std::numeric_limits<std::int64_t>::max(), 5000 * us},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.poll_ns, policy::poll_after_call_ns(t, c.took_ns)) << c.took_ns;
}
