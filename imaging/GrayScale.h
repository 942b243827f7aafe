// SPDX-License-Identifier: Apache-2.0
// Quantification of single-precision echo values to gray levels 0..255
// through a linear, logarithmic, exponential or sigmoid curve.
#ifndef IMAGING_GRAYSCALE_H
#define IMAGING_GRAYSCALE_H

#include <cstdint>
#include <memory>

#include "ThreadPool.h"
#include "echo_processing.h"
#include "image.h"

namespace echo_processing {

// Internal types the class refers to, known to the library only.
namespace gray_kernels {
struct row_kernels;
struct level_table;
} // namespace gray_kernels

// A fixed underlying type keeps any int value representable, so an
// out-of-range value can be tested and refused instead of being undefined.
enum QuantificationType : int { linear = 0, logarithmic = 1, exponential = 2, sigmoid = 3 };

class ECHO_PROCESSING_API GrayScale {
public:
    float alpha;
    float lower_bound;
    float upper_bound;
    float curve_offset;
    int gray_level;
    float scale_to_255;
    float level_factor;
    float input_factor;
    QuantificationType quantification_type;
    int thread_number;
    std::shared_ptr<ThreadPool> pool;

    GrayScale(float lower, float upper, int bits, QuantificationType type);

    // Inputs at or below lower give 0, at or above upper give 255; an upper
    // bound not above lower becomes lower + 1. A bound that is not a finite
    // number is refused with a warning and both bounds in force stay (a new
    // object then has the bounds 0 and 1).
    void edit_Bound(float lower, float upper);
    void edit_GrayLevel(int bits);
    void edit_QuantificationType(QuantificationType type);
    void setUp(std::shared_ptr<ThreadPool> new_pool);

    // Derives the curve factors from the current settings.
    void initFilter();

    int LinearQuantification(float v) const;
    int LogarithmicQuantification(float v) const;
    int ExponentialQuantification(float v) const;
    int SigmoidQuantification(float v) const;
    int get_output(float v) const;

    void applyFilter(const image<float>& in, image<int>& out);
    void print() const;

private:
    // The members the outputs depend on, bit for bit.
    struct curve_key {
        int type;
        uint32_t lower_bound, upper_bound, curve_offset, level_factor, input_factor, scale_to_255;
        ECHO_PROCESSING_LOCAL bool operator==(const curve_key& other) const;
    };

    template <class Curve>
    ECHO_PROCESSING_LOCAL int quantify(float v, Curve curve) const;
    ECHO_PROCESSING_LOCAL curve_key current_key() const;
    ECHO_PROCESSING_LOCAL bool table_monotone() const;
    ECHO_PROCESSING_LOCAL float first_input_above(int output) const;
    ECHO_PROCESSING_LOCAL void build_level_table();
    ECHO_PROCESSING_LOCAL void quantify_rows(const image<float>& in, image<int>& out, int first,
                                             int end) const;
    ECHO_PROCESSING_LOCAL void quantify_rows(const gray_kernels::row_kernels& kernels,
                                             const image<float>& in, image<int>& out, int first,
                                             int end) const;

    // Lets the tests run the kernels of every instruction set.
    friend struct grayscale_kernel_access;

    // Threshold table of the logarithmic, exponential and sigmoid curves,
    // built by initFilter (null when the settings allow none); used only
    // while the members still match the key it was built from (members
    // written directly fall back to the formula). Never changed once built:
    // copies of the object share it.
    std::shared_ptr<const gray_kernels::level_table> level_table_;
    curve_key table_key_;
};

} // namespace echo_processing

#ifndef ECHO_PROCESSING_NO_GLOBAL_NAMES
using echo_processing::GrayScale;
using echo_processing::QuantificationType;
using echo_processing::linear;
using echo_processing::logarithmic;
using echo_processing::exponential;
using echo_processing::sigmoid;
#endif

#endif // IMAGING_GRAYSCALE_H
