#pragma once
// Album thumbnails (key.jpg, at most 200 x 200, in the thumbnail folder) and
// cover-cache files (hash.ext in a two-character subfolder). Files are
// written under a temporary name unique to the writer and renamed into
// place, so readers see the old file or the whole new one, and two writers
// of one picture never interleave into one file. Thumbnails are not flushed
// to disk: after a crash one may be torn, and it is checked whole where read.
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

class ThumbnailMaker;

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

enum class ThumbFile : std::uint8_t { Valid, Made, EncodeFailed };
// The thumbnail file at `target` made from `bytes`, unless a valid one is
// there (an invalid one is replaced). An error: the folder or the file could
// not be written.
db::LibResult<ThumbFile> write_thumbnail_file(const std::filesystem::path& target,
                                              std::span<const std::uint8_t> bytes, const ImageLimits& limits);

// With a maker, a picture whose header reads gets its key at once and its
// file from the maker; otherwise (or without one) the file is made here.
db::LibResult<ThumbnailOutcome> write_album_thumbnail(std::span<const std::uint8_t> bytes,
                                                      std::string_view mime_type, std::string_view hash,
                                                      bool artwork_row_exists,
                                                      const std::filesystem::path& thumbs_dir,
                                                      const std::filesystem::path& cover_cache_dir,
                                                      const ImageLimits& limits = {},
                                                      ThumbnailMaker* maker = nullptr);

// A JPEG as its writer finished it: the start-of-image marker first and the
// end-of-image marker last. A file written without a flush and caught by a
// crash can read back empty, zero-filled or cut short; none of those passes.
bool looks_whole_jpeg(std::span<const std::uint8_t> bytes) noexcept;

// ToDisk: the data reaches the disk before the rename, so after a crash the
// name holds the old file or the whole new one. Skip: for files the program
// makes again from what it keeps (thumbnails), whose readers check them
// whole; a flush costs more than making the file.
enum class Flush : std::uint8_t { ToDisk, Skip };

// Writes `bytes` to `target` through a fresh temporary file beside it, then
// renames it over the target (readers never see a half-written file).
db::LibStatus write_file_atomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                                    Flush flush = Flush::ToDisk);

}  // namespace velmora::engine::artwork
