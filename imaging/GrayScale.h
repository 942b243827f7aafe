// Quantification of single-precision echo values to gray levels 0..255
// through a linear, logarithmic, exponential or sigmoid curve.
#ifndef IMAGING_GRAYSCALE_H
#define IMAGING_GRAYSCALE_H

#include <memory>

#include "ThreadPool.h"
#include "image.h"

enum QuantificationType { linear = 0, logarithmic = 1, exponential = 2, sigmoid = 3 };

class GrayScale {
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
    template <class Curve>
    int quantify(float v, Curve curve) const;
    void quantify_rows(const image<float>& in, image<int>& out, int first, int end) const;
};

#endif // IMAGING_GRAYSCALE_H
