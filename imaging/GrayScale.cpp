// SPDX-License-Identifier: Apache-2.0
#include "GrayScale.h"

#include <cmath>
#include <iostream>
#include <ostream>
#include <utility>

#include "kernels/gray_kernels.h"
#include "internal/range_tasks.h"

namespace echo_processing {

namespace {

// Level number from a curve value, truncated toward zero. For ordered inputs
// and ordered bounds the value lies within [0, 255]; anything else (NaN from
// unordered bounds, for instance) is kept inside that range instead of going
// through an undefined float-to-int conversion.
inline int level_number(float c)
{
    if (c > 0.0f && c < 256.0f)
        return static_cast<int>(c);
    return c >= 256.0f ? 255 : 0;
}

inline int spread_to_255(int level, float scale_to_255)
{
    const float g = static_cast<float>(level) * scale_to_255;
    return g < 255.0f ? static_cast<int>(g) : 255;
}

// Curves other than the three below are quantified as linear, as get_output
// does.
inline bool linear_curve(QuantificationType type)
{
    return type != logarithmic && type != exponential && type != sigmoid;
}

} // namespace

GrayScale::GrayScale(float lower, float upper, int bits, QuantificationType type)
    : alpha(3.0f), lower_bound(0.0f), upper_bound(1.0f), curve_offset(0.0f), gray_level(8),
      scale_to_255(1.0f), level_factor(0.0f), input_factor(0.0f), quantification_type(linear),
      thread_number(1), pool(), level_table_(), table_key_()
{
    edit_Bound(lower, upper);
    edit_GrayLevel(bits);
    edit_QuantificationType(type);
    thread_number = 1;
    // The factors are computed at once so that a new object quantifies with
    // its own settings even before the first explicit initFilter.
    initFilter();
}

void GrayScale::edit_Bound(float lower, float upper)
{
    // NaN passes the order test below, and an infinite bound leaves no range
    // to spread the levels over: either would leave the curve degenerate.
    if (!std::isfinite(lower) || !std::isfinite(upper)) {
        message_stream() << "Warning, bounds of LUT must be finite numbers, keeping "
                         << static_cast<double>(lower_bound) << " and "
                         << static_cast<double>(upper_bound) << std::endl;
        return;
    }
    if (lower >= upper) {
        message_stream()
            << "Warning, upper bound of LUT is inferior to lower bound, we take lower bound +1"
            << std::endl;
        upper = lower + 1.0f;
    }
    lower_bound = lower;
    upper_bound = upper;
}

void GrayScale::edit_GrayLevel(int bits)
{
    if (bits < 1) {
        message_stream() << "Warning GrayLevel must be coded at least on 1 bit" << std::endl;
        gray_level = 1;
    } else if (bits > 8) {
        message_stream() << "Warning GrayLevel can't be coded on more than 8 bits" << std::endl;
        gray_level = 8;
    } else {
        gray_level = bits;
    }
}

void GrayScale::edit_QuantificationType(QuantificationType type)
{
    if (static_cast<unsigned int>(type) > 3u) {
        message_stream() << "Warning QuantificationType is 0, 1, 2 or 3" << std::endl;
        quantification_type = linear;
    } else {
        quantification_type = type;
    }
}

void GrayScale::setUp(std::shared_ptr<ThreadPool> new_pool) { pool = std::move(new_pool); }

void GrayScale::initFilter()
{
    float levels = 1.0f;
    for (int i = 0; i < gray_level; ++i)
        levels = levels + levels;
    levels = levels - 1.0f;

    scale_to_255 = 255.0f / levels;
    const float range = upper_bound - lower_bound;
    switch (quantification_type) {
    case logarithmic:
        level_factor = levels / alpha;
        input_factor = (std::exp(alpha) - 1.0f) / range;
        curve_offset = 0.0f;
        break;
    case exponential:
        level_factor = levels / (std::exp(alpha) - 1.0f);
        input_factor = alpha / range;
        curve_offset = 1.0f;
        break;
    case sigmoid:
        level_factor = levels;
        input_factor = 11.08252f / range;
        break;
    case linear:
    default: level_factor = levels / range; break;
    }
    build_level_table();
}

bool GrayScale::curve_key::operator==(const curve_key& other) const
{
    return type == other.type && lower_bound == other.lower_bound &&
           upper_bound == other.upper_bound && curve_offset == other.curve_offset &&
           level_factor == other.level_factor && input_factor == other.input_factor &&
           scale_to_255 == other.scale_to_255;
}

GrayScale::curve_key GrayScale::current_key() const
{
    using gray_kernels::bits_of;
    return {static_cast<int>(quantification_type),
            bits_of(lower_bound),
            bits_of(upper_bound),
            bits_of(curve_offset),
            bits_of(level_factor),
            bits_of(input_factor),
            bits_of(scale_to_255)};
}

// Settings under which the output of the current curve is a non-decreasing
// function of the input: every step of the formula is then monotone (expf
// and logf on every argument they can receive here: logf on [1, +inf],
// expf on any float) and no NaN arises between the bounds.
bool GrayScale::table_monotone() const
{
    auto finite = [](float v) { return std::isfinite(v); };
    auto non_negative = [&](float v) { return finite(v) && v >= 0.0f; };
    return finite(lower_bound) && finite(upper_bound) && lower_bound < upper_bound &&
           finite(upper_bound - lower_bound) && non_negative(scale_to_255) &&
           non_negative(level_factor) && non_negative(input_factor) &&
           (quantification_type == sigmoid || finite(curve_offset));
}

// Estimate, in double precision, of the first input whose output exceeds
// `output`: the input where the curve reaches the first level spread above
// it. Only a starting point for the exact search; NaN when there is none.
float GrayScale::first_input_above(int output) const
{
    int level = 0;
    while (level < 256 && spread_to_255(level, scale_to_255) <= output)
        ++level;
    if (level > 255)
        return upper_bound;
    const double c = level;
    const double offset = curve_offset;
    const double factor = level_factor;
    const double input = input_factor;
    double x;
    switch (quantification_type) {
    case logarithmic: x = (std::exp(c / factor + offset) - 1.0) / input; break;
    case exponential: x = std::log(c / factor + offset) / input; break;
    default: x = (5.54126 - std::log(factor / c - 1.0)) / input; break;
    }
    return static_cast<float>(lower_bound + x);
}

void GrayScale::build_level_table()
{
    level_table_.reset();
    table_key_ = current_key();
    if (linear_curve(quantification_type) || !table_monotone())
        return;
    gray_kernels::rises r;
    gray_kernels::find_rises(
        lower_bound, upper_bound, [this](float v) { return get_output(v); },
        [this](int output) { return first_input_above(output); }, r);
    auto table = std::make_shared<gray_kernels::level_table>();
    if (gray_kernels::fill_level_table(*table, lower_bound, upper_bound, r))
        level_table_ = std::move(table);
}

// Output level of v: 0 at or below the lower bound, then 255 at or above the
// upper bound, 0 for a NaN input, otherwise the curve value of
// x = v - lower_bound truncated to a level number and spread over 0..255.
// The two bound tests come first, in this order, so that a bound that is not
// a number leaves the other one in force.
template <class Curve>
inline int GrayScale::quantify(float v, Curve curve) const
{
    if (lower_bound >= v)
        return 0;
    if (v >= upper_bound)
        return 255;
    if (v != v)
        return 0;
    const float x = v - lower_bound;
    return spread_to_255(level_number(curve(x)), scale_to_255);
}

int GrayScale::LinearQuantification(float v) const
{
    return quantify(v, [this](float x) { return x * level_factor; });
}

int GrayScale::LogarithmicQuantification(float v) const
{
    return quantify(v, [this](float x) {
        return (std::log(x * input_factor + 1.0f) - curve_offset) * level_factor;
    });
}

int GrayScale::ExponentialQuantification(float v) const
{
    return quantify(
        v, [this](float x) { return (std::exp(x * input_factor) - curve_offset) * level_factor; });
}

int GrayScale::SigmoidQuantification(float v) const
{
    return quantify(v, [this](float x) {
        return (1.0f / (std::exp(-(x * input_factor - 5.54126f)) + 1.0f)) * level_factor;
    });
}

int GrayScale::get_output(float v) const
{
    switch (quantification_type) {
    case logarithmic: return LogarithmicQuantification(v);
    case exponential: return ExponentialQuantification(v);
    case sigmoid: return SigmoidQuantification(v);
    case linear:
    default: return LinearQuantification(v);
    }
}

void GrayScale::quantify_rows(const image<float>& in, image<int>& out, int first, int end) const
{
    quantify_rows(gray_kernels::active(), in, out, first, end);
}

void GrayScale::quantify_rows(const gray_kernels::row_kernels& kernels, const image<float>& in,
                              image<int>& out, int first, int end) const
{
    const int ncolumn = in.Ncolumn;
    const bool linear = linear_curve(quantification_type);
    if (linear) {
        const gray_kernels::linear_curve line =
            gray_kernels::make_linear_curve(lower_bound, upper_bound, level_factor, scale_to_255);
        if (gray_kernels::linear_kernel_exact(line)) {
            for (int i = first; i < end; ++i)
                kernels.linear(line, in.data[i], out.data[i], ncolumn);
            return;
        }
    }
    if (!linear && level_table_ && current_key() == table_key_) {
        const gray_kernels::table_view table = gray_kernels::view_of(*level_table_, lower_bound);
        for (int i = first; i < end; ++i)
            kernels.table(table, in.data[i], out.data[i], ncolumn);
        return;
    }
    // Settings written directly since initFilter, or outside the fast
    // kernels' reach: the formula itself.
    for (int i = first; i < end; ++i) {
        const float* src = in.data[i];
        int* dst = out.data[i];
        for (int j = 0; j < ncolumn; ++j)
            dst[j] = get_output(src[j]);
    }
}

void GrayScale::applyFilter(const image<float>& in, image<int>& out)
{
    if (in.Ncolumn != out.Ncolumn || in.Nrow != out.Nrow) {
        std::cerr << "Image data format invalid - Input/Output" << std::endl;
        return;
    }
    const int n =
        range_tasks::piece_count(thread_number, static_cast<long long>(in.Nrow) * in.Ncolumn);
    range_tasks::run_balanced_ranges(pool.get(), in.Nrow, n, [this, &in, &out](int first, int end) {
        quantify_rows(in, out, first, end);
    });
}

void GrayScale::print() const
{
    // The last name is split after its escape, which would otherwise take in the "d".
    // clang-format off
    static const char* const names[] = {"Linear", "Logaritmic", "Exponential", ("Sigmo\xC3\xAF" "d")};
    // clang-format on
    const unsigned int type = static_cast<unsigned int>(quantification_type);
    std::ostream& out = message_stream();
    out << "GrayScale object:" << std::endl;
    out << "Quantification type: " << (type <= 3u ? names[type] : "") << std::endl;
    out << "Number of gay level: " << gray_level << std::endl;
    out << "Minimum pixel value: " << 0 << std::endl;
    out << "Maximum pixel value: " << 255 << std::endl;
    out << "Lower bound: " << static_cast<double>(lower_bound) << std::endl;
    out << "Upper bound: " << static_cast<double>(upper_bound) << std::endl;
}

} // namespace echo_processing
