// SPDX-License-Identifier: Apache-2.0
// The run kernels of the scan conversion, once per instruction set.
//
// SSE2 and AVX2 read each lane's samples as two pairs (f[a], f[a + 1]) and
// (f[b], f[b + 1]), four or eight lanes at a time, and split the pairs into
// one vector per term. AVX-512 reads a group's samples through its windows
// (two 16-sample loads per side and one two-register permutation per term),
// and pair by pair where the group has none. Every lane is computed with the
// same four products and three additions in the same order, so all three
// give the bits of the list order.
#include "scan/run_kernels.h"

#include <immintrin.h>

#include <algorithm>

namespace echo_processing {
namespace scan {

namespace {

#define SCAN_SSE2_FN static inline __attribute__((always_inline))
#define SCAN_AVX2_FN static inline __attribute__((always_inline, target("avx2")))
#define SCAN_AVX512_FN static inline __attribute__((always_inline, target("avx512f")))

// ---- One lane, and four lanes (SSE2) --------------------------------------

SCAN_SSE2_FN float lane_value(const run_group& g, int j, const float* f)
{
    const float* a = f + g.a[j];
    const float* b = f + g.b[j];
    return ((g.w[0][j] * a[0] + g.w[1][j] * b[0]) + g.w[2][j] * a[1]) + g.w[3][j] * b[1];
}

// f[p] and f[p + 1] into the two low lanes (the others cleared, without
// depending on what the register held), or the two high ones (__m128i and
// __m64 may alias the floats).
SCAN_SSE2_FN __m128 low_pair(const float* f, int p)
{
    return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(f + p)));
}

SCAN_SSE2_FN __m128 two_pairs(const float* f, const int* p)
{
    return _mm_loadh_pi(low_pair(f, p[0]), reinterpret_cast<const __m64*>(f + p[1]));
}

// The pairs at p[0 .. 3]: their first samples in `first`, their second ones
// in `second`, lane by lane.
SCAN_SSE2_FN void quad_pairs(const float* f, const int* p, __m128& first, __m128& second)
{
    const __m128 lo = two_pairs(f, p);
    const __m128 hi = two_pairs(f, p + 2);
    first = _mm_shuffle_ps(lo, hi, 0x88);
    second = _mm_shuffle_ps(lo, hi, 0xdd);
}

SCAN_SSE2_FN __m128 quad_value(const run_group& g, int j, const float* f)
{
    __m128 a0, a1, b0, b1;
    quad_pairs(f, g.a + j, a0, a1);
    quad_pairs(f, g.b + j, b0, b1);
    __m128 v = _mm_add_ps(_mm_mul_ps(_mm_load_ps(g.w[0] + j), a0),
                          _mm_mul_ps(_mm_load_ps(g.w[1] + j), b0));
    v = _mm_add_ps(v, _mm_mul_ps(_mm_load_ps(g.w[2] + j), a1));
    return _mm_add_ps(v, _mm_mul_ps(_mm_load_ps(g.w[3] + j), b1));
}

// Lanes [lo, hi) of one group: whole quads as vectors, the rest lane by lane.
SCAN_SSE2_FN void group_sse2(const run_group& g, int lo, int hi, const float* f, float* o)
{
    for (int q = lo & ~3; q < hi; q += 4) {
        if (q >= lo && q + 4 <= hi) {
            _mm_storeu_ps(o + q, quad_value(g, q, f));
        } else {
            for (int j = std::max(q, lo); j < std::min(q + 4, hi); ++j)
                o[j] = lane_value(g, j, f);
        }
    }
}

// ---- Eight lanes (AVX2) ---------------------------------------------------

SCAN_AVX2_FN void octet_pairs(const float* f, const int* p, __m256& first, __m256& second)
{
    const __m256 x = _mm256_set_m128(two_pairs(f, p + 4), two_pairs(f, p));
    const __m256 y = _mm256_set_m128(two_pairs(f, p + 6), two_pairs(f, p + 2));
    first = _mm256_shuffle_ps(x, y, 0x88);
    second = _mm256_shuffle_ps(x, y, 0xdd);
}

SCAN_AVX2_FN __m256 octet_value(const run_group& g, int j, const float* f)
{
    __m256 a0, a1, b0, b1;
    octet_pairs(f, g.a + j, a0, a1);
    octet_pairs(f, g.b + j, b0, b1);
    __m256 v = _mm256_add_ps(_mm256_mul_ps(_mm256_load_ps(g.w[0] + j), a0),
                             _mm256_mul_ps(_mm256_load_ps(g.w[1] + j), b0));
    v = _mm256_add_ps(v, _mm256_mul_ps(_mm256_load_ps(g.w[2] + j), a1));
    return _mm256_add_ps(v, _mm256_mul_ps(_mm256_load_ps(g.w[3] + j), b1));
}

SCAN_AVX2_FN void group_avx2(const run_group& g, int lo, int hi, const float* f, float* o)
{
    for (int h = lo & ~7; h < hi; h += 8) {
        if (h >= lo && h + 8 <= hi)
            _mm256_storeu_ps(o + h, octet_value(g, h, f));
        else
            group_sse2(g, std::max(h, lo), std::min(h + 8, hi), f, o);
    }
}

// ---- Sixteen lanes (AVX-512) ----------------------------------------------

// Window positions of one side: a - first, or a - second + 16 on the lanes
// of the mask.
SCAN_AVX512_FN __m512i window_positions(const int* offsets, int first, int second,
                                        std::uint16_t mask)
{
    const __m512i a = _mm512_load_si512(offsets);
    return _mm512_mask_sub_epi32(_mm512_sub_epi32(a, _mm512_set1_epi32(first)), mask, a,
                                 _mm512_set1_epi32(second - group_lanes));
}

// One side's samples and the next ones, from its two windows.
SCAN_AVX512_FN void window_pairs(const float* f, const int* offsets, int first, int second,
                                 std::uint16_t mask, __m512& samples, __m512& next)
{
    const __m512i at = window_positions(offsets, first, second, mask);
    const __m512 w0 = _mm512_loadu_ps(f + first);
    const __m512 w1 = _mm512_loadu_ps(f + second);
    samples = _mm512_permutex2var_ps(w0, at, w1);
    next = _mm512_permutex2var_ps(w0, _mm512_add_epi32(at, _mm512_set1_epi32(1)), w1);
}

// (The zero-masking form with every lane kept: the same instruction, without
// the undefined pass-through operand that GCC 12 warns about once inlined.)
SCAN_AVX512_FN __m512 join(__m256 lo, __m256 hi)
{
    return _mm512_castpd_ps(_mm512_maskz_insertf64x4(
        0xff, _mm512_castpd256_pd512(_mm256_castps_pd(lo)), _mm256_castps_pd(hi), 1));
}

SCAN_AVX512_FN void pairs16(const float* f, const int* p, __m512& first, __m512& second)
{
    __m256 f0, s0, f1, s1;
    octet_pairs(f, p, f0, s0);
    octet_pairs(f, p + 8, f1, s1);
    first = join(f0, f1);
    second = join(s0, s1);
}

SCAN_AVX512_FN __m512 group_value(const run_group& g, const group_windows& w, const float* f)
{
    __m512 a0, a1, b0, b1;
    if (w.narrow) {
        window_pairs(f, g.a, w.a_first, w.a_second, w.a_mask, a0, a1);
        window_pairs(f, g.b, w.b_first, w.b_second, w.b_mask, b0, b1);
    } else {
        pairs16(f, g.a, a0, a1);
        pairs16(f, g.b, b0, b1);
    }
    __m512 v = _mm512_add_ps(_mm512_mul_ps(_mm512_load_ps(g.w[0]), a0),
                             _mm512_mul_ps(_mm512_load_ps(g.w[1]), b0));
    v = _mm512_add_ps(v, _mm512_mul_ps(_mm512_load_ps(g.w[2]), a1));
    return _mm512_add_ps(v, _mm512_mul_ps(_mm512_load_ps(g.w[3]), b1));
}

SCAN_AVX512_FN void group_avx512(const run_group& g, const group_windows& w, int lo, int hi,
                                 const float* f, float* o)
{
    const __m512 v = group_value(g, w, f);
    if (lo == 0 && hi == group_lanes) {
        _mm512_storeu_ps(o, v);
    } else {
        const unsigned int lanes = ((1u << hi) - 1u) & ~((1u << lo) - 1u);
        _mm512_mask_storeu_ps(o, static_cast<__mmask16>(lanes), v);
    }
}

// ---- The runs --------------------------------------------------------------

// Lanes [from, to) over the groups from g on, group by group.
#define SCAN_RUN_BODY(GROUP_CALL)                                                                  \
    for (; to > 0; ++g, ++w, out += group_lanes, from = 0, to -= group_lanes) {                    \
        const int hi = std::min(to, group_lanes);                                                  \
        GROUP_CALL;                                                                                \
    }

void run_sse2(const run_group* g, const group_windows* w, int from, int to, const float* frame,
              float* out)
{
    SCAN_RUN_BODY(group_sse2(*g, from, hi, frame, out))
}

__attribute__((target("avx2"))) void run_avx2(const run_group* g, const group_windows* w,
                                              int from, int to, const float* frame, float* out)
{
    SCAN_RUN_BODY(group_avx2(*g, from, hi, frame, out))
}

__attribute__((target("avx512f"))) void run_avx512(const run_group* g, const group_windows* w,
                                                   int from, int to, const float* frame,
                                                   float* out)
{
    SCAN_RUN_BODY(group_avx512(*g, *w, from, hi, frame, out))
}

#undef SCAN_RUN_BODY

} // namespace

const run_kernels& kernels(cpu_dispatch::isa set)
{
    static const run_kernels sse2_set = {run_sse2};
    static const run_kernels avx2_set = {run_avx2};
    static const run_kernels avx512_set = {run_avx512};
    return cpu_dispatch::pick(set, sse2_set, avx2_set, avx512_set);
}

const run_kernels& active_kernels()
{
    return kernels(cpu_dispatch::active());
}

} // namespace scan
} // namespace echo_processing
