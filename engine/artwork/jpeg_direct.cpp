#include "engine/artwork/jpeg_direct.hpp"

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

Taps taps_for(std::uint32_t src, std::uint32_t dst) {
    const double scale = double(dst) / double(src);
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
const Taps& taps_of(std::uint32_t src, std::uint32_t dst) {
    struct Kept {
        std::uint32_t src = 0, dst = 0;
        Taps taps;
    };
    thread_local std::array<Kept, 4> kept{};
    thread_local std::size_t next = 0;
    for (const auto& k : kept)
        if (k.src == src && k.dst == dst && k.taps.per != 0) return k.taps;
    auto& k = kept[next++ % kept.size()];
    k = {src, dst, taps_for(src, dst)};
    return k.taps;
}

Pixels resample(const Pixels& in, std::uint32_t width, std::uint32_t height) {
    const std::uint32_t c = in.channels;
    const Taps& across = taps_of(in.width, width);
    const Taps& down = taps_of(in.height, height);
    // Rows first, into floats at the output width, sixteen source rows at a
    // time laid out sample by sample: each output sample's taps then run
    // over sixteen independent sums instead of one chain of dependent adds.
    // Every sum still adds its products from zero in tap order, so the
    // result is the same.
    constexpr std::size_t kRows = 16;  // four lanes of four
    const std::size_t in_stride = std::size_t(in.width) * c;
    const std::size_t out_stride = std::size_t(width) * c;
    std::vector<float> rows(std::size_t(in.height) * out_stride);
    std::vector<float> block(in_stride * kRows);
    for (std::uint32_t y0 = 0; y0 < in.height; y0 += kRows) {
        const std::size_t n = std::min<std::size_t>(kRows, in.height - y0);
        const std::uint8_t* src[kRows];
        for (std::size_t r = 0; r < kRows; ++r)
            src[r] = in.samples.data() + (y0 + std::min(r, n - 1)) * in_stride;
        for (std::size_t i = 0; i < in_stride; ++i)
            for (std::size_t r = 0; r < kRows; ++r) block[i * kRows + r] = kSampleFloat[src[r][i]];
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
    Pixels out{width, height, c, std::vector<std::uint8_t>(std::size_t(width) * height * c)};
    const std::size_t stride = std::size_t(width) * c;
    std::vector<float> acc(stride);
    for (std::uint32_t y = 0; y < height; ++y) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        for (std::size_t k = 0; k < down.per; ++k) {
            const float w = down.weight[y * down.per + k];
            if (w == 0.0f) continue;
            const float* __restrict__ src = rows.data() + std::size_t(down.index[y * down.per + k]) * stride;
            float* __restrict__ sum = acc.data();
            // Four at a time so that -O2 packs them into one vector operation;
            // each sample is still its own product and sum, so the result is
            // the same.
            std::size_t i = 0;
            for (; i + 4 <= stride; i += 4) {
                sum[i] += w * src[i];
                sum[i + 1] += w * src[i + 1];
                sum[i + 2] += w * src[i + 2];
                sum[i + 3] += w * src[i + 3];
            }
            for (; i < stride; ++i) sum[i] += w * src[i];
        }
        std::uint8_t* dst = out.samples.data() + std::size_t(y) * stride;
        for (std::size_t i = 0; i < stride; ++i) dst[i] = to_sample(acc[i]);
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> reencode(std::span<const std::uint8_t> bytes, const Fit& fit) {
    if (fit.width == 0 || fit.height == 0) return std::nullopt;
    Pixels decoded;
    {
        Decoder d;
        if (!open_header(d, bytes) || !plain(d.cinfo)) return std::nullopt;
        // Block shrink on load while at least twice the target remains.
        const double factor =
            std::min(double(d.cinfo.image_width) / fit.width, double(d.cinfo.image_height) / fit.height);
        const unsigned denom = factor >= 16 ? 8 : factor >= 8 ? 4 : factor >= 4 ? 2 : 1;
        if (!decode_rgb(d, denom, decoded)) return std::nullopt;
    }
    const Pixels fitted = (decoded.width == fit.width && decoded.height == fit.height)
                              ? std::move(decoded)
                              : resample(decoded, fit.width, fit.height);
    Encoder e;
    if (!encode_rgb(e, fitted, fit) || !e.out) return std::nullopt;
    return std::vector<std::uint8_t>(e.out, e.out + e.size);
}

}  // namespace velmora::engine::artwork::jpeg_direct
