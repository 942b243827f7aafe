// SPDX-License-Identifier: Apache-2.0
// Fuzz target of the two-dimensional processing: random sequences of facade
// edits of every kind, with hostile values, followed by applies and fills on
// images of right and wrong sizes (sometimes the same image as input and
// output), plus direct use of the components and of the image container.
//
// Sizes that the harness chooses (images, Nx, Ny, Nline, Npoint) stay within
// 64 so that an input costs little memory and time: a host owns its memory
// budget, so bounding sizes here hides no fault of the library.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "SigProc2D.h"
#include "fuzz_common.h"
#include "support/scan_test_support.h"

namespace {

using fuzz::ByteReader;

// Upper bound for every side and count the harness draws: rows, columns, Nx, Ny, Nline and Npoint.
// range() includes both ends, so 64 itself can occur, and an image holds at most 64 × 64 elements.
constexpr int kMaxSide = 64;
// Number of float images a program works on. pick_image() takes one byte modulo 3, so two picks in
// a row can return the same image; that is how the input-equals-output cases arise.
constexpr int kImages = 3;

// Pools shared by the direct component checks, built once: a pool keeps no
// state between calls, so sharing them keeps every input reproducible.
std::shared_ptr<ThreadPool> shared_pool(int which)
{
    // Built on the first call, once per process, with one and three threads. Pool 0 is the
    // one-thread pool and pool 1 the three-thread pool.
    static const std::shared_ptr<ThreadPool> pools[2] = {std::make_shared<ThreadPool>(1),
                                                         std::make_shared<ThreadPool>(3)};
    // Zero or below gives no pool. 1 gives the one-thread pool and 2 the three-thread pool; larger
    // values wrap, so 3 gives the one-thread pool again. Callers pass range(0, 2).
    return which <= 0 ? nullptr : pools[(which - 1) % 2];
}

// ---- Images ----

template <typename T>
bool same_image(const image<T>& a, const image<T>& b)
{
    // Images of different shapes are never the same, whatever their contents.
    if (a.Nrow != b.Nrow || a.Ncolumn != b.Ncolumn)
        return false;
    // Compares element by element with same_value. A NaN matches any NaN, but -0.0 and +0.0
    // differ, because their bits differ.
    for (int i = 0; i < a.Nrow; ++i)
        for (int j = 0; j < a.Ncolumn; ++j)
            if (!fuzz::same_value(a.data[i][j], b.data[i][j]))
                return false;
    return true;
}

// A filter's output against a one-range reference: the same bits, except
// that a median window holding a NaN may give any value of its window (which
// one may depend on how the rows were split).
bool same_filtering(FilterType type, const image<float>& in, const image<float>& out,
                    const image<float>& expected)
{
    // The median tolerance needs the input, the output and the reference to share one shape,
    // because the window is read from the input at the output's coordinates.
    const bool sizes_match = out.Nrow == expected.Nrow && out.Ncolumn == expected.Ncolumn &&
                             in.Nrow == out.Nrow && in.Ncolumn == out.Ncolumn;
    // Any other filter, or any size mismatch, must match the reference bit for bit.
    if (type != median_filter || !sizes_match)
        return same_image(out, expected);
    for (int i = 0; i < out.Nrow; ++i)
        for (int j = 0; j < out.Ncolumn; ++j) {
            // Pixels that agree with the reference need no window check.
            if (fuzz::same_value(out.data[i][j], expected.data[i][j]))
                continue;
            bool nan_in_window = false, from_window = false;
            // The 3 × 3 window is clipped to the image. At (0, 0) of a 5 × 5 image it covers rows
            // 0..1 and columns 0..1, which is four pixels.
            for (int r = std::max(i - 1, 0); r <= std::min(i + 1, in.Nrow - 1); ++r)
                for (int c = std::max(j - 1, 0); c <= std::min(j + 1, in.Ncolumn - 1); ++c) {
                    nan_in_window = nan_in_window || std::isnan(in.data[r][c]);
                    from_window = from_window || fuzz::same_value(in.data[r][c], out.data[i][j]);
                }
            // A differing pixel is accepted only if both hold: its window contains a NaN, and the
            // output equals one of the window's values.
            if (!nan_in_window || !from_window)
                return false;
        }
    return true;
}

// The filtering of in by a copy of flt that runs as one range in the calling
// thread, without a pool.
image<float> one_range_filtering(const Filter& flt, const image<float>& in)
{
    // A copy, so the caller's filter keeps its thread count and pool. The range count is set
    // before setUp, which receives no pool.
    Filter reference = flt;
    reference.thread_number = 1;
    reference.setUp(nullptr);
    // The reference output has the input's shape, which is the shape applyFilter writes into
    // (filter_component shows that a mismatched output is left untouched).
    image<float> expected(in.Nrow, in.Ncolumn);
    reference.applyFilter(in, expected);
    return expected;
}

template <typename T>
void fill_image(ByteReader& in, image<T>& im)
{
    // Maps the linear index i to row i / ncolumn and column i % ncolumn. With 3 columns, i = 7
    // lands at row 2, column 1. With 0 columns the count is 0, so the lambda never divides.
    const int ncolumn = im.Ncolumn;
    // The count is the element count. Through fill_values, a large image costs only the few bytes
    // of its mode, its value, its step and its seed.
    fuzz::fill_values<T>(in, im.Nrow * ncolumn,
                         [&im, ncolumn](int i, T v) { im.data[i / ncolumn][i % ncolumn] = v; });
}

template <typename T>
bool all_zero(const image<T>& im)
{
    // Uses != against T(0), so -0.0 counts as zero and NaN counts as nonzero.
    for (int i = 0; i < im.Nrow; ++i)
        for (int j = 0; j < im.Ncolumn; ++j)
            if (im.data[i][j] != T(0))
                return false;
    return true;
}

// A shape handed to image::resize; either side may be zero or negative.
struct Shape {
    int rows;
    int columns;
};

// Shapes that matter: the scan converter's input and output sizes, empty,
// one row or column, negative (taken as 0), or any small size.
Shape choose_shape(ByteReader& in, const SigProc2D& f)
{
    // One byte picks one of eight shapes; cases 7 and above in the byte fall to the default.
    switch (in.u8() % 8) {
    // Nline × Npoint is the only input shape that apply_scan_conv accepts.
    case 0: return {f.get_scan_conv_Nline(), f.get_scan_conv_Npoint()};
    // Nx × Ny is the shape of a conversion's output and of a fill.
    case 1: return {f.get_scan_conv_Nx(), f.get_scan_conv_Ny()};
    case 2: return {0, in.range(0, 3)};
    case 3: return {in.range(0, 3), 0};
    case 4: return {1, in.range(1, kMaxSide)};
    case 5: return {in.range(1, kMaxSide), 1};
    // A row count of -1, with columns from -1 to 4.
    case 6: return {-1, in.range(-1, 4)};
    default: return {in.range(2, kMaxSide), in.range(2, kMaxSide)};
    }
}

// Small counts for the scan converter, including the invalid ones.
int scan_count(ByteReader& in)
{
    // One byte in eight gives a count from -3 to 1; the other seven give a count from 2 to 64.
    return in.u8() % 8 == 0 ? in.range(-3, 1) : in.range(2, kMaxSide);
}

QuantificationType quantification(ByteReader& in)
{
#if FUZZ_AVOID_KNOWN_FAULTS
    return static_cast<QuantificationType>(in.u8() % 4);
#else
    // Six bytes in eight give a defined type from 0 to 3. The rest give any int cast to the
    // enumeration, including values outside it; print_and_get then checks that the getter stays
    // within 0..3.
    const int v = in.u8() % 8 < 6 ? in.range(0, 3) : in.hostile_int();
    return static_cast<QuantificationType>(v);
#endif
}

// Thread counts from -1 to 4, so zero and negative counts reach the setters too.
int thread_count(ByteReader& in) { return in.range(-1, 4); }

// ---- Checks ----

// Every level is in 0..255; at or below the lower bound it is 0, at or above
// the upper bound (and above the lower one) it is 255.
void check_level(float v, int level, float lower, float upper)
{
    // The range check holds for every value, NaN included.
    FUZZ_CHECK(level >= 0 && level <= 255, "gray level outside 0..255");
    // With a NaN in the value or in either bound, only the range is checked.
    if (std::isnan(v) || std::isnan(lower) || std::isnan(upper))
        return;
    // The order decides the case where the bounds are crossed. With lower 5, upper 3 and v = 4, v
    // is at or below lower, so the level must be 0; the 255 rule applies only above the lower
    // bound.
    if (v <= lower)
        FUZZ_CHECK(level == 0, "value at or below the lower bound is not 0");
    else if (v >= upper)
        FUZZ_CHECK(level == 255, "value at or above the upper bound is not 255");
}

void check_gray(const image<float>& in, const image<int>& out, float lower, float upper)
{
    // The gray image must take the input's shape before its levels are checked.
    FUZZ_CHECK(out.Nrow == in.Nrow && out.Ncolumn == in.Ncolumn, "LUT output size");
    for (int i = 0; i < in.Nrow; ++i)
        for (int j = 0; j < in.Ncolumn; ++j)
            check_level(in.data[i][j], out.data[i][j], lower, upper);
}

// A freshly computed table keeps the invariants the tests check.
void check_table(const scan_conv& s)
{
    // An empty text means no fault. fault lives until fail() aborts, so its c_str() stays valid.
    const std::string fault = scan_table_fault(s);
    FUZZ_CHECK(fault.empty(), fault.c_str());
}

// Every pixel of a list holds v.
void check_fill(const image<float>& im, int* const* list, int count, float v)
{
    // A list has two rows: list[0] holds the row indexes and list[1] the column indexes, count
    // entries in all.
    for (int i = 0; i < count; ++i)
        FUZZ_CHECK(fuzz::same_value(im.data[list[0][i]][list[1][i]], v), "fill value missing");
}

// Every pixel of a list kept its value from `before`.
void check_kept(const image<float>& im, const image<float>& before, int* const* list, int count)
{
    // The same two-row layout; `before` must have the shape of im, or the indexes would read
    // outside it.
    for (int i = 0; i < count; ++i) {
        const int ix = list[0][i];
        const int iy = list[1][i];
        FUZZ_CHECK(fuzz::same_value(im.data[ix][iy], before.data[ix][iy]),
                   "pixel outside the written set changed");
    }
}

// Written as !(… <= limit) so that a NaN fails as well as an infinity or any magnitude above the
// limit.
bool bounded_finite(const image<float>& im, float limit)
{
    for (int i = 0; i < im.Nrow; ++i)
        for (int j = 0; j < im.Ncolumn; ++j)
            if (!(std::fabs(im.data[i][j]) <= limit))
                return false;
    return true;
}

// ---- The facade of every input ----

// Building a facade costs tens of milliseconds (its default 512 x 512 tables
// and three new pools), so one facade serves every input and is brought back
// to the state of a new one first: the gray-level and filter components are
// copied from a pristine facade (sharing its idle one-thread pools), and the
// scan converter takes the pristine settings and then the input's small sizes,
// with its table recomputed. Every input thus starts from the same state and
// replays alike in a new process.
const SigProc2D& pristine()
{
    // Built once on the first call and never changed afterwards. The start-up entry point calls
    // this so that the construction does not fall on the first input.
    static const SigProc2D facade;
    return facade;
}

// Copies the settings member by member. It leaves the counts Nx, Ny, Nline and Npoint and the
// table alone: fresh_facade sets those counts from the input and recomputes the table.
void copy_scan_settings(const scan_conv& from, scan_conv& to)
{
    to.edit_mechanism(from.mechanism, from.rb, from.dx, from.h0, from.li, from.ti);
    // The thread count is set before setUp, which then takes the pristine facade's pool, so the
    // facade and the pristine copy share it.
    to.thread_number = from.thread_number;
    to.setUp(from.pool);
    to.error = from.error;
    to.interpolation_type = from.interpolation_type;
    to.square_pixel = from.square_pixel;
    to.R0 = from.R0;
    to.Rf = from.Rf;
    to.Rmin = from.Rmin;
    to.Rmax = from.Rmax;
    to.scanning_option = from.scanning_option;
    to.sector = from.sector;
    to.sector_rad = from.sector_rad;
    to.total_sector = from.total_sector;
    to.total_sector_rad = from.total_sector_rad;
    to.ti_rd = from.ti_rd;
    to.rtang = from.rtang;
    to.x0 = from.x0;
    to.decimation = from.decimation;
    to.sampling_rate = from.sampling_rate;
    to.true_sampling_rate = from.true_sampling_rate;
    to.speed_of_sound = from.speed_of_sound;
    to.dr = from.dr;
    to.delay_us = from.delay_us;
    to.delay_mm = from.delay_mm;
}

SigProc2D& fresh_facade(ByteReader& in)
{
    // One facade serves every input of the process; the lines below bring it back to the pristine
    // state first.
    static SigProc2D facade;
    const SigProc2D& p = pristine();
    // The gray-level and filter components are assigned whole, together with the gray level's
    // dirty flag.
    facade.LUT = p.LUT;
    facade.LUT_dirty = p.LUT_dirty;
    facade.filter = p.filter;
    copy_scan_settings(p.scan, facade.scan);
    // The default output would make every input slow: the first bytes choose
    // a small geometry.
    facade.edit_scan_conv_image_size(in.range(2, kMaxSide), in.range(2, kMaxSide));
    facade.edit_scan_conv_us_image_parameters(in.range(2, kMaxSide), in.range(2, kMaxSide));
    // The table is computed for these small sizes. The dirty flag is then raised again, so the
    // first conversion or fill of the input recomputes it, and Program starts with table_fresh_
    // false.
    facade.calcul_scan_conv_kernel();
    facade.scan_dirty = true;
    return facade;
}

// ---- The program ----

class Program {
public:
    // in_ is declared before f_, so it is bound first; fresh_facade then reads the opening bytes
    // before any step.
    explicit Program(ByteReader& in) : in_(in), f_(fresh_facade(in)) {}

    void run()
    {
        // Stops at the end of the input or after 200 steps. The cap bounds the time of a long
        // input, since every step costs at least one byte.
        int steps = 0;
        while (!in_.empty() && steps++ < 200)
            step();
    }

private:
    ByteReader& in_;
    SigProc2D& f_;
    // Three float images for inputs and outputs, and two int images for gray levels; each program
    // starts with fresh ones.
    image<float> im_[kImages];
    image<int> gray_[2];
    // The scan table matches the current settings (no direct edit since the
    // last computation).
    bool table_fresh_ = false;
    // Every geometry edit since the last sane set-up had ordinary values.
    bool sane_ = false;

    // One byte selects an image; the reference stays valid for the whole life of the program.
    image<float>& pick_image() { return im_[in_.u8() % kImages]; }

    void step()
    {
        // Cases 0 to 36 are explicit, and 37 falls to the default.
        switch (in_.u8() % 38) {
        case 0: {
            image<float>& im = pick_image();
            const Shape s = choose_shape(in_, f_);
            // Resized first, then filled, so the contents also come from the input.
            im.resize(s.rows, s.columns);
            fill_image(in_, im);
            break;
        }
        case 1: fill_image(in_, pick_image()); break;
        case 2: f_.edit_LUT_bound(in_.hostile_float(), in_.hostile_float()); break;
        case 3: f_.edit_LUT_gray_level(in_.hostile_int()); break;
        case 4: f_.edit_LUT_quantification_type(quantification(in_)); break;
        case 5: f_.edit_LUT_thread_number(thread_count(in_)); break;
        case 6: f_.init_LUT(); break;
        case 7: apply_lut(); break;
        // Any int cast to the filter enumeration, including values outside it.
        case 8: f_.edit_filter_type(static_cast<FilterType>(in_.hostile_int())); break;
        case 9: {
            float k[9];
            for (float& v : k)
                v = in_.hostile_float();
            f_.edit_filter_kernel(k[0], k[1], k[2], k[3], k[4], k[5], k[6], k[7], k[8]);
            break;
        }
        case 10: {
            // A kernel from -1 × -1 to 5 × 5, so shapes other than 3 × 3 reach the image form of
            // the kernel edit.
            image<float> k(in_.range(-1, 5), in_.range(-1, 5));
            fill_image(in_, k);
            f_.edit_filter_kernel(k);
            break;
        }
        case 11: f_.edit_filter_thread_number(thread_count(in_)); break;
        case 12: apply_filter(); break;
        case 13:
            // Every geometry edit with hostile values clears sane_, so finiteness is checked only
            // after sane_geometry.
            f_.edit_scan_conv_image_size(scan_count(in_), scan_count(in_));
            sane_ = false;
            break;
        case 14:
            f_.edit_scan_conv_us_image_parameters(scan_count(in_), scan_count(in_));
            sane_ = false;
            break;
        case 15: {
            const Mechanism m =
                static_cast<Mechanism>(in_.u8() % 4 == 0 ? in_.u32() : in_.range(0, 2));
            // Named locals fix the order in which the bytes are read; C++ leaves the evaluation
            // order of function arguments unspecified.
            const float rb = in_.hostile_float();
            const float dx = in_.hostile_float();
            const float h0 = in_.hostile_float();
            const float li = in_.hostile_float();
            f_.edit_scan_conv_mechanism(m, rb, dx, h0, li, in_.hostile_float());
            sane_ = false;
            break;
        }
        case 16: {
            const float sector = in_.hostile_float();
            const int nline = scan_count(in_);
            const ScanningOption o =
                static_cast<ScanningOption>(in_.u8() % 4 == 0 ? in_.u32() : in_.range(0, 1));
            f_.edit_scan_conv_scanning(sector, nline, o);
            sane_ = false;
            break;
        }
        case 17:
            f_.edit_scan_conv_depth(in_.hostile_float(), in_.hostile_float());
            sane_ = false;
            break;
        case 18: {
            const float rate = in_.hostile_float();
            const int decimation = in_.hostile_int();
            const float c = in_.hostile_float();
            f_.edit_scan_conv_sampling(rate, decimation, c, scan_count(in_));
            sane_ = false;
            break;
        }
        case 19:
            f_.edit_scan_conv_delay_us(in_.hostile_float());
            sane_ = false;
            break;
        case 20: {
            const float dr = in_.hostile_float();
            f_.edit_scan_conv_sampling_mm(dr, scan_count(in_));
            sane_ = false;
            break;
        }
        case 21:
            f_.edit_scan_conv_delay_mm(in_.hostile_float());
            sane_ = false;
            break;
        case 22:
            f_.edit_scan_conv_speed_of_sound(in_.hostile_float());
            sane_ = false;
            break;
        // A thread-count edit changes no geometry, so neither flag moves.
        case 23: f_.edit_scan_conv_thread_number(thread_count(in_)); break;
        case 24: {
            float rmin = 0.0f;
            float rmax = 0.0f;
            // The depths are read only to run the getter; the values are dropped.
            f_.get_scan_conv_max_depth(rmin, rmax);
            break;
        }
        case 25:
            f_.calcul_scan_conv_kernel();
            // After an explicit computation the flag must be clear and the table must pass the
            // invariants; it then matches the current settings.
            FUZZ_CHECK(!f_.scan_dirty, "scan table still dirty after its computation");
            check_table(f_.scan);
            table_fresh_ = true;
            break;
        case 26: apply_scan_conv(); break;
        case 27: fill(true); break;
        case 28: fill(false); break;
        case 29: print_and_get(); break;
        case 30: sane_geometry(); break;
        case 31: write_members(); break;
        case 32: scan_component(); break;
        case 33: filter_component(); break;
        case 34: gray_component(); break;
        case 35:
            if (in_.flag())
                container_ops(pick_image());
            else
                container_ops(gray_[in_.u8() % 2]);
            break;
        case 36: standalone_scan_conv(); break;
        default:
            // Same input and output sizes, so that one image can be both.
            f_.edit_scan_conv_us_image_parameters(f_.get_scan_conv_Nx(), f_.get_scan_conv_Ny());
            break;
        }
    }

    void apply_lut()
    {
        const image<float>& in = pick_image();
        // Either gray image may be the output; its previous shape does not matter, since
        // check_gray requires the input's shape afterwards.
        image<int>& out = gray_[in_.u8() % 2];
        f_.apply_LUT(in, out);
        // apply_LUT must leave the table clean whatever edits came before.
        FUZZ_CHECK(!f_.LUT_dirty, "LUT still dirty after apply_LUT");
        // The bounds are read after the call, so the check uses the bounds the table was built
        // with.
        check_gray(in, out, f_.get_LUT_lower_bound(), f_.get_LUT_upper_bound());
    }

    // The facade's result, whatever its thread count and whether the input is
    // also the output, equals a one-range filtering of a copy of the input.
    void apply_filter()
    {
        image<float>& in = pick_image();
        // May be the same image as in. The copy taken below keeps the input as it was, for the
        // reference.
        image<float>& out = pick_image();
        const image<float> in_before(in);
        f_.apply_filter(in, out);
        FUZZ_CHECK(out.Nrow == in_before.Nrow && out.Ncolumn == in_before.Ncolumn,
                   "filter output size");
        // The reference uses the facade's filter as it is after the call, with one range and no
        // pool.
        const image<float> expected = one_range_filtering(f_.filter, in_before);
        FUZZ_CHECK(same_filtering(f_.get_filter_type(), in_before, out, expected),
                   "filtered image differs from a one-range filtering of the input");
        // With no filter, the output must be an exact copy of the input as it was before.
        if (f_.get_filter_type() == no_filter)
            FUZZ_CHECK(same_image(out, in_before), "no-filter output differs from the input");
    }

    void apply_scan_conv()
    {
        image<float>& in = pick_image();
#if FUZZ_AVOID_KNOWN_FAULTS
        image<float>* out_p = &pick_image();
        if (out_p == &in)
            return;
        image<float>& out = *out_p;
#else
        image<float>& out = pick_image();
#endif
        const scan_conv& s = f_.scan;
        // Any other input shape is refused; then the output and the dirty flag must stay as they
        // were.
        const bool accepted = in.Nrow == s.Nline && in.Ncolumn == s.Npoint;
        const bool dirty_before = f_.scan_dirty;
        // In-place conversion: out is the same image as in.
        const bool same = &in == &out;
        // Both copies are taken before the call, since out may alias in.
        const image<float> in_before(in);
        const image<float> out_before(out);

        f_.apply_scan_conv(in, out);

        if (!accepted) {
            FUZZ_CHECK(same_image(out, out_before), "refused scan conversion changed its output");
            FUZZ_CHECK(f_.scan_dirty == dirty_before, "refused scan conversion changed the flag");
            return;
        }
        FUZZ_CHECK(out.Nrow == s.Nx && out.Ncolumn == s.Ny, "scan output size");
        FUZZ_CHECK(!f_.scan_dirty, "scan table still dirty after apply_scan_conv");
        // A table that was dirty was recomputed during the call, so it now matches the current
        // settings.
        if (dirty_before)
            table_fresh_ = true;
        // Further checks need a table computed from the current settings and a mechanism no higher
        // than lounger; write_members can store higher values.
        if (!table_fresh_ || s.mechanism > lounger)
            return;
        check_table(s);
        // The call resized out when its old shape was not Nx × Ny.
        const bool resized = out_before.Nrow != s.Nx || out_before.Ncolumn != s.Ny;
        if (same && resized)
            return; // the input was resized away before being read
        // expected starts as a new Nx × Ny image, or as the old output when the call kept its
        // shape.
        image<float> expected(s.Nx, s.Ny);
        if (!resized)
            expected = out_before;
        // The out_index pixels lie outside the converted set, so they must keep their old values.
        check_kept(out, expected, s.out_index, s.N_out);
        // A conversion in the calling thread, from a copy of the input.
        f_.scan.image_scan_conversion_raw(in_before, expected);
        // An in-place call that left the output unchanged is accepted as a refusal.
        const bool refused_in_place = same && same_image(out, out_before);
        FUZZ_CHECK(same_image(out, expected) || refused_in_place,
                   "scan conversion differs from a one-thread conversion of a copy of its input");
        // Finiteness is required only when every geometry edit since sane_geometry was ordinary
        // and every input value is finite and no larger than 1e6 in magnitude.
        if (sane_ && bounded_finite(in_before, 1e6f)) {
#if FUZZ_AVOID_KNOWN_FAULTS
            if (s.mechanism == lounger)
                return;
#endif
            // Only the point_to_change_index pixels are checked, the ones a conversion writes.
            for (int i = 0; i < s.N_point_to_change; ++i)
                FUZZ_CHECK(
                    std::isfinite(
                        out.data[s.point_to_change_index[0][i]][s.point_to_change_index[1][i]]),
                    "ordinary geometry and input give a pixel that is not finite");
        }
    }

    void fill(bool background)
    {
        image<float>& im = pick_image();
        const float v = in_.hostile_float();
        const bool dirty_before = f_.scan_dirty;
        const image<float> before(im);
        if (background)
            f_.scan_conv_change_image_background(im, v);
        else
            f_.scan_conv_change_image_value(im, v);
        const scan_conv& s = f_.scan;
        // A fill resizes the image to Nx × Ny, whatever its shape before.
        FUZZ_CHECK(im.Nrow == s.Nx && im.Ncolumn == s.Ny, "filled image size");
        FUZZ_CHECK(!f_.scan_dirty, "scan table still dirty after a fill");
        if (dirty_before)
            table_fresh_ = true;
        if (!table_fresh_)
            return;
        check_table(s);
        // If the fill resized the image, the pixels to be kept are compared with a new Nx × Ny
        // image instead of the old contents.
        image<float> kept(s.Nx, s.Ny);
        if (before.Nrow == s.Nx && before.Ncolumn == s.Ny)
            kept = before;
        // The two lists swap roles. A background fill writes the out_index pixels and keeps the
        // point_to_change pixels; a value fill does the opposite.
        if (background) {
            check_fill(im, s.out_index, s.N_out, v);
            check_kept(im, kept, s.point_to_change_index, s.N_point_to_change);
        } else {
            check_fill(im, s.point_to_change_index, s.N_point_to_change, v);
            check_kept(im, kept, s.out_index, s.N_out);
        }
    }

    void print_and_get()
    {
        // The printing goes to the silenced streams, so only the code that runs is exercised.
        switch (in_.u8() % 3) {
        case 0: f_.print_LUT(); break;
        case 1: f_.print_filter(); break;
        default: f_.print_scan_conv(); break;
        }
        const int bits = f_.get_LUT_gray_level();
        // Whatever int edit_LUT_gray_level was given, the stored bit count must stay within 1..8.
        FUZZ_CHECK(bits >= 1 && bits <= 8, "gray level bits outside 1..8");
        // Cast to unsigned, a negative type becomes a large value and fails the check.
        const unsigned int type = static_cast<unsigned int>(f_.get_LUT_quantification_type());
        FUZZ_CHECK(type <= 3u, "quantification type outside 0..3");
        FUZZ_CHECK(f_.get_filter_type() == f_.filter.filter_type, "filter type getter");
        const image<float> k = f_.get_filter_kernel();
        FUZZ_CHECK(same_image(k, f_.filter.kernel), "filter kernel getter");
        (void)f_.get_LUT_number_of_thread();
        (void)f_.get_LUT_lower_bound();
        (void)f_.get_LUT_upper_bound();
    }

    // Ordinary values for the whole geometry: only then is every converted
    // pixel of a finite frame expected to be finite.
    void sane_geometry()
    {
        // Frame counts first, then the image size. The sampling and scanning edits below reuse the
        // current Npoint and Nline, so they change no count.
        f_.edit_scan_conv_us_image_parameters(in_.range(2, kMaxSide), in_.range(2, kMaxSide));
        f_.edit_scan_conv_image_size(in_.range(2, kMaxSide), in_.range(2, kMaxSide));
        const float rate = in_.uniform(1.0f, 100.0f);
        const int decimation = in_.range(1, 8);
        const float c = in_.uniform(1000.0f, 2000.0f);
        f_.edit_scan_conv_sampling(rate, decimation, c, f_.get_scan_conv_Npoint());
        // Only the defined mechanisms 0, 1 and 2, with offsets and distances in moderate ranges.
        const Mechanism m = static_cast<Mechanism>(in_.range(0, 2));
        const float rb = in_.uniform(-50.0f, 50.0f);
        const float dx = in_.uniform(1.0f, 100.0f);
        const float h0 = in_.uniform(1.0f, 100.0f);
        const float li = in_.uniform(-50.0f, 50.0f);
        f_.edit_scan_conv_mechanism(m, rb, dx, h0, li, in_.uniform(-30.0f, 30.0f));
        const float sector = in_.uniform(1.0f, 180.0f);
        f_.edit_scan_conv_scanning(sector, f_.get_scan_conv_Nline(),
                                   static_cast<ScanningOption>(in_.range(0, 1)));
        // Zero or negative delays and zero start depths can put a pixel at
        // the origin.
        f_.edit_scan_conv_delay_mm(in_.flag() ? 0.0f : in_.uniform(-50.0f, 10.0f));
        // Half the bytes give a start depth of exactly 0.
        const float r0 = in_.flag() ? 0.0f : in_.uniform(0.0f, 50.0f);
        f_.edit_scan_conv_depth(r0, in_.uniform(0.0f, 200.0f));
        // Square pixels for three bytes in four, written directly.
        f_.scan.square_pixel = in_.u8() % 4 != 0;
        // The geometry is ordinary. table_fresh_ is left as it was, since no table is computed
        // here.
        sane_ = true;
    }

    // Public members that a host may write directly.
    void write_members()
    {
        // Direct writes bypass the edit methods, so the state of the table is unknown afterwards.
        switch (in_.u8() % 6) {
        case 0:
#if FUZZ_AVOID_KNOWN_FAULTS
            f_.scan.mechanism = static_cast<Mechanism>(in_.range(0, 2));
#else
            // Values 3 to 5 lie above lounger; apply_scan_conv skips its table checks for them.
            f_.scan.mechanism = static_cast<Mechanism>(in_.range(0, 5));
#endif
            break;
        // Interpolation types from -1 to 2.
        case 1: f_.scan.interpolation_type = in_.range(-1, 2); break;
        case 2: f_.scan.square_pixel = in_.flag(); break;
        case 3: f_.scan.thread_number = thread_count(in_); break;
        case 4: f_.filter.thread_number = thread_count(in_); break;
        default: f_.filter.filter_type = static_cast<FilterType>(in_.hostile_int()); break;
        }
        // Both flags are cleared after any direct write.
        table_fresh_ = false;
        sane_ = false;
    }

    // The scan converter's own operations, on images of the sizes they
    // require, whatever the state of the table.
    void scan_component()
    {
        scan_conv& s = f_.scan;
        image<float>& a = pick_image();
        image<float>& b = pick_image();
        const bool input_fits = a.Nrow == s.Nline && a.Ncolumn == s.Npoint;
        const bool output_fits = b.Nrow == s.Nx && b.Ncolumn == s.Ny;
        const bool same = &a == &b;
        switch (in_.u8() % 10) {
        case 0:
            // The two-image forms run only on distinct images of the frame and output shapes.
            if (input_fits && output_fits && !same)
                s.partial_scan_conversion(a, b, in_.hostile_int(), in_.hostile_int());
            break;
        case 1:
            if (input_fits && output_fits && !same)
                s.image_scan_conversion_raw(a, b);
            break;
        case 2:
            // The one-argument forms take only the frame rows, so only the input shape is checked;
            // the range bounds are any ints.
            if (input_fits)
                s.partial_scan_conversion(a.data, in_.hostile_int(), in_.hostile_int());
            break;
        case 3:
            if (input_fits)
                s.image_scan_conversion_raw(a.data);
            break;
        case 4:
            if (input_fits)
                s.image_scan_conversion(a.data);
            break;
        case 5:
            if (in_.flag())
                s.change_image_background(in_.hostile_float());
            else
                s.change_image_value(in_.hostile_float());
            break;
        case 6:
            // The three-argument fills need a of the output shape; b may be a itself, and it must
            // take a's shape.
            if (a.Nrow == s.Nx && a.Ncolumn == s.Ny) {
                if (in_.flag())
                    s.change_image_background(a, b, in_.hostile_float());
                else
                    s.change_image_value(a, b, in_.hostile_float());
                FUZZ_CHECK(b.Nrow == a.Nrow && b.Ncolumn == a.Ncolumn, "three-argument fill size");
            }
            break;
        case 7:
            // Each table-building step runs alone, which can leave the table half built, so both
            // flags are cleared.
            switch (in_.u8() % 8) {
            case 0: s.fill_xy_vector(); break;
            case 1: s.fill_rtheta_vectors(); break;
            case 2: s.fill_rtheta_matrices(); break;
            case 3: s.indicial_matrix_calculation(); break;
            case 4: s.weight_matrix_calculation(); break;
            case 5: s.calcul_transducer_position(); break;
            case 6: s.calcul_maximum_depth(); break;
            default: s.kernel_calculation(); break;
            }
            table_fresh_ = false;
            sane_ = false;
            break;
        case 8:
            // Changes one count directly; the table no longer matches it.
            if (in_.flag())
                s.edit_Npoint(scan_count(in_));
            else
                s.edit_Nline(scan_count(in_));
            table_fresh_ = false;
            sane_ = false;
            break;
        default:
            (void)s.vector_min(s.ri);
            (void)s.vector_max(s.thetai);
            s.print_position();
            s.print();
            break;
        }
    }

    // A filter with the input's settings gives the same image whatever its
    // range count and pool; its per-pixel operations take any position.
    void filter_component()
    {
        Filter flt;
        // A local filter with a defined type from 0 to 3 and, for half the bytes, a hostile
        // kernel.
        flt.edit_filter_type(static_cast<FilterType>(in_.range(0, 3)));
        if (in_.flag()) {
            float k[9];
            for (float& v : k)
                v = in_.hostile_float();
            flt.edit_kernel(k[0], k[1], k[2], k[3], k[4], k[5], k[6], k[7], k[8]);
        }
        const image<float>& in = pick_image();
        flt.thread_number = thread_count(in_);
        // No pool, the one-thread pool or the three-thread pool, with any thread count from -1 to
        // 4.
        flt.setUp(shared_pool(in_.range(0, 2)));
        image<float> out(in.Nrow, in.Ncolumn);
        flt.applyFilter(in, out);
        const image<float> expected = one_range_filtering(flt, in);
        FUZZ_CHECK(same_filtering(flt.filter_type, in, out, expected),
                   "filtering depends on the range count");
        // Another size: the output stays as it was.
        image<float> other(in.Nrow, in.Ncolumn + 1);
        other.reset(7.0f);
        const image<float> other_before(other);
        flt.applyFilter(in, other);
        FUZZ_CHECK(same_image(other, other_before), "mismatched filter output was written");

        // Positions from -2 to 65, which reach outside any image on both sides.
        const int x = in_.range(-2, kMaxSide + 1);
        const int y = in_.range(-2, kMaxSide + 1);
        // A work buffer of 0 to 10 elements for the median helpers.
        std::vector<float> work(static_cast<size_t>(in_.range(0, 10)));
        switch (in_.u8() % 9) {
        case 0: (void)flt.getWeightedValueOn3x3Sector(in, x, y); break;
        case 1: (void)flt.getWeightedValueOn2x3Sector(in, x, y); break;
        case 2: (void)flt.getWeightedValueOn3x2Sector(in, x, y); break;
        case 3: (void)flt.getWeightedValueOn2x2Sector(in, x, y); break;
        case 4: (void)flt.getMedianOn3x3Neighboors(in, x, y, work); break;
        case 5: (void)flt.getMedianOn2x3Neighboors(in, x, y, work); break;
        case 6: (void)flt.getMedianOn3x2Neighboors(in, x, y, work); break;
        case 7: (void)flt.getMedianOn2x2Neighboors(in, x, y, work); break;
        default: {
            image<float>& target = pick_image();
            const int first = in_.hostile_int();
            const int last = in_.hostile_int();
            // The partial filters run only on distinct images of the input's shape, with any first
            // and last.
            if (target.Nrow == in.Nrow && target.Ncolumn == in.Ncolumn && &target != &in) {
                if (in_.flag())
                    flt.partial_convolution_filter(in, target, first, last);
                else
                    flt.partial_median_filter(in, target, first, last);
            }
            break;
        }
        }
        flt.print();
    }

    void gray_component()
    {
        const float lower = in_.hostile_float();
        const float upper = in_.hostile_float();
        const int bits = in_.hostile_int();
        // Hostile bounds and bit count; the constructor must bring the bit count within 1..8.
        GrayScale g(lower, upper, bits, quantification(in_));
        FUZZ_CHECK(g.gray_level >= 1 && g.gray_level <= 8, "GrayScale bits outside 1..8");
        // initFilter runs before the per-value quantifications and before applyFilter.
        g.initFilter();
        // Four values, each through get_output and through each quantification on its own.
        for (int i = 0; i < 4; ++i) {
            const float v = in_.hostile_float();
            check_level(v, g.get_output(v), g.lower_bound, g.upper_bound);
            check_level(v, g.LinearQuantification(v), g.lower_bound, g.upper_bound);
            check_level(v, g.LogarithmicQuantification(v), g.lower_bound, g.upper_bound);
            check_level(v, g.ExponentialQuantification(v), g.lower_bound, g.upper_bound);
            check_level(v, g.SigmoidQuantification(v), g.lower_bound, g.upper_bound);
        }
        const image<float>& in = pick_image();
        g.thread_number = thread_count(in_);
        g.setUp(shared_pool(in_.range(0, 2)));
        image<int> out(in.Nrow, in.Ncolumn);
        g.applyFilter(in, out);
        check_gray(in, out, g.lower_bound, g.upper_bound);
        // Another size: the output stays as it was.
        image<int> other(in.Nrow + 1, in.Ncolumn);
        other.reset(-7);
        g.applyFilter(in, other);
        for (int i = 0; i < other.Nrow; ++i)
            for (int j = 0; j < other.Ncolumn; ++j)
                FUZZ_CHECK(other.data[i][j] == -7, "mismatched LUT output was written");
        g.print();
    }

    template <typename T>
    void container_ops(image<T>& im)
    {
        switch (in_.u8() % 7) {
        case 0: {
            // Verbose output is turned on for half the bytes; the checks below hold either way.
            im.verbose = in_.flag();
            const int r = in_.hostile_int();
            const int c = in_.hostile_int();
#if FUZZ_AVOID_KNOWN_FAULTS
            if (im.verbose && (r == INT_MAX || c == INT_MAX))
                return;
#endif
            const T v = fuzz::hostile_value<T>(in_);
            // Any index is clamped into the image. With 3 rows, r = -5 gives row 0 and r = 9 gives
            // row 2.
            im(r, c) = v;
            // Clamping is checked only on an image with at least one element.
            if (im.Nrow > 0 && im.Ncolumn > 0) {
                const int rr = r < 0 ? 0 : (r >= im.Nrow ? im.Nrow - 1 : r);
                const int cc = c < 0 ? 0 : (c >= im.Ncolumn ? im.Ncolumn - 1 : c);
                FUZZ_CHECK(fuzz::same_value(im.data[rr][cc], v),
                           "clamped write missed its element");
                // The reference returned must be that very element, not a copy.
                FUZZ_CHECK(&im(r, c) == &im.data[rr][cc], "clamped access to the wrong element");
            }
            break;
        }
        case 1:
#if FUZZ_AVOID_KNOWN_FAULTS
            if (!fuzz::sum_fits(im.data, im.Nrow, im.Ncolumn))
                return;
#endif
            // Apart: an int sum that overflows would hide sumd's conversion.
            if (in_.flag())
                (void)im.sum();
            else
                (void)im.sumd();
            break;
        case 2: {
            // Sides from -2 to 64; a negative side means 0.
            const int r = in_.range(-2, kMaxSide);
            const int c = in_.range(-2, kMaxSide);
            // The shape counts as unchanged only when the clamped sides equal the old ones.
            const bool same_shape = (r < 0 ? 0 : r) == im.Nrow && (c < 0 ? 0 : c) == im.Ncolumn;
            const image<T> before(im);
            im.resize(r, c);
            FUZZ_CHECK(im.Nrow == (r < 0 ? 0 : r) && im.Ncolumn == (c < 0 ? 0 : c), "image resize");
            // A resize to the same shape keeps the contents; any other shape leaves every element
            // zero.
            FUZZ_CHECK(same_shape ? same_image(im, before) : all_zero(im), "image resize contents");
            break;
        }
        case 3: {
            image<T> other(in_.range(-1, 8), in_.range(-1, 8));
            fill_image(in_, other);
            // The source may be im itself, which tests self-assignment.
            const image<T>& source = in_.flag() ? other : im;
            im = source;
            FUZZ_CHECK(same_image(im, source), "image assignment differs");
            const image<T> copy(im);
            FUZZ_CHECK(same_image(copy, im), "image copy differs");
            break;
        }
        case 4: im.reset(fuzz::hostile_value<T>(in_)); break;
        case 5: {
            // The raw table helpers start from a null table: first a resize from 0 × 0, then a
            // resize to the second shape.
            T** m = nullptr;
            const unsigned int r = static_cast<unsigned int>(in_.range(0, 8));
            const unsigned int c = static_cast<unsigned int>(in_.range(0, 8));
            resize_matrix(m, 0, 0, r, c);
            const unsigned int r2 = static_cast<unsigned int>(in_.range(0, 8));
            const unsigned int c2 = static_cast<unsigned int>(in_.range(0, 8));
            resize_matrix(m, r, c, r2, c2);
            // Every element of the final shape is written, which touches each row the second
            // resize provided.
            for (unsigned int i = 0; i < r2; ++i)
                for (unsigned int j = 0; j < c2; ++j)
                    m[i][j] = T(1);
            delete_matrix(m, r2);
            // delete_matrix must leave the pointer null.
            FUZZ_CHECK(m == nullptr, "delete_matrix left a table");
            break;
        }
        default:
            // Only float images are printed, into the discarding stream.
            if constexpr (std::is_same_v<T, float>)
                fuzz::discarding_stream() << im;
            break;
        }
    }

    // A scan converter of its own, built with any small counts.
    void standalone_scan_conv()
    {
        // Four counts read in a fixed order: lines, points, then the two output sides.
        const int nline = scan_count(in_);
        const int npoint = scan_count(in_);
        const int nx = scan_count(in_);
        scan_conv s(nline, npoint, nx, scan_count(in_));
        s.thread_number = thread_count(in_);
        s.setUp(shared_pool(in_.range(0, 2)));
        if (in_.flag())
            s.edit_scanning(in_.hostile_float(), scan_count(in_),
                            static_cast<ScanningOption>(in_.range(0, 2)));
        // The table is computed by the constructed converter, with or without a scanning edit, and
        // must pass the invariants.
        s.kernel_calculation();
        check_table(s);
        // The frame takes the converter's own counts as they are after construction.
        image<float> frame(s.Nline, s.Npoint);
        fill_image(in_, frame);
        image<float> out(s.Nx, s.Ny);
        // Conversion with the drawn thread count and pool must equal the one-thread raw
        // conversion.
        s.image_scan_conversion(frame, out);
        image<float> expected(s.Nx, s.Ny);
        s.image_scan_conversion_raw(frame, expected);
        FUZZ_CHECK(same_image(out, expected), "scan conversion depends on the range count");
        // The one-argument forms run after the checks, with no check of their own.
        s.image_scan_conversion(frame.data);
        s.change_image_background(0.0f);
        s.change_image_value(1.0f);
    }
};

void run_input(ByteReader& in)
{
    // A new program per input, with fresh images and flags, over the shared facade.
    Program program(in);
    program.run();
}

} // namespace

// Start-up builds the pristine facade once, after the library's output has been silenced.
FUZZ_ENTRY_POINTS([] { (void)pristine(); }, run_input)
