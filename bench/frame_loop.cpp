// SPDX-License-Identifier: Apache-2.0
// What the worker pools cost at a frame rate, where the workers sleep
// between frames.
//
// frame_loop/pools/size:<S>/thr:<T>/fps:<F>: the chain of a host displaying frames
// of S x S samples at F frames per second, sleeping until each frame's
// deadline: gray levels of the float frame (linear curve), the host's copy of
// the gray levels into a float image, 3x3 smoothing (convolution), and scan
// conversion of the smoothed S x S image into an S x S picture. thr:0 is no
// pool (every component in the calling thread); thr:T gives each component T
// ranges and a pool of T threads, through the facade's edits. Reported per
// frame:
//   lib_us_median     median time of the library's three calls (the host's
//                     copy left out): the figure to compare between pools
//   frame_us_median   median time of the whole chain, copy included
//   gray_us_median, smoothing_us_median, scan_us_median
//                     median time of each of the three calls
//   cpu_us_per_frame  the process's CPU time (user + system, every thread,
//                     between frames too) divided by the frames
// The benchmark's own time is the mean of the library's three calls.
//
// sleeping_pieces/pool/size:8/thr:8/us:1000/gap_us:3000: one pool of 8
// threads called with 8 pieces (size) of 1 ms of computation each, a call
// every 3 ms, so that the workers fall asleep between calls; the time is per
// call.
// call_us_median is its median (1 ms if all 8 threads take part at once).
// sleeping_pieces/bare/...: the same calls made by a bare program with no
// pool, the floor the pool is compared with: the caller and 7 threads that
// sleep on one futex word, woken together by one wake-up call, each
// computing 1 ms, the caller waiting for all.
//
// back_to_back/pools/size:<S>/thr:<T>: the 3x3 smoothing of an S x S frame
// called back to back on a pool of T threads (each iteration is one call):
// at 8 x 8 what a call costs when it is almost no work, at 512 x 512 what
// the workers give while the calls keep coming.
//
// The pool's heuristics, one at a time: frame_loop/without_<heuristic>,
// back_to_back/without_<heuristic> and sleeping_pieces/without_<heuristic>
// run the same cases on pools of 8 built without that heuristic (the names
// are in internal/thread_pool_internal.h, the reasons in
// imaging_base/pool/DESIGN.md), for comparison with the cases above in the
// same run (bench/run.sh interleaves them). Pools of 1 have no worker for
// the calls, so the heuristics do not act on them.
#include <benchmark/benchmark.h>

#include <linux/futex.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SigProc2D.h"
#include "ThreadPool.h"
#include "image.h"
#include "internal/thread_pool_internal.h"
#include "support/quiet_stdout.h"

namespace {

using frame_clock = std::chrono::steady_clock;
using echo_processing::pool_tuning::heuristic;

// The pools built during its life run without heuristic `off`.
struct PoolsWithout {
    explicit PoolsWithout(heuristic off) { echo_processing::pool_tuning::new_pools_without(off); }
    ~PoolsWithout() { echo_processing::pool_tuning::new_pools_without(heuristic::none); }
    PoolsWithout(const PoolsWithout&) = delete;
    PoolsWithout& operator=(const PoolsWithout&) = delete;
};

// User + system CPU time of the whole process, in microseconds.
double process_cpu_us()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const auto us = [](const timeval& t) {
        return t.tv_sec * 1e6 + static_cast<double>(t.tv_usec);
    };
    return us(u.ru_utime) + us(u.ru_stime);
}

double median_of(std::vector<double> v)
{
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

// Echo-like lines: a slow decay in depth with a deterministic ripple, values
// within the gray-level bounds 0..2048.
image<float> echo_frame(int lines, int samples)
{
    image<float> frame(lines, samples);
    std::uint32_t state = 12345u;
    for (int l = 0; l < lines; ++l) {
        for (int k = 0; k < samples; ++k) {
            state = state * 1664525u + 1013904223u;
            const float ripple = static_cast<float>(state >> 21) / 2048.0f; // 0..1
            frame.data[l][k] = 2000.0f * ripple * static_cast<float>(samples - k) / samples;
        }
    }
    return frame;
}

// Each component of the facade gets n ranges and a pool of n threads through
// the facade's edits; n = 0: one range and no pool at all.
void give_pools(SigProc2D& sp, int n)
{
    if (n > 0) {
        sp.edit_LUT_thread_number(n);
        sp.edit_filter_thread_number(n);
        sp.edit_scan_conv_thread_number(n);
        return;
    }
    sp.LUT.thread_number = 1;
    sp.LUT.setUp(nullptr);
    sp.filter.thread_number = 1;
    sp.filter.setUp(nullptr);
    sp.scan.thread_number = 1;
    sp.scan.setUp(nullptr);
}

void frame_loop(benchmark::State& state, heuristic off)
{
    const int size = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    const int fps = static_cast<int>(state.range(2));

    SigProc2D sp;
    image<int> gray;
    image<float> gray_copy(size, size);
    image<float> filtered;
    image<float> picture;
    const image<float> in = echo_frame(size, size);
    const auto gray_levels = [&] { sp.apply_LUT(in, gray); };
    const auto host_copy = [&] {
        for (int r = 0; r < size; ++r)
            for (int c = 0; c < size; ++c)
                gray_copy.data[r][c] = static_cast<float>(gray.data[r][c]);
    };
    const auto smoothing = [&] { sp.apply_filter(gray_copy, filtered); };
    const auto scan = [&] { sp.apply_scan_conv(filtered, picture); };
    {
        QuietStdout quiet;
        {
            PoolsWithout tuned(off);
            give_pools(sp, threads);
        }
        sp.edit_filter_type(convolution_filter);
        sp.edit_filter_kernel(1.0f, 2.0f, 1.0f, 2.0f, 4.0f, 2.0f, 1.0f, 2.0f, 1.0f);
        sp.edit_LUT_bound(0.0f, 2048.0f);
        sp.edit_LUT_quantification_type(linear);
        sp.edit_scan_conv_us_image_parameters(size, size);
        sp.edit_scan_conv_image_size(size, size);
        sp.calcul_scan_conv_kernel();
        // Sizes the outputs, computes the factors and the scan table.
        gray_levels();
        host_copy();
        smoothing();
        scan();
    }

    const auto period = std::chrono::nanoseconds(1'000'000'000LL / fps);
    frame_clock::time_point next = frame_clock::now();
    // A few frames at the rate first, so that the pools are in their steady
    // state when the measurement starts.
    for (int i = 0; i < 5; ++i) {
        next += period;
        std::this_thread::sleep_until(next);
        gray_levels();
        host_copy();
        smoothing();
        scan();
    }

    std::vector<double> lib_us, frame_us, gray_us, smoothing_us, scan_us;
    for (auto* v : {&lib_us, &frame_us, &gray_us, &smoothing_us, &scan_us})
        v->reserve(static_cast<size_t>(state.max_iterations));
    next += period;
    std::this_thread::sleep_until(next);
    const double cpu_start = process_cpu_us();
    for (auto _ : state) {
        const frame_clock::time_point t0 = frame_clock::now();
        gray_levels();
        const frame_clock::time_point t1 = frame_clock::now();
        host_copy();
        const frame_clock::time_point t2 = frame_clock::now();
        smoothing();
        const frame_clock::time_point t3 = frame_clock::now();
        scan();
        const frame_clock::time_point t4 = frame_clock::now();
        const auto us = [](frame_clock::duration d) {
            return std::chrono::duration<double, std::micro>(d).count();
        };
        const double lib = us(t1 - t0) + us(t4 - t2);
        state.SetIterationTime(lib * 1e-6);
        lib_us.push_back(lib);
        frame_us.push_back(us(t4 - t0));
        gray_us.push_back(us(t1 - t0));
        smoothing_us.push_back(us(t3 - t2));
        scan_us.push_back(us(t4 - t3));
        next += period;
        std::this_thread::sleep_until(next);
    }
    // Every frame's period is whole: the idle time after the last one counts.
    const double cpu_used = process_cpu_us() - cpu_start;

    state.counters["lib_us_median"] = median_of(lib_us);
    state.counters["frame_us_median"] = median_of(frame_us);
    state.counters["gray_us_median"] = median_of(gray_us);
    state.counters["smoothing_us_median"] = median_of(smoothing_us);
    state.counters["scan_us_median"] = median_of(scan_us);
    state.counters["cpu_us_per_frame"] = cpu_used / static_cast<double>(lib_us.size());
}

// Computation for about `us` microseconds (no sleep: the thread keeps its
// core, as a piece of image work does).
void compute_for(int us)
{
    const frame_clock::time_point end = frame_clock::now() + std::chrono::microseconds(us);
    volatile unsigned sink = 0;
    while (frame_clock::now() < end)
        for (int i = 0; i < 64; ++i)
            sink = sink + static_cast<unsigned>(i);
}

// Calls run(pieces) every `gap` (after 5 calls for the steady state), timing
// each.
template <class Run>
void time_calls_with_gaps(benchmark::State& state, const Run& run)
{
    const auto gap = std::chrono::microseconds(state.range(3));
    for (int i = 0; i < 5; ++i) {
        run();
        std::this_thread::sleep_for(gap);
    }
    std::vector<double> call_us;
    call_us.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        const frame_clock::time_point start = frame_clock::now();
        run();
        const std::chrono::duration<double> took = frame_clock::now() - start;
        state.SetIterationTime(took.count());
        call_us.push_back(took.count() * 1e6);
        std::this_thread::sleep_until(start + gap);
    }
    state.counters["call_us_median"] = median_of(call_us);
}

void sleeping_pieces(benchmark::State& state, heuristic off)
{
    const int pieces = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    const int piece_us = static_cast<int>(state.range(2));
    std::unique_ptr<ThreadPool> pool;
    {
        PoolsWithout tuned(off);
        pool = std::make_unique<ThreadPool>(static_cast<size_t>(threads));
    }
    const auto piece = [piece_us](int) { compute_for(piece_us); };
    time_calls_with_gaps(state, [&] { pool->run_indexed(pieces, piece); });
}

long futex(std::atomic<std::uint32_t>& word, int op, std::uint32_t value)
{
    return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op, value, nullptr, nullptr,
                   0);
}

// The bare floor: threads - 1 helpers asleep on one futex word, all woken by
// one wake-up call for each call; each helper and the caller compute one
// piece, and the caller sleeps until the last helper is done.
class BareTeam {
public:
    BareTeam(int threads, int piece_us) : piece_us_(piece_us)
    {
        for (int i = 1; i < threads; ++i)
            helpers_.emplace_back([this] { help(); });
    }

    ~BareTeam()
    {
        stop_.store(true);
        generation_.fetch_add(1);
        futex(generation_, FUTEX_WAKE_PRIVATE, INT_MAX);
        for (std::thread& t : helpers_)
            t.join();
    }

    void call()
    {
        left_.store(static_cast<int>(helpers_.size()));
        done_.store(0);
        generation_.fetch_add(1);
        futex(generation_, FUTEX_WAKE_PRIVATE, INT_MAX);
        compute_for(piece_us_);
        while (done_.load() == 0)
            futex(done_, FUTEX_WAIT_PRIVATE, 0);
    }

private:
    // Each helper starts from generation 0, that of the team's construction,
    // however late the system runs it.
    void help()
    {
        std::uint32_t seen = 0;
        for (;;) {
            while (generation_.load() == seen)
                futex(generation_, FUTEX_WAIT_PRIVATE, seen);
            seen = generation_.load();
            if (stop_.load())
                return;
            compute_for(piece_us_);
            if (left_.fetch_sub(1) == 1) {
                done_.store(1);
                futex(done_, FUTEX_WAKE_PRIVATE, 1);
            }
        }
    }

    const int piece_us_;
    std::atomic<std::uint32_t> generation_{0};
    std::atomic<std::uint32_t> done_{0};
    std::atomic<int> left_{0};
    std::atomic<bool> stop_{false};
    std::vector<std::thread> helpers_;
};

void sleeping_pieces_bare(benchmark::State& state)
{
    BareTeam team(static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
    time_calls_with_gaps(state, [&team] { team.call(); });
}

// One 3x3 smoothing of a size x size frame per iteration, back to back, on
// a pool of `threads` built without heuristic `off`.
void back_to_back(benchmark::State& state, heuristic off)
{
    const int size = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    SigProc2D sp;
    const image<float> in = echo_frame(size, size);
    image<float> out(size, size);
    {
        QuietStdout quiet;
        {
            PoolsWithout tuned(off);
            give_pools(sp, threads);
        }
        sp.edit_filter_type(convolution_filter);
        sp.edit_filter_kernel(1.0f, 2.0f, 1.0f, 2.0f, 4.0f, 2.0f, 1.0f, 2.0f, 1.0f);
        sp.apply_filter(in, out);
    }
    for (auto _ : state) {
        sp.apply_filter(in, out);
        benchmark::ClobberMemory();
    }
}

// The cases of one tuning: every heuristic on ("pools", with every thread
// count) or one off ("without_<name>", pools of 8 only).
void register_tuning(heuristic off)
{
    const bool every = off == heuristic::none;
    const std::string kind =
        every ? "pools" : std::string("without_") + echo_processing::pool_tuning::name_of(off);
    for (int size : {512, 2048}) {
        for (int threads : every ? std::vector<int>{0, 1, 8, 64} : std::vector<int>{8}) {
            // About 1.5 s of frames per case.
            benchmark::RegisterBenchmark(("frame_loop/" + kind).c_str(), frame_loop, off)
                ->Args({size, threads, 30})
                ->ArgNames({"size", "thr", "fps"})
                ->Iterations(45)
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond);
        }
    }
    // Back to back: an 8 x 8 frame (the cost of a call itself) and a
    // 512 x 512 one (workers worth having while the calls keep coming).
    for (int size : {8, 512})
        for (int threads : every ? std::vector<int>{1, 8} : std::vector<int>{8})
            benchmark::RegisterBenchmark(("back_to_back/" + kind).c_str(), back_to_back, off)
                ->Args({size, threads})
                ->ArgNames({"size", "thr"})
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("sleeping_pieces/" + kind).c_str(), sleeping_pieces, off)
        ->Args({8, 8, 1000, 3000})
        ->ArgNames({"size", "thr", "us", "gap_us"})
        ->Iterations(300)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
}

const bool registered = [] {
    register_tuning(heuristic::none);
    benchmark::RegisterBenchmark("sleeping_pieces/bare", sleeping_pieces_bare)
        ->Args({8, 8, 1000, 3000})
        ->ArgNames({"size", "thr", "us", "gap_us"})
        ->Iterations(300)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    for (int h = 0; h < static_cast<int>(heuristic::count); ++h)
        register_tuning(static_cast<heuristic>(h));
    return true;
}();

} // namespace
