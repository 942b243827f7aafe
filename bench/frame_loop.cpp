// SPDX-License-Identifier: Apache-2.0
// What the worker pools cost at a frame rate. The facade's chain (scan
// conversion of 64 lines of 500 samples to 512x512, 3x3 smoothing, log gray
// levels) runs once per frame at 30 or 60 frames per second, sleeping until
// each frame's deadline, as a host displaying frames does. Reported per
// frame: the process's CPU time (user + system, every thread: the workers'
// polling and wake-ups count, between frames too) as cpu_us_per_frame, and
// the median time from the frame's start to the end of its chain as
// frame_us_median (the benchmark's own time is the mean of the same).
//
// Names: frame_loop/<poll|sleep>/size:512/thr:<T>/fps:<F>. thr:0 is no pool
// (every component in the calling thread); thr:T gives each component T
// ranges and a pool of T workers. "poll" is the pool as shipped; "sleep" is
// the same pool with polling switched off (its workers sleep at once after
// every call), for comparison.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SigProc2D.h"
#include "ThreadPool.h"
#include "image.h"
#include "quiet_stdout.h"

namespace {

using frame_clock = std::chrono::steady_clock;

// User + system CPU time of the whole process, in microseconds.
double process_cpu_us()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const auto us = [](const timeval& t) { return t.tv_sec * 1e6 + static_cast<double>(t.tv_usec); };
    return us(u.ru_utime) + us(u.ru_stime);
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

// Gives each component of the facade n ranges and a pool of its own: through
// the facade's edits (as a host does) when polling is allowed, else pools
// built here with polling switched off; n = 0: no pool at all.
void give_pools(SigProc2D& sp, int n, bool polling)
{
    if (n > 0 && polling) {
        sp.edit_LUT_thread_number(n);
        sp.edit_filter_thread_number(n);
        sp.edit_scan_conv_thread_number(n);
        return;
    }
    auto pool = [n] {
        if (n == 0)
            return std::shared_ptr<ThreadPool>();
        auto p = std::make_shared<ThreadPool>(static_cast<size_t>(n));
        echo_processing::thread_pool_detail::Tuning::set_polling(*p, false);
        return p;
    };
    const int ranges = std::max(n, 1);
    sp.LUT.thread_number = ranges;
    sp.LUT.setUp(pool());
    sp.filter.thread_number = ranges;
    sp.filter.setUp(pool());
    sp.scan.thread_number = ranges;
    sp.scan.setUp(pool());
}

void frame_loop(benchmark::State& state, bool polling)
{
    const int threads = static_cast<int>(state.range(1));
    const int fps = static_cast<int>(state.range(2));

    SigProc2D sp;
    image<float> converted;
    image<float> filtered;
    image<int> gray;
    const image<float> in = echo_frame(sp.get_scan_conv_Nline(), sp.get_scan_conv_Npoint());
    const auto chain = [&] {
        sp.apply_scan_conv(in, converted);
        sp.apply_filter(converted, filtered);
        sp.apply_LUT(filtered, gray);
    };
    {
        QuietStdout quiet;
        give_pools(sp, threads, polling);
        sp.edit_filter_type(convolution_filter);
        sp.edit_filter_kernel(1.0f, 2.0f, 1.0f, 2.0f, 4.0f, 2.0f, 1.0f, 2.0f, 1.0f);
        sp.edit_LUT_bound(0.0f, 2048.0f);
        sp.edit_LUT_quantification_type(logarithmic);
        sp.calcul_scan_conv_kernel();
        chain(); // sizes the outputs, computes the factors
    }

    const auto period = std::chrono::nanoseconds(1'000'000'000LL / fps);
    frame_clock::time_point next = frame_clock::now();
    // A few frames at the rate first, so that the pools are in their steady
    // state when the measurement starts.
    for (int i = 0; i < 5; ++i) {
        next += period;
        std::this_thread::sleep_until(next);
        chain();
    }

    std::vector<double> frame_us;
    frame_us.reserve(static_cast<size_t>(state.max_iterations));
    next += period;
    std::this_thread::sleep_until(next);
    const double cpu_start = process_cpu_us();
    for (auto _ : state) {
        const frame_clock::time_point start = frame_clock::now();
        chain();
        const std::chrono::duration<double> took = frame_clock::now() - start;
        state.SetIterationTime(took.count());
        frame_us.push_back(took.count() * 1e6);
        next += period;
        std::this_thread::sleep_until(next);
    }
    // Every frame's period is whole: the idle time after the last one counts.
    const double cpu_used = process_cpu_us() - cpu_start;

    std::nth_element(frame_us.begin(), frame_us.begin() + frame_us.size() / 2, frame_us.end());
    state.counters["frame_us_median"] = frame_us[frame_us.size() / 2];
    state.counters["cpu_us_per_frame"] = cpu_used / static_cast<double>(frame_us.size());
}

// Every case runs for about 1.5 s of frames.
void add(bool polling, const std::vector<int>& thread_counts)
{
    const std::string name = std::string("frame_loop/") + (polling ? "poll" : "sleep");
    for (int fps : {30, 60}) {
        for (int threads : thread_counts) {
            benchmark::RegisterBenchmark(name.c_str(),
                                         [polling](benchmark::State& s) { frame_loop(s, polling); })
                ->Args({512, threads, fps})
                ->ArgNames({"size", "thr", "fps"})
                ->Iterations(fps * 3 / 2)
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond);
        }
    }
}

const bool registered = [] {
    add(true, {0, 1, 8, 64});
    add(false, {8, 64});
    return true;
}();

} // namespace
