// SPDX-License-Identifier: Apache-2.0
// One run_indexed call as the caller and the workers share it: the pieces
// and their counter, every worker's slot in the calls, the invitations, a
// worker taking part, the caller withdrawing what nobody took and waiting
// for the rest, and the call's first error.
//
// A worker's slot holds (call number << 2) | phase. The caller posts it
// (invited to call n), the worker takes it (taking part) and marks it done
// when the pieces are all claimed; or the caller withdraws it, done, while it
// is still only posted. Each call has a new number, so a slot left from an
// older call never counts for the current one.
#ifndef IMAGING_BASE_POOL_CALL_H
#define IMAGING_BASE_POOL_CALL_H

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>

#include "pool/policy.h"
#include "pool/sleepers.h"

namespace echo_processing {
namespace thread_pool_detail {

// Hands out the indices 0 .. count - 1 of one call, each exactly once, to any
// number of threads. Every thread claims once more after the last index, so
// the counter runs past count; it is 64 bits wide so that it cannot wrap for
// a count close to INT_MAX (a 32-bit one would hand out negative indices).
class piece_counter {
public:
    // Starts a call of count pieces at index first (0 but in tests).
    void reset(int count, int first = 0) noexcept
    {
        count_ = count;
        next_.store(first, std::memory_order_relaxed);
    }

    // The next index, or -1 once every index has been handed out.
    int claim() noexcept
    {
        const std::int64_t i = next_.fetch_add(1, std::memory_order_relaxed);
        return i < count_ ? static_cast<int>(i) : -1;
    }

    // Indices not handed out yet (a snapshot).
    int left() const noexcept
    {
        const std::int64_t i = next_.load(std::memory_order_relaxed);
        return i < count_ ? static_cast<int>(count_ - i) : 0;
    }

private:
    std::atomic<std::int64_t> next_{0};
    std::int64_t count_ = 0;
};

// A worker as the calls see it.
struct alignas(64) worker {
    std::size_t index = 0;
    // The worker's slot: (call number << 2) | phase.
    std::atomic<std::uint64_t> slot{0};
    // Up while the worker sleeps (or is about to).
    sleep_flag asleep;
    // When the caller invited it (now_ns), until the worker has measured how
    // long it took to come; 0 when there is nothing to measure.
    std::atomic<std::int64_t> invited_at{0};
    // The pool's, for the worker loop.
    void* pool = nullptr;
    bool* pool_gone = nullptr;
};

// The exception of the lowest-numbered failing piece of a call.
class first_error {
public:
    void reset() noexcept
    {
        error_ = nullptr;
        index_ = INT_MAX;
    }
    // From a catch block of piece i.
    void keep_current(int i) noexcept;
    // Raises it, if any, and forgets it.
    void rethrow_if_any();
    // Held across fork by the fork handlers.
    std::mutex& mutex() noexcept { return mutex_; }

private:
    std::mutex mutex_;
    std::exception_ptr error_;
    int index_ = INT_MAX;
};

// The call being made on a pool's workers, and the protocol around it.
class call {
public:
    static constexpr std::uint64_t phase_mask = 3;
    static constexpr std::uint64_t posted = 1; // invited to the current call
    static constexpr std::uint64_t taken = 2;  // the worker is taking part
    static constexpr std::uint64_t done = 3;   // finished, or withdrawn by the caller

    call(worker* workers, wake_words& words, hand_off_averages& averages, const tuning& t) noexcept
        : workers_(workers), words_(words), averages_(averages), tuning_(t)
    {
    }

    // ---- The caller's side ----

    // Starts a call of count pieces on the first `candidates` workers.
    void open(int count, piece_function piece, const void* context,
              std::size_t candidates) noexcept;

    // Uninvited candidates that poll (awake) and that sleep (a snapshot).
    void count_uninvited(std::size_t& awake, std::size_t& asleep) const noexcept;

    // Invites up to `more` uninvited candidates, the polling ones first;
    // returns how many it invited. With wake, the caller then wakes the
    // sleeping ones it invited. Without (workers invited to poll for the
    // next calls rather than for this one), the first worker that takes part
    // wakes them, so that the caller's time goes to its pieces; the caller
    // wakes one itself only when no polling worker was invited, who would.
    std::size_t invite(std::size_t more, bool wake) noexcept;

    // Claims and runs pieces until none is left; returns how many it ran.
    int work() noexcept;
    // Claims and runs one piece; false when none was left.
    bool work_one() noexcept
    {
        const int i = next_.claim();
        if (i < 0)
            return false;
        run_piece(i);
        return true;
    }
    int left() const noexcept { return next_.left(); }

    // Every piece has been claimed: withdraws the invitations nobody took
    // and waits for the workers that took part.
    void close(bool any_invited) noexcept;

    // What the workers measured of their pieces.
    std::int64_t worker_piece_ns() const noexcept
    {
        return worker_piece_ns_.load(std::memory_order_relaxed);
    }
    int worker_pieces() const noexcept { return worker_pieces_.load(std::memory_order_relaxed); }

    // Raises the exception of the first failing piece, if any.
    void rethrow_first_error() { error_.rethrow_if_any(); }

    // ---- A worker's side ----

    // Takes part in a call w was invited to; false when there is none (or
    // the caller has withdrawn the invitation). was_asleep: w slept since
    // its last call, so that the time since its invitation was a wake-up.
    bool take_part(worker& w, bool was_asleep) noexcept;

    // Whether w is invited to a call (published work, for its sleep).
    static bool invited(const worker& w) noexcept
    {
        return (w.slot.load(std::memory_order_seq_cst) & phase_mask) == posted;
    }

    // Held across fork by the fork handlers.
    std::mutex& error_mutex() noexcept { return error_.mutex(); }
    // In a forked child: nobody sleeps waiting for a worker.
    void forget_caller() noexcept { caller_asleep_.lower(); }

private:
    std::uint64_t state_of(std::uint64_t phase) const noexcept { return (number_ << 2) | phase; }
    bool invited_now(const worker& w) const noexcept
    {
        return (w.slot.load(std::memory_order_relaxed) >> 2) == number_;
    }
    void run_piece(int i) noexcept
    {
        try {
            function_(context_, i);
        } catch (...) {
            error_.keep_current(i);
        }
    }
    std::size_t ring_posted(std::uint64_t posted_state, std::size_t most) noexcept;
    void wait_for(worker& w, std::uint64_t done_state) noexcept;

    worker* const workers_;
    wake_words& words_;
    hand_off_averages& averages_;
    const tuning& tuning_;

    // The caller's own (the call's number, its candidates and the polling
    // workers it invited); limit_ is read by the workers after their slot.
    std::uint64_t number_ = 0;
    std::size_t limit_ = 0;
    std::size_t awake_invited_ = 0;
    // The call's pieces: written by the caller before it posts the slots,
    // read by the workers after they have taken theirs.
    piece_function function_ = nullptr;
    const void* context_ = nullptr;
    alignas(64) piece_counter next_;
    std::atomic<std::int64_t> worker_piece_ns_{0};
    std::atomic<int> worker_pieces_{0};
    // Workers invited to poll for the next calls wait for a worker that
    // takes part to wake them (set by the caller before it posts their
    // slots).
    std::atomic<bool> warm_up_{false};
    // The caller, asleep until a worker is done.
    sleep_flag caller_asleep_;
    alignas(64) first_error error_;
};

} // namespace thread_pool_detail
} // namespace echo_processing

#endif // IMAGING_BASE_POOL_CALL_H
