#include "engine/artwork/jpeg_direct.hpp"

#include "engine/artwork/resample_wide.hpp"

// jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <numbers>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora::engine::artwork::jpeg_direct {

namespace {

// The codec reports errors through a callback that must not return: it jumps
// back to the function that armed `jump`. Those functions keep no object
// with a destructor of their own; what they fill lives in the caller.
struct Trap {
    jpeg_error_mgr mgr;  // first: the codec hands back a pointer to it
    std::jmp_buf jump;
    int warnings = 0;
};

extern "C" void trap_error_exit(j_common_ptr c) {
    std::longjmp(reinterpret_cast<Trap*>(c->err)->jump, 1);
}

extern "C" void trap_message(j_common_ptr c, int level) {
    // Level -1 is a warning about the data (a truncated scan, say): such a
    // picture is left to the image library, which has its own tolerance.
    if (level < 0) ++reinterpret_cast<Trap*>(c->err)->warnings;
}

jpeg_error_mgr* arm(Trap& t) {
    jpeg_error_mgr* m = jpeg_std_error(&t.mgr);
    m->error_exit = trap_error_exit;
    m->emit_message = trap_message;
    return m;
}

struct Decoder {
    jpeg_decompress_struct cinfo{};
    Trap trap{};
    Decoder() = default;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    ~Decoder() { jpeg_destroy_decompress(&cinfo); }
};

struct Encoder {
    jpeg_compress_struct cinfo{};
    Trap trap{};
    unsigned char* out = nullptr;
    unsigned long size = 0;
    Encoder() = default;
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;
    ~Encoder() {
        jpeg_destroy_compress(&cinfo);
        std::free(out);
    }
};

constexpr std::size_t kSignatureBytes = 16;
// An Exif block is kept whole: its orientation lies in its first directory.
constexpr unsigned kWholeMarker = 0xFFFF;

bool open_header(Decoder& d, std::span<const std::uint8_t> bytes) {
    d.cinfo.err = arm(d.trap);
    if (setjmp(d.trap.jump)) return false;
    jpeg_create_decompress(&d.cinfo);
    jpeg_mem_src(&d.cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_save_markers(&d.cinfo, JPEG_APP0 + 1, kWholeMarker);
    jpeg_save_markers(&d.cinfo, JPEG_APP0 + 2, kSignatureBytes);
    if (jpeg_read_header(&d.cinfo, TRUE) != JPEG_HEADER_OK) return false;
    return d.trap.warnings == 0;
}

bool marker_starts(const jpeg_marker_struct* m, const char* sig, std::size_t n) {
    return m->data_length >= n && std::memcmp(m->data, sig, n) == 0;
}

// The orientation an Exif block gives (1 when it names none); none when the
// block cannot be read, so the picture is left to the image library.
std::optional<unsigned> exif_orientation(const jpeg_marker_struct* m) {
    const std::uint8_t* p = m->data + 6;  // past "Exif\0\0"
    const std::size_t n = m->data_length - 6;
    if (n < 8) return std::nullopt;
    const bool le = p[0] == 'I' && p[1] == 'I';
    if (!le && !(p[0] == 'M' && p[1] == 'M')) return std::nullopt;
    auto u16 = [&](std::size_t at) {
        return le ? unsigned(p[at] | p[at + 1] << 8) : unsigned(p[at] << 8 | p[at + 1]);
    };
    auto u32 = [&](std::size_t at) {
        return le ? std::uint32_t(u16(at)) | std::uint32_t(u16(at + 2)) << 16
                  : std::uint32_t(u16(at)) << 16 | std::uint32_t(u16(at + 2));
    };
    if (u16(2) != 42) return std::nullopt;
    const std::size_t ifd = u32(4);
    if (ifd + 2 > n) return std::nullopt;
    const unsigned entries = u16(ifd);
    if (ifd + 2 + std::size_t(entries) * 12 > n) return std::nullopt;
    for (unsigned i = 0; i < entries; ++i) {
        const std::size_t e = ifd + 2 + std::size_t(i) * 12;
        if (u16(e) == 0x0112) return u16(e + 8);
    }
    return 1u;
}

// What the image library would only pass through unchanged: no orientation
// to apply, no profile to convert from, no CMYK.
bool plain(const jpeg_decompress_struct& c) {
    if (c.data_precision != 8) return false;
    const bool space =
        (c.jpeg_color_space == JCS_GRAYSCALE && c.num_components == 1) ||
        ((c.jpeg_color_space == JCS_YCbCr || c.jpeg_color_space == JCS_RGB) && c.num_components == 3);
    if (!space) return false;
    for (const jpeg_marker_struct* m = c.marker_list; m; m = m->next) {
        if (m->marker == JPEG_APP0 + 1 && marker_starts(m, "Exif\0\0", 6) && exif_orientation(m) != 1u)
            return false;
        if (m->marker == JPEG_APP0 + 2 && marker_starts(m, "ICC_PROFILE\0", 12)) return false;
    }
    return true;
}

bool decode_rgb(Decoder& d, unsigned denom, Pixels& out) {
    if (setjmp(d.trap.jump)) return false;
    d.cinfo.out_color_space = JCS_RGB;
    d.cinfo.scale_num = 1;
    d.cinfo.scale_denom = denom;
    if (!jpeg_start_decompress(&d.cinfo)) return false;
    out.width = d.cinfo.output_width;
    out.height = d.cinfo.output_height;
    out.channels = 3;
    const std::size_t stride = std::size_t(out.width) * 3;
    out.samples.resize(stride * out.height);
    while (d.cinfo.output_scanline < d.cinfo.output_height) {
        JSAMPROW row = out.samples.data() + stride * d.cinfo.output_scanline;
        if (jpeg_read_scanlines(&d.cinfo, &row, 1) != 1) return false;
    }
    jpeg_finish_decompress(&d.cinfo);
    return d.trap.warnings == 0;
}

bool encode_rgb(Encoder& e, const Pixels& p, const Fit& fit) {
    e.cinfo.err = arm(e.trap);
    if (setjmp(e.trap.jump)) return false;
    jpeg_create_compress(&e.cinfo);
    jpeg_mem_dest(&e.cinfo, &e.out, &e.size);
    e.cinfo.image_width = p.width;
    e.cinfo.image_height = p.height;
    e.cinfo.input_components = 3;
    e.cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&e.cinfo);
    jpeg_set_quality(&e.cinfo, fit.quality, TRUE);
    e.cinfo.optimize_coding = FALSE;
    if (fit.full_chroma || fit.quality >= 90)
        for (int i = 0; i < e.cinfo.num_components; ++i) {
            e.cinfo.comp_info[i].h_samp_factor = 1;
            e.cinfo.comp_info[i].v_samp_factor = 1;
        }
    jpeg_start_compress(&e.cinfo, TRUE);
    const std::size_t stride = std::size_t(p.width) * 3;
    while (e.cinfo.next_scanline < e.cinfo.image_height) {
        auto* row = const_cast<JSAMPROW>(p.samples.data() + stride * e.cinfo.next_scanline);
        jpeg_write_scanlines(&e.cinfo, &row, 1);
    }
    jpeg_finish_compress(&e.cinfo);
    return true;
}

double sinc(double x) {
    if (x == 0.0) return 1.0;
    const double px = std::numbers::pi * x;
    return std::sin(px) / px;
}

double lanczos3(double x) {
    return std::abs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
}

double catmull_rom(double x) {
    x = std::abs(x);
    if (x < 1.0) return 1.5 * x * x * x - 2.5 * x * x + 1.0;
    if (x < 2.0) return -0.5 * x * x * x + 2.5 * x * x - 4.0 * x + 2.0;
    return 0.0;
}

// For each output position along one axis: the source positions it draws
// on (clamped at the edges) and their normalised weights.
struct Taps {
    std::vector<std::uint32_t> index;
    std::vector<float> weight;
    std::size_t per = 0;  // taps per output position
};

// `extent`: how many source samples the src positions stand for; a picture
// block-shrunk on load has a last position that covers only part of one.
Taps taps_for(std::uint32_t src, double extent, std::uint32_t dst) {
    const double scale = double(dst) / extent;
    const bool down = scale < 1.0;
    const double support = down ? 3.0 / scale : 2.0;
    Taps t;
    t.per = std::size_t(std::ceil(support) * 2) + 1;
    t.index.resize(t.per * dst);
    t.weight.resize(t.per * dst);
    for (std::uint32_t d = 0; d < dst; ++d) {
        const double centre = (d + 0.5) / scale - 0.5;
        const auto first = static_cast<std::int64_t>(std::floor(centre - support)) + 1;
        double sum = 0;
        for (std::size_t k = 0; k < t.per; ++k) {
            const auto s = first + static_cast<std::int64_t>(k);
            const double x = double(s) - centre;
            const double w = down ? lanczos3(x * scale) : catmull_rom(x);
            t.index[d * t.per + k] = static_cast<std::uint32_t>(std::clamp<std::int64_t>(s, 0, src - 1));
            t.weight[d * t.per + k] = static_cast<float>(w);
            sum += w;
        }
        if (sum != 0)
            for (std::size_t k = 0; k < t.per; ++k) t.weight[d * t.per + k] /= static_cast<float>(sum);
    }
    return t;
}

// The sample std::lround would give, clamped to 0..255, without the libm
// call per sample: v minus its whole part is exact below 256.
std::uint8_t to_sample(float v) noexcept {
    if (!(v > 0.0f)) return 0;
    if (v >= 255.0f) return 255;
    auto whole = static_cast<std::uint32_t>(v);
    if (v - static_cast<float>(whole) >= 0.5f) ++whole;
    return static_cast<std::uint8_t>(whole);
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> header_size(std::span<const std::uint8_t> bytes) {
    Decoder d;
    if (!open_header(d, bytes)) return std::nullopt;
    return std::pair{std::uint32_t(d.cinfo.image_width), std::uint32_t(d.cinfo.image_height)};
}

namespace {

// A sample as a float, looked up: cheaper than converting each one.
constexpr auto kSampleFloat = [] {
    std::array<float, 256> t{};
    for (int v = 0; v < 256; ++v) t[v] = static_cast<float>(v);
    return t;
}();

// Four floats side by side; each lane is its own product and sum.
using Lanes = float __attribute__((vector_size(16)));

// The taps of the last shapes asked for on this thread: a scan makes
// thumbnails of one size from pictures of a few sizes, and working the taps
// out (two sines a tap) cost a tenth of a resample.
const Taps& taps_of(std::uint32_t src, double extent, std::uint32_t dst) {
    struct Kept {
        std::uint32_t src = 0, dst = 0;
        double extent = 0;
        Taps taps;
    };
    thread_local std::array<Kept, 4> kept{};
    thread_local std::size_t next = 0;
    for (const auto& k : kept)
        if (k.src == src && k.dst == dst && k.extent == extent && k.taps.per != 0) return k.taps;
    auto& k = kept[next++ % kept.size()];
    k = {src, dst, extent, taps_for(src, extent, dst)};
    return k.taps;
}

// Working buffers kept by each thread from one picture to the next: fresh
// ones of a cover's size cost a page fault per page, about as much as the
// arithmetic. Past kKeptBytes they are given back after use.
struct Scratch {
    std::vector<float> rows, block, cols;
    Pixels decoded, fitted;
};
constexpr std::size_t kKeptBytes = 4u << 20;

Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

template <class T>
void give_back_if_large(std::vector<T>& v) {
    if (v.capacity() * sizeof(T) > kKeptBytes) std::vector<T>().swap(v);
}

void trim(Scratch& s) {
    give_back_if_large(s.rows);
    give_back_if_large(s.block);
    give_back_if_large(s.cols);
    give_back_if_large(s.decoded.samples);
    give_back_if_large(s.fitted.samples);
}

constexpr std::size_t kRows = 16;  // four lanes of four

// Samples 0 .. n_samples-1 of sixteen rows as floats, laid out sample by
// sample: block[i * 16 + r] is sample i of row r.
void spread_rows(const std::uint8_t* const (&src)[kRows], std::size_t n_samples, float* block) {
    std::size_t i = 0;
#if defined(__SSE2__)
    // Sixteen samples of the sixteen rows at a time, turned into sixteen
    // samples' rows: four rounds of interleaving vector k with vector k + 8.
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= n_samples; i += 16) {
        __m128i v[16], t[16];
        for (std::size_t r = 0; r < kRows; ++r)
            v[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[r] + i));
        for (int round = 0; round < 4; ++round) {
            for (int k = 0; k < 8; ++k) {
                t[2 * k] = _mm_unpacklo_epi8(v[k], v[k + 8]);
                t[2 * k + 1] = _mm_unpackhi_epi8(v[k], v[k + 8]);
            }
            std::memcpy(v, t, sizeof v);
        }
        for (std::size_t j = 0; j < 16; ++j) {
            const __m128i lo = _mm_unpacklo_epi8(v[j], zero), hi = _mm_unpackhi_epi8(v[j], zero);
            float* to = block + (i + j) * kRows;
            _mm_storeu_ps(to, _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero)));
            _mm_storeu_ps(to + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero)));
            _mm_storeu_ps(to + 8, _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero)));
            _mm_storeu_ps(to + 12, _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero)));
        }
    }
#endif
    for (; i < n_samples; ++i)
        for (std::size_t r = 0; r < kRows; ++r) block[i * kRows + r] = kSampleFloat[src[r][i]];
}

// Eight floats side by side: one AVX register or two SSE ones. The loops
// below are built for both and pick AVX where the processor has it; each
// lane is its own product and sum either way (no fused multiply-add), so the
// samples are the same.
using Wide = float __attribute__((vector_size(32)));

// One block's RGB rows at the output width: the three channels of a pixel
// share its taps, and their sums run side by side.
__attribute__((target_clones("avx", "default"))) void across_rgb(const float* block, const Taps& across,
                                                                 std::uint32_t width, float* rows,
                                                                 std::size_t out_stride, std::size_t n) {
    for (std::uint32_t x = 0; x < width; ++x) {
        const float* wt = across.weight.data() + x * across.per;
        const std::uint32_t* at = across.index.data() + x * across.per;
        Wide s[6] = {};
        for (std::size_t k = 0; k < across.per; ++k) {
            if (wt[k] == 0.0f) continue;
            const float t = wt[k];
            const Wide w = {t, t, t, t, t, t, t, t};
            const float* from = block + std::size_t(at[k]) * 3 * kRows;
#pragma GCC unroll 6
            for (int j = 0; j < 6; ++j) {
                Wide v;
                std::memcpy(&v, from + 8 * j, sizeof v);
                s[j] += w * v;
            }
        }
        float sums[3 * kRows];
        std::memcpy(sums, s, sizeof sums);
        float* to = rows + x * 3;
        for (std::size_t r = 0; r < n; ++r, to += out_stride) {
            to[0] = sums[r];
            to[1] = sums[kRows + r];
            to[2] = sums[2 * kRows + r];
        }
    }
}

// Rows first, into floats at the output width, sixteen source rows at a
// time laid out sample by sample: each output sample's taps then run over
// sixteen independent sums instead of one chain of dependent adds. Every sum
// still adds its products from zero in tap order, so the result is the same.
void across_pass(const Pixels& in, const Taps& across, std::uint32_t width, std::vector<float>& rows,
                 std::vector<float>& block, std::vector<float>& cols) {
    const std::uint32_t c = in.channels;
    const std::size_t in_stride = std::size_t(in.width) * c;
    const std::size_t out_stride = std::size_t(width) * c;
    rows.resize(std::size_t(in.height) * out_stride);
    block.resize(in_stride * kRows);
    const bool wide = resample_wide::available();
    if (wide && c == 3) cols.resize(out_stride * kRows);
    for (std::uint32_t y0 = 0; y0 < in.height; y0 += kRows) {
        const std::size_t n = std::min<std::size_t>(kRows, in.height - y0);
        const std::uint8_t* src[kRows];
        for (std::size_t r = 0; r < kRows; ++r)
            src[r] = in.samples.data() + (y0 + std::min(r, n - 1)) * in_stride;
        if (wide)
            resample_wide::spread_rows(src, in_stride, block.data());
        else
            spread_rows(src, in_stride, block.data());
        if (c == 3 && wide) {
            resample_wide::across_rgb(block.data(), across.weight.data(), across.index.data(), across.per,
                                      width, cols.data(), rows.data() + y0 * out_stride, out_stride, n);
            continue;
        }
        if (c == 3) {
            across_rgb(block.data(), across, width, rows.data() + y0 * out_stride, out_stride, n);
            continue;
        }
        for (std::uint32_t x = 0; x < width; ++x) {
            const float* wt = across.weight.data() + x * across.per;
            const std::uint32_t* at = across.index.data() + x * across.per;
            for (std::uint32_t ch = 0; ch < c; ++ch) {
                // In registers: sums kept in memory would wait on their own store each tap.
                Lanes s0{}, s1{}, s2{}, s3{};
                for (std::size_t k = 0; k < across.per; ++k) {
                    // A tap of weight 0 would add +0 to a sum that is never -0.
                    if (wt[k] == 0.0f) continue;
                    const Lanes w = {wt[k], wt[k], wt[k], wt[k]};
                    const float* from = block.data() + (std::size_t(at[k]) * c + ch) * kRows;
                    Lanes v0, v1, v2, v3;
                    std::memcpy(&v0, from, sizeof v0);
                    std::memcpy(&v1, from + 4, sizeof v1);
                    std::memcpy(&v2, from + 8, sizeof v2);
                    std::memcpy(&v3, from + 12, sizeof v3);
                    s0 += w * v0;
                    s1 += w * v1;
                    s2 += w * v2;
                    s3 += w * v3;
                }
                float sums[kRows];
                std::memcpy(sums, &s0, sizeof s0);
                std::memcpy(sums + 4, &s1, sizeof s1);
                std::memcpy(sums + 8, &s2, sizeof s2);
                std::memcpy(sums + 12, &s3, sizeof s3);
                for (std::size_t r = 0; r < n; ++r) rows[(y0 + r) * out_stride + x * c + ch] = sums[r];
            }
        }
    }
}

using Ints = std::int32_t __attribute__((vector_size(16)));

// to_sample on four lanes at once, to the same samples.
[[gnu::always_inline]] inline Ints rounded(Lanes v) noexcept {
    Ints whole = __builtin_convertvector(v, Ints);  // toward zero, as the cast
    const Lanes part = v - __builtin_convertvector(whole, Lanes);
    whole -= (part >= 0.5f);  // a true comparison is -1
    whole &= (v > 0.0f);      // also 0 for NaN
    const Ints top = v >= 255.0f;
    return (whole & ~top) | (Ints{255, 255, 255, 255} & top);
}

// `lanes` groups of four sums, rounded, to dst.
template <std::size_t kLanes>
[[gnu::always_inline]] inline void store_samples(const Lanes (&sum)[kLanes], std::uint8_t* dst) noexcept {
#if defined(__SSE2__)
    if constexpr (kLanes % 4 == 0) {
        // 0..255 already: the saturating packs keep every value.
        for (std::size_t j = 0; j < kLanes; j += 4) {
            const __m128i a = _mm_packs_epi32(__m128i(rounded(sum[j])), __m128i(rounded(sum[j + 1])));
            const __m128i b = _mm_packs_epi32(__m128i(rounded(sum[j + 2])), __m128i(rounded(sum[j + 3])));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * j), _mm_packus_epi16(a, b));
        }
        return;
    }
#endif
    for (std::size_t j = 0; j < kLanes; ++j) {
        const Ints r = rounded(sum[j]);
        for (int l = 0; l < 4; ++l) dst[4 * j + l] = static_cast<std::uint8_t>(r[l]);
    }
}

// Output samples i .. i + 3 of one row.
void down_4(const float* rows, const float* wt, const std::uint32_t* at, std::size_t per, std::size_t stride,
            std::size_t i, std::uint8_t* dst) {
    Lanes sum[1] = {};
    for (std::size_t k = 0; k < per; ++k) {
        if (wt[k] == 0.0f) continue;
        const Lanes w = {wt[k], wt[k], wt[k], wt[k]};
        Lanes v;
        std::memcpy(&v, rows + std::size_t(at[k]) * stride + i, sizeof v);
        sum[0] += w * v;
    }
    store_samples(sum, dst + i);
}

// Output samples i .. i + 31 of one row, their sums in registers: eight
// SSE sums or four AVX ones, enough to hide an add's latency.
__attribute__((target_clones("avx", "default"))) void down_32(const float* rows, const float* wt,
                                                              const std::uint32_t* at, std::size_t per,
                                                              std::size_t stride, std::size_t i,
                                                              std::uint8_t* dst) {
    Wide sum[4] = {};
    for (std::size_t k = 0; k < per; ++k) {
        if (wt[k] == 0.0f) continue;
        const float t = wt[k];
        const Wide w = {t, t, t, t, t, t, t, t};
        const float* from = rows + std::size_t(at[k]) * stride + i;
#pragma GCC unroll 4
        for (std::size_t j = 0; j < 4; ++j) {
            Wide v;
            std::memcpy(&v, from + 8 * j, sizeof v);
            sum[j] += w * v;
        }
    }
    Lanes quarters[8];
    std::memcpy(quarters, sum, sizeof sum);
    store_samples(quarters, dst + i);
}

// Then columns, an output row at a time; each sample is still its own
// product and sum from zero in tap order, so the result is the same.
void down_pass(const std::vector<float>& rows, const Taps& down, std::size_t stride, std::uint32_t height,
               std::uint8_t* out) {
    const bool wide = resample_wide::available();
    for (std::uint32_t y = 0; y < height; ++y) {
        const float* wt = down.weight.data() + y * down.per;
        const std::uint32_t* at = down.index.data() + y * down.per;
        std::uint8_t* dst = out + std::size_t(y) * stride;
        std::size_t i = wide ? resample_wide::down_row(rows.data(), wt, at, down.per, stride, dst) : 0;
        for (; i + 32 <= stride; i += 32) down_32(rows.data(), wt, at, down.per, stride, i, dst);
        for (; i + 4 <= stride; i += 4) down_4(rows.data(), wt, at, down.per, stride, i, dst);
        for (; i < stride; ++i) {
            float sum = 0.0f;
            for (std::size_t k = 0; k < down.per; ++k)
                if (wt[k] != 0.0f) sum += wt[k] * rows[std::size_t(at[k]) * stride + i];
            dst[i] = to_sample(sum);
        }
    }
}

void resample_into(const Pixels& in, double extent_w, double extent_h, std::uint32_t width,
                   std::uint32_t height, Pixels& out, Scratch& scratch) {
    const std::uint32_t c = in.channels;
    across_pass(in, taps_of(in.width, extent_w, width), width, scratch.rows, scratch.block, scratch.cols);
    // Looked up after the first pass: a new shape may displace the kept taps.
    const Taps& down = taps_of(in.height, extent_h, height);
    out.width = width;
    out.height = height;
    out.channels = c;
    out.samples.resize(std::size_t(width) * height * c);
    down_pass(scratch.rows, down, std::size_t(width) * c, height, out.samples.data());
}

// The largest power-of-two shrink on load (the codec's fast inverse
// transforms) that leaves at least 1.5 times the target for the resample:
// the resample then reads a quarter of the samples or fewer, and what it
// adds over a full decode stays below what a thumbnail shows.
unsigned shrink_on_load(std::uint32_t w, std::uint32_t h, const Fit& fit) {
    unsigned denom = 1;
    while (denom < 8 && double(w) / (denom * 2) >= 1.5 * fit.width &&
           double(h) / (denom * 2) >= 1.5 * fit.height)
        denom *= 2;
    return denom;
}

}  // namespace

Pixels resample(const Pixels& in, std::uint32_t width, std::uint32_t height) {
    Pixels out;
    Scratch& s = scratch();
    resample_into(in, in.width, in.height, width, height, out, s);
    trim(s);
    return out;
}

namespace {

// Gives back the buffers past their kept size however the picture ends.
struct Trimmed {
    Scratch& s;
    ~Trimmed() { trim(s); }
};

// The fitted samples in `s`; none: not a plain picture.
const Pixels* fit_in(std::span<const std::uint8_t> bytes, const Fit& fit, Scratch& s) {
    if (fit.width == 0 || fit.height == 0) return nullptr;
    double extent_w = 0, extent_h = 0;
    {
        Decoder d;
        if (!open_header(d, bytes) || !plain(d.cinfo)) return nullptr;
        const unsigned denom = shrink_on_load(d.cinfo.image_width, d.cinfo.image_height, fit);
        // The codec rounds a shrunk side up; the samples still stand for side / denom.
        extent_w = double(d.cinfo.image_width) / denom;
        extent_h = double(d.cinfo.image_height) / denom;
        if (!decode_rgb(d, denom, s.decoded)) return nullptr;
    }
    if (s.decoded.width == fit.width && s.decoded.height == fit.height && extent_w == fit.width &&
        extent_h == fit.height)
        return &s.decoded;
    resample_into(s.decoded, extent_w, extent_h, fit.width, fit.height, s.fitted, s);
    return &s.fitted;
}

}  // namespace

std::optional<Pixels> fitted(std::span<const std::uint8_t> bytes, const Fit& fit) {
    Scratch& s = scratch();
    Trimmed trimmed{s};
    const Pixels* p = fit_in(bytes, fit, s);
    if (!p) return std::nullopt;
    return *p;
}

std::optional<std::vector<std::uint8_t>> reencode(std::span<const std::uint8_t> bytes, const Fit& fit) {
    Scratch& s = scratch();
    Trimmed trimmed{s};
    const Pixels* p = fit_in(bytes, fit, s);
    if (!p) return std::nullopt;
    Encoder e;
    if (!encode_rgb(e, *p, fit) || !e.out) return std::nullopt;
    return std::vector<std::uint8_t>(e.out, e.out + e.size);
}

}  // namespace velmora::engine::artwork::jpeg_direct
