#include "engine/artwork/resample_wide.hpp"

#include <cstdlib>

#if defined(__x86_64__)
// The header's conversions start from an "undefined" register, which this
// compiler reports as maybe used uninitialized once they are inlined.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#define VELMORA_RESAMPLE_WIDE 1
#endif

namespace velmora::engine::artwork::resample_wide {

#if defined(VELMORA_RESAMPLE_WIDE)

// These registers come with a fused multiply-add the compiler would use for
// a multiply and an add; it rounds once where the narrower loops round twice.
#define WIDE __attribute__((target("avx512f"), optimize("fp-contract=off")))

bool available() noexcept {
    static const bool has = __builtin_cpu_supports("avx512f");
    return has;
}

namespace {

// Sixteen registers of sixteen floats, turned so that lane j of register i
// becomes lane i of register j.
[[gnu::always_inline]] WIDE inline void transpose(__m512 (&r)[kRows]) {
    __m512 t[kRows];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        t[2 * i] = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
    }
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        r[4 * i] = _mm512_shuffle_ps(t[4 * i], t[4 * i + 2], _MM_SHUFFLE(1, 0, 1, 0));
        r[4 * i + 1] = _mm512_shuffle_ps(t[4 * i], t[4 * i + 2], _MM_SHUFFLE(3, 2, 3, 2));
        r[4 * i + 2] = _mm512_shuffle_ps(t[4 * i + 1], t[4 * i + 3], _MM_SHUFFLE(1, 0, 1, 0));
        r[4 * i + 3] = _mm512_shuffle_ps(t[4 * i + 1], t[4 * i + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h)
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
            t[8 * h + i] = _mm512_shuffle_f32x4(r[8 * h + i], r[8 * h + i + 4], 0x88);
            t[8 * h + i + 4] = _mm512_shuffle_f32x4(r[8 * h + i], r[8 * h + i + 4], 0xdd);
        }
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        r[i] = _mm512_shuffle_f32x4(t[i], t[i + 8], 0x88);
        r[i + 8] = _mm512_shuffle_f32x4(t[i], t[i + 8], 0xdd);
    }
}

// to_sample on sixteen lanes: toward zero, up from a half, 0 for what is not
// above 0 (NaN too), 255 from 255 on.
[[gnu::always_inline]] WIDE inline __m512i rounded(__m512 v) {
    __m512i whole = _mm512_cvttps_epi32(v);
    const __m512 part = _mm512_sub_ps(v, _mm512_cvtepi32_ps(whole));
    whole = _mm512_mask_add_epi32(whole, _mm512_cmp_ps_mask(part, _mm512_set1_ps(0.5f), _CMP_GE_OQ), whole,
                                  _mm512_set1_epi32(1));
    whole = _mm512_maskz_mov_epi32(_mm512_cmp_ps_mask(v, _mm512_setzero_ps(), _CMP_GT_OQ), whole);
    return _mm512_mask_mov_epi32(whole, _mm512_cmp_ps_mask(v, _mm512_set1_ps(255.0f), _CMP_GE_OQ),
                                 _mm512_set1_epi32(255));
}

// Taps past the last nonzero weight of any of `count` positions are left
// out; a zero weight before it adds +0 to a sum that is never -0 (a sum
// from +0 is -0 only if every term was), so every sum stays the same
// without a branch per tap.
std::size_t used_taps(const float* weight, std::size_t per, std::size_t count) {
    std::size_t used = 0;
    for (std::size_t p = 0; p < count; ++p)
        for (std::size_t k = per; k > used; --k)
            if (weight[p * per + k - 1] != 0.0f) {
                used = k;
                break;
            }
    return used;
}

}  // namespace

WIDE void spread_rows(const std::uint8_t* const* src, std::size_t n_samples, float* block) {
    std::size_t i = 0;
    // Sixteen samples of the sixteen rows at a time: widened row by row, then
    // turned so that each register holds one sample's sixteen rows.
    for (; i + 16 <= n_samples; i += 16) {
        __m512 r[kRows];
#pragma GCC unroll 16
        for (std::size_t row = 0; row < kRows; ++row)
            r[row] = _mm512_cvtepi32_ps(
                _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src[row] + i))));
        transpose(r);
#pragma GCC unroll 16
        for (std::size_t j = 0; j < kRows; ++j) _mm512_storeu_ps(block + (i + j) * kRows, r[j]);
    }
    for (; i < n_samples; ++i)
        for (std::size_t r = 0; r < kRows; ++r) block[i * kRows + r] = static_cast<float>(src[r][i]);
}

WIDE void across_rgb(const float* block, const float* weight, const std::uint32_t* index, std::size_t per,
                     std::uint32_t width, float* cols, float* rows, std::size_t out_stride, std::size_t n) {
    // Each output pixel's three sums over the block's sixteen rows, one
    // register a channel, kept sample by sample as the block is.
    const std::size_t used = used_taps(weight, per, width);
    for (std::uint32_t x = 0; x < width; ++x) {
        const float* wt = weight + x * per;
        const std::uint32_t* at = index + x * per;
        __m512 s0 = _mm512_setzero_ps(), s1 = s0, s2 = s0;
        for (std::size_t k = 0; k < used; ++k) {
            const __m512 w = _mm512_set1_ps(wt[k]);
            const float* from = block + std::size_t(at[k]) * 3 * kRows;
            s0 = _mm512_add_ps(s0, _mm512_mul_ps(w, _mm512_loadu_ps(from)));
            s1 = _mm512_add_ps(s1, _mm512_mul_ps(w, _mm512_loadu_ps(from + kRows)));
            s2 = _mm512_add_ps(s2, _mm512_mul_ps(w, _mm512_loadu_ps(from + 2 * kRows)));
        }
        float* to = cols + std::size_t(x) * 3 * kRows;
        _mm512_storeu_ps(to, s0);
        _mm512_storeu_ps(to + kRows, s1);
        _mm512_storeu_ps(to + 2 * kRows, s2);
    }
    // Then turned back into rows, sixteen samples of each at a time.
    const std::size_t samples = std::size_t(width) * 3;
    std::size_t i = 0;
    for (; i + kRows <= samples; i += kRows) {
        __m512 r[kRows];
#pragma GCC unroll 16
        for (std::size_t j = 0; j < kRows; ++j) r[j] = _mm512_loadu_ps(cols + (i + j) * kRows);
        transpose(r);
        for (std::size_t row = 0; row < n; ++row) _mm512_storeu_ps(rows + row * out_stride + i, r[row]);
    }
    for (; i < samples; ++i)
        for (std::size_t row = 0; row < n; ++row) rows[row * out_stride + i] = cols[i * kRows + row];
}

WIDE std::size_t down_row(const float* rows, const float* wt, const std::uint32_t* at, std::size_t per,
                          std::size_t stride, std::uint8_t* dst) {
    const std::size_t used = used_taps(wt, per, 1);
    std::size_t i = 0;
    for (; i + 64 <= stride; i += 64) {
        __m512 s0 = _mm512_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
        for (std::size_t k = 0; k < used; ++k) {
            const __m512 w = _mm512_set1_ps(wt[k]);
            const float* from = rows + std::size_t(at[k]) * stride + i;
            s0 = _mm512_add_ps(s0, _mm512_mul_ps(w, _mm512_loadu_ps(from)));
            s1 = _mm512_add_ps(s1, _mm512_mul_ps(w, _mm512_loadu_ps(from + 16)));
            s2 = _mm512_add_ps(s2, _mm512_mul_ps(w, _mm512_loadu_ps(from + 32)));
            s3 = _mm512_add_ps(s3, _mm512_mul_ps(w, _mm512_loadu_ps(from + 48)));
        }
        _mm512_mask_cvtepi32_storeu_epi8(dst + i, 0xFFFF, rounded(s0));
        _mm512_mask_cvtepi32_storeu_epi8(dst + i + 16, 0xFFFF, rounded(s1));
        _mm512_mask_cvtepi32_storeu_epi8(dst + i + 32, 0xFFFF, rounded(s2));
        _mm512_mask_cvtepi32_storeu_epi8(dst + i + 48, 0xFFFF, rounded(s3));
    }
    // The rest sixteen at a time, the last lanes masked off (neither read nor written).
    for (; i < stride; i += 16) {
        const std::size_t left = stride - i;
        const auto lanes = static_cast<__mmask16>(left >= 16 ? 0xFFFFu : (1u << left) - 1);
        __m512 sum = _mm512_setzero_ps();
        for (std::size_t k = 0; k < used; ++k)
            sum = _mm512_add_ps(
                sum, _mm512_mul_ps(_mm512_set1_ps(wt[k]),
                                   _mm512_maskz_loadu_ps(lanes, rows + std::size_t(at[k]) * stride + i)));
        _mm512_mask_cvtepi32_storeu_epi8(dst + i, lanes, rounded(sum));
    }
    return stride;
}

#else

bool available() noexcept {
    return false;
}
void spread_rows(const std::uint8_t* const*, std::size_t, float*) {
    std::abort();
}
void across_rgb(const float*, const float*, const std::uint32_t*, std::size_t, std::uint32_t, float*, float*,
                std::size_t, std::size_t) {
    std::abort();
}
std::size_t down_row(const float*, const float*, const std::uint32_t*, std::size_t, std::size_t,
                     std::uint8_t*) {
    return 0;
}

#endif

}  // namespace velmora::engine::artwork::resample_wide
