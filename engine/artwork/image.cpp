/*
 * Probes, decodes and re-encodes pictures held in memory, mostly through libvips. Opening checks
 * the byte cap, picks a loader from the leading bytes, falls back to the library's own guess, and
 * checks the pixel cap before pixels are decoded. Re-encoding probes first, works out the target
 * size, then tries the direct JPEG codec and otherwise the library. Failed libvips calls leave
 * text in its error buffer, which has to be taken or cleared so that it does not leak into a later
 * message.
 */
#include "engine/artwork/image.hpp"

#include <vips/vips.h>

#include <cmath>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/hash.hpp"
#include "engine/artwork/jpeg_direct.hpp"

namespace velmora::engine::artwork {

namespace {

void ensure_vips() {
    // The image library keeps its own process-wide state; start it once and
    // keep its operation cache off, because buffer loads would be cached by
    // address and a reused address could return another picture. Its images
    // are covers, each converted on a thread of ours beside others: one
    // thread per image, since its own workers cost more in wake-ups than a
    // cover's pixels take.
    static std::once_flag once;
    // Threads arriving during the first call wait here, so none opens an image before the settings
    // below hold.
    std::call_once(once, [] {
        if (VIPS_INIT("velmora") != 0) vips_error_clear();
        vips_cache_set_max(0);
        vips_concurrency_set(1);
    });
}

std::string take_vips_error() {
    // Copied before the clear, because the buffer belongs to the library.
    std::string e = vips_error_buffer();
    vips_error_clear();
    while (!e.empty() && (e.back() == '\n' || e.back() == ' ')) e.pop_back();
    if (e.empty()) e = "image decode failed";
    return e;
}

// Drops one GObject reference; serves both the local image pointers and the shared one handed out
// in DecodedImage.
struct Unref {
    void operator()(void* p) const noexcept {
        if (p) g_object_unref(p);
    }
};
using ImagePtr = std::unique_ptr<VipsImage, Unref>;

std::string prefix_hex(std::span<const std::uint8_t> b) {
    return core::to_hex(b.subspan(0, std::min<std::size_t>(16, b.size())));
}

const char* sniff_loader(std::span<const std::uint8_t> b) noexcept {
    auto starts = [&](std::size_t at, const char* magic, std::size_t n) {
        // The length test runs first, so short or empty input is never read past its end.
        return b.size() >= at + n && std::memcmp(b.data() + at, magic, n) == 0;
    };
    if (starts(0, "\xFF\xD8\xFF", 3)) return "jpegload_buffer";
    if (starts(0, "\x89PNG\r\n\x1A\n", 8)) return "pngload_buffer";
    // Bytes 4 to 7 of a RIFF file hold its length, which varies, so they are not compared.
    if (b.size() >= 12 && starts(0, "RIFF", 4) && starts(8, "WEBP", 4)) return "webpload_buffer";
    if (starts(0, "GIF87a", 6) || starts(0, "GIF89a", 6)) return "gifload_buffer";
    // BMP ("BM") has no dedicated loader here: the library's own guess takes it.
    return nullptr;
}

bool is_jpeg(const char* loader) noexcept {
    return loader && std::strcmp(loader, "jpegload_buffer") == 0;
}

// Opens (header only) with the named loader, or with the library's guess.
VipsImage* open_buffer(std::span<const std::uint8_t> b, const char* loader) {
    VipsImage* out = nullptr;
    const void* buf = b.data();
    std::size_t len = b.size();
    if (!loader) return vips_image_new_from_buffer(buf, len, "", "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
    // The null free function means the blob neither copies nor owns the bytes. Loading is lazy, so
    // the caller's buffer must outlive the image returned here.
    VipsBlob* blob = vips_blob_new(nullptr, buf, len);
    int rc = vips_call(loader, blob, &out, "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
    // Our reference goes whether or not the load worked; the operation holds its own for as long
    // as it needs the bytes.
    vips_area_unref(VIPS_AREA(blob));
    return rc == 0 ? out : nullptr;
}

std::expected<void, std::string> within_caps(std::span<const std::uint8_t> b, const ImageLimits& limits) {
    if (b.size() > limits.max_bytes)
        return std::unexpected(
            fmt::format("picture exceeds byte cap (bytes={}, cap={})", b.size(), limits.max_bytes));
    return {};
}

std::expected<void, std::string> pixels_within(std::uint64_t w, std::uint64_t h, const ImageLimits& limits) {
    // The product is taken in 64 bits: 65536 x 65536 would wrap to 0 in 32 bits and pass. With the
    // default cap 8192 x 8192 is exactly the limit and is accepted.
    if (w * h > limits.max_pixels)
        return std::unexpected(
            fmt::format("picture exceeds pixel cap ({}x{}, cap={})", w, h, limits.max_pixels));
    return {};
}

std::expected<void, std::string> pixels_within(const VipsImage* im, const ImageLimits& limits) {
    return pixels_within(std::uint64_t(vips_image_get_width(im)), std::uint64_t(vips_image_get_height(im)),
                         limits);
}

// Header checks, then a full decode into memory. `over_cap`: the picture
// itself is refused, so no other loader is tried.
struct Finished {
    ImageResult result;
    bool over_cap = false;
};
Finished finish_decode(VipsImage* opened, const ImageLimits& limits, bool decode) {
    // Owns the opened image from here on, so each return below releases it.
    ImagePtr im(opened);
    if (auto ok = pixels_within(im.get(), limits); !ok) return {std::unexpected(ok.error()), true};
    DecodedImage d;
    d.width = std::uint32_t(vips_image_get_width(im.get()));
    d.height = std::uint32_t(vips_image_get_height(im.get()));
    if (decode) {
        // Runs the whole lazy decode now, so damaged pixel data fails here and not at some later
        // use. When only probing, the image pointer stays null.
        VipsImage* mem = vips_image_copy_memory(im.get());
        if (!mem) return {std::unexpected(take_vips_error())};
        d.image = std::shared_ptr<void>(mem, Unref{});
    }
    return {d};
}

ImageResult open_artwork(std::span<const std::uint8_t> bytes, const ImageLimits& limits, bool decode) {
    if (auto ok = within_caps(bytes, limits); !ok) return std::unexpected(ok.error());
    const char* loader = sniff_loader(bytes);
    // A JPEG's size needs only its header; one the codec complains about
    // takes the library's road, and its messages.
    if (!decode && is_jpeg(loader))
        if (auto size = jpeg_direct::header_size(bytes)) {
            // A JPEG over the pixel cap is refused at once; trying libvips would only reach the
            // same cap.
            if (auto ok = pixels_within(size->first, size->second, limits); !ok)
                return std::unexpected(ok.error());
            return DecodedImage{size->first, size->second, nullptr};
        }
    ensure_vips();
    if (loader) {
        if (VipsImage* im = open_buffer(bytes, loader)) {
            auto [r, over_cap] = finish_decode(im, limits, decode);
            // A decode failure goes on to the library's guess, since the leading bytes may
            // mislead; a picture over the cap does not.
            if (r || over_cap) return r;
        }
        // Drops the first loader's complaint, or it would appear in the message of the second
        // attempt.
        vips_error_clear();
    }
    // Asked separately so that an unknown format gets a different message from a known one that
    // fails to open.
    if (!vips_foreign_find_load_buffer(bytes.data(), bytes.size())) {
        std::string e = take_vips_error();
        return std::unexpected(fmt::format("image format could not be determined: {} (prefix_hex={}, len={})",
                                           e, prefix_hex(bytes), bytes.size()));
    }
    VipsImage* im = open_buffer(bytes, nullptr);
    if (!im)
        return std::unexpected(
            fmt::format("{} (prefix_hex={}, len={})", take_vips_error(), prefix_hex(bytes), bytes.size()));
    auto [r, over_cap] = finish_decode(im, limits, decode);
    if (!r && !over_cap)
        return std::unexpected(
            fmt::format("{} (prefix_hex={}, len={})", r.error(), prefix_hex(bytes), bytes.size()));
    return r;
}

}  // namespace

ImageResult decode_artwork_image(std::span<const std::uint8_t> bytes, const ImageLimits& limits) {
    return open_artwork(bytes, limits, true);
}

ImageResult probe_artwork_image(std::span<const std::uint8_t> bytes, const ImageLimits& limits) {
    return open_artwork(bytes, limits, false);
}

std::pair<std::uint32_t, std::uint32_t> box_fit(std::uint32_t w, std::uint32_t h,
                                                std::uint32_t side) noexcept {
    // Guards the divisions below against a zero side.
    if (w == 0 || h == 0) return {1, 1};
    double f = std::min(double(side) / w, double(side) / h);
    // For 3000 x 2000 into 1600 the factor is 0.533, giving 1600 x 1067. For 5000 x 1 into 1200
    // the height comes to 0.24, rounds to 0 and is raised to 1.
    auto dim = [&](std::uint32_t v) { return std::max<std::uint32_t>(1, std::uint32_t(std::lround(v * f))); };
    return {dim(w), dim(h)};
}

JpegResult reencode_jpeg_within(std::span<const std::uint8_t> bytes, std::uint32_t side, int quality,
                                const ImageLimits& limits, ChromaSampling chroma) {
    // Header first: the caps hold before any pixel is decoded.
    auto head = probe_artwork_image(bytes, limits);
    if (!head) return std::unexpected(head.error());
    auto [tw, th] = box_fit(head->width, head->height, side);
    // The direct codec declines JPEGs it cannot treat as plain, such as CMYK ones or those with an
    // ICC profile or a rotating Exif orientation; they continue to the library.
    if (is_jpeg(sniff_loader(bytes)))
        if (auto direct = jpeg_direct::reencode(bytes, {tw, th, quality, chroma == ChromaSampling::Full}))
            return std::move(*direct);
    return reencode_jpeg_through_library(bytes, tw, th, quality, chroma);
}

JpegResult reencode_jpeg_through_library(std::span<const std::uint8_t> bytes, std::uint32_t tw,
                                         std::uint32_t th, int quality, ChromaSampling chroma) {
    // Needed even after a probe, because a JPEG's header can be read without starting libvips.
    ensure_vips();
    VipsImage* out = nullptr;
    // The forced size ignores the aspect ratio, so the result is exactly tw x th, enlarged if need
    // be; the caller has to keep the proportions. The const_cast only suits the C signature, as
    // the bytes are just read.
    if (vips_thumbnail_buffer(const_cast<std::uint8_t*>(bytes.data()), bytes.size(), &out, int(tw), "height",
                              int(th), "size", VIPS_SIZE_FORCE, nullptr) != 0)
        return std::unexpected(take_vips_error());
    ImagePtr thumb(out);
    // JPEG has no alpha and wants 8-bit sRGB: convert, then flatten onto white.
    VipsImage* step = nullptr;
    if (vips_colourspace(thumb.get(), &step, VIPS_INTERPRETATION_sRGB, nullptr) != 0)
        return std::unexpected(take_vips_error());
    // The new image holds its own reference to its input, so letting go of the previous step is
    // fine here and below.
    thumb.reset(step);
    if (vips_image_hasalpha(thumb.get())) {
        // Three values match the three sRGB bands; a fully transparent pixel comes out white.
        double white[] = {255, 255, 255};
        VipsArrayDouble* bg = vips_array_double_new(white, 3);
        int rc = vips_flatten(thumb.get(), &step, "background", bg, nullptr);
        // Released before rc is checked, so a failed flatten does not leak the array.
        vips_area_unref(VIPS_AREA(bg));
        if (rc != 0) return std::unexpected(take_vips_error());
        thumb.reset(step);
    }
    if (vips_cast_uchar(thumb.get(), &step, nullptr) != 0) return std::unexpected(take_vips_error());
    thumb.reset(step);
    void* buf = nullptr;
    std::size_t len = 0;
    const auto subsample =
        chroma == ChromaSampling::Full ? VIPS_FOREIGN_SUBSAMPLE_OFF : VIPS_FOREIGN_SUBSAMPLE_AUTO;
    // The steps above only built a pipeline; most pixel work happens during this save, so errors
    // in the picture data can first show up here.
    if (vips_jpegsave_buffer(thumb.get(), &buf, &len, "Q", quality, "strip", TRUE, "subsample_mode",
                             subsample, "optimize_coding", FALSE, "interlace", FALSE, nullptr) != 0)
        return std::unexpected(take_vips_error());
    // Copied out because the buffer is GLib's and must be released with g_free, which a vector
    // cannot do.
    std::vector<std::uint8_t> jpeg(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + len);
    g_free(buf);
    return jpeg;
}

}  // namespace velmora::engine::artwork
