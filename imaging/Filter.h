// SPDX-License-Identifier: Apache-2.0
// Filtering stage of the two-dimensional processing: a plain copy, a 3x3
// convolution whose border pixels are renormalised by the weights actually
// inside the image, or a 3x3 median whose window is cut the same way.
//
// The convolution and the median split the rows into thread_number
// contiguous ranges (four times as many from 2^20 pixels), which the calling
// thread and the pool's workers share (a pool of n threads is the calling
// thread and n - 1 workers).
//
// The median of a window without NaN is exact, whatever kernel set the
// processor gets; a window holding a NaN gives one of its window's values
// (which one may depend on the kernel set and on the row ranges).
#ifndef IMAGING_FILTER_H
#define IMAGING_FILTER_H

#include <memory>
#include <vector>

#include "ThreadPool.h"
#include "echo_processing.h"
#include "image.h"

namespace echo_processing {

// A fixed underlying type keeps any int value representable, so an
// out-of-range value can be tested and refused instead of being undefined.
enum FilterType : int { no_filter = 0, convolution_filter = 1, median_filter = 2 };

class ECHO_PROCESSING_API Filter {
public:
    // Number of row ranges (tasks) an image is split into.
    int thread_number;
    std::shared_ptr<ThreadPool> pool;
    FilterType filter_type;
    // Element sum of the kernel as it stood before its last normalisation.
    float kernel_sum;
    // Divisors of the first row, last row, first column and last column:
    // sums of the normalised weights that fall inside the image there.
    float sum_rows12;
    float sum_rows01;
    float sum_cols12;
    float sum_cols01;
    // Normalised 3x3 kernel, applied without mirroring: k(0,0) weights the
    // upper-left neighbour, k(1,1) the pixel itself.
    image<float> kernel;

    Filter();

    void setUp(std::shared_ptr<ThreadPool> new_pool);
    void edit_filter_type(FilterType type);
    void edit_kernel(image<float> k);
    void edit_kernel(float k00, float k01, float k02, float k10, float k11, float k12, float k20,
                     float k21, float k22);
    void reset_kernel();
    void normalise_kernel();
    void print() const;

    void applyFilter(const image<float>& in, image<float>& out);
    void NoFilter(const image<float>& in, image<float>& out);
    void applyConvolutionFilter(const image<float>& in, image<float>& out);
    void applyMedianFilter(const image<float>& in, image<float>& out);

    // Row workers over the inclusive range [first, last]; each writes those
    // output rows only. Input and output must be different images.
    void partial_convolution_filter(const image<float>& in, image<float>& out, int first,
                                    int last) const;
    void partial_median_filter(const image<float>& in, image<float>& out, int first,
                               int last) const;

    // Convolution value of output pixel (x, y): interior, first/last row,
    // first/last column and corner. A position the operation does not serve
    // gives a warning and 0.
    float getWeightedValueOn3x3Sector(const image<float>& in, int x, int y) const;
    float getWeightedValueOn2x3Sector(const image<float>& in, int x, int y) const;
    float getWeightedValueOn3x2Sector(const image<float>& in, int x, int y) const;
    float getWeightedValueOn2x2Sector(const image<float>& in, int x, int y) const;

    // Median of the window whose upper-left element is (x, y): 3x3, 2x3,
    // 3x2 and 2x2 windows, taking the value at index 4, 2, 2 and 1 of the
    // sorted values. The work vector is brought to the window's size if it
    // has another. The row-table forms trust the window to lie in the table;
    // the image forms check it (warning and 0 otherwise).
    float getMedianOn3x3Neighboors(float** data, int x, int y, std::vector<float>& work) const;
    float getMedianOn2x3Neighboors(float** data, int x, int y, std::vector<float>& work) const;
    float getMedianOn3x2Neighboors(float** data, int x, int y, std::vector<float>& work) const;
    float getMedianOn2x2Neighboors(float** data, int x, int y, std::vector<float>& work) const;
    float getMedianOn3x3Neighboors(image<float> im, int x, int y, std::vector<float>& work) const;
    float getMedianOn2x3Neighboors(image<float> im, int x, int y, std::vector<float>& work) const;
    float getMedianOn3x2Neighboors(image<float> im, int x, int y, std::vector<float>& work) const;
    float getMedianOn2x2Neighboors(image<float> im, int x, int y, std::vector<float>& work) const;

private:
    // Copy of the input when a filter is applied to an image in place; kept
    // between calls so that a steady stream of frames allocates nothing.
    image<float> input_copy;

    ECHO_PROCESSING_LOCAL bool kernel_usable() const;
    ECHO_PROCESSING_LOCAL void warn_zero_divisors() const;
};

} // namespace echo_processing

#ifndef ECHO_PROCESSING_NO_GLOBAL_NAMES
using echo_processing::Filter;
using echo_processing::FilterType;
using echo_processing::no_filter;
using echo_processing::convolution_filter;
using echo_processing::median_filter;
#endif

#endif // IMAGING_FILTER_H
