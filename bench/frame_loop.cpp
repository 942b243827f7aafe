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
#include "support/quiet_stdout.h"

namespace {

using frame_clock = std::chrono::steady_clock;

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

void frame_loop(benchmark::State& state)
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
        give_pools(sp, threads);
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

void sleeping_pieces(benchmark::State& state)
{
    const int pieces = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    const int piece_us = static_cast<int>(state.range(2));
    const auto gap = std::chrono::microseconds(state.range(3));
    ThreadPool pool(static_cast<size_t>(threads));
    const auto piece = [piece_us](int) { compute_for(piece_us); };
    for (int i = 0; i < 5; ++i) { // the pool's steady state
        pool.run_indexed(pieces, piece);
        std::this_thread::sleep_for(gap);
    }
    std::vector<double> call_us;
    call_us.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        const frame_clock::time_point start = frame_clock::now();
        pool.run_indexed(pieces, piece);
        const std::chrono::duration<double> took = frame_clock::now() - start;
        state.SetIterationTime(took.count());
        call_us.push_back(took.count() * 1e6);
        std::this_thread::sleep_until(start + gap);
    }
    state.counters["call_us_median"] = median_of(call_us);
}

const bool registered = [] {
    for (int size : {512, 2048}) {
        for (int threads : {0, 1, 8, 64}) {
            // About 1.5 s of frames per case.
            benchmark::RegisterBenchmark("frame_loop/pools", frame_loop)
                ->Args({size, threads, 30})
                ->ArgNames({"size", "thr", "fps"})
                ->Iterations(45)
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond);
        }
    }
    benchmark::RegisterBenchmark("sleeping_pieces/pool", sleeping_pieces)
        ->Args({8, 8, 1000, 3000})
        ->ArgNames({"size", "thr", "us", "gap_us"})
        ->Iterations(300)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    return true;
}();

} // namespace
