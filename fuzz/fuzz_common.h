// SPDX-License-Identifier: Apache-2.0
// Helpers shared by the fuzz targets: a reader that turns the fuzzer's bytes
// into operations and hostile values, the silencing of the library's console
// output, and the invariant checks that abort on a violation.
#ifndef FUZZ_FUZZ_COMMON_H
#define FUZZ_FUZZ_COMMON_H

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <ostream>
#include <type_traits>

#include "echo_processing.h"
#include "transport_trace.h"

// When set, the targets steer clear of faults that are known and being fixed
// (see fuzz/README.md). Off in the committed build: every path is exercised.
#ifndef FUZZ_AVOID_KNOWN_FAULTS
#define FUZZ_AVOID_KNOWN_FAULTS 0
#endif

namespace fuzz {

// Reads the fuzzer's input front to back. Past the end every read gives 0,
// so that an input is always a complete, deterministic program.
class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

    bool empty() const { return p_ >= end_; }

    uint8_t u8() { return p_ < end_ ? *p_++ : 0; }

    uint16_t u16()
    {
        const uint16_t lo = u8();
        return static_cast<uint16_t>(lo | (u8() << 8));
    }

    uint32_t u32()
    {
        const uint32_t lo = u16();
        return lo | (static_cast<uint32_t>(u16()) << 16);
    }

    bool flag() { return (u8() & 1u) != 0; }

    // An integer in [lo, hi], both included.
    int range(int lo, int hi)
    {
        const uint32_t span = static_cast<uint32_t>(static_cast<int64_t>(hi) - lo) + 1u;
        return static_cast<int>(lo + static_cast<int64_t>(u16() % span));
    }

    // A float in [lo, hi] from 16 bits.
    float uniform(float lo, float hi)
    {
        return lo + (hi - lo) * (static_cast<float>(u16()) / 65535.0f);
    }

    // Mostly ordinary values, often the ones that break arithmetic: NaN,
    // infinities, signed zeros, the extremes, denormals, raw bit patterns.
    float hostile_float()
    {
        switch (u8() % 16) {
        case 0: return std::nanf("");
        case 1: return INFINITY;
        case 2: return -INFINITY;
        case 3: return 0.0f;
        case 4: return -0.0f;
        case 5: return FLT_MAX;
        case 6: return -FLT_MAX;
        case 7: return FLT_TRUE_MIN;
        case 8: return 1e-6f;
        case 9: return static_cast<float>(range(-3, 3));
        case 10: {
            const uint32_t bits = u32();
            float f;
            std::memcpy(&f, &bits, sizeof f);
            return f;
        }
        case 11: return uniform(-1e30f, 1e30f);
        default: return uniform(-1000.0f, 1000.0f);
        }
    }

    double hostile_double()
    {
        if (u8() % 4 == 0) {
            uint64_t bits = u32();
            bits |= static_cast<uint64_t>(u32()) << 32;
            double d;
            std::memcpy(&d, &bits, sizeof d);
            return d;
        }
        return static_cast<double>(hostile_float());
    }

    // Counts, indexes and settings: small values around the edges, the
    // extremes, or any 32-bit pattern.
    int hostile_int()
    {
        switch (u8() % 8) {
        case 0: return INT_MIN;
        case 1: return INT_MAX;
        case 2: return -1;
        case 3: return 0;
        case 4: return static_cast<int>(u32());
        default: return range(-10, 300);
        }
    }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

// One hostile value of an element type.
template <typename T>
T hostile_value(ByteReader& in);

template <>
inline int hostile_value<int>(ByteReader& in)
{
    return in.hostile_int();
}

template <>
inline float hostile_value<float>(ByteReader& in)
{
    return in.hostile_float();
}

template <>
inline double hostile_value<double>(ByteReader& in)
{
    return in.hostile_double();
}

// a + b * k, wrapping for int so that the harness itself has no overflow.
template <typename T>
T ramp_value(T a, int b, int k)
{
    if constexpr (std::is_integral_v<T>)
        return static_cast<T>(static_cast<uint32_t>(a) +
                              static_cast<uint32_t>(b) * static_cast<uint32_t>(k));
    else
        return a + static_cast<T>(b) * static_cast<T>(k);
}

// One step of a 32-bit xorshift generator: advances seed and returns it.
inline uint32_t xorshift(uint32_t& seed)
{
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return seed;
}

// Whether an int running sum of the rows' values, row by row and each row
// front to back, stays within int at every step. Always true for
// non-integral T.
template <typename T>
bool sum_fits(const T* const* rows, int row_count, int length)
{
    if constexpr (std::is_integral_v<T>) {
        long long s = 0;
        for (int i = 0; i < row_count; ++i)
            for (int j = 0; j < length; ++j) {
                s += rows[i][j];
                if (s < INT_MIN || s > INT_MAX)
                    return false;
            }
    }
    (void)rows;
    (void)row_count;
    (void)length;
    return true;
}

// Fills count values through store(i, v): one hostile value, a ramp from it,
// or pseudo-random values in [-1000, 1000] with the hostile value sprinkled
// in, so that big inputs cost few bytes.
template <typename T, class Store>
void fill_values(ByteReader& in, int count, Store store)
{
    const int mode = in.u8() % 4;
    const T a = hostile_value<T>(in);
    const int b = in.range(-100, 100);
    uint32_t seed = in.u32() | 1u;
    for (int i = 0; i < count; ++i) {
        T v;
        if (mode == 0) {
            v = a;
        } else if (mode == 1) {
            v = ramp_value(a, b, i % 1000);
        } else {
            xorshift(seed);
            v = static_cast<T>(static_cast<int>(seed % 2001u) - 1000);
            if (mode == 3 && seed % 7u == 0)
                v = a;
        }
        store(i, v);
    }
}

// The library's warnings and traces go nowhere, through its own settings
// (the C++ parts' message stream, the transport's trace stream): they would
// dominate the time of a run. So does the one line it writes to std::cerr
// itself (a size mismatch in the filter or the gray levels): the stream is
// left failed, so that it writes nothing. The fuzzer's own report and the
// sanitizers' reports use file descriptor 2 and stay visible.
inline void silence_library_output()
{
    echo_processing::set_message_stream(nullptr);
    echo_transport_set_trace(nullptr);
    std::cerr.setstate(std::ios::badbit);
}

// Silenced, the library's message stream discards what it is given: the
// targets write the containers' text form there.
inline std::ostream& discarding_stream() { return echo_processing::message_stream(); }

[[noreturn]] inline void fail(const char* file, int line, const char* what)
{
    std::fprintf(stderr, "FUZZ INVARIANT VIOLATED at %s:%d: %s\n", file, line, what);
    std::fflush(stderr);
    std::abort();
}

// Same value; for floating types the same bits, or both NaN (a NaN's sign
// and payload are not compared).
template <typename T>
bool same_value(T a, T b)
{
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(a) || std::isnan(b))
            return std::isnan(a) && std::isnan(b);
        return std::memcmp(&a, &b, sizeof a) == 0;
    } else {
        return a == b;
    }
}

} // namespace fuzz

#define FUZZ_CHECK(cond, what)                                                                     \
    do {                                                                                           \
        if (!(cond))                                                                               \
            ::fuzz::fail(__FILE__, __LINE__, what);                                                \
    } while (0)

// The fuzzer's entry points: start_up() once, after the library's console
// output is silenced, then run_input(reader) for every input.
#define FUZZ_ENTRY_POINTS(start_up, run_input)                                                     \
    extern "C" int LLVMFuzzerInitialize(int*, char***)                                             \
    {                                                                                              \
        ::fuzz::silence_library_output();                                                          \
        start_up();                                                                                \
        return 0;                                                                                  \
    }                                                                                              \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)                        \
    {                                                                                              \
        ::fuzz::ByteReader reader(data, size);                                                     \
        run_input(reader);                                                                         \
        return 0;                                                                                  \
    }

#endif // FUZZ_FUZZ_COMMON_H
