// SPDX-License-Identifier: Apache-2.0
// The worker pool's policy without a clock or a thread: the workers a call
// is worth, the alone/shared choice of short calls over sequences of calls,
// the hand-off estimates' bounds and decay, the records of kinds of call and
// the polling bounds, all from values passed in.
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
// ones invite at once, new kinds start alone.
TEST(PoolPolicy, OpeningOfACall)
{
    const tuning t;
    call_record tiny;
    tiny.ns = 100.0;       // 8 pieces: 0.8 us
    call_record long_call; // run with workers once: 1 ms a piece
    long_call.ns = long_call.shared_ns = long_call.caller_ns = 1e6;
    call_record short_call = long_call; // 40 us a piece: not run alone yet
    short_call.ns = short_call.shared_ns = short_call.caller_ns = 40e3;
    EXPECT_TRUE(policy::worth_estimating(t, nullptr, 8, 7));
    EXPECT_FALSE(policy::worth_estimating(t, nullptr, 8, 0)) << "no candidate";
    EXPECT_FALSE(policy::worth_estimating(t, &tiny, 8, 7)) << "tiny call";
    tuning no_shortcut;
    no_shortcut.no_worker_below_ns = 0.0;
    EXPECT_TRUE(policy::worth_estimating(no_shortcut, &tiny, 8, 7)) << "shortcut off";

    const policy::opening fresh = policy::open_call(t, nullptr, 8, vm);
    EXPECT_TRUE(fresh.may_invite);
    EXPECT_FALSE(fresh.invite_at_once) << "a new kind starts alone";
    const policy::opening known = policy::open_call(t, &long_call, 8, vm);
    EXPECT_TRUE(known.may_invite);
    EXPECT_TRUE(known.invite_at_once);
    const policy::opening short_trial = policy::open_call(t, &short_call, 8, vm);
    EXPECT_FALSE(short_trial.may_invite) << "a short kind runs alone once";
}

namespace {

// A sequence of calls of one short kind, each decided by the policy as the
// pool decides it and recorded with the time it would take: alone_ns per
// piece on the caller alone, shared_ns per piece with workers. Returns the
// calls that ran with workers.
std::vector<int> shared_calls(const tuning& t, int calls, double alone_ns, double shared_ns)
{
    const int count = 8;
    const std::size_t workers = 3;
    const call_key key{&piece_a, count};
    call_records records;
    std::vector<int> shared;
    for (int call = 0; call < calls; ++call) {
        call_record* known = records.find(key, t);
        bool with_workers = false;
        if (policy::worth_estimating(t, known, count, workers)) {
            const policy::opening o = policy::open_call(t, known, count, vm);
            if (o.invite_at_once)
                with_workers =
                    policy::workers_to_invite(t, vm, count, known->ns, 0, workers, false).now > 0;
            else if (o.may_invite && policy::after_own_piece(t, vm, known, count - 1, alone_ns) ==
                                         next_step::invite)
                with_workers =
                    policy::workers_to_invite(t, vm, count - 1, alone_ns, 0, workers, false).now >
                    0;
        }
        const double per_piece = with_workers ? shared_ns : alone_ns;
        records.remember(key, with_workers, per_piece, per_piece * count, alone_ns, t);
        if (with_workers)
            shared.push_back(call);
    }
    return shared;
}

} // namespace

// Short calls follow what was measured, whatever the estimate says: a kind
// runs with the workers the estimate finds worth it (8 pieces of 40 us: a
// sleeping worker saves time on paper), then alone once, then the faster way,
// trying the other one every 16 calls (workers) or 128 calls (alone). Here
// the workers slow the calls down (a worker's piece 300 us longer than the
// caller's, which the estimate cannot see): they come back every 16 calls
// only. This replaces a wall-clock test that failed on a loaded machine.
TEST(PoolPolicy, ShortCallsFollowWhatWasMeasured)
{
    const tuning t;
    // Slower with workers: the first call, then every 16th of the calls
    // counted from the third.
    EXPECT_EQ((std::vector<int>{0, 17, 33, 49}), shared_calls(t, 64, 40e3, 40e3 + 300e3 / 8));
    // Faster with workers by more than a tenth: alone on the second call,
    // then every 128th.
    std::vector<int> alone;
    const std::vector<int> shared = shared_calls(t, 200, 40e3, 20e3);
    for (int call = 0, k = 0; call < 200; ++call) {
        if (k < static_cast<int>(shared.size()) && shared[static_cast<size_t>(k)] == call)
            ++k;
        else
            alone.push_back(call);
    }
    EXPECT_EQ((std::vector<int>{1, 129}), alone);
    // Faster by less than a tenth is no gain: as slower.
    EXPECT_EQ((std::vector<int>{0, 17, 33, 49}), shared_calls(t, 64, 40e3, 37e3));
    // Long calls (over 2 ms alone, or 20 wake-ups) are not measured this way:
    // the estimate decides, every call.
    EXPECT_EQ(64u, shared_calls(t, 64, 400e3, 600e3).size());
    // Measured short calls off: the estimate decides every call too.
    tuning off;
    off.short_call_wakes = 0.0;
    EXPECT_EQ(64u, shared_calls(off, 64, 40e3, 40e3 + 300e3 / 8).size());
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

// A record's averages move half way to each sample, a sample counting as at
// most twice the average; eight kinds are kept, the oldest forgotten first.
TEST(PoolPolicy, RecordsOfKindsOfCall)
{
    const tuning t;
    call_records records;
    const call_key a{&piece_a, 8};
    EXPECT_EQ(nullptr, records.find(a, t));
    records.remember(a, false, 10e3, 80e3, 10e3, t);
    records.remember(a, true, 30e3, 800e3, 50e3, t);
    const call_record* r = records.find(a, t);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(20e3, r->ns);
    EXPECT_EQ(10e3, r->alone_ns);
    EXPECT_EQ(100e3, r->shared_ns) << "first sample of its way: taken whole";
    EXPECT_EQ(0.5 * (10e3 + 20e3), r->caller_ns) << "sample bounded at twice the average";

    // Eight kinds kept: a ninth forgets the oldest.
    for (int count = 1; count <= 7; ++count)
        records.remember(call_key{&piece_b, count}, false, 1e3, 1e3, 1e3, t);
    EXPECT_NE(nullptr, records.find(a, t));
    records.remember(call_key{&piece_b, 100}, false, 1e3, 1e3, 1e3, t);
    EXPECT_EQ(nullptr, records.find(a, t));
    // Keyed by the piece function alone (the switch), every count is a.
    tuning by_function = t;
    by_function.key_by_count = false;
    records.remember(a, false, 10e3, 80e3, 10e3, t);
    EXPECT_EQ(records.find(a, t), records.find(call_key{&piece_a, 3}, by_function));
}

// A component fed 512 x 512 and 2048 x 2048 frames in turn calls the same
// piece function with 8 and with 32 pieces (four a thread from a megapixel
// on): it keeps one record per piece count, each with its own piece time and
// its own alone/shared measures. One record for both used to average a
// 100 us piece with a 2 ms one, and the measures of one size decided for the
// other.
TEST(PoolPolicy, AlternatingFrameSizesKeepOneRecordEach)
{
    const tuning t;
    call_records records;
    const call_key small{&piece_a, 8};
    const call_key large{&piece_a, 32};
    for (int frame = 0; frame < 20; ++frame) {
        if (frame % 2 == 0)
            records.remember(small, false, 100e3, 800e3, 100e3, t);
        else
            records.remember(large, true, 2e6, 16e6, 2e6, t);
    }
    const call_record* s = records.find(small, t);
    const call_record* l = records.find(large, t);
    ASSERT_NE(nullptr, s);
    ASSERT_NE(nullptr, l);
    EXPECT_NE(s, l);
    EXPECT_EQ(100e3, s->ns);
    EXPECT_EQ(100e3, s->alone_ns);
    EXPECT_EQ(0.0, s->shared_ns) << "the small frames never shared";
    EXPECT_EQ(2e6, l->ns);
    EXPECT_EQ(500e3, l->shared_ns);
    EXPECT_EQ(0.0, l->alone_ns) << "the large frames never ran alone";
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
