// SPDX-License-Identifier: Apache-2.0
// Sleeping threads of the pool and their wake-ups: the flag a thread raises
// when it goes to sleep, the futex words the workers share, and the two
// sides of every sleep and wake-up. Every sleep and wake-up of the pool goes
// through this part, so that the rule below holds in one place.
//
// The rule against lost wake-ups
//
//   A sleeper first announces that it sleeps (its flag to 1), then looks for
//   work, and sleeps only if it found none. A waker first publishes the work,
//   then looks at the flag, and wakes the sleeper if the flag is up (taking
//   it down, so that the sleeper is woken once).
//
// Every one of those four steps is a sequentially consistent operation, so
// all of them lie in one total order. Either the announcement comes before
// the waker's look: the waker sees the flag up (or another waker took it
// down first, and that one wakes the sleeper). Or the waker's look comes
// first: then the publication, which precedes the look in the waker's own
// order, precedes the announcement, and so the sleeper's look, which sees the
// work and does not sleep. One of the two always sees the other.
//
// The futex closes the last gap, between the sleeper's look and its system
// call. A sleeper on a word of its own (sleep_until) sleeps while its flag
// is 1, and the waker sets it to 0 before its wake-up call. A worker on a
// shared word reads the word before announcing and sleeps only while the word
// still holds that value, and the waker changes the word before its wake-up
// call. Either way a wake-up that comes in between makes the sleep return at
// once.
//
// Where the pool applies it (work published -> flag looked at):
// - a call inviting a worker: the worker's slot posted, then its flag
//   (call.cpp, ring_posted);
// - a worker finished with a call: its slot done, then the caller's flag
//   (call.cpp, take_part and wait_for);
// - a task queued, the pool stopping: the queue's count or the stop flag,
//   then one worker's or every worker's flag (ThreadPool.cpp);
// and the workers' side is sleep_until_woken, with has_work as the look.
#ifndef IMAGING_BASE_POOL_SLEEPERS_H
#define IMAGING_BASE_POOL_SLEEPERS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "pool/wait.h"

namespace echo_processing {
namespace thread_pool_detail {

// A thread's announcement that it sleeps (or is about to).
class sleep_flag {
public:
    // The sleeper's side: announce, then look for work.
    void announce() noexcept { up_.store(1, std::memory_order_seq_cst); }
    // Still up: nobody has taken it down to wake the sleeper.
    bool still_up() const noexcept { return up_.load(std::memory_order_seq_cst) != 0; }
    // Down again, by the sleeper once awake.
    void lower() noexcept { up_.store(0, std::memory_order_relaxed); }

    // The waker's side, after publishing the work: whether the thread
    // sleeps; if so, takes the wake-up on itself (true), so that the thread
    // is woken once.
    bool claim() noexcept
    {
        return up_.load(std::memory_order_seq_cst) != 0 &&
               up_.exchange(0, std::memory_order_seq_cst) != 0;
    }

    // A snapshot, for estimates only (how many workers sleep).
    bool seen_up() const noexcept { return up_.load(std::memory_order_relaxed) != 0; }

    // For a lone sleeper, the flag is its futex word too.
    std::atomic<std::uint32_t>& word() noexcept { return up_; }

private:
    std::atomic<std::uint32_t> up_{0};
};

// A lone sleeper (the caller of a call, waiting for a worker): sleeps until
// done() holds.
template <class Done>
void sleep_until(sleep_flag& flag, const Done& done) noexcept
{
    for (;;) {
        flag.announce();
        if (done())
            break;
        sleep_while(flag.word(), 1);
    }
    flag.lower();
}

// Its waker, once done() holds: wakes it if it sleeps.
inline void wake_if_asleep(sleep_flag& flag) noexcept
{
    if (flag.claim())
        wake_one(flag.word());
}

// The workers' futex words, 32 workers to a word, each on its own bit, so
// that a caller wakes the workers it invites in one system call per word.
// Woken one call at a time, the first woken worker could run on the
// caller's own processor and stop the caller there for milliseconds, with
// the other workers still asleep and processors idle.
class wake_words {
public:
    static constexpr std::size_t per_word = 32;

    explicit wake_words(std::size_t sleepers)
        : words_(new word_type[(sleepers + per_word - 1) / per_word])
    {
    }

    static std::uint32_t bit_of(std::size_t sleeper) noexcept
    {
        return std::uint32_t{1} << (sleeper % per_word);
    }
    // Whether sleeper is the last of its word.
    static bool ends_word(std::size_t sleeper) noexcept { return (sleeper + 1) % per_word == 0; }

    // The sleeper's side: reads the word (before announcing), then sleeps
    // on its bit while the word still holds `seen`.
    std::uint32_t read(std::size_t sleeper) const noexcept
    {
        return word_of(sleeper).load(std::memory_order_seq_cst);
    }
    void sleep(std::size_t sleeper, std::uint32_t seen) noexcept
    {
        sleep_on_bit(word_of(sleeper), seen, bit_of(sleeper));
    }

    // The waker's side: wakes the sleepers of `bits` on the word of
    // `sleeper`, whose wake-ups it has claimed. The change of the word keeps
    // a sleeper that read it before from blocking.
    void wake(std::size_t sleeper, std::uint32_t bits) noexcept
    {
        if (bits == 0)
            return;
        std::atomic<std::uint32_t>& word = word_of(sleeper);
        word.fetch_add(1, std::memory_order_seq_cst);
        wake_bits(word, bits);
        calls_.fetch_add(1, std::memory_order_relaxed);
    }

    // Wake-up system calls made so far (for the tests).
    std::uint64_t calls() const noexcept { return calls_.load(std::memory_order_relaxed); }

private:
    struct alignas(64) word_type {
        std::atomic<std::uint32_t> value{0};
    };

    std::atomic<std::uint32_t>& word_of(std::size_t sleeper) const noexcept
    {
        return words_[sleeper / per_word].value;
    }

    std::unique_ptr<word_type[]> words_;
    std::atomic<std::uint64_t> calls_{0};
};

// A worker's sleep: announces it, then sleeps on its bit until a waker takes
// its flag down or has_work() holds; true when it did sleep. A wake-up of
// another worker of the word ends the system call too: it sleeps again.
template <class HasWork>
bool sleep_until_woken(sleep_flag& flag, wake_words& words, std::size_t sleeper,
                       const HasWork& has_work) noexcept
{
    std::uint32_t seen = words.read(sleeper);
    flag.announce();
    bool slept = false;
    while (flag.still_up() && !has_work()) {
        words.sleep(sleeper, seen);
        slept = true;
        seen = words.read(sleeper);
    }
    flag.lower();
    return slept;
}

} // namespace thread_pool_detail
} // namespace echo_processing

#endif // IMAGING_BASE_POOL_SLEEPERS_H
