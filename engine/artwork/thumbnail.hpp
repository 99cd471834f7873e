#pragma once
// Album thumbnails (key.jpg, at most 200 x 200, in the thumbnail folder) and
// cover-cache files (hash.ext in a two-character subfolder). Files are
// written under a temporary name unique to the writer and renamed into
// place, so readers see the old file or the whole new one, and two writers
// of one picture never interleave into one file.
//
// Stateless; blocking, run on an I/O helper thread by the caller.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/artwork/image.hpp"
#include "engine/db/library_error.hpp"

namespace velmora::engine::artwork {

inline constexpr std::uint32_t kThumbSide = 200;
inline constexpr int kThumbQuality = 85;
inline constexpr std::uintmax_t kMinThumbBytes = 512;

struct ThumbnailOutcome {
    std::optional<std::uint32_t> width, height;
    std::optional<std::string> thumb_key;
    std::optional<std::string> cover_path;
};

// "jpg", "webp" or "png" from a MIME type.
std::string cover_extension(std::string_view mime_type);
std::string thumb_key_of(std::string_view hash);
// A grid thumbnail: fit into kThumbSide square, baseline JPEG at
// kThumbQuality with full chroma (small tiles show colour bleeding).
JpegResult encode_thumbnail_jpeg(std::span<const std::uint8_t> bytes, const ImageLimits& limits = {});

db::LibResult<ThumbnailOutcome> write_album_thumbnail(std::span<const std::uint8_t> bytes,
                                                      std::string_view mime_type, std::string_view hash,
                                                      bool artwork_row_exists,
                                                      const std::filesystem::path& thumbs_dir,
                                                      const std::filesystem::path& cover_cache_dir,
                                                      const ImageLimits& limits = {});

// Writes `bytes` to `target` through a fresh temporary file beside it
// (flushed to disk), then renames it over the target.
db::LibStatus write_file_atomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

}  // namespace velmora::engine::artwork
