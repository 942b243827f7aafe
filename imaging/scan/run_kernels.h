// SPDX-License-Identifier: Apache-2.0
// Runs of the scan conversion's row-ordered table: the pixels of one output
// row whose columns follow one another, sixteen to a group, each computed as
// the list-order conversion computes it,
//
//     v = ((w0 * f[a] + w1 * f[b]) + w2 * f[a + 1]) + w3 * f[b + 1]
//
// in single precision, every product rounded before it is added (no FMA), so
// that the result is that of the list order to the last bit. The kernels
// form a family like the filter's and the gray levels' (cpu_dispatch.h): one
// body, run_kernels_body.inc, compiled once per instruction set, and picked
// from cpu_dispatch::active() on every conversion.
//
// Internal header of the imaging library and of its tests.
#ifndef IMAGING_SCAN_RUN_KERNELS_H
#define IMAGING_SCAN_RUN_KERNELS_H

#include <cstdint>

#include "kernels/cpu_dispatch.h"

namespace echo_processing {
namespace scan {

constexpr int group_lanes = 16;

// Sixteen consecutive pixels of a run, one lane each. Lanes past the end of
// a run repeat the run's last offsets with zero weights (they are computed,
// never written).
struct alignas(64) run_group {
    int a[group_lanes]; // frame offset of sample k of line l (read with k + 1)
    int b[group_lanes]; // frame offset of sample k (or k1) of line l + 1 (read with the next)
    float w[4][group_lanes];
};

// Where the samples of a group lie, for the kernels that read them through
// windows instead of one pair at a time. Each side (a and b) has two windows
// of 16 samples starting at frame offsets first and second; lane j takes its
// samples from the second window when bit j of the side's mask is set, at
// position a - second (else a - first), and the next sample from the same
// window or, for the last position of the first window, the second one
// (which then starts 16 samples after the first). Set only where every
// sample a lane reads lies in its windows and the windows lie inside the
// frame rows.
struct group_windows {
    int a_first;
    int a_second;
    int b_first;
    int b_second;
    std::uint16_t a_mask;
    std::uint16_t b_mask;
    bool narrow; // false: the windows are not set, read pair by pair
};

// Lanes [from, to) of the consecutive groups g[0], g[1], ... (0 <= from < 16,
// from < to <= 16 * number of groups): the value of lane j of group i goes to
// out[16 * i + j]; nothing else is written.
using run_function = void (*)(const run_group* g, const group_windows* w, int from, int to,
                              const float* frame, float* out);

struct run_kernels {
    run_function convert;
};

// The kernels compiled for one instruction set, all of them its own; only
// call them when cpu_dispatch::supported(set).
const run_kernels& own_kernels(cpu_dispatch::isa set);

// The kernels that set runs: its own, but for the exceptions of
// set_overrides.h (none for the runs). Only call them when
// cpu_dispatch::supported(set).
const run_kernels& kernels(cpu_dispatch::isa set);

// The kernels of cpu_dispatch::active(), the set in effect.
const run_kernels& active();

} // namespace scan
} // namespace echo_processing

#endif // IMAGING_SCAN_RUN_KERNELS_H
