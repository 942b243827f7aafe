// SPDX-License-Identifier: Apache-2.0
// Two-dimensional container of the imaging side and the row-table helpers.
//
// Storage is a table of row pointers, each row its own zero-filled array.
// Processing code reads and writes data[row][column] directly; the clamping
// element access is for callers that want safety rather than speed.
#ifndef IMAGING_BASE_IMAGE_H
#define IMAGING_BASE_IMAGE_H

#include <algorithm>
// Not needed here any more, but hosts written before the message stream may
// rely on it for std::cout.
#include <iostream>
#include <limits>
#include <ostream>
#include <type_traits>
#include <utility>

#include "echo_processing.h"

namespace echo_processing {

// Releases a row table: every non-null row, then the table; m ends null.
template <typename T>
void delete_matrix(T**& m, unsigned int nrow)
{
    if (m == nullptr)
        return;
    for (unsigned int i = 0; i < nrow; ++i) {
        if (m[i] != nullptr) {
            delete[] m[i];
            m[i] = nullptr;
        }
    }
    delete[] m;
    m = nullptr;
}

namespace imaging_detail {

// A new table of nrow zero-filled rows of ncolumn elements.
template <typename T>
T** allocate_matrix(unsigned int nrow, unsigned int ncolumn)
{
    T** m = new T*[nrow];
    for (unsigned int i = 0; i < nrow; ++i)
        m[i] = nullptr;
    try {
        for (unsigned int i = 0; i < nrow; ++i)
            m[i] = new T[ncolumn]();
    } catch (...) {
        delete_matrix(m, nrow);
        throw;
    }
    return m;
}

// Sizes are signed in the interfaces; a negative one has no meaning and is
// taken as 0 rather than as an enormous unsigned count.
inline int checked_size(int n, const char* what)
{
    if (n < 0) {
        message_stream() << "Warning, negative " << what << " count " << n << ", taking 0"
                         << std::endl;
        return 0;
    }
    return n;
}

// a + b; signed integers wrap around (the sum is taken in the unsigned
// type) rather than overflow.
template <typename T>
T add(T a, T b)
{
    if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        using U = std::make_unsigned_t<T>;
        return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
    } else {
        return a + b;
    }
}

// A double total converted to T. An int total beyond the int range has no
// value to convert to: it saturates to the nearest int bound instead of
// being undefined.
template <typename T>
T from_double_total(double s)
{
    if constexpr (std::is_integral_v<T>) {
        constexpr double low = static_cast<double>(std::numeric_limits<T>::min());
        constexpr double high = static_cast<double>(std::numeric_limits<T>::max());
        if (!(s >= low))
            return std::numeric_limits<T>::min();
        if (s > high)
            return std::numeric_limits<T>::max();
    }
    return static_cast<T>(s);
}

} // namespace imaging_detail

// Gives m the new shape. The contents are kept only when the shape is
// unchanged; every reallocated row is zero-filled. The new rows are allocated
// before the old ones are released: when an allocation throws, m keeps its
// shape and contents.
template <typename T>
void resize_matrix(T**& m, unsigned int old_nrow, unsigned int old_ncolumn, unsigned int new_nrow,
                   unsigned int new_ncolumn)
{
    if (m == nullptr) {
        m = imaging_detail::allocate_matrix<T>(new_nrow, new_ncolumn);
        return;
    }
    if (old_nrow == new_nrow && (old_ncolumn == new_ncolumn || new_nrow == 0))
        return;
    T** fresh = imaging_detail::allocate_matrix<T>(new_nrow, new_ncolumn);
    if (old_nrow == new_nrow) {
        // Same row count: the table stays; the old rows go with fresh.
        for (unsigned int i = 0; i < new_nrow; ++i)
            std::swap(m[i], fresh[i]);
    } else {
        std::swap(m, fresh);
    }
    delete_matrix(fresh, old_nrow);
}

template <typename T>
class image {
public:
    int Nrow;
    int Ncolumn;
    bool verbose;
    T** data;

    image() : Nrow(1), Ncolumn(1), verbose(false), data(nullptr)
    {
        data = imaging_detail::allocate_matrix<T>(1, 1);
    }

    image(int nrow, int ncolumn)
        : Nrow(imaging_detail::checked_size(nrow, "row")),
          Ncolumn(imaging_detail::checked_size(ncolumn, "column")), verbose(false), data(nullptr)
    {
        data = imaging_detail::allocate_matrix<T>(static_cast<unsigned int>(Nrow),
                                                  static_cast<unsigned int>(Ncolumn));
    }

    image(const image& other)
        : Nrow(other.Nrow), Ncolumn(other.Ncolumn), verbose(other.verbose), data(nullptr)
    {
        data = imaging_detail::allocate_matrix<T>(static_cast<unsigned int>(Nrow),
                                                  static_cast<unsigned int>(Ncolumn));
        for (int i = 0; i < Nrow; ++i)
            std::copy(other.data[i], other.data[i] + Ncolumn, data[i]);
    }

    // Equal shapes reuse the rows and keep this image's verbose flag; a
    // reshaping assignment also takes the source's flag.
    image& operator=(const image& other)
    {
        if (&other == this)
            return *this;
        if (Nrow != other.Nrow || Ncolumn != other.Ncolumn) {
            resize_matrix(data, static_cast<unsigned int>(Nrow), static_cast<unsigned int>(Ncolumn),
                          static_cast<unsigned int>(other.Nrow),
                          static_cast<unsigned int>(other.Ncolumn));
            Ncolumn = other.Ncolumn;
            Nrow = other.Nrow;
            verbose = other.verbose;
        }
        for (int i = 0; i < Nrow; ++i)
            std::copy(other.data[i], other.data[i] + Ncolumn, data[i]);
        return *this;
    }

    ~image()
    {
        if (data != nullptr)
            delete_matrix(data, static_cast<unsigned int>(Nrow));
    }

    int row_size() const { return Nrow; }
    int column_size() const { return Ncolumn; }

    // A real resize zeroes every element; the same shape keeps the contents.
    void resize(int nrow, int ncolumn)
    {
        nrow = imaging_detail::checked_size(nrow, "row");
        ncolumn = imaging_detail::checked_size(ncolumn, "column");
        if (nrow == Nrow && ncolumn == Ncolumn)
            return;
        resize_matrix(data, static_cast<unsigned int>(Nrow), static_cast<unsigned int>(Ncolumn),
                      static_cast<unsigned int>(nrow), static_cast<unsigned int>(ncolumn));
        Nrow = nrow;
        Ncolumn = ncolumn;
    }

    void reset(T value)
    {
        for (int i = 0; i < Nrow; ++i)
            std::fill(data[i], data[i] + Ncolumn, value);
    }

    // Clamped element access: an out-of-range index is taken to the nearest
    // valid one, with a warning line per clamp when verbose is set.
    T& operator()(int row, int column)
    {
        if (Nrow < 1 || Ncolumn < 1)
            return empty_element();
        if (row < 0) {
            if (verbose)
                message_stream()
                    << "Warning, index of row out of bound, trying to access negative index: "
                    << row << std::endl;
            row = 0;
        } else if (row >= Nrow) {
            if (verbose)
                message_stream() << "Warning, index of row out of bound, trying to access element: "
                                 << static_cast<long long>(row) + 1 << " (ID " << row
                                 << ") whereas number of element is: " << Nrow << std::endl;
            row = Nrow - 1;
        }
        if (column < 0) {
            if (verbose)
                message_stream()
                    << "Warning, index of column out of bound, trying to access negative index: "
                    << column << std::endl;
            column = 0;
        } else if (column >= Ncolumn) {
            if (verbose)
                message_stream()
                    << "Warning, index of column out of bound, trying to access element: "
                    << static_cast<long long>(column) + 1 << " (ID " << column
                    << ") whereas number of element is: " << Ncolumn << std::endl;
            column = Ncolumn - 1;
        }
        return data[row][column];
    }

    // Accumulated in T, row by row, left to right; an int total that leaves
    // the int range wraps around.
    T sum() const
    {
        T s = 0;
        for (int i = 0; i < Nrow; ++i)
            for (int j = 0; j < Ncolumn; ++j)
                s = imaging_detail::add(s, data[i][j]);
        return s;
    }

    // Accumulated in double, converted to T at the end (an int total beyond
    // the int range gives the nearest int bound).
    T sumd() const
    {
        double s = 0.0;
        for (int i = 0; i < Nrow; ++i)
            for (int j = 0; j < Ncolumn; ++j)
                s = s + static_cast<double>(data[i][j]);
        return imaging_detail::from_double_total<T>(s);
    }

private:
    // An image without elements has nothing to clamp to: element access then
    // hands out a scratch element, reset to 0 at every such access, with a
    // warning when verbose is set.
    T& empty_element()
    {
        if (verbose)
            message_stream() << "Warning, element access on an image without elements" << std::endl;
        static thread_local T scratch;
        scratch = T();
        return scratch;
    }
};

// Text dump of a single-precision image: a size line, one line per row with
// every value followed by a blank, and a final empty line.
inline std::ostream& operator<<(std::ostream& os, const image<float>& im)
{
    os << "image Nrow =" << im.Nrow << ", Ncolumn =" << im.Ncolumn << ";" << std::endl;
    for (int i = 0; i < im.Nrow; ++i) {
        for (int j = 0; j < im.Ncolumn; ++j)
            os << static_cast<double>(im.data[i][j]) << " ";
        os << std::endl;
    }
    os << std::endl;
    return os;
}

} // namespace echo_processing

#ifndef ECHO_PROCESSING_NO_GLOBAL_NAMES
using echo_processing::delete_matrix;
using echo_processing::image;
using echo_processing::resize_matrix;
#endif

#endif // IMAGING_BASE_IMAGE_H
