// SPDX-License-Identifier: Apache-2.0
// Test helpers of the scan converter: the invariants of a freshly computed
// table, checked in one place for every test, random geometries and frames,
// bitwise image comparison, the imaging check program's geometry, and what
// the library writes on standard output (all usable without a test
// framework).
#ifndef TESTS_SCAN_TEST_SUPPORT_H
#define TESTS_SCAN_TEST_SUPPORT_H

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iostream>
#include <limits>
#include <mutex>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "image.h"
#include "quiet_stdout.h"
#include "scan_conversion_float.h"

// The invariants of a table computed by kernel_calculation: the two pixel
// lists name every output pixel exactly once, each in column-by-column
// order, and every neighbour index of a known mechanism lies inside its
// table.

// The first invariant the table breaks, as a sentence; empty when it keeps
// them all.
inline std::string scan_table_fault(const scan_conv& sc)
{
    std::ostringstream fault;
    if (sc.Nx < 2 || sc.Ny < 2 || sc.Nline < 2 || sc.Npoint < 2) {
        fault << "a count below 2: " << sc.Nx << " x " << sc.Ny << " pixels, " << sc.Nline
              << " lines of " << sc.Npoint << " samples";
        return fault.str();
    }
    if (sc.N_point_to_change < 0 || sc.N_out < 0 ||
        static_cast<long long>(sc.N_point_to_change) + sc.N_out !=
            static_cast<long long>(sc.Nx) * sc.Ny) {
        fault << sc.N_point_to_change << " pixels in and " << sc.N_out << " out, for " << sc.Nx
              << " x " << sc.Ny;
        return fault.str();
    }
    std::vector<char> seen(static_cast<std::size_t>(sc.Nx) * static_cast<std::size_t>(sc.Ny), 0);
    const auto walk = [&](const char* name, int* const* list, int count) {
        long long previous = -1;
        for (int i = 0; i < count; ++i) {
            const int ix = list[0][i];
            const int iy = list[1][i];
            if (ix < 0 || ix >= sc.Nx || iy < 0 || iy >= sc.Ny) {
                fault << name << " entry " << i << " (" << ix << ", " << iy << ") is off the grid";
                return false;
            }
            const long long order = static_cast<long long>(iy) * sc.Nx + ix;
            if (order <= previous) {
                fault << name << " entry " << i << " (" << ix << ", " << iy
                      << ") breaks the column-by-column order";
                return false;
            }
            previous = order;
            char& mark = seen[static_cast<std::size_t>(ix) * static_cast<std::size_t>(sc.Ny) +
                              static_cast<std::size_t>(iy)];
            if (mark != 0) {
                fault << "pixel (" << ix << ", " << iy << ") is named twice";
                return false;
            }
            mark = 1;
        }
        return true;
    };
    if (!walk("in-sector", sc.point_to_change_index, sc.N_point_to_change) ||
        !walk("out-of-sector", sc.out_index, sc.N_out))
        return fault.str();

    if (sc.mechanism > lounger)
        return ""; // no indices are computed for an unknown mechanism
    for (int i = 0; i < sc.N_point_to_change; ++i) {
        const int k0 = sc.indicial_matrix[0][i];
        const int k1 = sc.indicial_matrix[1][i];
        const int l = sc.indicial_matrix[2][i];
        const bool second_ok =
            (sc.mechanism == pure_rotation) ? k1 == k0 + 1 : k1 >= 0 && k1 <= sc.Npoint - 2;
        if (l < 0 || l > sc.Nline - 2 || sc.indicial_matrix[3][i] != l + 1 || k0 < 0 ||
            k0 > sc.Npoint - 2 || !second_ok) {
            fault << "pixel " << i << " has the indices (" << k0 << ", " << k1 << ", " << l << ", "
                  << sc.indicial_matrix[3][i] << ") for " << sc.Nline << " lines of " << sc.Npoint
                  << " samples";
            return fault.str();
        }
    }
    return "";
}

// Bit for bit, NaNs included.
inline bool same_bits(const image<float>& a, const image<float>& b)
{
    if (a.Nrow != b.Nrow || a.Ncolumn != b.Ncolumn)
        return false;
    for (int r = 0; r < a.Nrow; ++r)
        if (std::memcmp(a.data[r], b.data[r], sizeof(float) * static_cast<size_t>(a.Ncolumn)) != 0)
            return false;
    return true;
}

// The object's own image (sc.image_out), Nx x Ny.
inline void fill_image_out(scan_conv& sc, float v)
{
    for (int ix = 0; ix < sc.Nx; ++ix)
        std::fill(sc.image_out[ix], sc.image_out[ix] + sc.Ny, v);
}

inline image<float> image_out_of(const scan_conv& sc)
{
    image<float> im(sc.Nx, sc.Ny);
    for (int ix = 0; ix < sc.Nx; ++ix)
        std::copy(sc.image_out[ix], sc.image_out[ix] + sc.Ny, im.data[ix]);
    return im;
}

// A random acquisition geometry of any of the three mechanisms.
inline void random_geometry(scan_conv& sc, std::mt19937& rng)
{
    auto uniform = [&rng](float lo, float hi) {
        return std::uniform_real_distribution<float>(lo, hi)(rng);
    };
    auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    QuietStdout quiet;
    const int lines = pick(2, 40);
    const int points = pick(2, 160);
    sc.edit_sampling_us(uniform(0.5f, 20.0f), pick(1, 3), uniform(1400.0f, 1600.0f), points);
    const Mechanism m = static_cast<Mechanism>(pick(0, 2));
    sc.edit_mechanism(m, uniform(-2.0f, 8.0f), uniform(10.0f, 60.0f), uniform(5.0f, 30.0f),
                      uniform(-6.0f, 6.0f), uniform(-10.0f, 10.0f));
    sc.edit_delay_mm(uniform(0.0f, 3.0f));
    sc.edit_scanning(uniform(5.0f, 170.0f), lines, static_cast<ScanningOption>(pick(0, 1)));
    sc.edit_image_size(pick(2, 90), pick(2, 90));
    sc.interpolation_type = pick(0, 1);
    sc.square_pixel = pick(0, 3) != 0;
    sc.edit_depth(uniform(-1.0f, 5.0f), uniform(5.0f, 400.0f));
    sc.kernel_calculation();
}

// Random samples, with some zeros, negative zeros, huge and non-finite ones.
inline image<float> random_frame(int nline, int npoint, std::mt19937& rng)
{
    image<float> frame(nline, npoint);
    std::uniform_real_distribution<float> value(-100.0f, 100.0f);
    std::uniform_int_distribution<int> special(0, 60);
    for (int l = 0; l < nline; ++l)
        for (int k = 0; k < npoint; ++k) {
            switch (special(rng)) {
            case 0: frame.data[l][k] = std::numeric_limits<float>::quiet_NaN(); break;
            case 1: frame.data[l][k] = -std::numeric_limits<float>::infinity(); break;
            case 2: frame.data[l][k] = -0.0f; break;
            case 3: frame.data[l][k] = 3e38f; break;
            case 4: frame.data[l][k] = 1e-42f; break;
            default: frame.data[l][k] = value(rng); break;
            }
        }
    return frame;
}

inline image<float> filled(int rows, int columns, float v)
{
    image<float> im(rows, columns);
    im.reset(v);
    return im;
}

// What std::cout receives while f runs (the library's messages go there
// unless a host redirects them). Worker threads may write at the same time:
// the buffer takes a lock for every write (recursive: a write that fills the
// buffer calls overflow from inside xsputn).
template <class F>
std::string captured(F&& f)
{
    class locked_buffer : public std::stringbuf {
    protected:
        std::streamsize xsputn(const char* s, std::streamsize n) override
        {
            const std::lock_guard<std::recursive_mutex> hold(lock_);
            return std::stringbuf::xsputn(s, n);
        }
        int_type overflow(int_type c) override
        {
            const std::lock_guard<std::recursive_mutex> hold(lock_);
            return std::stringbuf::overflow(c);
        }

    private:
        std::recursive_mutex lock_;
    };
    locked_buffer buffer;
    std::streambuf* const previous = std::cout.rdbuf(&buffer);
    struct restore {
        std::streambuf* previous;
        ~restore() { std::cout.rdbuf(previous); }
    } const restore_on_exit{previous};
    f();
    return buffer.str();
}

inline bool contains(const std::string& text, const std::string& needle)
{
    return text.find(needle) != std::string::npos;
}

inline std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// The geometry of the imaging check program: 10 lines of 10 samples, a
// 60-degree sector and a 64 x 32 output.
inline void check_program_geometry(scan_conv& sc)
{
    QuietStdout quiet;
    sc.edit_us_image_parameters(10, 10);
    sc.edit_image_size(64, 32);
    sc.kernel_calculation();
}

#endif // TESTS_SCAN_TEST_SUPPORT_H
