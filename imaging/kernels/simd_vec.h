// SPDX-License-Identifier: Apache-2.0
// Thin wrappers over the x86-64 vector registers used by the filter,
// gray-level and scan-conversion kernels: 4-lane SSE2 (the baseline of every
// x86-64 machine), 8-lane AVX2 and 16-lane AVX-512 (foundation subset),
// chosen at run time.
//
// Everything here has internal linkage, and the AVX2 and AVX-512 wrappers
// are compiled for their set inside a target region (SIMD_TARGET_BEGIN/END):
// no definition shared between translation units is ever compiled for them.
// The kernels built on them are written once (the *_body.inc files) and
// compiled once per instruction set (simd_sets.inc). No FMA is used
// anywhere: every product is rounded before it is added.
//
// Internal header: only the kernel sources include it.
#ifndef IMAGING_KERNELS_SIMD_VEC_H
#define IMAGING_KERNELS_SIMD_VEC_H

#include <immintrin.h>

#include <cstdint>

// A region of functions compiled for one instruction set ("avx2",
// "avx512f"): every function defined between SIMD_TARGET_BEGIN(set) and
// SIMD_TARGET_END gets that target, templates and member functions of the
// structs defined there included (GCC and clang, which spell it
// differently). A kernel left outside its set's region would not compile:
// it could not inline the set's wrappers, which are always inlined.
#define SIMD_PRAGMA(text) _Pragma(#text)
#if defined(__clang__)
#define SIMD_TARGET_BEGIN(set)                                                                     \
    SIMD_PRAGMA(clang attribute push(__attribute__((target(set))), apply_to = function))
#define SIMD_TARGET_END SIMD_PRAGMA(clang attribute pop)
#else
#define SIMD_TARGET_BEGIN(set) SIMD_PRAGMA(GCC push_options) SIMD_PRAGMA(GCC target(set))
#define SIMD_TARGET_END SIMD_PRAGMA(GCC pop_options)
#endif

// The wrappers always vanish into their callers.
#define SIMD_FN inline __attribute__((always_inline))

namespace echo_processing {
namespace simd {
namespace {

// ---- SSE2, 4 lanes --------------------------------------------------------

struct vf4 {
    __m128 r;
};
struct vi4 {
    __m128i r;
};

SIMD_FN vf4 vload(const float* p, vf4) { return {_mm_loadu_ps(p)}; }
SIMD_FN void vstore(float* p, vf4 a) { _mm_storeu_ps(p, a.r); }
// Holds a in a register at this point: a loaded vector that several products
// read is then loaded once, where the compiler would otherwise fold the load
// into each product as a memory operand.
SIMD_FN void keep_in_register(vf4& a) { asm("" : "+x"(a.r)); }
SIMD_FN void vstore(int* p, vi4 a) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), a.r); }
// p aligned to the vector's size.
SIMD_FN vf4 vload_aligned(const float* p, vf4) { return {_mm_load_ps(p)}; }
// Pair loads: for each lane i, f[p[i]] in `first` and f[p[i] + 1] in
// `second`. SSE2 reads two pairs into one register (f[q] and f[q + 1] into
// the two low lanes, the others cleared without depending on what the
// register held, or into the two high ones; __m128i and __m64 may alias the
// floats) and splits the pairs' first and second samples apart.
SIMD_FN __m128 low_pair(const float* f, int q)
{
    return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(f + q)));
}
SIMD_FN __m128 two_pairs(const float* f, const int* p)
{
    return _mm_loadh_pi(low_pair(f, p[0]), reinterpret_cast<const __m64*>(f + p[1]));
}
SIMD_FN void vload_pairs(const float* f, const int* p, vf4& first, vf4& second)
{
    const __m128 lo = two_pairs(f, p);
    const __m128 hi = two_pairs(f, p + 2);
    first = {_mm_shuffle_ps(lo, hi, 0x88)};
    second = {_mm_shuffle_ps(lo, hi, 0xdd)};
}
// The first n lanes (0 < n < lane count) of p, the others 0; and the first n
// lanes of a stored, nothing written beyond.
SIMD_FN vf4 vload_first(const float* p, int n, vf4)
{
    alignas(16) float v[4] = {};
    for (int i = 0; i < n; ++i)
        v[i] = p[i];
    return {_mm_load_ps(v)};
}
SIMD_FN void vstore_first(int* p, vi4 a, int n)
{
    alignas(16) int v[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(v), a.r);
    for (int i = 0; i < n; ++i)
        p[i] = v[i];
}
// The second argument only names the vector type.
SIMD_FN vf4 vset(float v, vf4) { return {_mm_set1_ps(v)}; }
SIMD_FN vi4 vseti(int v, vi4) { return {_mm_set1_epi32(v)}; }
SIMD_FN vf4 operator+(vf4 a, vf4 b) { return {_mm_add_ps(a.r, b.r)}; }
SIMD_FN vf4 operator-(vf4 a, vf4 b) { return {_mm_sub_ps(a.r, b.r)}; }
SIMD_FN vf4 operator*(vf4 a, vf4 b) { return {_mm_mul_ps(a.r, b.r)}; }
SIMD_FN vf4 operator/(vf4 a, vf4 b) { return {_mm_div_ps(a.r, b.r)}; }
// a < b ? a : b and a > b ? a : b, lane by lane: b when the two compare
// equal (+0 and -0) or either is a NaN.
SIMD_FN vf4 vmin(vf4 a, vf4 b) { return {_mm_min_ps(a.r, b.r)}; }
SIMD_FN vf4 vmax(vf4 a, vf4 b) { return {_mm_max_ps(a.r, b.r)}; }
// Lane masks (all bits set where true), as floats.
SIMD_FN vf4 mask_ge(vf4 a, vf4 b) { return {_mm_cmpge_ps(a.r, b.r)}; }
SIMD_FN vf4 mask_eq(vf4 a, vf4 b) { return {_mm_cmpeq_ps(a.r, b.r)}; }
SIMD_FN vf4 mask_or(vf4 a, vf4 b) { return {_mm_or_ps(a.r, b.r)}; }
SIMD_FN int mask_bits(vf4 m) { return _mm_movemask_ps(m.r); }
// A mask with no lane set; the argument only names the mask type.
SIMD_FN vf4 no_lanes(vf4) { return {_mm_setzero_ps()}; }
// Bitwise or of the values, and the lanes whose sign bit is set.
SIMD_FN vf4 vor(vf4 a, vf4 b) { return {_mm_or_ps(a.r, b.r)}; }
SIMD_FN int sign_bits(vf4 a) { return _mm_movemask_ps(a.r); }
// Lanes holding exactly the bits of -0.
SIMD_FN vf4 mask_negative_zero(vf4 a)
{
    const __m128i sign = _mm_set1_epi32(static_cast<int>(0x80000000u));
    return {_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_castps_si128(a.r), sign))};
}
// Truncation toward zero; the caller keeps the values within int range.
SIMD_FN vi4 vtrunc(vf4 a) { return {_mm_cvttps_epi32(a.r)}; }
SIMD_FN vf4 vfloat(vi4 a) { return {_mm_cvtepi32_ps(a.r)}; }
// m ? if_true : if_false lane by lane, with m a lane mask.
SIMD_FN vi4 select_lanes(vf4 m, vi4 if_true, vi4 if_false)
{
    const __m128i mi = _mm_castps_si128(m.r);
    return {_mm_or_si128(_mm_andnot_si128(mi, if_false.r), _mm_and_si128(mi, if_true.r))};
}
SIMD_FN vi4 operator+(vi4 a, vi4 b) { return {_mm_add_epi32(a.r, b.r)}; }
SIMD_FN vi4 operator&(vi4 a, vi4 b) { return {_mm_and_si128(a.r, b.r)}; }
SIMD_FN vi4 shift_right(vi4 a, int n) { return {_mm_srli_epi32(a.r, n)}; }
// Logical right shift by a count known only at run time.
SIMD_FN vi4 shift_right_by(vi4 a, int n) { return {_mm_srl_epi32(a.r, _mm_cvtsi32_si128(n))}; }
SIMD_FN vi4 operator-(vi4 a, vi4 b) { return {_mm_sub_epi32(a.r, b.r)}; }
// The bits of each float lane, as an int lane.
SIMD_FN vi4 bits_of(vf4 a) { return {_mm_castps_si128(a.r)}; }
// Lanes where a > b as signed ints, as a mask.
SIMD_FN vf4 mask_gt(vi4 a, vi4 b) { return {_mm_castsi128_ps(_mm_cmpgt_epi32(a.r, b.r))}; }
// The smaller of a and b as unsigned ints (SSE2 compares signed only: both
// are moved by 2^31 first).
SIMD_FN vi4 min_unsigned(vi4 a, vi4 b)
{
    const __m128i flip = _mm_set1_epi32(static_cast<int>(0x80000000u));
    const __m128i b_smaller = _mm_cmpgt_epi32(_mm_xor_si128(a.r, flip), _mm_xor_si128(b.r, flip));
    return {_mm_or_si128(_mm_andnot_si128(b_smaller, a.r), _mm_and_si128(b_smaller, b.r))};
}
// table[index] lane by lane (SSE2 has no gather).
SIMD_FN vi4 vgather(const int32_t* table, vi4 index)
{
    alignas(16) int i[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(i), index.r);
    return {_mm_setr_epi32(table[i[0]], table[i[1]], table[i[2]], table[i[3]])};
}

// ---- AVX2, 8 lanes --------------------------------------------------------

SIMD_TARGET_BEGIN("avx2")

struct vf8 {
    __m256 r;
};
struct vi8 {
    __m256i r;
};

SIMD_FN vf8 vload(const float* p, vf8) { return {_mm256_loadu_ps(p)}; }
SIMD_FN void vstore(float* p, vf8 a) { _mm256_storeu_ps(p, a.r); }
SIMD_FN void keep_in_register(vf8& a) { asm("" : "+x"(a.r)); }
SIMD_FN void vstore(int* p, vi8 a) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), a.r); }
// Lanes below n set: masked loads and stores touch nothing beyond them.
SIMD_FN __m256i first_lanes(int n)
{
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}
SIMD_FN vf8 vload_first(const float* p, int n, vf8)
{
    return {_mm256_maskload_ps(p, first_lanes(n))};
}
SIMD_FN void vstore_first(int* p, vi8 a, int n) { _mm256_maskstore_epi32(p, first_lanes(n), a.r); }
SIMD_FN vf8 vload_aligned(const float* p, vf8) { return {_mm256_load_ps(p)}; }
// Four pairs in each half, from the SSE2 pair reads.
SIMD_FN void vload_pairs(const float* f, const int* p, vf8& first, vf8& second)
{
    const __m256 x = _mm256_set_m128(two_pairs(f, p + 4), two_pairs(f, p));
    const __m256 y = _mm256_set_m128(two_pairs(f, p + 6), two_pairs(f, p + 2));
    first = {_mm256_shuffle_ps(x, y, 0x88)};
    second = {_mm256_shuffle_ps(x, y, 0xdd)};
}
SIMD_FN vf8 vset(float v, vf8) { return {_mm256_set1_ps(v)}; }
SIMD_FN vi8 vseti(int v, vi8) { return {_mm256_set1_epi32(v)}; }
SIMD_FN vf8 operator+(vf8 a, vf8 b) { return {_mm256_add_ps(a.r, b.r)}; }
SIMD_FN vf8 operator-(vf8 a, vf8 b) { return {_mm256_sub_ps(a.r, b.r)}; }
SIMD_FN vf8 operator*(vf8 a, vf8 b) { return {_mm256_mul_ps(a.r, b.r)}; }
SIMD_FN vf8 operator/(vf8 a, vf8 b) { return {_mm256_div_ps(a.r, b.r)}; }
SIMD_FN vf8 vmin(vf8 a, vf8 b) { return {_mm256_min_ps(a.r, b.r)}; }
SIMD_FN vf8 vmax(vf8 a, vf8 b) { return {_mm256_max_ps(a.r, b.r)}; }
SIMD_FN vf8 mask_ge(vf8 a, vf8 b) { return {_mm256_cmp_ps(a.r, b.r, _CMP_GE_OQ)}; }
SIMD_FN vf8 mask_eq(vf8 a, vf8 b) { return {_mm256_cmp_ps(a.r, b.r, _CMP_EQ_OQ)}; }
SIMD_FN vf8 mask_or(vf8 a, vf8 b) { return {_mm256_or_ps(a.r, b.r)}; }
SIMD_FN int mask_bits(vf8 m) { return _mm256_movemask_ps(m.r); }
SIMD_FN vf8 no_lanes(vf8) { return {_mm256_setzero_ps()}; }
SIMD_FN vf8 vor(vf8 a, vf8 b) { return {_mm256_or_ps(a.r, b.r)}; }
SIMD_FN int sign_bits(vf8 a) { return _mm256_movemask_ps(a.r); }
SIMD_FN vf8 mask_negative_zero(vf8 a)
{
    const __m256i sign = _mm256_set1_epi32(static_cast<int>(0x80000000u));
    return {_mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_castps_si256(a.r), sign))};
}
SIMD_FN vi8 vtrunc(vf8 a) { return {_mm256_cvttps_epi32(a.r)}; }
SIMD_FN vf8 vfloat(vi8 a) { return {_mm256_cvtepi32_ps(a.r)}; }
SIMD_FN vi8 select_lanes(vf8 m, vi8 if_true, vi8 if_false)
{
    return {_mm256_blendv_epi8(if_false.r, if_true.r, _mm256_castps_si256(m.r))};
}
SIMD_FN vi8 operator+(vi8 a, vi8 b) { return {_mm256_add_epi32(a.r, b.r)}; }
SIMD_FN vi8 operator&(vi8 a, vi8 b) { return {_mm256_and_si256(a.r, b.r)}; }
SIMD_FN vi8 shift_right(vi8 a, int n) { return {_mm256_srli_epi32(a.r, n)}; }
SIMD_FN vi8 shift_right_by(vi8 a, int n) { return {_mm256_srl_epi32(a.r, _mm_cvtsi32_si128(n))}; }
SIMD_FN vi8 operator-(vi8 a, vi8 b) { return {_mm256_sub_epi32(a.r, b.r)}; }
SIMD_FN vi8 bits_of(vf8 a) { return {_mm256_castps_si256(a.r)}; }
SIMD_FN vf8 mask_gt(vi8 a, vi8 b) { return {_mm256_castsi256_ps(_mm256_cmpgt_epi32(a.r, b.r))}; }
SIMD_FN vi8 min_unsigned(vi8 a, vi8 b) { return {_mm256_min_epu32(a.r, b.r)}; }
SIMD_FN vi8 vgather(const int32_t* table, vi8 index)
{
    return {_mm256_i32gather_epi32(table, index.r, 4)};
}

SIMD_TARGET_END

// ---- AVX-512, 16 lanes ----------------------------------------------------
//
// Comparisons give mask registers (mk16) rather than vector masks; only the
// foundation subset (avx512f) is used. Some operations go through the
// zero-masking intrinsics with every lane kept: the same instruction, without
// the undefined pass-through operand that GCC 12 warns about once inlined.

SIMD_TARGET_BEGIN("avx512f")

constexpr __mmask16 all_lanes = 0xffff;

struct vf16 {
    __m512 r;
};
struct vi16 {
    __m512i r;
};
struct mk16 {
    __mmask16 k;
};

SIMD_FN vf16 vload(const float* p, vf16) { return {_mm512_loadu_ps(p)}; }
SIMD_FN void vstore(float* p, vf16 a) { _mm512_storeu_ps(p, a.r); }
SIMD_FN void keep_in_register(vf16& a) { asm("" : "+v"(a.r)); }
// p aligned to 64 bytes.
SIMD_FN void vstore_aligned(float* p, vf16 a) { _mm512_store_ps(p, a.r); }
SIMD_FN void vstore(int* p, vi16 a) { _mm512_storeu_si512(p, a.r); }
SIMD_FN vf16 vset(float v, vf16) { return {_mm512_set1_ps(v)}; }
SIMD_FN vi16 vseti(int v, vi16) { return {_mm512_set1_epi32(v)}; }
SIMD_FN __mmask16 first_lanes16(int n) { return static_cast<__mmask16>((1u << n) - 1u); }
SIMD_FN vf16 vload_first(const float* p, int n, vf16)
{
    return {_mm512_maskz_loadu_ps(first_lanes16(n), p)};
}
SIMD_FN void vstore_first(int* p, vi16 a, int n)
{
    _mm512_mask_storeu_epi32(p, first_lanes16(n), a.r);
}
SIMD_FN vf16 vload_aligned(const float* p, vf16) { return {_mm512_load_ps(p)}; }
SIMD_FN vi16 vload_aligned(const int* p, vi16) { return {_mm512_load_si512(p)}; }
// Lanes lo .. hi-1 of a stored at p + lo .. p + hi-1 (0 <= lo < hi <= 16),
// nothing written outside them.
SIMD_FN void vstore_lanes(float* p, vf16 a, int lo, int hi)
{
    const unsigned int lanes = ((1u << hi) - 1u) & ~((1u << lo) - 1u);
    _mm512_mask_storeu_ps(p, static_cast<__mmask16>(lanes), a.r);
}
// The two 8-lane halves, low and high, as one vector (every one of the
// eight 64-bit lanes kept).
SIMD_FN vf16 join(vf8 lo, vf8 hi)
{
    return {_mm512_castpd_ps(_mm512_maskz_insertf64x4(
        0xff, _mm512_castpd256_pd512(_mm256_castps_pd(lo.r)), _mm256_castps_pd(hi.r), 1))};
}
// Eight pairs in each half, from the AVX2 pair reads.
SIMD_FN void vload_pairs(const float* f, const int* p, vf16& first, vf16& second)
{
    vf8 f0, s0, f1, s1;
    vload_pairs(f, p, f0, s0);
    vload_pairs(f, p + 8, f1, s1);
    first = join(f0, f1);
    second = join(s0, s1);
}
// The mask of the lanes whose bit is set in `bits`.
SIMD_FN mk16 lanes_of_bits(int bits, mk16) { return {static_cast<__mmask16>(bits)}; }
SIMD_FN vf16 operator+(vf16 a, vf16 b) { return {_mm512_add_ps(a.r, b.r)}; }
SIMD_FN vf16 operator-(vf16 a, vf16 b) { return {_mm512_sub_ps(a.r, b.r)}; }
SIMD_FN vf16 operator*(vf16 a, vf16 b) { return {_mm512_mul_ps(a.r, b.r)}; }
SIMD_FN vf16 operator/(vf16 a, vf16 b) { return {_mm512_div_ps(a.r, b.r)}; }
SIMD_FN vf16 vmin(vf16 a, vf16 b) { return {_mm512_maskz_min_ps(all_lanes, a.r, b.r)}; }
SIMD_FN vf16 vmax(vf16 a, vf16 b) { return {_mm512_maskz_max_ps(all_lanes, a.r, b.r)}; }
SIMD_FN mk16 mask_ge(vf16 a, vf16 b) { return {_mm512_cmp_ps_mask(a.r, b.r, _CMP_GE_OQ)}; }
SIMD_FN mk16 mask_eq(vf16 a, vf16 b) { return {_mm512_cmp_ps_mask(a.r, b.r, _CMP_EQ_OQ)}; }
SIMD_FN mk16 mask_or(mk16 a, mk16 b) { return {static_cast<__mmask16>(a.k | b.k)}; }
SIMD_FN int mask_bits(mk16 m) { return static_cast<int>(m.k); }
SIMD_FN mk16 no_lanes(mk16) { return {0}; }
SIMD_FN vf16 vor(vf16 a, vf16 b)
{
    return {
        _mm512_castsi512_ps(_mm512_or_si512(_mm512_castps_si512(a.r), _mm512_castps_si512(b.r)))};
}
SIMD_FN int sign_bits(vf16 a)
{
    return static_cast<int>(
        _mm512_cmplt_epi32_mask(_mm512_castps_si512(a.r), _mm512_setzero_si512()));
}
SIMD_FN mk16 mask_negative_zero(vf16 a)
{
    const __m512i sign = _mm512_set1_epi32(static_cast<int>(0x80000000u));
    return {_mm512_cmpeq_epi32_mask(_mm512_castps_si512(a.r), sign)};
}
// Lanes K .. K+15 of the 32 lanes of `before` followed by `after`.
template <int K>
SIMD_FN vf16 lanes_from(vf16 before, vf16 after)
{
    static_assert(K > 0 && K < 16, "lanes 1 to 15");
    return {_mm512_castsi512_ps(_mm512_maskz_alignr_epi32(all_lanes, _mm512_castps_si512(after.r),
                                                          _mm512_castps_si512(before.r), K))};
}
// The index that picks lanes k .. k+15 (0 <= k < 16) of the 32 lanes of a
// vector followed by the next, for lanes_at; k known only at run time.
SIMD_FN vi16 shift_index(int k)
{
    return {_mm512_add_epi32(_mm512_set1_epi32(k), _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9,
                                                                     10, 11, 12, 13, 14, 15))};
}
// Lane index[l] (0 to 31) of the 32 lanes of `before` followed by `after`, in
// each lane l.
SIMD_FN vf16 lanes_at(vf16 before, vf16 after, vi16 index)
{
    return {_mm512_permutex2var_ps(before.r, index.r, after.r)};
}
SIMD_FN vi16 vtrunc(vf16 a) { return {_mm512_maskz_cvttps_epi32(all_lanes, a.r)}; }
SIMD_FN vf16 vfloat(vi16 a) { return {_mm512_maskz_cvtepi32_ps(all_lanes, a.r)}; }
SIMD_FN vi16 select_lanes(mk16 m, vi16 if_true, vi16 if_false)
{
    return {_mm512_mask_blend_epi32(m.k, if_false.r, if_true.r)};
}
SIMD_FN vi16 operator+(vi16 a, vi16 b) { return {_mm512_add_epi32(a.r, b.r)}; }
SIMD_FN vi16 operator&(vi16 a, vi16 b) { return {_mm512_and_si512(a.r, b.r)}; }
SIMD_FN vi16 shift_right(vi16 a, int n)
{
    return {_mm512_maskz_srli_epi32(all_lanes, a.r, static_cast<unsigned int>(n))};
}
SIMD_FN vi16 shift_right_by(vi16 a, int n)
{
    return {_mm512_maskz_srl_epi32(all_lanes, a.r, _mm_cvtsi32_si128(n))};
}
SIMD_FN vi16 operator-(vi16 a, vi16 b) { return {_mm512_sub_epi32(a.r, b.r)}; }
SIMD_FN vi16 bits_of(vf16 a) { return {_mm512_castps_si512(a.r)}; }
SIMD_FN mk16 mask_gt(vi16 a, vi16 b) { return {_mm512_cmpgt_epi32_mask(a.r, b.r)}; }
SIMD_FN vi16 min_unsigned(vi16 a, vi16 b) { return {_mm512_maskz_min_epu32(all_lanes, a.r, b.r)}; }
SIMD_FN vi16 vgather(const int32_t* table, vi16 index)
{
    return {_mm512_mask_i32gather_epi32(_mm512_setzero_si512(), all_lanes, index.r, table, 4)};
}

SIMD_TARGET_END

} // namespace

// What a kernel body is written with, for each set: the wrappers above, V
// the float vector, VI the int vector, M the lane mask that comparisons give,
// LANES the lane count, and what the set can do beyond the wrappers that
// every set has:
// - HAS_32_REGISTERS: 32 vector registers (else 16), room to keep more
//   vectors from one step of a loop to the next;
// - HAS_TWO_REGISTER_PERMUTE: any lanes of two vectors gathered into one
//   (lanes_from, lanes_at, shift_index), with the set's aligned store
//   (vstore_aligned), the int load (vload_aligned of int) and the mask of
//   given lanes (lanes_of_bits);
// - HAS_LANE_MASKS: mask registers, with which a store of some lanes of a
//   vector (vstore_lanes) costs no more than a whole one.
// A body tests these rather than LANES, and keeps the code that needs one in
// a template or behind `if constexpr` so that the other sets never compile
// it. A body's namespace takes one set with `using namespace simd::<set>_set;`.
namespace sse2_set {
using namespace simd;
using V = vf4;
using VI = vi4;
using M = vf4;
constexpr int LANES = 4;
constexpr bool HAS_32_REGISTERS = false;
constexpr bool HAS_TWO_REGISTER_PERMUTE = false;
constexpr bool HAS_LANE_MASKS = false;
} // namespace sse2_set

namespace avx2_set {
using namespace simd;
using V = vf8;
using VI = vi8;
using M = vf8;
constexpr int LANES = 8;
constexpr bool HAS_32_REGISTERS = false;
constexpr bool HAS_TWO_REGISTER_PERMUTE = false; // its permutations take one register
constexpr bool HAS_LANE_MASKS = false;           // its masks are vectors
} // namespace avx2_set

namespace avx512_set {
using namespace simd;
using V = vf16;
using VI = vi16;
using M = mk16;
constexpr int LANES = 16;
constexpr bool HAS_32_REGISTERS = true;
constexpr bool HAS_TWO_REGISTER_PERMUTE = true;
constexpr bool HAS_LANE_MASKS = true;
} // namespace avx512_set

} // namespace simd
} // namespace echo_processing

#endif // IMAGING_KERNELS_SIMD_VEC_H
