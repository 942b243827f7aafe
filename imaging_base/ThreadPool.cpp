// SPDX-License-Identifier: Apache-2.0
// The worker pool (ThreadPool.h states its contract).
#include "ThreadPool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "internal/thread_pool_internal.h"

namespace echo_processing {

namespace {

using pool_tuning::PieceCounter;
using clock = std::chrono::steady_clock;
using piece_function = void (*)(const void* context, int index);

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "a futex word is a plain 32-bit word");

// Blocks while word holds expected, until woken; may return early (a signal,
// a stale wake-up), so callers test their condition again.
void sleep_while(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept
{
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
            nullptr, nullptr, 0);
#else
    if (word.load(std::memory_order_acquire) == expected)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
#endif
}

// Wakes a thread sleeping on word, if any.
void wake_one(std::atomic<std::uint32_t>& word) noexcept
{
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
#else
    (void)word;
#endif
}

// Threads sharing a futex word, each on its own bit: sleep_on_bit is
// sleep_while for the thread of `bit`, and wake_bits wakes, in one system
// call, every thread sleeping on word whose bit is in bits.
void sleep_on_bit(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                  std::uint32_t bit) noexcept
{
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, expected,
            nullptr, nullptr, bit);
#else
    (void)bit;
    sleep_while(word, expected);
#endif
}

void wake_bits(std::atomic<std::uint32_t>& word, std::uint32_t bits) noexcept
{
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_BITSET_PRIVATE, INT_MAX,
            nullptr, nullptr, bits);
#else
    (void)word;
    (void)bits;
#endif
}

inline void cpu_relax() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

inline std::int64_t now_ns() noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch())
        .count();
}

// Polling bounds: pause instructions at first, then yielding the core at
// every poll (so that the threads doing work, of this pool or another, keep
// the cores: polling with pauses alone made a chain of three components on
// three pools ten times slower). A wake-up costs some tens of microseconds
// on virtual machines, so polling pays only for calls that follow one
// another closely; poll_window is the gap under which calls count as back
// to back, and the workers' poll after such a call lasts poll_window or the
// call's own length, whichever is longer (up to longest_poll): a worker done
// early with a long call's pieces would otherwise stop polling before the
// next call, which comes after the call's slowest piece.
constexpr std::chrono::microseconds pause_phase{20};
constexpr std::chrono::microseconds poll_window{500};
constexpr std::chrono::microseconds longest_poll{5000};

// Polls ready() with pauses, then yields between polls; true once it holds,
// false when the deadline has passed without it.
template <class Ready>
bool poll_until(const Ready& ready, clock::time_point deadline)
{
    const clock::time_point start = clock::now();
    for (unsigned n = 1;; ++n) {
        if (ready())
            return true;
        if ((n & 15) != 0) {
            cpu_relax();
            continue;
        }
        const clock::time_point now = clock::now();
        if (now > deadline)
            return false;
        if (now - start > pause_phase)
            std::this_thread::yield();
    }
}

// A cost of thread hand-offs on this machine, measured by every pool of the
// process as it goes: a moving average in nanoseconds. A sample moves it a
// quarter of the way, and counts as at most four times the average, so that
// one thread that lost its core for milliseconds moves it little, a lasting
// change within a few samples. Without samples (a pool that stopped waking
// workers because they came late) it goes back towards its typical value,
// by half every 100 ms above it, so that the pool tries again once a burst
// of load has passed. Races between threads only lose a sample.
class HandOffCost {
public:
    constexpr explicit HandOffCost(std::int64_t typical) : typical_(typical), average_(typical) {}

    void sample(std::int64_t ns, std::int64_t now) noexcept
    {
        if (held_.load(std::memory_order_relaxed) != 0)
            return;
        const std::int64_t old = estimate(now);
        ns = std::max<std::int64_t>(0, std::min(ns, 4 * old + 1000));
        average_.store(old + (ns - old) / 4, std::memory_order_relaxed);
        sampled_at_.store(now, std::memory_order_relaxed);
    }

    std::int64_t estimate(std::int64_t now) const noexcept
    {
        if (const std::int64_t held = held_.load(std::memory_order_relaxed))
            return held;
        const std::int64_t average = average_.load(std::memory_order_relaxed);
        if (average <= typical_)
            return average;
        const double age = static_cast<double>(now - sampled_at_.load(std::memory_order_relaxed));
        const double kept = std::exp2(-std::max(0.0, age) / half_life_ns);
        return typical_ + static_cast<std::int64_t>(static_cast<double>(average - typical_) * kept);
    }

    // For the tests: the estimate stays at ns, whatever is measured, until
    // held again with 0.
    void hold(std::int64_t ns) noexcept { held_.store(ns, std::memory_order_relaxed); }

private:
    static constexpr double half_life_ns = 100e6;
    const std::int64_t typical_;
    std::atomic<std::int64_t> average_;
    std::atomic<std::int64_t> sampled_at_{0};
    std::atomic<std::int64_t> held_{0};
};

// From a wake-up call to the sleeping worker running.
HandOffCost wake_latency{60'000};
// From posting a call to a polling worker to that worker taking part.
HandOffCost poll_latency{3'000};
// What waking one worker costs the thread that wakes it.
HandOffCost wake_call{5'000};

} // namespace

// ---- The pool's state ----

// Hidden, though nested in an exported class: none of it is interface.
struct __attribute__((visibility("hidden"))) ThreadPool::State {
    struct alignas(64) Worker {
        State* pool = nullptr;
        std::size_t index = 0;
        // The worker's run_indexed slot: (call number << 2) | phase (below).
        std::atomic<std::uint64_t> slot{0};
        // 1 while the worker sleeps (or is about to); whoever wakes it swaps
        // it to 0 first, so that it is woken once.
        std::atomic<std::uint32_t> asleep{0};
        // When the caller invited it (ns of the steady clock), until the
        // worker has measured how long it took to come.
        std::atomic<std::int64_t> invited_at{0};
        // A flag on the worker's own stack, set by a destructor running in
        // one of this worker's tasks: the worker then touches nothing of the
        // pool again.
        bool* pool_gone = nullptr;
    };

    struct Task {
        void (*run)(void*);
        void (*drop)(void*);
        void* object;
    };

    // Piece times of the kinds of call seen (keyed by the piece function):
    // ns, the mean piece time; alone_ns and shared_ns, the call's time per
    // piece, of the calls that the caller ran alone and of those to which it
    // invited workers, and caller_ns the caller's own piece time (0 until
    // measured).
    struct PieceTime {
        piece_function piece = nullptr;
        double ns = 0.0;
        double alone_ns = 0.0;
        double shared_ns = 0.0;
        double caller_ns = 0.0;
        unsigned calls = 0;
    };

    static constexpr std::uint64_t phase_mask = 3;
    static constexpr std::uint64_t posted = 1; // invited to the current call
    static constexpr std::uint64_t taken = 2;  // the worker is taking part
    static constexpr std::uint64_t done = 3;   // finished, or withdrawn by the caller

    explicit State(std::size_t n)
        : threads(n), capacity(n > 1 ? n - 1 : 1), workers(new Worker[capacity]),
          handles(new pthread_t[capacity]),
          wake_words(new WakeWord[(capacity + workers_per_word - 1) / workers_per_word])
    {
        for (std::size_t i = 0; i < capacity; ++i) {
            workers[i].pool = this;
            workers[i].index = i;
        }
    }

    // ---- Threads ----

    static void* worker_main(void* arg)
    {
        Worker& w = *static_cast<Worker*>(arg);
        w.pool->worker_loop(w);
        return nullptr;
    }

    // Starts worker `started`; the caller holds queue_mutex or is the
    // constructor. Throws std::system_error when the system refuses.
    void start_worker()
    {
        const std::size_t i = started.load(std::memory_order_relaxed);
        Worker& w = workers[i];
        w.slot.store(0, std::memory_order_relaxed);
        w.asleep.store(0, std::memory_order_relaxed);
        w.invited_at.store(0, std::memory_order_relaxed);
        w.pool_gone = nullptr;
        const int error = pthread_create(&handles[i], nullptr, &worker_main, &w);
        if (error != 0)
            throw std::system_error(error, std::generic_category(), "cannot start a worker thread");
        started.store(i + 1, std::memory_order_release);
    }

    // ---- Sleep and wake-up ----

    // The workers sleep on shared futex words, 32 to a word, each on its own
    // bit, so that a caller wakes those it invites in one system call. Woken
    // one call at a time, the first woken worker could be run on the
    // caller's own processor and stop the caller there for milliseconds,
    // with the other workers still asleep and processors idle.
    static constexpr std::size_t workers_per_word = 32;

    std::atomic<std::uint32_t>& wake_word_of(const Worker& w) noexcept
    {
        return wake_words[w.index / workers_per_word].word;
    }

    static std::uint32_t bit_of(const Worker& w) noexcept
    {
        return std::uint32_t{1} << (w.index % workers_per_word);
    }

    // Whether w sleeps; if so, takes its wake-up on itself (true), so that
    // it is woken once. The caller has just published the work with a
    // sequentially consistent operation, and a worker going to sleep looks
    // for work after announcing it: one of the two sees the other.
    static bool claim_wake_up(Worker& w) noexcept
    {
        return w.asleep.load(std::memory_order_seq_cst) != 0 &&
               w.asleep.exchange(0, std::memory_order_seq_cst) != 0;
    }

    // Wakes the workers of `bits` sleeping on `word`, whose wake-ups the
    // caller has claimed. The change of the word keeps a worker that read it
    // before from blocking.
    void wake_up(std::atomic<std::uint32_t>& word, std::uint32_t bits) noexcept
    {
        if (bits == 0)
            return;
        word.fetch_add(1, std::memory_order_seq_cst);
        wake_bits(word, bits);
        wake_up_calls.fetch_add(1, std::memory_order_relaxed);
    }

    // Wakes w if it sleeps; true when it did.
    bool ring(Worker& w) noexcept
    {
        if (!claim_wake_up(w))
            return false;
        wake_up(wake_word_of(w), bit_of(w));
        return true;
    }

    // ---- The queue of enqueue ----

    // Runs the oldest queued task, if any. Touches nothing of the pool once
    // the task has started: the task may destroy the pool.
    bool run_queued()
    {
        if (queued.load(std::memory_order_seq_cst) == 0)
            return false;
        Task task;
        {
            std::lock_guard<std::mutex> lock(queue_mutex);
            if (tasks.empty())
                return false;
            task = tasks.front();
            tasks.pop_front();
            queued.fetch_sub(1, std::memory_order_relaxed);
        }
        task.run(task.object);
        return true;
    }

    // Destroys, unrun, the tasks a forked child inherited from its parent.
    void drop_parent_tasks() noexcept
    {
        std::deque<Task> dropped;
        {
            std::lock_guard<std::mutex> lock(queue_mutex);
            dropped.swap(parent_tasks);
        }
        for (const Task& t : dropped)
            t.drop(t.object);
    }

    // ---- run_indexed ----

    // Claims and runs pieces of the current call until none is left; returns
    // how many it ran.
    int work_on_call() noexcept
    {
        int ran = 0;
        for (;;) {
            const int i = next.claim();
            if (i < 0)
                return ran;
            run_piece(i);
            ++ran;
        }
    }

    void run_piece(int i) noexcept
    {
        try {
            function(context, i);
        } catch (...) {
            std::lock_guard<std::mutex> lock(error_mutex);
            if (i < error_index) {
                error_index = i;
                error = std::current_exception();
            }
        }
    }

    // Workers that a call may invite: the first ones, at most pieces - 1.
    std::size_t candidates(int pieces) const noexcept
    {
        const std::size_t running = std::min(started.load(std::memory_order_acquire), threads - 1);
        return std::min(running, static_cast<std::size_t>(pieces - 1));
    }

    // How many more workers the rest of a call is worth: `pieces` pieces of
    // about piece_ns each are left, `awake` uninvited workers poll and
    // `asleep` sleep. The caller wakes the sleeping ones first (each
    // wake-up call delays its own next piece), then works; the workers come
    // after their latency. The choice minimises the estimated end of the
    // call plus the wake-up calls' cost, so that a worker is woken only when
    // it shortens the call by more than it costs; near ties (marginal_gain)
    // go to fewer workers.
    static constexpr double marginal_gain = 0.1;

    using Costs = pool_tuning::HandOffs;

    // Below this a call's remaining work is worth no worker.
    static double least_ns(const Costs& c) noexcept { return std::min(c.poll_ns, c.wake_ns); }

    // The estimates, bounded where a high sample says more about the
    // machine's load than about the hand-off: inviting a polling worker costs
    // the caller nothing (if it comes late, the caller takes its pieces), and
    // a wake-up call measured long is mostly the caller losing its core to
    // the thread it woke.
    static Costs costs_now() noexcept
    {
        const std::int64_t now = now_ns();
        return Costs{std::min(20'000.0, static_cast<double>(poll_latency.estimate(now))),
                     static_cast<double>(wake_latency.estimate(now)),
                     std::min(50'000.0, static_cast<double>(wake_call.estimate(now)))};
    }

    // Short calls (run alone, at most short_call_wakes sleeping workers'
    // latencies and longest_short_call) do not rely on the estimate: a
    // trial alone costs them little, and workers that come at once can
    // still slow them, their pieces running slower on the processors that
    // were idle, or the caller's with them (shared caches and cores). The
    // pool runs such a kind of call alone once, then with the workers the
    // estimate finds worth it, and from then on the way that measured
    // better (by marginal_gain), trying the other one now and then: the
    // workers every probe_shared calls when the caller runs alone, since a
    // trial costs little time then, and running alone every probe_alone
    // calls when the workers are faster, since such a trial slows a call
    // (and the workers' own calls tell when they stop paying).
    static constexpr double short_call_wakes = 20.0;
    static constexpr double longest_short_call = 2e6;
    static constexpr unsigned probe_shared = 16;
    static constexpr unsigned probe_alone = 128;

    // Whether the current call, of `count` pieces of a kind seen before, runs
    // alone without any estimate.
    static bool measured_alone(PieceTime& t, int count, const Costs& c) noexcept
    {
        // Alone, the call takes about the caller's piece time per piece
        // (the workers' pieces may run slower), recorded with every call.
        const double alone = count * (t.alone_ns > 0.0 ? t.alone_ns : t.caller_ns);
        if (!(alone < std::min(short_call_wakes * c.wake_ns, longest_short_call)))
            return false;
        if (t.alone_ns == 0.0)
            return true;
        if (t.shared_ns == 0.0)
            return false;
        const bool shared_faster = t.shared_ns < t.alone_ns * (1.0 - marginal_gain);
        const bool probe = ++t.calls % (shared_faster ? probe_alone : probe_shared) == 0;
        return shared_faster == probe;
    }

    static std::size_t workers_worth(const Costs& c, int pieces, double piece_ns, std::size_t awake,
                                     std::size_t asleep) noexcept
    {
        if (pieces < 2 || !(piece_ns > 0.0))
            return 0;
        const double n = pieces;
        // The estimate with k workers; infinite when they would come after
        // the caller has started every piece.
        const auto cost_of = [&](std::size_t k) {
            if (k == 0)
                return n * piece_ns;
            const double woken = k > awake ? static_cast<double>(k - awake) : 0.0;
            const double caller_start = woken * c.wake_call_ns;
            const double arrival = woken > 0.0 ? caller_start + c.wake_ns : c.poll_ns;
            // Pieces the caller has started before the workers arrive; it
            // is free again at caller_free, up to one piece after them.
            const double before = std::max(1.0, std::ceil((arrival - caller_start) / piece_ns));
            const double left = n - before;
            if (left <= 0.0)
                return std::numeric_limits<double>::infinity();
            const double caller_free = caller_start + before * piece_ns;
            // The rest in rounds of k + 1 pieces; a last, partial round is
            // the workers' alone.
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
        // The fewest workers within a tenth of the best estimate: a worker
        // that shortens the call by less costs more processor time than the
        // estimate shows (its pieces run slower than the caller's, on a
        // processor that was idle; 1.7 times as long in the scan conversion
        // of 512 x 512 frames at a frame rate), for little.
        for (std::size_t k = 0; k < last; ++k)
            if (cost_of(k) <= best * (1.0 + marginal_gain))
                return k;
        return last;
    }

    // Invites up to `more` uninvited candidates to the current call, the
    // polling ones first; returns how many it invited. With wake, the caller
    // then wakes the sleeping ones it invited. Without (workers invited to
    // poll for the next calls rather than for this one), the first worker
    // that takes part wakes them, so that the caller's time goes to its
    // pieces; the caller wakes one itself only when no polling worker was
    // invited, who would.
    std::size_t invite(std::size_t more, std::size_t limit, bool wake) noexcept
    {
        const std::uint64_t posted_state = (call_number << 2) | posted;
        std::size_t invited_now = 0;
        std::size_t sleepers = 0;
        const std::int64_t now = now_ns();
        if (!wake)
            warm_up.store(true, std::memory_order_relaxed); // published with the slots
        for (int pass = 0; pass < 2 && invited_now < more; ++pass) {
            for (std::size_t i = 0; i < limit && invited_now < more; ++i) {
                Worker& w = workers[i];
                if ((w.slot.load(std::memory_order_relaxed) >> 2) == call_number)
                    continue; // already invited
                const bool sleeping = w.asleep.load(std::memory_order_relaxed) != 0;
                if (sleeping != (pass == 1))
                    continue;
                // (A worker woken later by another worker would measure a
                // latency that is not its wake-up's: no sample then.)
                w.invited_at.store(wake ? now : 0, std::memory_order_relaxed);
                // Publishes the call's fields written before.
                w.slot.store(posted_state, std::memory_order_seq_cst);
                ++invited_now;
                sleepers += sleeping ? 1 : 0;
                awake_invited += sleeping ? 0 : 1;
            }
        }
        if (!wake) {
            if (awake_invited == 0)
                ring_posted(posted_state, limit, 1);
            return invited_now;
        }
        // Wakes the sleeping ones (and any polling one that fell asleep
        // meanwhile), timing the wake-up, per worker woken.
        const std::int64_t start = sleepers > 0 ? now_ns() : 0;
        const std::size_t woken = ring_posted(posted_state, limit, invited_now);
        if (sleepers > 0 && woken > 0) {
            const std::int64_t end = now_ns();
            wake_call.sample((end - start) / static_cast<std::int64_t>(woken), end);
        }
        return invited_now;
    }

    // Wakes up to `most` sleeping workers among the first `limit` that are
    // invited to the call of posted_state, in one system call per futex
    // word; returns how many it woke.
    std::size_t ring_posted(std::uint64_t posted_state, std::size_t limit,
                            std::size_t most) noexcept
    {
        std::size_t woken = 0;
        std::uint32_t bits = 0;
        for (std::size_t i = 0; i < limit && woken < most; ++i) {
            Worker& w = workers[i];
            if (w.slot.load(std::memory_order_seq_cst) == posted_state && claim_wake_up(w)) {
                bits |= bit_of(w);
                ++woken;
            }
            const bool word_ends = (i + 1) % workers_per_word == 0;
            if (word_ends || i + 1 == limit || woken == most) {
                wake_up(wake_word_of(w), bits);
                bits = 0;
            }
        }
        return woken;
    }

    PieceTime* piece_time_of(piece_function piece) noexcept
    {
        for (PieceTime& t : piece_times)
            if (t.piece == piece)
                return &t;
        return nullptr;
    }

    // Records a call of `count` pieces of a kind: its mean piece time, its
    // time per piece (alone or shared) and the caller's own piece time.
    void remember_call(piece_function piece, int count, bool shared, double piece_ns,
                       double took_ns, double own_piece_ns) noexcept
    {
        PieceTime* t = piece_time_of(piece);
        if (t != nullptr) {
            t->ns = 0.5 * (t->ns + piece_ns);
        } else {
            t = &piece_times[next_piece_time++ % piece_time_count];
            *t = PieceTime{};
            t->piece = piece;
            t->ns = piece_ns;
        }
        // A sample counts as at most twice the average, so that one call
        // that lost its processor does not turn the choice for many calls.
        const auto add = [](double& average, double sample) {
            average = average > 0.0 ? 0.5 * (average + std::min(sample, 2.0 * average)) : sample;
        };
        add(shared ? t->shared_ns : t->alone_ns, took_ns / count);
        add(t->caller_ns, own_piece_ns);
    }

    void run(int count, piece_function piece, const void* piece_context);

    // The caller's wait for a worker taking part in the call.
    void wait_for(Worker& w, std::uint64_t done_state)
    {
        const auto finished = [&] { return w.slot.load(std::memory_order_acquire) == done_state; };
        if (poll_until(finished, clock::now() + poll_window))
            return;
        for (;;) {
            caller_asleep.store(1, std::memory_order_seq_cst);
            if (w.slot.load(std::memory_order_seq_cst) == done_state)
                break;
            sleep_while(caller_asleep, 1);
        }
        caller_asleep.store(0, std::memory_order_relaxed);
    }

    // Takes part in a call worker w was invited to; false when there is none
    // (or the caller has withdrawn the invitation).
    bool take_part(Worker& w, bool was_asleep)
    {
        std::uint64_t s = w.slot.load(std::memory_order_acquire);
        if ((s & phase_mask) != posted)
            return false;
        if (!w.slot.compare_exchange_strong(s, (s & ~phase_mask) | taken,
                                            std::memory_order_acq_rel))
            return false;
        if (warm_up.load(std::memory_order_relaxed) &&
            warm_up.exchange(false, std::memory_order_relaxed))
            ring_posted((s & ~phase_mask) | posted, call_limit, call_limit);
        const std::int64_t start = now_ns();
        const std::int64_t invited = w.invited_at.exchange(0, std::memory_order_relaxed);
        if (invited != 0)
            (was_asleep ? wake_latency : poll_latency).sample(start - invited, start);
        const int ran = work_on_call();
        if (ran > 0) {
            worker_piece_ns.fetch_add(now_ns() - start, std::memory_order_relaxed);
            worker_pieces.fetch_add(ran, std::memory_order_relaxed);
        }
        w.slot.store((s & ~phase_mask) | done, std::memory_order_seq_cst);
        if (caller_asleep.load(std::memory_order_seq_cst) != 0 &&
            caller_asleep.exchange(0, std::memory_order_seq_cst) != 0)
            wake_one(caller_asleep);
        return true;
    }

    bool has_work(const Worker& w) const noexcept
    {
        return (w.slot.load(std::memory_order_seq_cst) & phase_mask) == posted ||
               queued.load(std::memory_order_seq_cst) > 0 || stop.load(std::memory_order_seq_cst);
    }

    // Sleeps until rung; true when the worker did sleep.
    bool sleep_until_rung(Worker& w) noexcept
    {
        // An invitation withdrawn before this worker saw it is no wake-up to
        // measure.
        w.invited_at.store(0, std::memory_order_relaxed);
        std::atomic<std::uint32_t>& word = wake_word_of(w);
        std::uint32_t seen = word.load(std::memory_order_seq_cst);
        w.asleep.store(1, std::memory_order_seq_cst);
        bool slept = false;
        // A wake-up of another worker of the word ends the wait too: sleep
        // again until rung.
        while (w.asleep.load(std::memory_order_seq_cst) != 0 && !has_work(w)) {
            sleep_on_bit(word, seen, bit_of(w));
            slept = true;
            seen = word.load(std::memory_order_seq_cst);
        }
        w.asleep.store(0, std::memory_order_relaxed);
        return slept;
    }

    void worker_loop(Worker& w)
    {
        bool pool_gone = false;
        w.pool_gone = &pool_gone;
        bool woke = false;
        for (;;) {
            // Read first: once stop is seen, an empty queue stays empty.
            const bool stopping = stop.load(std::memory_order_seq_cst);
            if (take_part(w, woke)) {
                woke = false;
                continue;
            }
            if (woke) {
                // Woken for a call that ended before this worker came: the
                // wake-up took that long all the same.
                const std::int64_t invited = w.invited_at.exchange(0, std::memory_order_relaxed);
                if (invited != 0) {
                    const std::int64_t now = now_ns();
                    wake_latency.sample(now - invited, now);
                }
                woke = false;
            }
            if (run_queued()) {
                if (pool_gone)
                    return; // the pool no longer exists
                continue;
            }
            if (stopping)
                return; // every queued task has run
            // Idle: poll while the calls come back to back, else sleep.
            if (poll_after.load(std::memory_order_relaxed) &&
                poll_until([this, &w] { return has_work(w); },
                           clock::now() +
                               std::chrono::nanoseconds(poll_ns.load(std::memory_order_relaxed))))
                continue;
            woke = sleep_until_rung(w);
        }
    }

    void shut_down() noexcept
    {
        {
            std::lock_guard<std::mutex> lock(queue_mutex);
            stop.store(true, std::memory_order_seq_cst);
        }
        const std::size_t running = started.load(std::memory_order_acquire);
        for (std::size_t i = 0; i < running; ++i)
            ring(workers[i]);
        // Destroyed from one of its own tasks: that worker cannot join
        // itself; it runs what is left in the queue here, and is let go.
        const pthread_t self = pthread_self();
        std::size_t own = running;
        for (std::size_t i = 0; i < running; ++i)
            if (pthread_equal(handles[i], self))
                own = i;
        if (own < running)
            while (run_queued()) {
            }
        for (std::size_t i = 0; i < running; ++i) {
            if (i == own) {
                pthread_detach(handles[i]);
                *workers[i].pool_gone = true;
            } else {
                pthread_join(handles[i], nullptr);
            }
        }
        drop_parent_tasks();
    }

    // ---- fork ----

    // In a forked child: the parent's threads do not exist here. They are
    // forgotten (neither joined nor detached), the locks the fork handlers
    // took are released by the caller, and the queued tasks, the parent's,
    // are set aside to be dropped.
    void forget_threads_after_fork() noexcept
    {
        started.store(0, std::memory_order_relaxed);
        caller_asleep.store(0, std::memory_order_relaxed);
        poll_after.store(false, std::memory_order_relaxed);
        if (dispatching.load(std::memory_order_relaxed) &&
            !pthread_equal(dispatcher, pthread_self()))
            dispatching.store(false, std::memory_order_relaxed);
        while (!tasks.empty()) {
            parent_tasks.push_back(tasks.front());
            tasks.pop_front();
        }
        queued.store(0, std::memory_order_relaxed);
    }

    // ---- Members ----

    const std::size_t threads;  // the caller and threads - 1 workers
    const std::size_t capacity; // worker slots: threads - 1, at least 1
    std::unique_ptr<Worker[]> workers;
    std::unique_ptr<pthread_t[]> handles;
    // The workers' futex words (workers_per_word workers each).
    struct alignas(64) WakeWord {
        std::atomic<std::uint32_t> word{0};
    };
    std::unique_ptr<WakeWord[]> wake_words;
    // Wake-up system calls made for the workers (for the tests).
    std::atomic<std::uint64_t> wake_up_calls{0};
    // Workers running: workers[0 .. started).
    std::atomic<std::size_t> started{0};

    // The queue: tasks and stop are guarded by queue_mutex; queued and stop
    // are also read without it by workers looking for work.
    std::deque<Task> tasks;
    std::deque<Task> parent_tasks;
    std::mutex queue_mutex;
    std::atomic<bool> stop{false};
    std::atomic<int> queued{0};

    // The current run_indexed call. A call is using the workers while
    // dispatching is set: any other runs in its own thread.
    std::atomic<bool> dispatching{false};
    pthread_t dispatcher{};
    std::uint64_t call_number = 0;
    // The call's pieces: written by the caller before it posts the slots,
    // read by the workers after they have taken theirs.
    piece_function function = nullptr;
    const void* context = nullptr;
    alignas(64) PieceCounter next;
    std::atomic<std::int64_t> worker_piece_ns{0};
    std::atomic<int> worker_pieces{0};
    alignas(64) std::mutex error_mutex;
    std::exception_ptr error;
    int error_index = INT_MAX;
    // Futex word of the caller sleeping until a worker is done.
    std::atomic<std::uint32_t> caller_asleep{0};
    // Whether the workers poll after the current call (it came back to back
    // and polling is allowed).
    std::atomic<bool> poll_after{false};
    std::atomic<bool> polling_allowed{true};
    // How long the workers poll after a call that came back to back.
    std::atomic<std::int64_t> poll_ns{std::chrono::nanoseconds(poll_window).count()};
    // Workers invited to poll for the next calls wait for a worker that takes
    // part to wake them (set by the caller before it posts their slots).
    std::atomic<bool> warm_up{false};
    std::size_t call_limit = 0;    // the current call's candidates
    std::size_t awake_invited = 0; // caller only
    // End of the previous call that went through the workers (caller only).
    clock::time_point last_end{};
    static constexpr unsigned piece_time_count = 8;
    PieceTime piece_times[piece_time_count];
    unsigned next_piece_time = 0;

    // Live pools, for the fork handlers.
    State* registry_prev = nullptr;
    State* registry_next = nullptr;
};

struct ThreadPoolAccess {
    using State = ThreadPool::State;
    static ThreadPool::State& state(const ThreadPool& pool) noexcept { return *pool.state_; }
};

namespace {

using PoolState = ThreadPoolAccess::State;

// ---- Live pools and the fork handlers ----
//
// Before a fork, the handlers take the registry's lock and every pool's
// locks, so that the child gets them in a known state; the parent releases
// them, the child releases them too and makes each pool forget its threads.

struct Registry {
    std::mutex mutex;
    PoolState* first = nullptr;
};

// Never destroyed: pools in static objects may outlive it otherwise.
Registry& registry()
{
    static Registry* r = new Registry;
    return *r;
}

void before_fork() noexcept
{
    Registry& r = registry();
    r.mutex.lock();
    for (PoolState* s = r.first; s != nullptr; s = s->registry_next) {
        s->queue_mutex.lock();
        s->error_mutex.lock();
    }
}

void release_after_fork() noexcept
{
    Registry& r = registry();
    for (PoolState* s = r.first; s != nullptr; s = s->registry_next) {
        s->error_mutex.unlock();
        s->queue_mutex.unlock();
    }
    r.mutex.unlock();
}

void in_child_after_fork() noexcept
{
    for (PoolState* s = registry().first; s != nullptr; s = s->registry_next)
        s->forget_threads_after_fork();
    release_after_fork();
}

void add_to_registry(PoolState* s)
{
    static const int handlers =
        pthread_atfork(&before_fork, &release_after_fork, &in_child_after_fork);
    if (handlers != 0)
        throw std::system_error(handlers, std::generic_category(),
                                "cannot register the fork handlers");
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    s->registry_next = r.first;
    if (r.first != nullptr)
        r.first->registry_prev = s;
    r.first = s;
}

void remove_from_registry(PoolState* s) noexcept
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (s->registry_prev != nullptr)
        s->registry_prev->registry_next = s->registry_next;
    else
        r.first = s->registry_next;
    if (s->registry_next != nullptr)
        s->registry_next->registry_prev = s->registry_prev;
}

} // namespace

// ---- run_indexed ----

void ThreadPool::State::run(int count, piece_function piece, const void* piece_context)
{
    struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag.store(false, std::memory_order_release); }
    } release{dispatching};
    dispatcher = pthread_self();

    const clock::time_point start = clock::now();
    const bool back_to_back =
        polling_allowed.load(std::memory_order_relaxed) && start - last_end <= poll_window;
    poll_after.store(back_to_back, std::memory_order_relaxed);
    function = piece;
    context = piece_context;
    next.reset(count);
    error = nullptr;
    error_index = INT_MAX;
    worker_piece_ns.store(0, std::memory_order_relaxed);
    worker_pieces.store(0, std::memory_order_relaxed);
    warm_up.store(false, std::memory_order_relaxed);
    awake_invited = 0;
    ++call_number;

    const std::size_t limit = candidates(count);
    call_limit = limit; // published with the slots
    const auto uninvited = [&](std::size_t& awake, std::size_t& asleep) {
        awake = asleep = 0;
        for (std::size_t i = 0; i < limit; ++i) {
            const Worker& w = workers[i];
            if ((w.slot.load(std::memory_order_relaxed) >> 2) == call_number)
                continue;
            if (w.asleep.load(std::memory_order_relaxed) != 0)
                ++asleep;
            else
                ++awake;
        }
    };

    // The workers worth inviting for `left` pieces of piece_ns each. When the
    // calls come back to back, the sleeping workers that would be worth it
    // if they polled are woken too, even if they come too late for this
    // call: they then poll for the next ones (otherwise a stream of short
    // calls that found the workers asleep would never have them).
    const auto invite_worth = [&](int left, double piece_ns, const Costs& c) {
        std::size_t awake = 0;
        std::size_t asleep = 0;
        uninvited(awake, asleep);
        const std::size_t k = workers_worth(c, left, piece_ns, awake, asleep);
        std::size_t n = k > 0 ? invite(k, limit, true) : 0;
        if (back_to_back && asleep > 0 && k < awake + asleep) {
            const std::size_t polling = workers_worth(c, left, piece_ns, awake + asleep, 0);
            if (polling > k)
                n += invite(polling - k, limit, false);
        }
        return n;
    };

    // The first invitations, from the piece time of this kind of call.
    // Work shorter than a microsecond is worth no worker whatever the
    // hand-offs cost, and costs no estimate (the common case of small
    // frames).
    constexpr double no_worker_below_ns = 1000.0;
    PieceTime* known = piece_time_of(piece);
    const double expected_ns = known != nullptr ? known->ns : 0.0;
    bool may_invite = limit > 0 && (known == nullptr || count * expected_ns > no_worker_below_ns);
    const Costs costs = may_invite ? costs_now() : Costs{};
    if (may_invite && known != nullptr && measured_alone(*known, count, costs))
        may_invite = false;
    std::size_t invited = 0;
    std::int64_t inviting_ns = 0; // the caller's time spent inviting, not in pieces
    if (known != nullptr && may_invite && count * expected_ns > least_ns(costs))
        invited += invite_worth(count, expected_ns, costs);

    // The caller's own pieces. After each, what it measured may show that
    // the rest is worth more workers (always so for a kind of call not seen
    // before, whose first piece tells its length), until the rest is too
    // short for any.
    const std::int64_t own_start = now_ns();
    int own_pieces = 0;
    for (;;) {
        const int i = next.claim();
        if (i < 0)
            break;
        run_piece(i);
        ++own_pieces;
        if (!may_invite || invited >= limit)
            continue;
        const std::int64_t now = now_ns();
        const double measured = static_cast<double>(now - own_start - inviting_ns) / own_pieces;
        const int left = next.left();
        if (left * measured <= least_ns(costs)) {
            may_invite = false;
            continue;
        }
        if (known == nullptr || measured > 1.5 * expected_ns) {
            invited += invite_worth(left, measured, costs);
            inviting_ns += now_ns() - now;
        }
    }
    const std::int64_t own_ns = now_ns() - own_start - inviting_ns;

    // Every piece has been claimed; withdraw the invitations nobody took
    // and wait for the workers that did take part.
    const std::uint64_t posted_state = (call_number << 2) | posted;
    const std::uint64_t done_state = (call_number << 2) | done;
    if (invited > 0) {
        for (std::size_t i = 0; i < limit; ++i) {
            Worker& w = workers[i];
            if ((w.slot.load(std::memory_order_relaxed) >> 2) != call_number)
                continue;
            std::uint64_t expected = posted_state;
            if (!w.slot.compare_exchange_strong(expected, done_state, std::memory_order_acq_rel))
                wait_for(w, done_state);
        }
    }
    last_end = clock::now();
    const clock::duration took = last_end - start;
    const clock::duration poll_for =
        std::min<clock::duration>(longest_poll, std::max<clock::duration>(poll_window, took));
    poll_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(poll_for).count(),
                  std::memory_order_relaxed);

    const std::int64_t pieces = own_pieces + worker_pieces.load(std::memory_order_relaxed);
    if (pieces > 0) {
        const std::int64_t ns = own_ns + worker_piece_ns.load(std::memory_order_relaxed);
        const double piece_ns = static_cast<double>(ns) / static_cast<double>(pieces);
        const double took_ns =
            static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
        const double own_piece_ns =
            own_pieces > 0 ? static_cast<double>(own_ns) / own_pieces : piece_ns;
        remember_call(piece, count, invited > 0, piece_ns, took_ns, own_piece_ns);
    }

    // Every piece has finished: raise the first failure, if any.
    if (error) {
        std::exception_ptr first = std::move(error);
        error = nullptr;
        std::rethrow_exception(first);
    }
}

// ---- ThreadPool ----

ThreadPool::ThreadPool(size_t threads) : state_(nullptr)
{
    if (threads == 0)
        threads = 1;
    if (threads > max_threads)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "more worker threads than the system can have");
    std::unique_ptr<State> state(new State(threads));
    add_to_registry(state.get());
    try {
        for (size_t i = 1; i < threads; ++i)
            state->start_worker();
    } catch (...) {
        remove_from_registry(state.get());
        state->shut_down();
        throw;
    }
    state_ = state.release();
}

ThreadPool::~ThreadPool()
{
    remove_from_registry(state_);
    state_->shut_down();
    delete state_;
}

size_t ThreadPool::size() const noexcept { return state_->threads; }

void ThreadPool::run_here_impl(int count, piece_function piece, const void* context)
{
    std::exception_ptr first_error;
    for (int i = 0; i < count; ++i) {
        try {
            piece(context, i);
        } catch (...) {
            if (!first_error)
                first_error = std::current_exception();
        }
    }
    if (first_error)
        std::rethrow_exception(first_error);
}

void ThreadPool::run_indexed_impl(int count, piece_function piece, const void* context)
{
    if (count <= 0)
        return;
    State& s = *state_;
    if (count == 1 || s.candidates(count) == 0 ||
        s.dispatching.exchange(true, std::memory_order_acquire)) {
        run_here_impl(count, piece, context);
        return;
    }
    s.run(count, piece, context);
}

void ThreadPool::enqueue_impl(void (*run)(void*), void (*drop)(void*), void* task)
{
    State& s = *state_;
    s.drop_parent_tasks();
    {
        std::unique_lock<std::mutex> lock(s.queue_mutex);
        try {
            if (s.stop)
                throw std::runtime_error("enqueue on stopped ThreadPool");
            if (s.started.load(std::memory_order_relaxed) == 0)
                s.start_worker();
            s.tasks.push_back(State::Task{run, drop, task});
        } catch (...) {
            lock.unlock();
            drop(task);
            throw;
        }
        s.queued.fetch_add(1, std::memory_order_seq_cst);
    }
    // One sleeping worker is enough: awake ones see the queue by themselves.
    const std::size_t running = s.started.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < running; ++i)
        if (s.ring(s.workers[i]))
            break;
}

// ---- Switches for the tests and benchmarks ----

void pool_tuning::set_polling(ThreadPool& pool, bool on) noexcept
{
    ThreadPoolAccess::state(pool).polling_allowed.store(on, std::memory_order_relaxed);
}

std::size_t pool_tuning::started_workers(const ThreadPool& pool) noexcept
{
    return ThreadPoolAccess::state(pool).started.load(std::memory_order_acquire);
}

void pool_tuning::hold_hand_offs(const HandOffs* hand_offs) noexcept
{
    const auto ns = [](double v) { return static_cast<std::int64_t>(std::max(1.0, v)); };
    poll_latency.hold(hand_offs != nullptr ? ns(hand_offs->poll_ns) : 0);
    wake_latency.hold(hand_offs != nullptr ? ns(hand_offs->wake_ns) : 0);
    wake_call.hold(hand_offs != nullptr ? ns(hand_offs->wake_call_ns) : 0);
}

std::uint64_t pool_tuning::wake_up_calls(const ThreadPool& pool) noexcept
{
    return ThreadPoolAccess::state(pool).wake_up_calls.load(std::memory_order_relaxed);
}

std::size_t pool_tuning::workers_worth(const HandOffs& hand_offs, int pieces, double piece_ns,
                                       std::size_t awake, std::size_t asleep) noexcept
{
    return PoolState::workers_worth(hand_offs, pieces, piece_ns, awake, asleep);
}

} // namespace echo_processing
