#pragma once
// Plain JPEG covers read, fitted and written straight through the JPEG codec.
// The image library builds, caches and schedules an operation graph with a
// worker thread per sink; for a cover a few hundred pixels wide its locks and
// wake-ups cost several times the pixels, and covers are made many at once
// during a scan. Only plain pictures take this road: 8-bit grey, YCbCr or
// RGB, without a colour profile or an Exif orientation other than upright
// (the library applies both), decoding without a warning. For anything else these
// answer none and the caller goes through the image library as before.
//
// Stateless; any thread may call.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace velmora::engine::artwork::jpeg_direct {

// Width and height from a JPEG header the codec reads without complaint.
std::optional<std::pair<std::uint32_t, std::uint32_t>> header_size(std::span<const std::uint8_t> bytes);

struct Fit {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int quality = 85;
    bool full_chroma = false;  // 1 x 1 Cb/Cr; else halved below quality 90
};

// The picture decoded (block-shrunk on load while at least 1.5 times the
// target remains), resampled to exactly fit.width x fit.height (Lanczos 3
// down, Catmull-Rom up), encoded as a baseline JFIF JPEG with the standard
// Huffman tables. None: not a plain picture.
std::optional<std::vector<std::uint8_t>> reencode(std::span<const std::uint8_t> bytes, const Fit& fit);

// Interleaved 8-bit samples, `channels` per pixel.
struct Pixels {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t channels = 3;
    std::vector<std::uint8_t> samples;
};

// The samples reencode() encodes. None: not a plain picture.
std::optional<Pixels> fitted(std::span<const std::uint8_t> bytes, const Fit& fit);

// Separable resampling of `in` to width x height.
Pixels resample(const Pixels& in, std::uint32_t width, std::uint32_t height);

}  // namespace velmora::engine::artwork::jpeg_direct
