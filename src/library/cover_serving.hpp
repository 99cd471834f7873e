#pragma once
// Cover serving: turns a key the page holds (an artwork hash, a thumbnail
// key, an artwork id, an album id or an album's stable id) into image bytes
// and a format tag ("jpg", "jpeg", "png", "webp"), full resolution or the
// thumbnail as asked. A missing full-resolution cover falls back to the
// album's thumbnail; a thumbnail request never falls back to the full image.
//
// Stateless apart from its folders; blocking (callers use the blocking
// pool). Each catalog lookup opens its own read-only connection.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/cleanup.hpp"

namespace velmora::library {

class AlbumCovers;
class CatalogConnector;

struct CoverAnswer {
    std::vector<std::uint8_t> bytes;
    std::string format;
};

class CoverServing {
  public:
    // `thumbs_dir`: <support>/thumbs.
    CoverServing(AlbumCovers& covers, CatalogConnector& connector, ArtworkFolders folders,
                 std::filesystem::path thumbs_dir)
        : covers_(covers),
          connector_(connector),
          folders_(std::move(folders)),
          thumbs_(std::move(thumbs_dir)) {}

    std::optional<CoverAnswer> serve_cover_for_proxy(const std::string& key, bool want_thumbnail);
    std::optional<CoverAnswer> serve_thumb_on_full_res_miss(const std::string& hash);
    // A 16-character thumbnail key's bytes; logs "[thumb] serve_ms=… hit=… source=…".
    std::optional<std::vector<std::uint8_t>> lookup_thumbnail_for_proxy(const std::string& key,
                                                                        std::string_view source_label);
    std::optional<std::string> album_cover_hash(const std::string& key);

  private:
    std::optional<std::vector<std::uint8_t>> thumb_file(const std::string& key);
    std::optional<std::string> thumb_key_for_artwork_hash(const std::string& hash);
    std::optional<std::vector<std::uint8_t>> thumb_bytes_for_artwork_hash(const std::string& hash);

    AlbumCovers& covers_;
    CatalogConnector& connector_;
    ArtworkFolders folders_;
    std::filesystem::path thumbs_;
};

}  // namespace velmora::library
