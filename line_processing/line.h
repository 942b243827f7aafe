// SPDX-License-Identifier: Apache-2.0
// One-dimensional container of the line processing and its array helpers.
//
// A line owns one contiguous, zero-filled array of T. Processing code reads
// and writes data[i] directly; the clamping element access is for callers
// that want safety rather than speed. Every warning is one line on the
// library's message stream starting with "Warning", ended by std::endl.
#ifndef LINE_PROCESSING_LINE_H
#define LINE_PROCESSING_LINE_H

#include <algorithm>
#include <functional>
// Not needed here any more, but hosts written before the message stream may
// rely on it for std::cout.
#include <iostream>
#include <limits>
#include <ostream>
#include <type_traits>
#include <utility>

#include "echo_processing.h"

namespace echo_processing {

// p = a new array of n elements, zero-filled. Whatever p held before is
// overwritten, not released.
template <typename T>
void create_vector(T*& p, unsigned int n)
{
    p = new T[n]();
}

// Reallocates p to n zero-filled elements. The old contents are always lost,
// also when n equals the old length. The new array is allocated before the
// old one is released: when the allocation throws, p keeps its array.
template <typename T>
void resize_vector(T*& p, unsigned int n)
{
    T* fresh = nullptr;
    create_vector(fresh, n);
    delete[] p;
    p = fresh;
}

namespace line_detail {

// Counts are signed in the interfaces; a negative one has no meaning and is
// taken as 0 rather than as an enormous unsigned count.
inline int checked_count(int n, const char* what = "element count")
{
    if (n < 0) {
        message_stream() << "Warning, negative " << what << " " << n << ", taking 0" << std::endl;
        return 0;
    }
    return n;
}

// The element operations of the arithmetic operators and of sum(). Signed
// integers wrap around (the operation is taken in the unsigned type) rather
// than overflow; floating types keep their IEEE operations.
template <class Op>
struct wrapping {
    template <typename T>
    T operator()(T a, T b) const
    {
        if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
            using U = std::make_unsigned_t<T>;
            return static_cast<T>(Op()(static_cast<U>(a), static_cast<U>(b)));
        } else {
            return Op()(a, b);
        }
    }
};
using add = wrapping<std::plus<>>;
using subtract = wrapping<std::minus<>>;
using multiply = wrapping<std::multiplies<>>;

// Integer division by 0 has no value to give: the left operand is kept.
template <typename T>
bool is_integer_zero_divisor(T x)
{
    if constexpr (std::is_integral_v<T>)
        return x == 0;
    else
        return false;
}

// x / y in T for a divisor that is not an integer 0. The int minimum divided
// by -1 has no int quotient: x is kept and `overflow` raised.
template <typename T>
T divide_keeping_overflow(T x, T y, bool& overflow)
{
    if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        if (y == -1 && x == std::numeric_limits<T>::min()) {
            overflow = true;
            return x;
        }
    }
    return static_cast<T>(x / y);
}

// x / y in T. An integer division without an int quotient (divisor 0, or the
// minimum divided by -1) keeps x and raises the matching flag.
template <typename T>
T divide_or_keep(T x, T y, bool& zero_divisor, bool& overflow)
{
    if (is_integer_zero_divisor(y)) {
        zero_divisor = true;
        return x;
    }
    return divide_keeping_overflow(x, y, overflow);
}

} // namespace line_detail

template <typename T>
class line {
public:
    int Nelement;
    // Enables the warnings of out-of-range element access.
    bool verbose;
    T* data;

    line() : Nelement(1), verbose(false), data(nullptr) { create_vector(data, 1u); }

    explicit line(int n) : Nelement(line_detail::checked_count(n)), verbose(false), data(nullptr)
    {
        create_vector(data, static_cast<unsigned int>(Nelement));
    }

    line(const line& other) : Nelement(other.Nelement), verbose(other.verbose), data(nullptr)
    {
        create_vector(data, static_cast<unsigned int>(Nelement));
        std::copy(other.data, other.data + Nelement, data);
    }

    // Takes over other's array; other is left empty (no array, 0 elements).
    line(line&& other) noexcept : Nelement(other.Nelement), verbose(other.verbose), data(other.data)
    {
        other.Nelement = 0;
        other.data = nullptr;
    }

    // Equal lengths reuse the array and keep this line's verbose flag; a
    // length change reallocates and also takes the source's flag. When the
    // allocation throws, the line is left as it was.
    line& operator=(const line& other)
    {
        if (&other == this)
            return *this;
        if (other.Nelement != Nelement) {
            resize_vector(data, static_cast<unsigned int>(other.Nelement));
            Nelement = other.Nelement;
            verbose = other.verbose;
        }
        std::copy(other.data, other.data + Nelement, data);
        return *this;
    }

    // Takes other's count, flag and array; other is left empty (no array,
    // 0 elements). Moving a line onto itself changes nothing.
    line& operator=(line&& other) noexcept
    {
        if (&other == this)
            return *this;
        Nelement = other.Nelement;
        verbose = other.verbose;
        delete[] data;
        data = other.data;
        other.data = nullptr;
        other.Nelement = 0;
        return *this;
    }

    ~line()
    {
        Nelement = 0;
        verbose = false;
        delete[] data;
        data = nullptr;
    }

    int size() const { return Nelement; }

    // A real resize zeroes every element; the same length keeps the contents.
    // When the allocation throws, the line is left as it was.
    void resize(int n)
    {
        n = line_detail::checked_count(n);
        if (n == Nelement)
            return;
        resize_vector(data, static_cast<unsigned int>(n));
        Nelement = n;
    }

    void reset(T value) { std::fill(data, data + Nelement, value); }

    // Clamped element access: an index below 0 gives element 0, one past the
    // end the last element, with a warning line when verbose is set.
    T& operator()(int i)
    {
        if (Nelement < 1)
            return empty_element();
        return data[checked_index(i)];
    }
    const T& operator()(int i) const
    {
        if (Nelement < 1)
            return empty_element();
        return data[checked_index(i)];
    }

    // Element 0 plus the others one by one in index order, accumulated in T;
    // an int total that leaves the int range wraps around.
    T sum() const
    {
        if (Nelement < 1)
            return T(0);
        return total<T>();
    }

    // The sum divided in double precision, converted back to T (truncated
    // toward zero for int). An int line is summed in 64 bits here, so that
    // its mean is right also where sum() wraps around; within the int range
    // both totals are the same.
    T mean() const
    {
        if (Nelement < 1)
            return empty_reduction("mean");
        using Total = std::conditional_t<std::is_integral_v<T>, long long, T>;
        return static_cast<T>(static_cast<double>(total<Total>()) / static_cast<double>(Nelement));
    }

    // Smallest element; the earliest of equal values wins.
    T min() const
    {
        if (Nelement < 1)
            return empty_reduction("min");
        T m = data[0];
        for (int i = 1; i < Nelement; ++i)
            if (data[i] < m)
                m = data[i];
        return m;
    }

    // Largest element; the earliest of equal values wins.
    T max() const
    {
        if (Nelement < 1)
            return empty_reduction("max");
        T m = data[0];
        for (int i = 1; i < Nelement; ++i)
            if (data[i] > m)
                m = data[i];
        return m;
    }

    // In place, element by element; int results wrap around.
    line& operator+=(T x) { return apply_scalar(x, line_detail::add()); }
    line& operator-=(T x) { return apply_scalar(x, line_detail::subtract()); }
    line& operator*=(T x) { return apply_scalar(x, line_detail::multiply()); }

    // IEEE division for floating types. An int line divided by 0 is left
    // unchanged, with a warning; divided by -1, an element holding the int
    // minimum keeps it, with a warning.
    line& operator/=(T x)
    {
        if (line_detail::is_integer_zero_divisor(x)) {
            message_stream() << "Warning, integer division of a line by 0, line left unchanged"
                             << std::endl;
            return *this;
        }
        bool overflow = false;
        apply_scalar(x, [&overflow](T e, T d) {
            return line_detail::divide_keeping_overflow(e, d, overflow);
        });
        if (overflow)
            message_stream()
                << "Warning, integer division of a line overflows (minimum by -1), those "
                   "elements left unchanged"
                << std::endl;
        return *this;
    }

private:
    template <class Op>
    line& apply_scalar(T x, Op op)
    {
        for (int i = 0; i < Nelement; ++i)
            data[i] = op(data[i], x);
        return *this;
    }

    // Element 0 plus the others in index order, accumulated in Total.
    template <typename Total>
    Total total() const
    {
        Total s = data[0];
        for (int i = 1; i < Nelement; ++i)
            s = line_detail::add()(s, static_cast<Total>(data[i]));
        return s;
    }

    int checked_index(int i) const
    {
        if (i >= 0 && i < Nelement)
            return i;
        if (i < 0) {
            if (verbose)
                message_stream() << "Warning, index out of bound, trying to access negative index: "
                                 << i << std::endl;
            return 0;
        }
        if (verbose)
            message_stream() << "Warning, index out of bound, trying to access element: "
                             << static_cast<long long>(i) + 1 << " (ID " << i
                             << ") whereas number of element is: " << Nelement << std::endl;
        return Nelement - 1;
    }

    // A line without elements has nothing to clamp to: element access then
    // hands out a scratch element, reset to 0 at every such access, rather
    // than reading outside any array; with a warning when verbose is set.
    T& empty_element() const
    {
        if (verbose)
            message_stream() << "Warning, element access on a line without elements" << std::endl;
        static thread_local T scratch;
        scratch = T();
        return scratch;
    }

    static T empty_reduction(const char* what)
    {
        message_stream() << "Warning, " << what << " of a line without elements, returning 0"
                         << std::endl;
        return T(0);
    }
};

// Element-wise operators: on equal lengths a new line (verbose false) holding
// a[i] op b[i]; otherwise the operator's warning and a copy of a (b is not
// read).

namespace line_detail {

template <typename T, class Op>
line<T> elementwise(const line<T>& a, const line<T>& b, const char* size_warning, Op op)
{
    if (a.Nelement != b.Nelement) {
        message_stream() << size_warning << std::endl;
        return line<T>(a);
    }
    line<T> result(a.Nelement);
    for (int i = 0; i < a.Nelement; ++i)
        result.data[i] = op(a.data[i], b.data[i]);
    return result;
}

} // namespace line_detail

template <typename T>
line<T> operator+(const line<T>& a, const line<T>& b)
{
    return line_detail::elementwise(
        a, b,
        "Warning, using sum line<T> a + line<T> b, size of both line is not equal, returning a",
        line_detail::add());
}

template <typename T>
line<T> operator-(const line<T>& a, const line<T>& b)
{
    return line_detail::elementwise(
        a, b,
        "Warning, using substract line<T> a - line<T> b, size of both line is not equal, returning a",
        line_detail::subtract());
}

template <typename T>
line<T> operator*(const line<T>& a, const line<T>& b)
{
    return line_detail::elementwise(a, b,
                                    "Warning, using multiplication line<T> a * line<T> b, size of "
                                    "both line is not equal, returning a",
                                    line_detail::multiply());
}

// For int lines an element divided by 0, or the int minimum divided by -1,
// keeps a's value, with one warning of each kind for the whole operation.
template <typename T>
line<T> operator/(const line<T>& a, const line<T>& b)
{
    bool zero_divisor = false;
    bool overflow = false;
    line<T> result = line_detail::elementwise(
        a, b,
        "Warning, using division line<T> a / line<T> b, size of both line is not equal, returning a",
        [&zero_divisor, &overflow](T x, T y) {
            return line_detail::divide_or_keep(x, y, zero_divisor, overflow);
        });
    if (zero_divisor)
        message_stream() << "Warning, integer division of a line by 0, those elements left as in a"
                         << std::endl;
    if (overflow)
        message_stream() << "Warning, integer division of a line overflows (minimum by -1), those "
                            "elements left as in a"
                         << std::endl;
    return result;
}

// Two text lines: "line Nelement =<n>;", then every element preceded by one
// space, in the stream's current floating-point format.
template <typename T>
std::ostream& operator<<(std::ostream& os, const line<T>& l)
{
    os << "line Nelement =" << l.Nelement << ";" << std::endl;
    for (int i = 0; i < l.Nelement; ++i) {
        if constexpr (std::is_same_v<T, float>)
            os << " " << static_cast<double>(l.data[i]);
        else
            os << " " << l.data[i];
    }
    os << std::endl;
    return os;
}

} // namespace echo_processing

// The operators need no global name: argument-dependent lookup finds them
// wherever a line is an operand.
#ifndef ECHO_PROCESSING_NO_GLOBAL_NAMES
using echo_processing::create_vector;
using echo_processing::line;
using echo_processing::resize_vector;
#endif

#endif // LINE_PROCESSING_LINE_H
