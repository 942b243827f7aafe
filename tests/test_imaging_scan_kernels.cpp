// SPDX-License-Identifier: Apache-2.0
// The scan conversion's run kernels, once per instruction set: each kernel
// alone against the per-pixel formula (which also checks every set's pair
// loads at every lane, and every cut of a vector by the range: partial
// stores, or lane by lane), and whole converters, with the set in effect
// capped at each set in turn, against the list-order conversion, bit for
// bit.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ThreadPool.h"
#include "kernels/cpu_dispatch.h"
#include "image.h"
#include "support/kernel_test_support.h"
#include "support/quiet_stdout.h"
#include "scan/run_kernels.h"
#include "scan_conversion_float.h"
#include "support/scan_test_support.h"

namespace scan = echo_processing::scan;
namespace cpu_dispatch = echo_processing::cpu_dispatch;

namespace {

// Runs every test with the set in effect capped at the parameter.
class ScanRuns : public PerInstructionSet {
protected:
    void SetUp() override
    {
        PerInstructionSet::SetUp();
        if (!IsSkipped())
            ceiling_.emplace(GetParam());
    }
    void TearDown() override { ceiling_.reset(); }

private:
    std::optional<IsaCeiling> ceiling_;
};

// ---------------------------------------------------------------------------
// The kernels alone

// A frame of `lines` rows of `points` samples, `stride` floats apart, with
// ordinary values and some zeros, negative zeros, huge, tiny and non-finite
// ones. Its storage ends with the last sample, so that a read past the last
// pair is out of bounds (the address sanitizer sees it).
struct Frame {
    int lines;
    int points;
    int stride;
    std::vector<float> v;
};

float special_or(std::mt19937& rng, float lo, float hi)
{
    switch (std::uniform_int_distribution<int>(0, 40)(rng)) {
    case 0: return std::numeric_limits<float>::quiet_NaN();
    case 1: return std::numeric_limits<float>::infinity();
    case 2: return -0.0f;
    case 3: return 3e38f;
    case 4: return 1e-42f;
    case 5: return 0.0f;
    default: return std::uniform_real_distribution<float>(lo, hi)(rng);
    }
}

Frame random_kernel_frame(std::mt19937& rng)
{
    Frame f;
    f.lines = std::uniform_int_distribution<int>(2, 6)(rng);
    f.points = std::uniform_int_distribution<int>(34, 90)(rng);
    f.stride = f.points + std::uniform_int_distribution<int>(0, 5)(rng);
    f.v.assign(static_cast<size_t>((f.lines - 1) * f.stride + f.points), -1.0f);
    for (int l = 0; l < f.lines; ++l)
        for (int k = 0; k < f.points; ++k)
            f.v[static_cast<size_t>(l * f.stride + k)] = special_or(rng, -50.0f, 50.0f);
    return f;
}

// One side of a group: offsets of the 16 lanes and the windows they fit
// (run_kernels.h), in one of four shapes: one line spanning at most 16
// samples, one line spanning up to 32 (second window right after the
// first), two lines spanning at most 16 each, or anywhere (no windows).
enum class Shape { one_line, one_line_wide, two_lines, anywhere };

bool fill_side(std::mt19937& rng, const Frame& f, Shape shape, int* offsets, int& first,
               int& second, std::uint16_t& mask)
{
    auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    mask = 0;
    if (shape == Shape::anywhere) {
        for (int j = 0; j < scan::group_lanes; ++j)
            offsets[j] = pick(0, f.lines - 1) * f.stride + pick(0, f.points - 2);
        // Some lane reads the frame's last pair.
        offsets[pick(0, scan::group_lanes - 1)] = static_cast<int>(f.v.size()) - 2;
        return false;
    }
    const int span = (shape == Shape::one_line_wide) ? 31 : 15; // samples and the next ones
    const int l0 = pick(0, f.lines - 1);
    const int l1 = (l0 + 1) % f.lines;
    const int k0 = pick(0, f.points - (span == 31 ? 32 : 16));
    const int k1 = pick(0, f.points - 16);
    first = l0 * f.stride + k0;
    second = (shape == Shape::two_lines) ? l1 * f.stride + k1 : first + (span == 31 ? 16 : 0);
    for (int j = 0; j < scan::group_lanes; ++j) {
        const bool on_second = shape == Shape::two_lines && pick(0, 1) == 1;
        if (on_second)
            mask = static_cast<std::uint16_t>(mask | (1u << j));
        offsets[j] = on_second ? second + pick(0, 14) : first + pick(0, span - 1);
    }
    return true;
}

// The value of one lane, as the list order computes it.
float lane_formula(const scan::run_group& g, int j, const float* f)
{
    const float* a = f + g.a[j];
    const float* b = f + g.b[j];
    return ((g.w[0][j] * a[0] + g.w[1][j] * b[0]) + g.w[2][j] * a[1]) + g.w[3][j] * b[1];
}

// Runs the kernels over every lane range [from, to) of three groups of
// random shapes and weights (from < 16, to up to 48: every cut of every
// vector, in every set) and checks every output element.
void check_every_lane_range(const scan::run_kernels& kernels)
{
    std::mt19937 rng(9091u);
    const Shape shapes[] = {Shape::one_line, Shape::one_line_wide, Shape::two_lines,
                            Shape::anywhere};
    for (int trial = 0; trial < 60; ++trial) {
        const Frame f = random_kernel_frame(rng);
        std::vector<scan::run_group> groups(3);
        std::vector<scan::group_windows> windows(3);
        for (size_t gi = 0; gi < groups.size(); ++gi) {
            scan::run_group& g = groups[gi];
            scan::group_windows& w = windows[gi];
            const Shape a_shape = shapes[std::uniform_int_distribution<int>(0, 3)(rng)];
            const Shape b_shape = shapes[std::uniform_int_distribution<int>(0, 3)(rng)];
            const bool a_fits = fill_side(rng, f, a_shape, g.a, w.a_first, w.a_second, w.a_mask);
            const bool b_fits = fill_side(rng, f, b_shape, g.b, w.b_first, w.b_second, w.b_mask);
            w.narrow = a_fits && b_fits;
            for (int t = 0; t < 4; ++t)
                for (int j = 0; j < scan::group_lanes; ++j)
                    g.w[t][j] = special_or(rng, -2.0f, 2.0f);
        }
        const int lanes = scan::group_lanes * static_cast<int>(groups.size());
        const int guard = 8;
        for (int from = 0; from < scan::group_lanes; ++from) {
            for (int to = from + 1; to <= lanes; ++to) {
                std::vector<float> out(static_cast<size_t>(lanes + 2 * guard), -7.0f);
                kernels.convert(groups.data(), windows.data(), from, to, f.v.data(),
                                out.data() + guard);
                for (int j = -guard; j < lanes + guard; ++j) {
                    const float got = out[static_cast<size_t>(j + guard)];
                    const bool written = j >= from && j < to;
                    const float want =
                        written ? lane_formula(groups[static_cast<size_t>(j / scan::group_lanes)],
                                               j % scan::group_lanes, f.v.data())
                                : -7.0f;
                    // Where two NaNs meet in one operation, which one comes out
                    // depends on the order the compiler gave the operands, in
                    // the formula as in the kernels: any NaN stands for a NaN.
                    const bool both_nan = got != got && want != want;
                    ASSERT_TRUE(both_nan || bits(got) == bits(want))
                        << bits(got) << " for " << bits(want) << ", trial " << trial << ", lanes ["
                        << from << ", " << to << "), lane " << j
                        << (written ? "" : " (not to be written)");
                }
            }
        }
    }
}

} // namespace

// Every lane range of up to three groups of every shape: the lanes in the
// range hold the formula's bits, every other output element is untouched.
// The set's own kernels and, where it runs another set's, those too.
TEST_P(ScanRuns, KernelsGiveTheFormulasBits)
{
    std::vector<const scan::run_kernels*> tables = {&scan::own_kernels(GetParam())};
    if (&scan::kernels(GetParam()) != tables[0])
        tables.push_back(&scan::kernels(GetParam()));
    for (const scan::run_kernels* kernels : tables)
        check_every_lane_range(*kernels);
}

// The runs are picked from the set in effect at each conversion, not when the
// converter or its table was made: the ceiling (the parameter), or the lower
// cap of ECHO_PROCESSING_MAX_ISA.
TEST_P(ScanRuns, RunsFollowTheSetInEffect)
{
    const cpu_dispatch::isa in_effect = cpu_dispatch::active();
    ASSERT_LE(in_effect, GetParam());
    EXPECT_EQ(&scan::active(), &scan::kernels(in_effect));
    cpu_dispatch::set_ceiling(cpu_dispatch::isa::sse2);
    EXPECT_EQ(&scan::active(), &scan::kernels(cpu_dispatch::isa::sse2));
    cpu_dispatch::set_ceiling(GetParam());
    EXPECT_EQ(&scan::active(), &scan::kernels(in_effect));
}

// ---------------------------------------------------------------------------
// Whole converters against the list order

// The facade's geometry (64 lines of 500 samples into 512 x 512) and large
// ones of the two other mechanisms: many groups of every window shape, and
// ranges that cut groups anywhere.
TEST_P(ScanRuns, LargeGeometriesMatchTheListOrder)
{
    struct Case {
        Mechanism mechanism;
        int lines, points, nx, ny;
    };
    const Case cases[] = {{pure_rotation, 64, 500, 512, 512},
                          {linear_displacement, 96, 700, 300, 260},
                          {lounger, 80, 400, 256, 300}};
    std::mt19937 rng(31337u);
    const auto pool = std::make_shared<ThreadPool>(3);
    for (const Case& c : cases) {
        scan_conv sc(c.lines, c.points, c.nx, c.ny);
        {
            QuietStdout quiet;
            if (c.mechanism != pure_rotation) {
                sc.edit_sampling_us(8.0f, 1, 1540.0f, c.points);
                sc.edit_mechanism(c.mechanism, 5.0f, 40.0f, 20.0f, 4.0f, 3.0f);
                sc.edit_scanning(60.0f, c.lines, delta_theta_constant);
                sc.edit_depth(0.0f, 1000.0f);
            }
            sc.kernel_calculation();
        }
        ASSERT_GT(sc.N_point_to_change, 10000) << c.mechanism;
        const image<float> frame = random_frame(c.lines, c.points, rng);
        image<float> reference = filled(c.nx, c.ny, -7.0f);
        sc.partial_scan_conversion(frame, reference, 0, sc.N_point_to_change - 1);
        sc.setUp(pool);
        for (int ranges : {1, 3, 7}) {
            sc.thread_number = ranges;
            image<float> out = filled(c.nx, c.ny, -7.0f);
            sc.image_scan_conversion(frame, out);
            ASSERT_TRUE(same_bits(out, reference))
                << "mechanism " << c.mechanism << ", " << ranges << " ranges";
        }
    }
}

// Whatever the geometry, mechanism, weight kind, pool and thread count, the
// whole-image conversions write exactly what the list-order conversion
// writes, and nothing else.
TEST_P(ScanRuns, WholeImageMatchesTheListOrder)
{
    std::mt19937 rng(424242u);
    const auto pool1 = std::make_shared<ThreadPool>(1);
    const auto pool3 = std::make_shared<ThreadPool>(3);
    const auto pool8 = std::make_shared<ThreadPool>(8);
    struct Threading {
        int workers;
        std::shared_ptr<ThreadPool> pool;
        int ranges;
    };
    const Threading threading[] = {{0, nullptr, 1}, {0, nullptr, 3}, {1, pool1, 1}, {1, pool1, 3},
                                   {3, pool3, 3},   {3, pool3, 8},   {8, pool8, 8}, {8, pool8, 2}};
    int mechanisms_seen[3] = {0, 0, 0};
    for (int run = 0; run < 150; ++run) {
        scan_conv sc(8, 8, 8, 8);
        random_geometry(sc, rng);
        ++mechanisms_seen[sc.mechanism];
        const image<float> frame = random_frame(sc.Nline, sc.Npoint, rng);
        image<float> reference = filled(sc.Nx, sc.Ny, -7.0f);
        sc.partial_scan_conversion(frame, reference, 0, sc.N_point_to_change - 1);
        std::ostringstream where;
        where << "run " << run << ", mechanism " << sc.mechanism << ", weights "
              << sc.interpolation_type << ", " << sc.N_point_to_change << " pixels";

        image<float> raw = filled(sc.Nx, sc.Ny, -7.0f);
        sc.image_scan_conversion_raw(frame, raw);
        ASSERT_TRUE(same_bits(raw, reference)) << where.str();
        for (const Threading& t : threading) {
            sc.setUp(t.pool);
            sc.thread_number = t.ranges;
            image<float> out = filled(sc.Nx, sc.Ny, -7.0f);
            sc.image_scan_conversion(frame, out);
            ASSERT_TRUE(same_bits(out, reference))
                << where.str() << ", pool " << t.workers << ", " << t.ranges << " ranges";
        }

        // The row-table forms, into the object's own image; the threaded
        // one from a frame stored row after row, which is read in place.
        std::vector<float> storage(static_cast<size_t>(sc.Nline) * static_cast<size_t>(sc.Npoint));
        std::vector<float*> contiguous(static_cast<size_t>(sc.Nline));
        for (int l = 0; l < sc.Nline; ++l) {
            contiguous[static_cast<size_t>(l)] =
                storage.data() + static_cast<size_t>(l) * static_cast<size_t>(sc.Npoint);
            std::copy(frame.data[l], frame.data[l] + sc.Npoint, contiguous[static_cast<size_t>(l)]);
        }
        fill_image_out(sc, 5.0f);
        sc.partial_scan_conversion(frame.data, 0, sc.N_point_to_change - 1);
        const image<float> own_reference = image_out_of(sc);
        fill_image_out(sc, 5.0f);
        sc.image_scan_conversion(contiguous.data());
        ASSERT_TRUE(same_bits(image_out_of(sc), own_reference)) << where.str();
        fill_image_out(sc, 5.0f);
        sc.image_scan_conversion_raw(frame.data);
        ASSERT_TRUE(same_bits(image_out_of(sc), own_reference)) << where.str();

        // A mechanism written afterwards, as a host may: the conversions
        // follow it pixel by pixel, as the list order does.
        sc.mechanism = static_cast<Mechanism>((sc.mechanism + 1 + run % 2) % 3);
        QuietStdout quiet;
        image<float> stale_reference = filled(sc.Nx, sc.Ny, -7.0f);
        sc.partial_scan_conversion(frame, stale_reference, 0, sc.N_point_to_change - 1);
        image<float> stale = filled(sc.Nx, sc.Ny, -7.0f);
        sc.image_scan_conversion(frame, stale);
        ASSERT_TRUE(same_bits(stale, stale_reference))
            << where.str() << ", mechanism then " << sc.mechanism;
    }
    for (int m = 0; m < 3; ++m)
        EXPECT_GT(mechanisms_seen[m], 20) << m;
}

// The row table reads a frame in place when its rows lie where its offsets
// expect them, or where they lay in the previous call (the offsets move
// there once), and from a copy otherwise: rows at constant distances (down
// to no gap at all), in reverse order, in a shuffled order with gaps, each
// layout converted twice in a row or alternating with another. All give the
// list order's bits.
TEST_P(ScanRuns, FrameLayouts)
{
    std::mt19937 rng(777u);
    for (int run = 0; run < 40; ++run) {
        scan_conv sc(8, 8, 8, 8);
        random_geometry(sc, rng);
        const image<float> frame = random_frame(sc.Nline, sc.Npoint, rng);
        image<float> reference = filled(sc.Nx, sc.Ny, -7.0f);
        sc.partial_scan_conversion(frame, reference, 0, sc.N_point_to_change - 1);

        // Every layout in one storage: row l starts at slot[l] * stride.
        const size_t lines = static_cast<size_t>(sc.Nline), points = static_cast<size_t>(sc.Npoint);
        const size_t widest = points + 37;
        std::vector<float> storage(2 * lines * widest);
        struct Layout {
            std::string name;
            size_t stride;
            std::vector<size_t> slot;
        };
        std::vector<size_t> in_order(lines), reversed(lines), shuffled(2 * lines);
        for (size_t l = 0; l < lines; ++l) {
            in_order[l] = l;
            reversed[l] = lines - 1 - l;
        }
        for (size_t l = 0; l < shuffled.size(); ++l)
            shuffled[l] = l;
        std::shuffle(shuffled.begin(), shuffled.end(), rng);
        shuffled.resize(lines);
        const std::vector<Layout> layouts = {{"rows 37 floats apart", widest, in_order},
                                             {"rows without gaps", points, in_order},
                                             {"rows reversed", points + 1, reversed},
                                             {"rows shuffled with gaps", points + 3, shuffled},
                                             {"rows 3 floats apart", points + 3, in_order}};
        const auto convert = [&](const Layout& l, const char* when) {
            std::vector<float*> rows(lines);
            for (size_t r = 0; r < lines; ++r) {
                rows[r] = storage.data() + l.slot[r] * l.stride;
                std::copy(frame.data[r], frame.data[r] + points, rows[r]);
            }
            fill_image_out(sc, -7.0f);
            sc.image_scan_conversion_raw(rows.data());
            return testing::AssertionResult(same_bits(image_out_of(sc), reference))
                   << "run " << run << ", mechanism " << sc.mechanism << ", " << l.name << ", "
                   << when;
        };
        for (size_t k = 0; k < layouts.size(); ++k) {
            ASSERT_TRUE(convert(layouts[k], "first call"));
            ASSERT_TRUE(convert(layouts[k], "second call"));
        }
        for (size_t k = 0; k < 2 * layouts.size(); ++k)
            ASSERT_TRUE(convert(layouts[(k * 3) % layouts.size()], "alternating"));
        image<float> out = filled(sc.Nx, sc.Ny, -7.0f);
        sc.image_scan_conversion_raw(frame, out);
        ASSERT_TRUE(same_bits(out, reference)) << "run " << run << ", image frame";
    }
}

INSTANTIATE_TEST_SUITE_P(Sets, ScanRuns, ::testing::ValuesIn(cpu_dispatch::all_isas),
                         instruction_set_name);
