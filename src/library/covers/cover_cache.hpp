#pragma once
// The content-addressed cover cache (<support>/cover_cache/<h2>/<hash>.<ext>)
// and thumbnail store (<support>/thumbs/<key>.jpg). Covers are known by the
// SHA-256 of their bytes, thumbnails by its first 16 hex digits. Files are
// written under a temporary name, flushed and renamed, so a reader sees no
// file or a whole one; stubs (under 64 bytes, or the digest of no bytes)
// are never stored or served.
//
// Any thread may call; every call is blocking (files, SQLite), so callers
// run it on a blocking worker. The catalog lookups open their own read-only
// connection. In memory (under a lock): the thumbnails this store made or
// found valid, by file stamp, so that the tracks of one album do not decode
// the album's thumbnail again while its file is unchanged.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "engine/artwork/thumb_maker.hpp"
#include "library/covers/album_covers.hpp"

namespace velmora::library {

class CatalogConnector;

inline constexpr std::string_view kEmptyInputDigest =
    "e3b0c44298fc1c14a9fbf4cb899e6e550095dc780d812c3d9882520f4c5342d7";
inline constexpr std::string_view kPlaceholderThumbKey = "0000000000000001";

// Too short to be a picture, or the digest of no bytes.
bool is_empty_input_digest(std::span<const std::uint8_t> bytes);
// The text, trimmed and ASCII lower-cased, is the digest of no bytes.
bool is_empty_digest_text(std::string_view text);
// Exactly 64 lower-case hex digits.
bool is_cover_hash(std::string_view text) noexcept;
std::string thumb_key_from_bytes(std::span<const std::uint8_t> bytes);
// "image/png", "image/webp", else "image/jpeg".
std::string sniff_thumb_mime(std::span<const std::uint8_t> bytes) noexcept;
// "jpg", "png", "webp" for a cacheable MIME type (trimmed, lower-cased).
std::optional<std::string> cover_cache_extension(std::string_view mime);
// At most 200 x 200, aspect kept, JPEG at quality 85.
core::Result<std::vector<std::uint8_t>> render_thumbnail_jpeg(std::span<const std::uint8_t> bytes);
// A regular file of at least 512 bytes that decodes.
std::optional<std::vector<std::uint8_t>> read_valid_thumb(const std::filesystem::path& path);
// A thumbnail file to serve as it is: at least 512 bytes, a JPEG whole from
// its first marker to its last (thumbnails are not flushed to disk, and one
// a crash tore is not served).
std::optional<std::vector<std::uint8_t>> read_whole_thumb(const std::filesystem::path& path);
// A regular file of at least `min_size` bytes, read whole.
std::optional<std::vector<std::uint8_t>> read_file_at_least(const std::filesystem::path& path,
                                                            std::uintmax_t min_size);

struct CachedCover {
    std::vector<std::uint8_t> bytes;
    std::string extension;
};

class CoverStore final : public CoverCache {
  public:
    CoverStore(std::filesystem::path support_dir, CatalogConnector& connector)
        : cover_dir_(support_dir / "cover_cache"), thumbs_(support_dir / "thumbs"), connector_(connector) {}

    std::filesystem::path cover_cache_path(const std::string& hash, const std::string& ext) override;
    std::optional<std::string> store_cover_bytes(std::span<const std::uint8_t> bytes,
                                                 const std::string& mime) override;
    std::optional<std::string> ensure_thumbnail(std::span<const std::uint8_t> bytes) override;
    core::Status remove_unreferenced_thumb(const std::string& key) override;

    std::optional<CachedCover> read_cached_cover(const std::string& hash);
    std::uint64_t purge_poison_covers();

    const std::filesystem::path& thumbs_dir() const noexcept { return thumbs_; }
    const std::filesystem::path& cover_cache_dir() const noexcept { return cover_dir_; }
    std::filesystem::path thumb_file_path(std::string_view key) const;
    std::uint64_t count_thumb_files();
    std::optional<std::string> lookup_thumb_by_artwork_hash(const std::string& hash);
    std::optional<std::vector<std::uint8_t>> thumb_bytes_for_artwork_hash(const std::string& hash);

  private:
    // `key` is the thumbnail key of `bytes`, which are not a stub.
    std::optional<std::string> ensure_thumbnail_keyed(std::span<const std::uint8_t> bytes, std::string key);

    std::filesystem::path cover_dir_;
    std::filesystem::path thumbs_;
    CatalogConnector& connector_;
    std::mutex valid_m_;
    std::unordered_map<std::string, engine::artwork::FileStamp> valid_thumbs_;
};

}  // namespace velmora::library
