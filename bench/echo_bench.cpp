// SPDX-License-Identifier: Apache-2.0
// Speed of the frame processing: 3x3 median and convolution, gray levels,
// scan conversion, per-call dispatch cost and the facade's whole chain, each
// next to the equivalent OpenCV code when OpenCV was found at configure time,
// and a plain copy of the same frames as the floor that no one-pass filter
// can beat.
//
// Every benchmark builds its objects, pools and images before the timed loop
// and times the call alone (wall-clock time: the work runs on worker
// threads). Library and peer read the same deterministic frames. Before its
// first timing, each benchmark checks its result once (the library against a
// plain reference, the peer against the library); a wrong result stops that
// benchmark with an error and makes the program exit with status 1.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Filter.h"
#include "GrayScale.h"
#include "SigProc2D.h"
#include "ThreadPool.h"
#include "image.h"
#include "instruction_set.h"
// QuietStdout: the library prints traces and warnings on standard output while
// it is set up (table builds, pool edits); they would mix with the benchmark
// report.
#include "support/quiet_stdout.h"

#ifdef ECHO_BENCH_WITH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

// ---------------------------------------------------------------------------
// Inputs

// Speckle-like frame: Rayleigh amplitudes of scale 300 clipped to 0..2048,
// drawn from a fixed seed (splitmix64), so that every run and both
// implementations see the same values.
image<float> make_speckle(int rows, int cols)
{
    image<float> im(rows, cols);
    std::uint64_t state = 0x2545F4914F6CDD1DULL + static_cast<std::uint64_t>(rows) * 7919u +
                          static_cast<std::uint64_t>(cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
            z ^= z >> 31;
            const double u = (static_cast<double>(z >> 11) + 1.0) / 9007199254740993.0; // (0, 1]
            const double a = 300.0 * std::sqrt(-2.0 * std::log(u));
            im.data[r][c] = static_cast<float>(std::min(a, 2048.0));
        }
    }
    return im;
}

const image<float>& speckle(int rows, int cols)
{
    static std::map<std::pair<int, int>, std::unique_ptr<image<float>>> cache;
    std::unique_ptr<image<float>>& slot = cache[{rows, cols}];
    if (!slot)
        slot = std::make_unique<image<float>>(make_speckle(rows, cols));
    return *slot;
}

// ---------------------------------------------------------------------------
// Results, as plain float frames for the checks

struct Frame {
    int rows = 0;
    int cols = 0;
    std::vector<float> v;
    float at(int r, int c) const { return v[static_cast<size_t>(r) * cols + c]; }
};

template <typename T>
Frame frame_of(const image<T>& im)
{
    Frame f{im.Nrow, im.Ncolumn, {}};
    f.v.reserve(static_cast<size_t>(im.Nrow) * im.Ncolumn);
    for (int r = 0; r < im.Nrow; ++r)
        for (int c = 0; c < im.Ncolumn; ++c)
            f.v.push_back(static_cast<float>(im.data[r][c]));
    return f;
}

// "" when every pixel of [margin, rows - margin) x [margin, cols - margin)
// is within tolerance(r, c, expected) of the reference, else a description
// of the first pixel that is not.
std::string compare(const Frame& got, const Frame& want, int margin,
                    const std::function<float(int, int, float)>& tolerance)
{
    if (got.rows != want.rows || got.cols != want.cols)
        return "result of " + std::to_string(got.rows) + "x" + std::to_string(got.cols) +
               " instead of " + std::to_string(want.rows) + "x" + std::to_string(want.cols);
    for (int r = margin; r < got.rows - margin; ++r) {
        for (int c = margin; c < got.cols - margin; ++c) {
            const float g = got.at(r, c);
            const float w = want.at(r, c);
            if (!(std::fabs(g - w) <= tolerance(r, c, w))) {
                std::ostringstream os;
                os << "pixel (" << r << "," << c << ") is " << g << ", expected " << w;
                return os.str();
            }
        }
    }
    return "";
}

std::string compare_within(const Frame& got, const Frame& want, int margin, float tol)
{
    return compare(got, want, margin, [tol](int, int, float) { return tol; });
}

// ---------------------------------------------------------------------------
// Settings shared by the library and its peer

// Smoothing kernel, deliberately asymmetric so that a flipped or transposed
// kernel shows in the checks. Both sides use it normalised by its sum.
constexpr float kKernel[3][3] = {{1.0f, 2.0f, 3.0f}, {2.0f, 4.0f, 2.0f}, {1.0f, 2.0f, 2.0f}};

// The kernel's sum, added row by row.
constexpr float kernel_sum()
{
    float sum = 0.0f;
    for (const auto& row : kKernel)
        for (float k : row)
            sum = sum + k;
    return sum;
}

constexpr float kKernelSum = kernel_sum();

float normalised_weight(int r, int c) { return kKernel[r][c] / kKernelSum; }

// Gray levels: 8 bits over 0..2048 (the facade's bounds), curve coefficient 3.
constexpr float kLower = 0.0f;
constexpr float kUpper = 2048.0f;
constexpr float kAlpha = 3.0f;

// A component's thread count: n ranges on a pool of n workers; 0 means one
// range run in the calling thread, without a pool.
template <class Component>
void use_threads(Component& component, int n)
{
    component.thread_number = std::max(n, 1);
    if (n > 0)
        component.setUp(std::make_shared<ThreadPool>(static_cast<size_t>(n)));
}

// ---------------------------------------------------------------------------
// Library references (plain code, one pixel at a time)

// Sampled interior pixels: enough to catch a wrong result, cheap on 2048x2048.
bool sampled(int r, int c) { return (r * 31 + c * 17) % 97 == 0; }

// Recomputes the sampled interior pixels from their 3x3 windows (the nine
// values row by row) and wants the filter's result to be exactly that.
std::string check_interior(const image<float>& in, const Frame& out,
                           const std::function<float(float (&)[9])>& pixel)
{
    Frame want = out;
    for (int r = 1; r < in.Nrow - 1; ++r) {
        for (int c = 1; c < in.Ncolumn - 1; ++c) {
            if (!sampled(r, c))
                continue;
            float w[9];
            for (int i = 0; i < 9; ++i)
                w[i] = in.data[r - 1 + i / 3][c - 1 + i % 3];
            want.v[static_cast<size_t>(r) * out.cols + c] = pixel(w);
        }
    }
    return compare_within(out, want, 1, 0.0f);
}

std::string check_median(const image<float>& in, const Frame& out)
{
    return check_interior(in, out, [](float(&w)[9]) {
        std::nth_element(w, w + 4, w + 9);
        return w[4];
    });
}

std::string check_convolution(const image<float>& in, const Frame& out)
{
    // The library's order of additions, so the interior is exact.
    return check_interior(in, out, [](float(&w)[9]) {
        float s = 0.0f;
        for (int i = 0; i < 9; ++i)
            s = s + normalised_weight(i / 3, i % 3) * w[i];
        return s;
    });
}

// The threaded quantification must give the single-value operation's level.
std::string check_gray(const GrayScale& g, const image<float>& in, const Frame& out)
{
    Frame want{in.Nrow, in.Ncolumn, {}};
    for (int r = 0; r < in.Nrow; ++r)
        for (int c = 0; c < in.Ncolumn; ++c)
            want.v.push_back(static_cast<float>(g.get_output(in.data[r][c])));
    return compare_within(out, want, 0, 0.0f);
}

// ---------------------------------------------------------------------------
// Scan conversion geometry seen from outside the library

// For every output pixel of the facade's default conversion (64 lines of 500
// samples onto 512x512): whether it lies in the sector, and the fractional
// input position (sample, line) that it interpolates. Found by converting
// two probe frames whose values are their own sample index and line index:
// the interpolation weights add up to 1, so each output is the position.
struct ScanGeometry {
    int nx = 0;
    int ny = 0;
    int lines = 0;
    int samples = 0;
    std::vector<float> sample;
    std::vector<float> line;
    std::vector<unsigned char> inside;

    bool any_inside() const { return std::find(inside.begin(), inside.end(), 1) != inside.end(); }
};

const ScanGeometry& scan_geometry()
{
    static const ScanGeometry geometry = [] {
        QuietStdout quiet;
        SigProc2D sp;
        ScanGeometry g;
        g.lines = sp.get_scan_conv_Nline();
        g.samples = sp.get_scan_conv_Npoint();
        g.nx = sp.get_scan_conv_Nx();
        g.ny = sp.get_scan_conv_Ny();
        image<float> by_sample(g.lines, g.samples);
        image<float> by_line(g.lines, g.samples);
        for (int l = 0; l < g.lines; ++l) {
            for (int k = 0; k < g.samples; ++k) {
                by_sample.data[l][k] = static_cast<float>(k);
                by_line.data[l][k] = static_cast<float>(l);
            }
        }
        image<float> out(g.nx, g.ny);
        image<float> mask(g.nx, g.ny);
        sp.scan_conv_change_image_background(mask, 0.0f);
        sp.scan_conv_change_image_value(mask, 1.0f);
        sp.apply_scan_conv(by_sample, out);
        const Frame s = frame_of(out);
        sp.apply_scan_conv(by_line, out);
        const Frame l = frame_of(out);
        const Frame m = frame_of(mask);
        g.sample = s.v;
        g.line = l.v;
        for (float v : m.v) {
            g.inside.push_back(v == 1.0f ? 1 : 0);
        }
        return g;
    }();
    return geometry;
}

// The four input samples around the position of output pixel p, and the
// position's fractions from the first of them. The bracket is kept inside
// the input, so positions just past its end extrapolate, as the library does.
struct Bracket {
    int k;
    int l;
    float fk;
    float fl;
};

Bracket bracket(const ScanGeometry& g, size_t p)
{
    const int k = std::clamp(static_cast<int>(std::floor(g.sample[p])), 0, g.samples - 2);
    const int l = std::clamp(static_cast<int>(std::floor(g.line[p])), 0, g.lines - 2);
    return {k, l, g.sample[p] - static_cast<float>(k), g.line[p] - static_cast<float>(l)};
}

std::string check_scan(const image<float>& in, const Frame& out)
{
    const ScanGeometry& g = scan_geometry();
    if (!g.any_inside())
        return "no pixel inside the sector";
    Frame want = out;
    for (size_t p = 0; p < out.v.size(); ++p) {
        if (!g.inside[p])
            continue;
        const Bracket b = bracket(g, p);
        const float* l0 = in.data[b.l];
        const float* l1 = in.data[b.l + 1];
        const float near = l0[b.k] + b.fk * (l0[b.k + 1] - l0[b.k]);
        const float far = l1[b.k] + b.fk * (l1[b.k + 1] - l1[b.k]);
        want.v[p] = near + b.fl * (far - near);
    }
    // Weights rebuilt from the probe positions: float rounding only.
    return compare(out, want, 0, [](int, int, float w) { return 0.05f + 1e-4f * std::fabs(w); });
}

std::string check_levels(const Frame& out)
{
    bool lit = false;
    for (float v : out.v) {
        if (!(v >= 0.0f && v <= 255.0f))
            return "gray level " + std::to_string(v) + " outside 0..255";
        lit = lit || v > 0.0f;
    }
    return lit ? "" : "every gray level is 0";
}

// ---------------------------------------------------------------------------
// Timed operations

// One timed operation, built before the timing: call() is what is timed,
// output() copies its result for the checks.
struct Timed {
    std::function<void()> call;
    std::function<Frame()> output;
    double pixels = 0.0;
    double bytes_per_pixel = 0.0;
};

// Builds the operation for (frame size, thread count); for the library a
// thread count of 0 means no pool.
using Builder = std::function<Timed(int size, int threads)>;

struct Operation {
    std::string name;
    Builder library;
    // Checks a library result against a plain reference.
    std::function<std::string(int size, const Frame& result)> check;
#ifdef ECHO_BENCH_WITH_OPENCV
    Builder peer;
    // Checks a peer result against the library's on the same frame.
    std::function<std::string(const Frame& library, const Frame& peer)> agree;
#endif
};

bool g_failed = false;

// Runs one benchmark: builds, calls once (first touch of the outputs), checks
// the result the first time this benchmark runs, then times the call.
void run(benchmark::State& state, const std::string& key, const Builder& build,
         const std::function<std::string(int size, Timed&)>& check)
{
    static std::set<std::string> checked;
    const int size = static_cast<int>(state.range(0));
    Timed op;
    {
        QuietStdout quiet;
        op = build(size, static_cast<int>(state.range(1)));
        op.call();
    }
    if (checked.insert(key).second) {
        const std::string error = check(size, op);
        if (!error.empty()) {
            g_failed = true;
            state.SkipWithError(error.c_str());
            return;
        }
    }
    for (auto _ : state) {
        op.call();
        benchmark::ClobberMemory();
    }
    state.counters["bytes_per_pixel"] = op.bytes_per_pixel;
    state.counters["pixels_per_second"] =
        benchmark::Counter(op.pixels, benchmark::Counter::kIsIterationInvariantRate);
}

// Registers one benchmark on the given (size, threads) pairs.
void add(const std::string& name, const std::vector<std::pair<int, int>>& args,
         const Builder& build, const std::function<std::string(int size, Timed&)>& check)
{
    if (args.empty())
        return;
    benchmark::internal::Benchmark* b =
        benchmark::RegisterBenchmark(name.c_str(), [name, build, check](benchmark::State& state) {
            const std::string key =
                name + "/" + std::to_string(state.range(0)) + "/" + std::to_string(state.range(1));
            run(state, key, build, check);
        });
    for (const auto& a : args)
        b->Args({a.first, a.second});
    b->ArgNames({"size", "thr"})->UseRealTime()->Unit(benchmark::kMicrosecond);
}

// Registers "<name>/library" on library_args and, with OpenCV, "<name>/opencv"
// on peer_args; random interleaving then alternates them.
void add_pair(const Operation& op, const std::vector<std::pair<int, int>>& library_args,
              const std::vector<std::pair<int, int>>& peer_args)
{
    add(op.name + "/library", library_args, op.library,
        [op](int size, Timed& t) { return op.check(size, t.output()); });
#ifdef ECHO_BENCH_WITH_OPENCV
    add(op.name + "/opencv", peer_args, op.peer, [op](int size, Timed& peer) {
        // The library's result on the same input, to compare with.
        QuietStdout quiet;
        Timed lib = op.library(size, 1);
        lib.call();
        return op.agree(lib.output(), peer.output());
    });
#else
    (void)peer_args;
#endif
}

void add_pair(const Operation& op, const std::vector<std::pair<int, int>>& args)
{
    add_pair(op, args, args);
}

// ---- Library operations ----

// A component's applyFilter on the size x size speckle frame, into an
// image of Out.
template <typename Out, class Component>
Timed library_on_square_frame(std::shared_ptr<Component> component, int size)
{
    auto out = std::make_shared<image<Out>>(size, size);
    const image<float>& in = speckle(size, size);
    Timed t;
    t.call = [component, out, &in] { component->applyFilter(in, *out); };
    t.output = [out] { return frame_of(*out); };
    t.pixels = static_cast<double>(size) * size;
    t.bytes_per_pixel = sizeof(float) + sizeof(Out);
    return t;
}

Timed library_filter(FilterType type, int size, int threads)
{
    auto filter = std::make_shared<Filter>();
    filter->edit_filter_type(type);
    filter->edit_kernel(kKernel[0][0], kKernel[0][1], kKernel[0][2], kKernel[1][0], kKernel[1][1],
                        kKernel[1][2], kKernel[2][0], kKernel[2][1], kKernel[2][2]);
    use_threads(*filter, threads);
    return library_on_square_frame<float>(filter, size);
}

std::shared_ptr<GrayScale> gray_scale(QuantificationType curve, int threads)
{
    auto g = std::make_shared<GrayScale>(kLower, kUpper, 8, curve);
    g->initFilter();
    use_threads(*g, threads);
    return g;
}

// Input bytes of the 64x500 frame spread over the output pixels, plus one
// output pixel of the given size.
double scan_bytes_per_pixel(double output_bytes)
{
    const ScanGeometry& g = scan_geometry();
    return static_cast<double>(g.lines) * g.samples * sizeof(float) /
               (static_cast<double>(g.nx) * g.ny) +
           output_bytes;
}

// A facade with every component on n threads and its table built.
std::shared_ptr<SigProc2D> facade(int threads)
{
    auto sp = std::make_shared<SigProc2D>();
    sp->edit_LUT_thread_number(threads);
    sp->edit_filter_thread_number(threads);
    sp->edit_scan_conv_thread_number(threads);
    sp->calcul_scan_conv_kernel();
    return sp;
}

Timed library_scan(int, int threads)
{
    auto sp = facade(threads);
    const ScanGeometry& g = scan_geometry();
    auto out = std::make_shared<image<float>>(g.nx, g.ny);
    const image<float>& in = speckle(g.lines, g.samples);
    Timed t;
    t.call = [sp, out, &in] { sp->apply_scan_conv(in, *out); };
    t.output = [out] { return frame_of(*out); };
    t.pixels = static_cast<double>(g.nx) * g.ny;
    t.bytes_per_pixel = scan_bytes_per_pixel(sizeof(float));
    return t;
}

// The facade's chain per frame: scan conversion, filter, log curve.
Timed library_chain(FilterType type, int, int threads)
{
    auto sp = facade(threads);
    sp->edit_filter_type(type);
    sp->edit_filter_kernel(kKernel[0][0], kKernel[0][1], kKernel[0][2], kKernel[1][0],
                           kKernel[1][1], kKernel[1][2], kKernel[2][0], kKernel[2][1],
                           kKernel[2][2]);
    sp->edit_LUT_bound(kLower, kUpper);
    sp->edit_LUT_gray_level(8);
    sp->edit_LUT_quantification_type(logarithmic);
    sp->init_LUT();
    const ScanGeometry& g = scan_geometry();
    auto converted = std::make_shared<image<float>>(g.nx, g.ny);
    auto filtered = std::make_shared<image<float>>(g.nx, g.ny);
    auto gray = std::make_shared<image<int>>(g.nx, g.ny);
    const image<float>& in = speckle(g.lines, g.samples);
    Timed t;
    t.call = [sp, converted, filtered, gray, &in] {
        sp->apply_scan_conv(in, *converted);
        sp->apply_filter(*converted, *filtered);
        sp->apply_LUT(*filtered, *gray);
    };
    t.output = [gray] { return frame_of(*gray); };
    t.pixels = static_cast<double>(g.nx) * g.ny;
    t.bytes_per_pixel = scan_bytes_per_pixel(sizeof(int));
    return t;
}

// The floor: a plain copy (memcpy, row by row) of the size x size speckle
// frame into an image of the same layout, in the calling thread. A one-pass
// 3x3 filter reads and writes at least as much memory.
Timed copy_frame(int size, int)
{
    auto out = std::make_shared<image<float>>(size, size);
    const image<float>& in = speckle(size, size);
    Timed t;
    t.call = [out, &in, size] {
        for (int r = 0; r < size; ++r)
            std::memcpy(out->data[r], in.data[r], static_cast<size_t>(size) * sizeof(float));
    };
    t.output = [out] { return frame_of(*out); };
    t.pixels = static_cast<double>(size) * size;
    t.bytes_per_pixel = 2 * sizeof(float);
    return t;
}

// ---- Peer operations ----

#ifdef ECHO_BENCH_WITH_OPENCV

const cv::Mat& speckle_mat(int rows, int cols)
{
    static std::map<std::pair<int, int>, cv::Mat> cache;
    cv::Mat& m = cache[{rows, cols}];
    if (m.empty()) {
        const image<float>& im = speckle(rows, cols);
        m.create(rows, cols, CV_32F);
        for (int r = 0; r < rows; ++r)
            std::copy(im.data[r], im.data[r] + cols, m.ptr<float>(r));
    }
    return m;
}

Frame frame_of(const cv::Mat& m)
{
    cv::Mat f;
    m.convertTo(f, CV_32F);
    Frame out{f.rows, f.cols, {}};
    for (int r = 0; r < f.rows; ++r)
        out.v.insert(out.v.end(), f.ptr<float>(r), f.ptr<float>(r) + f.cols);
    return out;
}

// One step of peer code from an input to an output; scratch buffers are
// owned by the step, so that they are allocated before the timing.
using Stage = std::function<void(const cv::Mat&, cv::Mat&)>;

// The peer on the given input with OpenCV on n threads.
Timed peer_timed(const cv::Mat& in, int threads, double pixels, double bytes_per_pixel, Stage stage)
{
    cv::setNumThreads(threads);
    auto out = std::make_shared<cv::Mat>();
    Timed t;
    t.call = [&in, out, stage] { stage(in, *out); };
    t.output = [out] { return frame_of(*out); };
    t.pixels = pixels;
    t.bytes_per_pixel = bytes_per_pixel;
    return t;
}

Stage median_stage()
{
    return [](const cv::Mat& in, cv::Mat& out) { cv::medianBlur(in, out, 3); };
}

// Replicated borders: the nearest in cost to the library's renormalised
// borders (no OpenCV border mode gives the same values), and the mode that
// medianBlur uses.
Stage convolution_stage()
{
    cv::Mat kernel(3, 3, CV_32F);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            kernel.at<float>(r, c) = normalised_weight(r, c);
    return [kernel](const cv::Mat& in, cv::Mat& out) {
        cv::filter2D(in, out, CV_32F, kernel, cv::Point(-1, -1), 0.0, cv::BORDER_REPLICATE);
    };
}

// The log curve as a user would write it: scale the input into the log's
// argument (1 at the lower bound, e^alpha at the upper), log, scale to
// levels, convert to 8 bits (saturating: 0 below the lower bound, 255 above
// the upper). The 8-bit conversion rounds where the library truncates.
Stage log_levels_stage()
{
    auto work = std::make_shared<cv::Mat>();
    const double input_factor = (std::exp(static_cast<double>(kAlpha)) - 1.0) / (kUpper - kLower);
    return [work, input_factor](const cv::Mat& in, cv::Mat& out) {
        in.convertTo(*work, CV_32F, input_factor, 1.0 - kLower * input_factor);
        cv::log(*work, *work);
        work->convertTo(*work, CV_32F, 255.0 / kAlpha);
        work->convertTo(out, CV_8U);
    };
}

// The linear curve: one saturating conversion to 8 bits.
Stage linear_levels_stage()
{
    return [](const cv::Mat& in, cv::Mat& out) {
        const double scale = 255.0 / (kUpper - kLower);
        in.convertTo(out, CV_8U, scale, -kLower * scale);
    };
}

// Float maps of the same sample positions as the library's table, built
// once: in-sector pixels read their (sample, line) position, the others a
// position far outside the input, which the constant border turns into 0 as
// the library leaves them.
Stage remap_stage()
{
    static const std::pair<cv::Mat, cv::Mat> maps = [] {
        const ScanGeometry& g = scan_geometry();
        cv::Mat mx(g.nx, g.ny, CV_32F);
        cv::Mat my(g.nx, g.ny, CV_32F);
        for (int r = 0; r < g.nx; ++r) {
            for (int c = 0; c < g.ny; ++c) {
                const size_t p = static_cast<size_t>(r) * g.ny + c;
                mx.at<float>(r, c) = g.inside[p] ? g.sample[p] : -10.0f;
                my.at<float>(r, c) = g.inside[p] ? g.line[p] : -10.0f;
            }
        }
        return std::make_pair(mx, my);
    }();
    return [](const cv::Mat& in, cv::Mat& out) {
        cv::remap(in, out, maps.first, maps.second, cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0.0);
    };
}

// The peer chain per frame: remap, filter, log curve.
Stage chain_stage(Stage filter)
{
    auto converted = std::make_shared<cv::Mat>();
    auto filtered = std::make_shared<cv::Mat>();
    return [converted, filtered, remap = remap_stage(), filter,
            levels = log_levels_stage()](const cv::Mat& in, cv::Mat& out) {
        remap(in, *converted);
        filter(*converted, *filtered);
        levels(*filtered, out);
    };
}

// A peer on the size x size speckle frame.
Timed peer_on_square_frame(int size, int threads, double output_bytes, Stage stage)
{
    return peer_timed(speckle_mat(size, size), threads, static_cast<double>(size) * size,
                      sizeof(float) + output_bytes, std::move(stage));
}

// A peer on the scan conversion's 64x500 frame, timed per 512x512 output.
Timed peer_on_scan_frame(int threads, double output_bytes, Stage stage)
{
    const ScanGeometry& g = scan_geometry();
    return peer_timed(speckle_mat(g.lines, g.samples), threads, static_cast<double>(g.nx) * g.ny,
                      scan_bytes_per_pixel(output_bytes), std::move(stage));
}

// Output pixels whose four input samples all exist must agree within the
// remap's interpolation steps (1/32 of a sample in each direction).
std::string agree_scan(const Frame& lib, const Frame& peer)
{
    const ScanGeometry& g = scan_geometry();
    const image<float>& in = speckle(g.lines, g.samples);
    return compare(peer, lib, 0, [&g, &in](int r, int c, float) {
        const size_t p = static_cast<size_t>(r) * g.ny + c;
        if (!g.inside[p])
            return 0.0f;
        const Bracket b = bracket(g, p);
        if (b.fk < 0.0f || b.fk > 1.0f || b.fl < 0.0f || b.fl > 1.0f)
            return 1e30f;
        const float v[4] = {in.data[b.l][b.k], in.data[b.l][b.k + 1], in.data[b.l + 1][b.k],
                            in.data[b.l + 1][b.k + 1]};
        return (*std::max_element(v, v + 4) - *std::min_element(v, v + 4)) / 16.0f + 0.05f;
    });
}

#endif // ECHO_BENCH_WITH_OPENCV

// ---------------------------------------------------------------------------
// The benchmarks

Operation filter_operation(const std::string& name, FilterType type)
{
    Operation op;
    op.name = name;
    op.library = [type](int size, int threads) { return library_filter(type, size, threads); };
    op.check = [type](int size, const Frame& out) {
        const image<float>& in = speckle(size, size);
        return type == median_filter ? check_median(in, out) : check_convolution(in, out);
    };
#ifdef ECHO_BENCH_WITH_OPENCV
    op.peer = [type](int size, int threads) {
        return peer_on_square_frame(size, threads, sizeof(float),
                                    type == median_filter ? median_stage() : convolution_stage());
    };
    // Interior pixels only: the borders are computed differently.
    op.agree = [type](const Frame& lib, const Frame& peer) {
        if (type == median_filter)
            return compare_within(peer, lib, 1, 0.0f);
        return compare(peer, lib, 1,
                       [](int, int, float w) { return 1e-5f * std::fabs(w) + 1e-4f; });
    };
#endif
    return op;
}

Operation gray_operation(const std::string& name, QuantificationType curve)
{
    Operation op;
    op.name = name;
    op.library = [curve](int size, int threads) {
        return library_on_square_frame<int>(gray_scale(curve, threads), size);
    };
    op.check = [curve](int size, const Frame& out) {
        return check_gray(*gray_scale(curve, 0), speckle(size, size), out);
    };
#ifdef ECHO_BENCH_WITH_OPENCV
    op.peer = [curve](int size, int threads) {
        return peer_on_square_frame(
            size, threads, 1.0, curve == logarithmic ? log_levels_stage() : linear_levels_stage());
    };
    // Rounding against truncation: one level apart at most.
    op.agree = [](const Frame& lib, const Frame& peer) {
        return compare_within(peer, lib, 0, 1.0f);
    };
#endif
    return op;
}

Operation scan_operation()
{
    Operation op;
    op.name = "scan_conversion";
    op.library = library_scan;
    op.check = [](int, const Frame& out) {
        const ScanGeometry& g = scan_geometry();
        return check_scan(speckle(g.lines, g.samples), out);
    };
#ifdef ECHO_BENCH_WITH_OPENCV
    op.peer = [](int, int threads) {
        return peer_on_scan_frame(threads, sizeof(float), remap_stage());
    };
    op.agree = agree_scan;
#endif
    return op;
}

Operation chain_operation(const std::string& name, FilterType type)
{
    Operation op;
    op.name = name;
    op.library = [type](int size, int threads) { return library_chain(type, size, threads); };
    op.check = [](int, const Frame& out) { return check_levels(out); };
#ifdef ECHO_BENCH_WITH_OPENCV
    op.peer = [type](int, int threads) {
        return peer_on_scan_frame(
            threads, 1.0,
            chain_stage(type == median_filter ? median_stage() : convolution_stage()));
    };
    // Three stages of small differences (interpolation steps, borders,
    // rounding), magnified where the log curve is steep: only the average
    // difference is bounded, which still catches a misplaced or flipped
    // stage.
    op.agree = [](const Frame& lib, const Frame& peer) -> std::string {
        const std::string sizes = compare(peer, lib, 0, [](int, int, float) { return 1e30f; });
        if (!sizes.empty())
            return sizes;
        double total = 0.0;
        for (size_t p = 0; p < lib.v.size(); ++p)
            total += std::fabs(lib.v[p] - peer.v[p]);
        const double mean = total / static_cast<double>(lib.v.size());
        return mean <= 1.0 ? "" : "mean difference of " + std::to_string(mean) + " levels";
    };
#endif
    return op;
}

void register_all()
{
    const std::vector<std::pair<int, int>> frames = {{512, 1}, {512, 8}, {2048, 1}, {2048, 8}};
    const std::vector<std::pair<int, int>> facade_frames = {{512, 1}, {512, 8}};
    // The copy floor, on the filters' frames at 1 thread.
    add("copy/memcpy", {{512, 1}, {2048, 1}}, copy_frame, [](int size, Timed& t) {
        return compare_within(t.output(), frame_of(speckle(size, size)), 0, 0.0f);
    });
    add_pair(filter_operation("median", median_filter), frames);
    add_pair(filter_operation("convolution", convolution_filter), frames);
    add_pair(gray_operation("gray_log", logarithmic), frames);
    add_pair(gray_operation("gray_linear", linear), frames);

    // Dispatch cost: an 8x8 frame is almost no work. The library runs it
    // without a pool (thr 0), on a pool of 1 and on a pool of 8; the peer on
    // one thread, for scale.
    const std::vector<std::pair<int, int>> pools = {{8, 0}, {8, 1}, {8, 8}};
    add_pair(filter_operation("dispatch_convolution", convolution_filter), pools, {{8, 1}});
    add_pair(gray_operation("dispatch_gray_log", logarithmic), pools, {{8, 1}});

    add_pair(scan_operation(), facade_frames);
    add_pair(chain_operation("chain_convolution", convolution_filter), facade_frames);
    add_pair(chain_operation("chain_median", median_filter), facade_frames);
}

// The processor's name from /proc/cpuinfo ("model name"), with its family and
// model numbers, which tell apart processors that a virtual machine names
// alike; "unknown" when the file does not say.
std::string processor_name()
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::map<std::string, std::string> fields;
    std::string line;
    // The first processor's block only.
    while (std::getline(cpuinfo, line) && !line.empty()) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string key = line.substr(0, colon);
        key.erase(key.find_last_not_of(" \t") + 1);
        const size_t start = line.find_first_not_of(' ', colon + 1);
        fields[key] = start == std::string::npos ? "" : line.substr(start);
    }
    std::string name = fields.count("model name") ? fields["model name"] : "unknown";
    if (fields.count("cpu family") && fields.count("model"))
        name += " (family " + fields["cpu family"] + ", model " + fields["model"] + ")";
    return name;
}

} // namespace

int main(int argc, char** argv)
{
    register_all();
    // In the report's context: the processor, and the library's kernel set
    // in effect (the widest one it supports, or the one that
    // ECHO_PROCESSING_MAX_ISA caps it at).
    benchmark::AddCustomContext("processor", processor_name());
    benchmark::AddCustomContext("instruction_set", echo_processing::instruction_set());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    const size_t ran = benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (ran == 0) {
        std::fprintf(stderr, "no benchmark matched the filter\n");
        return 1;
    }
    if (g_failed) {
        std::fprintf(stderr, "a benchmark gave a wrong result (see its error above)\n");
        return 1;
    }
    return 0;
}
