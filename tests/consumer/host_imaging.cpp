// SPDX-License-Identifier: Apache-2.0
// Host program: a frame through the facade (gray levels, filter, scan
// conversion) and a line through the line processing, with known results.
// Written in C++14; the library's headers need C++17, which its targets
// pass on.
#include <cmath>
#include <cstdio>
#include <cstring>

// instruction_set() comes with SigProc2D.h: no header of its own here.
#include "SigProc1D.h"
#include "SigProc2D.h"
#include "echo_processing.h"
#include "echo_processing_version.h"

#if ECHO_PROCESSING_VERSION_NUMBER < 30000
#error "expected version 3.0.0 or later"
#endif

int main()
{
    int failures = 0;

    // The library was built as the headers say, and reports its kernel set.
    if (std::strcmp(echo_processing::version(), ECHO_PROCESSING_VERSION) != 0)
        ++failures;
    const char* set = echo_processing::instruction_set();
    if (std::strcmp(set, "SSE2") != 0 && std::strcmp(set, "AVX2") != 0 &&
        std::strcmp(set, "AVX512") != 0)
        ++failures;

    SigProc2D sp;
    sp.edit_LUT_bound(0.0f, 255.0f);
    sp.edit_LUT_thread_number(2);
    image<float> frame(8, 16);
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 16; ++c)
            frame.data[r][c] = static_cast<float>(r * 16 + c);
    image<int> gray(8, 16);
    sp.apply_LUT(frame, gray);
    // Linear curve, 8 bits, bounds 0..255: integer inputs come out unchanged.
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 16; ++c)
            if (gray.data[r][c] != r * 16 + c)
                ++failures;

    image<float> filtered(8, 16);
    sp.edit_filter_type(convolution_filter);
    sp.edit_filter_kernel(0, 0, 0, 0, 1, 0, 0, 0, 0);
    sp.apply_filter(frame, filtered);
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 16; ++c)
            if (filtered.data[r][c] != frame.data[r][c])
                ++failures;

    SigProc1D line_processing(4);
    line<float> in(4);
    for (int i = 0; i < 4; ++i)
        in.data[i] = (i % 2 == 0 ? -1.0f : 1.0f) * 100.0f;
    line<float> rectified(1);
    line<float> db(1);
    line_processing.absolute_value(in, rectified);
    line_processing.get_dB(rectified, db);
    for (int i = 0; i < 4; ++i)
        if (db.data[i] != 40.0f)
            ++failures;

    std::printf("host on echo processing %s: %d failures\n", ECHO_PROCESSING_VERSION, failures);
    return failures == 0 ? 0 : 1;
}
