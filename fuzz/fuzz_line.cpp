// SPDX-License-Identifier: Apache-2.0
// Fuzz target of the line container and the line processing: random
// sequences of line<int>, line<float> and line<double> operations and of
// SigProc1D steps in their three forms, gain curves of random lengths and
// resampling, all with hostile values. Array forms get heap buffers of
// exactly the counts they are given.
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "SigProc1D.h"
#include "fuzz_common.h"

namespace {

using fuzz::ByteReader;

// Three lines of each element type; every operation picks its operands by taking a byte modulo
// this count, so two picks can land on the same line and self-assignment, self-moves and aliased
// results get exercised.
constexpr int kLines = 3;

// Lengths: mostly small, sometimes long enough for many curve points per
// sample, sometimes negative (taken as 0).
int length(ByteReader& in)
{
    // One byte in eight gives a value in -3..0 and one in eight a value in 65..1000, so six in
    // eight fall in 0..64.
    switch (in.u8() % 8) {
    case 0: return in.range(-3, 0);
    case 1: return in.range(65, 1000);
    default: return in.range(0, 64);
    }
}

// Lines are equal when their sizes match and each pair of elements passes fuzz::same_value.
template <typename T>
bool same_line(const line<T>& a, const line<T>& b)
{
    if (a.size() != b.size())
        return false;
    for (int i = 0; i < a.size(); ++i)
        if (!fuzz::same_value(a.data[i], b.data[i]))
            return false;
    return true;
}

template <typename T>
void fill_line(ByteReader& in, line<T>& l)
{
    // Fills every element of l, using l's current size as the count.
    fuzz::fill_values<T>(in, l.size(), [&l](int i, T v) { l.data[i] = v; });
}

// Uses != against T(0), so -0.0 counts as zero while a NaN does not.
template <typename T>
bool all_zero(const T* p, int n)
{
    for (int i = 0; i < n; ++i)
        if (p[i] != T(0))
            return false;
    return true;
}

// A negative count becomes a zero-length array, which new[] still allocates, so the array forms
// always get a real pointer even when the count is 0 or negative.
std::unique_ptr<float[]> array_of(int n)
{
    return std::unique_ptr<float[]>(new float[n < 0 ? 0 : n]);
}

// Copies the first n elements of l, so the caller must keep n within l's size; a negative n gives
// an empty array and copies nothing.
std::unique_ptr<float[]> array_copy(const line<float>& l, int n)
{
    std::unique_ptr<float[]> a = array_of(n);
    for (int i = 0; i < n; ++i)
        a[i] = l.data[i];
    return a;
}

enum class Op { add, subtract, multiply, divide };

// x op y as the container computes it. For int, false when the exact
// result does not fit (the container's arithmetic would overflow).
template <typename T>
bool reference(Op op, T x, T y, T& r)
{
    // Ints are widened to long long, so a sum, difference or product of two ints is computed
    // exactly before the range test; for example INT_MAX + 1 gives 2147483648, which fails the
    // test and returns false.
    if constexpr (std::is_integral_v<T>) {
        long long v;
        switch (op) {
        case Op::add: v = static_cast<long long>(x) + y; break;
        case Op::subtract: v = static_cast<long long>(x) - y; break;
        case Op::multiply: v = static_cast<long long>(x) * y; break;
        default:
            // Division by zero has no exact result, so those elements are reported as unknown and
            // left unchecked.
            if (y == 0)
                return false;
            v = static_cast<long long>(x) / y;
            break;
        }
        // Also rejects INT_MIN / -1, whose exact quotient is INT_MAX + 1.
        if (v < INT_MIN || v > INT_MAX)
            return false;
        r = static_cast<T>(v);
        return true;
    } else {
        // Floating-point results are always taken as known; overflow, infinities and NaNs are left
        // to IEEE arithmetic.
        switch (op) {
        case Op::add: r = x + y; break;
        case Op::subtract: r = x - y; break;
        case Op::multiply: r = x * y; break;
        default: r = x / y; break;
        }
        return true;
    }
}

// Whether the container's sum of l runs without int overflow.
template <typename T>
bool sum_fits(const line<T>& l)
{
    // Passes the line as a table of one row, so the shared helper sees a single row of l.size()
    // values.
    const T* const row = l.data;
    return fuzz::sum_fits(&row, 1, l.size());
}

class Program {
public:
    // Members are built in declaration order, so size_ is set before sp_ and sp_ receives the raw
    // length, which may be negative; size_ is clamped only afterwards, because a negative request
    // is expected to give a working length of 0.
    explicit Program(ByteReader& in) : in_(in), size_(length(in)), sp_(size_)
    {
        if (size_ < 0)
            size_ = 0;
        check_object();
    }

    void run()
    {
        // Runs at most 200 steps and stops earlier when the input is used up; every step is
        // followed by the count check on all nine lines.
        int steps = 0;
        while (!in_.empty() && steps++ < 200) {
            step();
            check_lines(ints_);
            check_lines(floats_);
            check_lines(doubles_);
        }
    }

private:
    ByteReader& in_;
    line<int> ints_[kLines];
    line<float> floats_[kLines];
    line<double> doubles_[kLines];
    int size_;
    SigProc1D sp_;

    template <typename T>
    void check_lines(line<T> (&lines)[kLines])
    {
        // The public count Nelement and size() must agree and must not be negative, whatever
        // operation ran before.
        for (const line<T>& l : lines)
            FUZZ_CHECK(l.Nelement >= 0 && l.size() == l.Nelement, "line count");
    }

    // The working length and the invariant of the object.
    void check_object()
    {
        // size_ tracks the working length the object should have; the raw data, the filtered line
        // and the resampled gain must all keep that length after every step.
        FUZZ_CHECK(sp_.get_internal_vector_size() == size_, "working length");
        FUZZ_CHECK(sp_.get_filtered_data().size() == size_, "working line length");
        FUZZ_CHECK(sp_.get_internal_gain().size() == size_, "resampled gain length");
    }

    void step()
    {
        // Cases 3 and 4 repeat the int and float container operations, so each of those gets 2
        // chances in 16 against 1 in 16 for double.
        switch (in_.u8() % 16) {
        case 0: container(ints_); break;
        case 1: container(floats_); break;
        case 2: container(doubles_); break;
        case 3: container(ints_); break;
        case 4: container(floats_); break;
        case 5: {
            const int n = length(in_);
            // The length is passed on unclamped; size_ records the clamped value, so a request of
            // -2 must leave a working length of 0.
            sp_.resize(n);
            size_ = n < 0 ? 0 : n;
            break;
        }
        case 6: {
            const line<float>& l = floats_[in_.u8() % kLines];
            // Taking a new raw line sets the working length to that line's size, and the filtered
            // data must match the line element for element.
            sp_.edit_raw_data_vector(l);
            size_ = l.size();
            FUZZ_CHECK(same_line(sp_.get_filtered_data(), l), "raw line not taken");
            break;
        }
        case 7: sp_.reset_filtered_data_vector(); break;
        case 8:
        case 9:
        case 10: per_sample_step(); break;
        case 11: resampling(); break;
        case 12: gains(); break;
        case 13: {
            const line<float>& g = floats_[in_.u8() % kLines];
            // The stored curve is checked only for a non-empty curve, so an empty curve may be
            // stored in any form.
            sp_.edit_internal_gain(g);
            if (g.size() >= 1)
                FUZZ_CHECK(same_line(sp_.get_gain(), g), "stored gain curve");
            if (in_.flag())
                sp_.apply_gain();
            break;
        }
        case 14: sp_.print(); break;
        default: {
            // The line to process, built on the spot.
            line<float>& l = floats_[in_.u8() % kLines];
            l.resize(length(in_));
            fill_line(in_, l);
            break;
        }
        }
        check_object();
    }

    // ---- Container ----

    template <typename T>
    void container(line<T> (&lines)[kLines])
    {
        // a and b may be the same line, which is why the cases below copy a source before writing
        // to the target.
        line<T>& a = lines[in_.u8() % kLines];
        line<T>& b = lines[in_.u8() % kLines];
        switch (in_.u8() % 14) {
        case 0: {
            const int n = length(in_);
            a = line<T>(n);
            // A negative length must give an empty line, and a new line must be all zeros.
            FUZZ_CHECK(a.size() == (n < 0 ? 0 : n) && all_zero(a.data, a.size()), "new line");
            break;
        }
        case 1: {
            const int n = length(in_);
            const line<T> before(a);
            a.resize(n);
            FUZZ_CHECK(a.size() == (n < 0 ? 0 : n), "resized length");
            // A resize to the same length must keep the contents, while a resize to any other
            // length must leave every element zero.
            FUZZ_CHECK(a.size() == before.size() ? same_line(a, before)
                                                 : all_zero(a.data, a.size()),
                       "resized contents");
            break;
        }
        case 2: fill_line(in_, a); break;
        case 3: a.reset(fuzz::hostile_value<T>(in_)); break;
        case 4: {
            // Copied first because b may be a itself or may change; the copy is the reference for
            // the check.
            const line<T> source(b);
            a = b;
            FUZZ_CHECK(same_line(a, source), "copy assignment");
            break;
        }
        case 5: {
            // The source is copied before the move because b is left in its moved-from state,
            // which only check_lines looks at afterwards.
            const line<T> source(b);
            a = std::move(b);
            FUZZ_CHECK(same_line(a, source), "move assignment");
            break;
        }
        case 6: {
            const line<T> copy(a);
            FUZZ_CHECK(same_line(copy, a), "copy construction");
            // Moves b into a temporary and back, so b must survive a move out and a move in.
            line<T> moved(std::move(b));
            b = std::move(moved);
            break;
        }
        case 7: {
            a.verbose = in_.flag();
            const int i = in_.hostile_int();
#if FUZZ_AVOID_KNOWN_FAULTS
            if (a.verbose && i == INT_MAX)
                break;
#endif
            const T v = fuzz::hostile_value<T>(in_);
            a(i) = v;
            if (a.size() >= 1) {
                // Access clamps the index into 0..size-1; for a line of 5 elements, i = -7 maps to
                // 0 and i = 9 maps to 4, and the returned reference must be that very element.
                const int k = i < 0 ? 0 : (i >= a.size() ? a.size() - 1 : i);
                FUZZ_CHECK(&a(i) == &a.data[k] && fuzz::same_value(a.data[k], v), "clamped access");
            }
            break;
        }
        case 8: reductions(a); break;
        case 9: scalar(a); break;
        case 10: elementwise(a, b, lines[in_.u8() % kLines]); break;
        case 11:
            // Only float lines are written to the stream, and the output is thrown away; the step
            // only has to run.
            if constexpr (std::is_same_v<T, float>)
                fuzz::discarding_stream() << a;
            break;
        case 12: {
            T* p = nullptr;
            const int n = length(in_);
            // The count goes to an unsigned parameter, so negative lengths are clamped to 0 first.
            const unsigned int count = static_cast<unsigned int>(n < 0 ? 0 : n);
            // Half the time p is still null when resize_vector first sees it, so resizing must
            // also work as a first allocation.
            if (in_.flag())
                create_vector(p, count);
            resize_vector(p, count);
            FUZZ_CHECK(all_zero(p, static_cast<int>(count)), "new vector not zero");
            const int m = length(in_);
            resize_vector(p, static_cast<unsigned int>(m < 0 ? 0 : m));
            FUZZ_CHECK(all_zero(p, m < 0 ? 0 : m), "resized vector not zero");
            delete[] p;
            break;
        }
        default: {
            line<T> fresh;
            // A default-constructed line has one element, and that element is zero.
            FUZZ_CHECK(fresh.size() == 1 && fresh.data[0] == T(0), "default line");
            break;
        }
        }
    }

    template <typename T>
    void reductions(const line<T>& a)
    {
#if FUZZ_AVOID_KNOWN_FAULTS
        if (!sum_fits(a))
            return;
#endif
        // All four reductions run before the empty-line return, so they must also cope with a line
        // of length 0.
        const T s = a.sum();
        const T mean = a.mean();
        const T lo = a.min();
        const T hi = a.max();
        if (a.size() < 1)
            return;
        // The mean is compared with the sum divided by the length in double precision and
        // converted back, and only when the sum did not overflow.
        if (sum_fits(a))
            FUZZ_CHECK(fuzz::same_value(mean, static_cast<T>(static_cast<double>(s) /
                                                             static_cast<double>(a.size()))),
                       "mean");
        bool lo_found = false;
        bool hi_found = false;
        for (int i = 0; i < a.size(); ++i) {
            const T v = a.data[i];
            lo_found = lo_found || fuzz::same_value(v, lo);
            hi_found = hi_found || fuzz::same_value(v, hi);
            // v == v is false only for NaN, so the order checks skip NaN elements and NaN
            // extremes, while the found checks still need lo and hi to match some element.
            if (v == v && lo == lo)
                FUZZ_CHECK(!(v < lo), "element below the minimum");
            if (v == v && hi == hi)
                FUZZ_CHECK(!(v > hi), "element above the maximum");
        }
        FUZZ_CHECK(lo_found && hi_found, "minimum or maximum is not an element");
    }

    // Maps a byte onto the four operations in the enum's order.
    Op pick_op() { return static_cast<Op>(in_.u8() % 4); }

    template <typename T>
    void scalar(line<T>& a)
    {
        const Op op = pick_op();
        const T x = fuzz::hostile_value<T>(in_);
        // Expected results are taken from a copy made before the operation; elements whose exact
        // result is unknown, such as int division by zero, are left unchecked.
        const line<T> before(a);
        std::vector<bool> known(static_cast<size_t>(a.size()));
        std::vector<T> expected(static_cast<size_t>(a.size()));
        for (int i = 0; i < a.size(); ++i) {
            T r = T();
            known[static_cast<size_t>(i)] = reference(op, before.data[i], x, r);
            expected[static_cast<size_t>(i)] = r;
#if FUZZ_AVOID_KNOWN_FAULTS
            if (!known[static_cast<size_t>(i)] && !(op == Op::divide && x == T(0)))
                return;
#endif
        }
        switch (op) {
        case Op::add: a += x; break;
        case Op::subtract: a -= x; break;
        case Op::multiply: a *= x; break;
        default: a /= x; break;
        }
        FUZZ_CHECK(a.size() == before.size(), "scalar operation changed the length");
        for (int i = 0; i < a.size(); ++i)
            if (known[static_cast<size_t>(i)])
                FUZZ_CHECK(fuzz::same_value(a.data[i], expected[static_cast<size_t>(i)]),
                           "scalar operation result");
    }

    template <typename T>
    void elementwise(const line<T>& a, const line<T>& b, line<T>& result)
    {
        const Op op = pick_op();
        // The result may be a or b itself, so both operands are copied before the operation writes
        // into it.
        const line<T> left(a);
        const line<T> right(b);
        const bool equal = a.size() == b.size();
        // With unequal lengths no per-element results are expected, and the whole result must
        // instead equal a copy of a.
        std::vector<bool> known(static_cast<size_t>(equal ? a.size() : 0));
        std::vector<T> expected(known.size());
        for (size_t i = 0; i < known.size(); ++i) {
            T r = T();
            known[i] = reference(op, left.data[i], right.data[i], r);
            expected[i] = r;
#if FUZZ_AVOID_KNOWN_FAULTS
            if (!known[i] && !(op == Op::divide && right.data[i] == T(0)))
                return;
#endif
        }
        switch (op) {
        case Op::add: result = a + b; break;
        case Op::subtract: result = a - b; break;
        case Op::multiply: result = a * b; break;
        default: result = a / b; break;
        }
        // For example, adding lines of sizes 3 and 5 must return a's 3 elements unchanged.
        if (!equal) {
            FUZZ_CHECK(same_line(result, left), "unequal lengths must give a copy of a");
            return;
        }
        FUZZ_CHECK(result.size() == left.size(), "element-wise result length");
        for (size_t i = 0; i < known.size(); ++i)
            if (known[i])
                FUZZ_CHECK(fuzz::same_value(result.data[i], expected[i]), "element-wise result");
    }

    // ---- Line processing ----

    // The in-place, line and array forms of a step agree.
    void per_sample_step()
    {
        const int which = in_.u8() % 6;
        const float x = in_.hostile_float();
        // A copy of the working line before the step; the in-place form changes the working line,
        // and the copy feeds the line and array forms.
        const line<float> before = sp_.get_filtered_data();
        const int n = before.size();
        const auto in_place = [&]() {
            switch (which) {
            case 0: sp_.shift_data(x); break;
            case 1: sp_.center_data(); break;
            case 2: sp_.absolute_value(); break;
            case 3: sp_.normalize(); break;
            case 4: sp_.get_dB(); break;
            default: sp_.apply_constant_gain(x); break;
            }
        };
        const auto line_form = [&](const line<float>& in, line<float>& out) {
            switch (which) {
            case 0: sp_.shift_data(in, out, x); break;
            case 1: sp_.center_data(in, out); break;
            case 2: sp_.absolute_value(in, out); break;
            case 3: sp_.normalize(in, out); break;
            case 4: sp_.get_dB(in, out); break;
            default: sp_.apply_constant_gain(in, out, x); break;
            }
        };
        const auto array_form = [&](const float* in, float* out, int count) {
            switch (which) {
            case 0: sp_.shift_data(in, out, count, x); break;
            case 1: sp_.center_data(in, out, count); break;
            case 2: sp_.absolute_value(in, out, count); break;
            case 3: sp_.normalize(in, out, count); break;
            case 4: sp_.get_dB(in, out, count); break;
            default: sp_.apply_constant_gain(in, out, count, x); break;
            }
        };

        in_place();
        const line<float> after = sp_.get_filtered_data();
        FUZZ_CHECK(after.size() == n, "in-place step changed the length");

        // The output starts as a copy of an unrelated line of any length, so the line form must
        // set the output's size and contents itself.
        line<float> out = floats_[in_.u8() % kLines];
        line_form(before, out);
        FUZZ_CHECK(same_line(out, after), "line form differs from the in-place form");
        line<float> same(before);
        // The same line as input and output checks that the line form handles aliasing.
        line_form(same, same);
        FUZZ_CHECK(same_line(same, after), "line form on one line differs");

        // Array forms: a count up to the length (the whole line for the
        // steps that look at every sample), sometimes 0 or negative.
        const bool whole_line = which == 1 || which == 3;
        // For every other step the count is either the full length or a random value in -2..n.
        const int count = whole_line || in_.flag() ? n : in_.range(-2, n);
        const int used = count < 0 ? 0 : count;
        std::unique_ptr<float[]> input = array_copy(before, used);
        std::unique_ptr<float[]> output = array_of(used);
        // Each array form runs twice, once into a separate buffer and once in place on a single
        // buffer; only the first used elements are compared with the in-place result.
        array_form(input.get(), output.get(), count);
        std::unique_ptr<float[]> both = array_copy(before, used);
        array_form(both.get(), both.get(), count);
        if (which == 1)
            return; // the array form's mean is rounded another way
        for (int i = 0; i < used; ++i) {
            float a = output[i];
            float c = both[i];
            if (which == 2) {
                // The array form keeps the sign of -0.0 and of NaNs.
                a = std::fabs(a);
                c = std::fabs(c);
            }
            FUZZ_CHECK(fuzz::same_value(a, after.data[i]), "array form differs from the line form");
            FUZZ_CHECK(fuzz::same_value(c, after.data[i]), "array form on one array differs");
        }
    }

    // The resampling of a curve onto a destination, in both forms.
    void resampling()
    {
        const line<float>& src = floats_[in_.u8() % kLines];
        line<float>& dst = floats_[in_.u8() % kLines];
        // src and dst may be the same line, so the curve is copied before dst is overwritten.
        const line<float> curve(src);
        const int m = curve.size();
        const int n = dst.size();
        sp_.interpolate_line(src, dst);
        FUZZ_CHECK(dst.size() == n, "resampling changed the destination's length");

        std::unique_ptr<float[]> a_src = array_copy(curve, m);
        // The array destination starts from the already-resampled dst, so only its length matters
        // to the comparison.
        std::unique_ptr<float[]> a_dst = array_copy(dst, n);
        sp_.interpolate_line(a_src.get(), m, a_dst.get(), n);
        for (int i = 0; i < n; ++i)
            FUZZ_CHECK(fuzz::same_value(a_dst[i], dst.data[i]), "array resampling differs");
        // With an empty curve or an empty destination there are no end points to check.
        if (m < 1 || n < 1)
            return;
        FUZZ_CHECK(fuzz::same_value(dst.data[n - 1], curve.data[m - 1]), "last point not pinned");
        // With a single destination point that point is the last one, which must equal the curve's
        // last value, so the first point is checked only from two points up.
        if (n >= 2)
            FUZZ_CHECK(fuzz::same_value(dst.data[0], curve.data[0]), "first point not pinned");

        // Piecewise-linear: an ordinary curve stays within its own range.
        float lo = curve.data[0];
        float hi = curve.data[0];
        for (int k = 0; k < m; ++k) {
            const float v = curve.data[k];
            // The negated test also rejects NaN and infinities, so any such curve skips the range
            // check.
            if (!(std::fabs(v) <= 1e6f))
                return;
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
        // Allows rounding in proportion to the curve's span, plus a fixed margin; a curve spanning
        // 0..10 gives a slack of 0.011, accepting values in -0.011..10.011.
        const float slack = 1e-3f * (hi - lo) + 1e-3f;
        for (int j = 0; j < n; ++j)
            FUZZ_CHECK(dst.data[j] >= lo - slack && dst.data[j] <= hi + slack,
                       "resampled value outside the curve's range");
    }

    // The three forms of the external gain agree with each other.
    void gains()
    {
        const line<float>& g = floats_[in_.u8() % kLines];
        const line<float> curve(g);
        const line<float> before = sp_.get_filtered_data();

        // The output starts as an unrelated line of any length, so the line form must give it the
        // input's length.
        line<float> out = floats_[in_.u8() % kLines];
        sp_.apply_external_gain(before, out, curve);
        FUZZ_CHECK(out.size() == before.size(), "line form of the external gain length");
        line<float> same(before);
        sp_.apply_external_gain(same, same, curve);
        FUZZ_CHECK(same_line(same, out), "external gain on one line differs");

        // The in-place form must give the same line as the two line forms above.
        sp_.apply_external_gain(curve);
        FUZZ_CHECK(same_line(sp_.get_filtered_data(), out), "in-place external gain differs");

        const int n = before.size();
        const int m = curve.size();
        std::unique_ptr<float[]> input = array_copy(before, n);
        std::unique_ptr<float[]> output = array_of(n);
        std::unique_ptr<float[]> gain = array_copy(curve, m);
        sp_.apply_external_gain(input.get(), output.get(), n, gain.get(), m);
        // With an empty gain array the array form's output is not compared.
        if (m >= 1)
            for (int i = 0; i < n; ++i)
                FUZZ_CHECK(fuzz::same_value(output[i], out.data[i]), "array external gain differs");
    }
};

void run_input(ByteReader& in)
{
    // Each input builds a new Program, so no state carries over from one input to the next.
    Program program(in);
    program.run();
}

} // namespace

// The first argument is an empty lambda, and run_input is the function handed each input's bytes.
FUZZ_ENTRY_POINTS([] {}, run_input)
