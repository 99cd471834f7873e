#pragma once
// Artwork pictures through the image library: decoding from memory with the
// format sniffing order the catalog relies on, box-fit scaling and JPEG
// encoding. Every decode first reads the header and refuses pictures over
// the byte or pixel cap, so a small file cannot expand into gigabytes.
//
// Stateless; any thread may call. The image library is started once by the
// first call (its own process-wide init) and never shut down.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace velmora::engine::artwork {

struct ImageLimits {
    // Bytes of one encoded picture handed to the decoder.
    std::size_t max_bytes = 64u * 1024 * 1024;
    // Width times height of one decoded picture.
    std::uint64_t max_pixels = 64ull * 1024 * 1024;
};

// A picture that decoded: its size and the decoded image (opaque here).
struct DecodedImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::shared_ptr<void> image;
};

using ImageResult = std::expected<DecodedImage, std::string>;
using JpegResult = std::expected<std::vector<std::uint8_t>, std::string>;

ImageResult decode_artwork_image(std::span<const std::uint8_t> bytes, const ImageLimits& limits = {});
// Header only (same caps): size of a picture the library can read.
ImageResult probe_artwork_image(std::span<const std::uint8_t> bytes, const ImageLimits& limits = {});

// The box fit: factor min(side/w, side/h), each side rounded, at least 1.
std::pair<std::uint32_t, std::uint32_t> box_fit(std::uint32_t w, std::uint32_t h,
                                                std::uint32_t side) noexcept;

// How the encoder samples Cb and Cr: its own choice (halved below quality
// 90), or every pixel (1 x 1, no subsampling).
enum class ChromaSampling : std::uint8_t { EncoderDefault, Full };

// Decode, fit into side x side (aspect kept; smaller pictures enlarged),
// encode a baseline JFIF JPEG at `quality` with the standard Huffman tables.
JpegResult reencode_jpeg_within(std::span<const std::uint8_t> bytes, std::uint32_t side, int quality,
                                const ImageLimits& limits = {},
                                ChromaSampling chroma = ChromaSampling::EncoderDefault);

// The image library's road of the above for any picture, to exactly tw x th
// (no caps checked here). Plain JPEGs otherwise go straight through the JPEG
// codec; this is the road every other picture takes.
JpegResult reencode_jpeg_through_library(std::span<const std::uint8_t> bytes, std::uint32_t tw,
                                         std::uint32_t th, int quality, ChromaSampling chroma);

}  // namespace velmora::engine::artwork
