// SPDX-License-Identifier: Apache-2.0
// What the parts of the scan converter share: the constant pi, which
// mechanisms read the neighbour indices, zero-filled arrays, and the two
// warnings printed from several places.
//
// Internal header of the imaging library.
#ifndef IMAGING_SCAN_COMMON_H
#define IMAGING_SCAN_COMMON_H

#include <cstddef>
#include <ostream>

#include "echo_processing.h"
#include "scan_conversion_float.h"

namespace echo_processing {
namespace scan {

constexpr double pi_d = 3.141592653589793;

// The mechanisms whose conversion reads the neighbour indices; any other
// value converts nothing (see the list-order conversion).
inline bool reads_indices(Mechanism m)
{
    return m == pure_rotation || m == linear_displacement || m == lounger;
}

inline float* new_zero_array(int n) { return new float[static_cast<std::size_t>(n)](); }

// Replaces an owned array by n zeros. The new array is allocated first: on
// failure the old one stays.
inline void renew_zero_array(float*& a, int n)
{
    float* fresh = new_zero_array(n);
    delete[] a;
    a = fresh;
}

inline void table_warning()
{
    message_stream() << "Warning, scan conversion table does not fit the current sizes, run "
                        "kernel_calculation first; nothing done"
                     << std::endl;
}

// Printed from worker threads: unformatted output leaves the stream's
// formatting state (width) untouched, so concurrent tasks do not race on it,
// and the text goes out with its newline in one write, so lines from
// different tasks do not mix.
inline void undefined_mechanism_line()
{
    static const char text[] = "Warning, MechanismType undefined\n";
    std::ostream& o = message_stream();
    o.write(text, sizeof(text) - 1);
    o.flush();
}

} // namespace scan
} // namespace echo_processing

#endif // IMAGING_SCAN_COMMON_H
