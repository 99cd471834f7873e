#pragma once
// Album covers: attach an image to an album, take a cover from a file or
// from base64 (only real JPEG, PNG or WebP images of at most 20 MiB, typed by
// their content), resolve a cover key to an artwork hash and read artwork
// files by hash, plus the thumbnail pass's three catalog questions.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "library/catalog/catalog_services.hpp"
#include "library/catalog/write_path.hpp"
#include "library/covers/artwork_folders.hpp"

namespace velmora::library {

inline constexpr std::size_t kMaxCoverBytes = 20 * 1024 * 1024;

// The cover and thumbnail caches (owned by the enrichment side).
class CoverCache {
  public:
    virtual ~CoverCache() = default;
    // The artwork hash, or none when refused or not written.
    virtual std::optional<std::string> store_cover_bytes(std::span<const std::uint8_t> data,
                                                         const std::string& mime) = 0;
    virtual std::filesystem::path cover_cache_path(const std::string& hash, const std::string& ext) = 0;
    // The thumbnail key, or none when no thumbnail could be made.
    virtual std::optional<std::string> ensure_thumbnail(std::span<const std::uint8_t> data) = 0;
    // Deletes the thumbnail when no album names it any more.
    virtual core::Status remove_unreferenced_thumb(const std::string& key) = 0;
};

struct CoverImage {
    std::vector<std::uint8_t> data;
    std::string mime;
    // The file extension it was read under (artwork store files only).
    std::string extension;
};

// "image/jpeg", "image/png" or "image/webp" by magic bytes; none otherwise.
std::optional<std::string> sniff_image_mime(std::span<const std::uint8_t> data) noexcept;
bool is_thumb_key(std::string_view text) noexcept;

core::Result<CoverImage> read_cover_file(const std::string& path);
core::Result<CoverImage> decode_cover_base64(const std::string& text, const std::optional<std::string>& mime);

core::Result<std::optional<std::string>> read_album_thumb_key(Database& db, std::int64_t album_id);
core::Result<std::int64_t> count_distinct_album_artwork(Database& db);
core::Result<std::int64_t> count_url_only_albums_without_thumb(Database& db);

class AlbumCovers {
  public:
    AlbumCovers(CatalogWritePath& write_path, CoverCache& cache, ArtworkFolders folders)
        : write_path_(write_path), cache_(cache), folders_(std::move(folders)) {}

    core::Result<std::string> save_album_cover(Database& db, std::int64_t album_id,
                                               std::span<const std::uint8_t> data, const std::string& mime);
    std::optional<std::string> album_cover_hash(const std::string& key);
    std::optional<CoverImage> resolve_artwork_file(const std::string& hash);

  private:
    CatalogWritePath& write_path_;
    CoverCache& cache_;
    ArtworkFolders folders_;
};

}  // namespace velmora::library
