// SPDX-License-Identifier: Apache-2.0
// The call protocol (call.h).
#include "pool/call.h"

#include <utility>

#include "pool/wait.h"

namespace echo_processing {
namespace thread_pool_detail {

void first_error::keep_current(int i) noexcept
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (i < index_) {
        index_ = i;
        error_ = std::current_exception();
    }
}

void first_error::rethrow_if_any()
{
    if (error_) {
        std::exception_ptr first = std::move(error_);
        error_ = nullptr;
        std::rethrow_exception(first);
    }
}

// ---- The caller's side ----

void call::open(int count, piece_function piece, const void* context,
                std::size_t candidates) noexcept
{
    function_ = piece;
    context_ = context;
    next_.reset(count);
    error_.reset();
    worker_piece_ns_.store(0, std::memory_order_relaxed);
    worker_pieces_.store(0, std::memory_order_relaxed);
    warm_up_.store(false, std::memory_order_relaxed);
    awake_invited_ = 0;
    ++number_;
    limit_ = candidates; // published with the slots
}

void call::count_uninvited(std::size_t& awake, std::size_t& asleep) const noexcept
{
    awake = asleep = 0;
    for (std::size_t i = 0; i < limit_; ++i) {
        const worker& w = workers_[i];
        if (invited_now(w))
            continue;
        if (w.asleep.seen_up())
            ++asleep;
        else
            ++awake;
    }
}

std::size_t call::invite(std::size_t more, bool wake) noexcept
{
    const std::uint64_t posted_state = state_of(posted);
    std::size_t invited = 0;
    std::size_t sleepers = 0;
    const std::int64_t now = now_ns();
    if (!wake)
        warm_up_.store(true, std::memory_order_relaxed); // published with the slots
    for (int pass = 0; pass < 2 && invited < more; ++pass) {
        for (std::size_t i = 0; i < limit_ && invited < more; ++i) {
            worker& w = workers_[i];
            if (invited_now(w))
                continue;
            const bool sleeping = w.asleep.seen_up();
            if (sleeping != (pass == 1))
                continue;
            // (A worker woken later by another worker would measure a latency
            // that is not its wake-up's: no sample then.)
            w.invited_at.store(wake ? now : 0, std::memory_order_relaxed);
            // Publishes the call's fields written before.
            w.slot.store(posted_state, std::memory_order_seq_cst);
            ++invited;
            sleepers += sleeping ? 1 : 0;
            awake_invited_ += sleeping ? 0 : 1;
        }
    }
    if (!wake) {
        if (awake_invited_ == 0)
            ring_posted(posted_state, 1);
        return invited;
    }
    // Wakes the sleeping ones (and any polling one that fell asleep
    // meanwhile), timing the wake-up, per worker woken.
    const std::int64_t start = sleepers > 0 ? now_ns() : 0;
    const std::size_t woken = ring_posted(posted_state, invited);
    if (sleepers > 0 && woken > 0) {
        const std::int64_t end = now_ns();
        averages_.wake_call.sample((end - start) / static_cast<std::int64_t>(woken), end, tuning_);
    }
    return invited;
}

// Wakes up to `most` sleeping workers among the candidates that are invited
// to the call of posted_state, in one system call per futex word; returns how
// many it woke.
std::size_t call::ring_posted(std::uint64_t posted_state, std::size_t most) noexcept
{
    std::size_t woken = 0;
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < limit_ && woken < most; ++i) {
        worker& w = workers_[i];
        if (w.slot.load(std::memory_order_seq_cst) == posted_state && w.asleep.claim()) {
            bits |= wake_words::bit_of(i);
            ++woken;
        }
        if (wake_words::ends_word(i) || i + 1 == limit_ || woken == most) {
            words_.wake(i, bits);
            bits = 0;
        }
    }
    return woken;
}

int call::work() noexcept
{
    int ran = 0;
    while (work_one())
        ++ran;
    return ran;
}

void call::close(bool any_invited) noexcept
{
    if (!any_invited)
        return;
    const std::uint64_t posted_state = state_of(posted);
    const std::uint64_t done_state = state_of(done);
    for (std::size_t i = 0; i < limit_; ++i) {
        worker& w = workers_[i];
        if (!invited_now(w))
            continue;
        std::uint64_t expected = posted_state;
        if (!w.slot.compare_exchange_strong(expected, done_state, std::memory_order_acq_rel))
            wait_for(w, done_state);
    }
}

// The caller's wait for a worker taking part in the call: a poll, then sleep.
void call::wait_for(worker& w, std::uint64_t done_state) noexcept
{
    const auto finished = [&] { return w.slot.load(std::memory_order_acquire) == done_state; };
    const poll_pace pace{tuning_.pause_phase_ns, tuning_.polls_per_clock_read - 1};
    if (poll_until(finished, now_ns() + tuning_.caller_poll_ns, pace))
        return;
    sleep_until(caller_asleep_,
                [&] { return w.slot.load(std::memory_order_seq_cst) == done_state; });
}

// ---- A worker's side ----

bool call::take_part(worker& w, bool was_asleep) noexcept
{
    std::uint64_t s = w.slot.load(std::memory_order_acquire);
    if ((s & phase_mask) != posted)
        return false;
    if (!w.slot.compare_exchange_strong(s, (s & ~phase_mask) | taken, std::memory_order_acq_rel))
        return false;
    if (warm_up_.load(std::memory_order_relaxed) &&
        warm_up_.exchange(false, std::memory_order_relaxed))
        ring_posted((s & ~phase_mask) | posted, limit_);
    const std::int64_t start = now_ns();
    const std::int64_t invited = w.invited_at.exchange(0, std::memory_order_relaxed);
    if (invited != 0)
        (was_asleep ? averages_.wake_latency : averages_.poll_latency)
            .sample(start - invited, start, tuning_);
    const int ran = work();
    if (ran > 0) {
        worker_piece_ns_.fetch_add(now_ns() - start, std::memory_order_relaxed);
        worker_pieces_.fetch_add(ran, std::memory_order_relaxed);
    }
    w.slot.store((s & ~phase_mask) | done, std::memory_order_seq_cst);
    wake_if_asleep(caller_asleep_);
    return true;
}

} // namespace thread_pool_detail
} // namespace echo_processing
