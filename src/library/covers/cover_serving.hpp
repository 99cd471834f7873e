#pragma once
// Cover serving: turns a key the page holds (an artwork hash, a thumbnail
// key, an artwork id, an album id or an album's stable id) into image bytes
// and a format tag ("jpg", "jpeg", "png", "webp"), full resolution or the
// thumbnail as asked. A missing full-resolution cover falls back to the
// album's thumbnail; a thumbnail request never falls back to the full image.
//
// Stateless; blocking (callers use the blocking pool). Each catalog lookup
// opens its own read-only connection.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::library {

class AlbumCovers;
class CoverStore;

struct CoverAnswer {
    std::vector<std::uint8_t> bytes;
    std::string format;
};

// A cover for the page: its bytes and media type.
struct CoverPayload {
    std::vector<std::uint8_t> bytes;
    std::string mime_type;
};

class CoverServing {
  public:
    CoverServing(AlbumCovers& covers, CoverStore& store) : covers_(covers), store_(store) {}

    std::optional<CoverAnswer> serve_cover_for_proxy(const std::string& key, bool want_thumbnail);
    std::optional<CoverAnswer> serve_thumb_on_full_res_miss(const std::string& hash);
    // Logs "[thumb] serve_ms=… hit=… source=…".
    std::optional<std::vector<std::uint8_t>> serve_thumb_by_artwork_hash(const std::string& hash,
                                                                         std::string_view source_label);
    // A 16-character thumbnail key's file; logs like the above.
    std::optional<std::vector<std::uint8_t>> lookup_thumbnail_for_proxy(const std::string& key,
                                                                        std::string_view source_label);
    std::optional<std::string> album_cover_hash(const std::string& key);

    // The cover of a key with its media type ("image/jpeg" for a thumbnail).
    std::optional<CoverPayload> image_mime_for_path(const std::string& key, bool prefer_thumb);
    // One entry per key, in order; a miss is none.
    std::vector<std::optional<CoverPayload>> read_cover_art_batch(const std::vector<std::string>& keys,
                                                                  bool prefer_thumb);

  private:
    std::optional<std::vector<std::uint8_t>> thumb_file(const std::string& key);

    AlbumCovers& covers_;
    CoverStore& store_;
};

}  // namespace velmora::library
