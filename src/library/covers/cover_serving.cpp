/*
 * Answers cover requests by trying sources in order and returning the first hit; a miss is an
 * empty optional, not an error. Full-size requests map the key to an artwork hash through covers_
 * and go on to serve_thumb_on_full_res_miss, while thumbnail requests end in a file read or a
 * store lookup. image_mime_for_path and the batch call wrap serve_cover_for_proxy and add the
 * media type.
 */
#include "library/covers/cover_serving.hpp"

#include <algorithm>
#include <chrono>

#include "core/log.hpp"
#include "core/text.hpp"
#include "library/covers/album_covers.hpp"
#include "library/covers/cover_cache.hpp"

namespace velmora::library {
namespace {
constexpr const char* kTarget = "velmora_connector_core::local_library::cover_serve";

std::string lower_trim(std::string_view s) {
    std::string out(core::trim(s, core::kLineSpace));
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::uint64_t ms_since(std::chrono::steady_clock::time_point t) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
}
}  // namespace

std::optional<std::vector<std::uint8_t>> CoverServing::thumb_file(const std::string& key) {
    // The key is checked before a path is built from it, so a string that is_thumb_key rejects
    // does not reach the file system.
    if (!is_thumb_key(key)) return std::nullopt;
    return read_whole_thumb(store_.thumb_file_path(key));
}

std::optional<std::string> CoverServing::album_cover_hash(const std::string& key) {
    return covers_.album_cover_hash(key);
}

// Three steps, best image first: the cached cover, the resolved artwork file, then the thumbnail
// found through the hash. The hash is trimmed and ASCII lower-cased once so that the three lookups
// get the same spelling: " AB12 " becomes "ab12".
std::optional<CoverAnswer> CoverServing::serve_thumb_on_full_res_miss(const std::string& hash_in) {
    const std::string hash = lower_trim(hash_in);
    if (auto cached = store_.read_cached_cover(hash))
        return CoverAnswer{std::move(cached->bytes), cached->extension};
    if (auto img = covers_.resolve_artwork_file(hash))
        return CoverAnswer{std::move(img->data), img->extension};
    if (auto key = store_.lookup_thumb_by_artwork_hash(hash)) {
        if (auto bytes = thumb_file(*key)) {
            VLOG_INFO(kTarget, "[cover_serve] full-res miss — serving thumb bytes hash={}",
                      hash.substr(0, 16));
            return CoverAnswer{std::move(*bytes), "jpg"};
        }
    }
    return std::nullopt;
}

std::optional<CoverAnswer> CoverServing::serve_cover_for_proxy(const std::string& key_in,
                                                               bool want_thumbnail) {
    const std::string k(core::trim(key_in, core::kLineSpace));
    if (k.empty()) return std::nullopt;
    if (!want_thumbnail) {
        auto hash = covers_.album_cover_hash(k);
        if (!hash) return std::nullopt;
        return serve_thumb_on_full_res_miss(*hash);
    }
    // A thumbnail key names its file directly and needs no catalog lookup. If that file is missing
    // the answer is none; the key is not retried as another kind of key.
    if (is_thumb_key(k)) {
        auto bytes = thumb_file(k);
        if (!bytes) return std::nullopt;
        return CoverAnswer{std::move(*bytes), "jpg"};
    }
    auto hash = covers_.album_cover_hash(k);
    if (!hash) return std::nullopt;
    auto bytes = store_.thumb_bytes_for_artwork_hash(*hash);
    if (!bytes) return std::nullopt;
    return CoverAnswer{std::move(*bytes), "jpg"};
}

std::optional<std::vector<std::uint8_t>> CoverServing::serve_thumb_by_artwork_hash(
    const std::string& hash, std::string_view source_label) {
    const auto started = std::chrono::steady_clock::now();
    auto bytes = store_.thumb_bytes_for_artwork_hash(hash);
    VLOG_INFO(kTarget, "[thumb] serve_ms={} hit={} source={}", ms_since(started), bytes ? "db" : "miss",
              source_label);
    return bytes;
}

std::optional<std::vector<std::uint8_t>> CoverServing::lookup_thumbnail_for_proxy(
    const std::string& key, std::string_view source_label) {
    const auto started = std::chrono::steady_clock::now();
    auto bytes = thumb_file(key);
    // hit=db means that bytes were found, though here they come from the thumbnail file.
    VLOG_INFO(kTarget, "[thumb] serve_ms={} hit={} source={}", ms_since(started), bytes ? "db" : "miss",
              source_label);
    return bytes;
}

std::optional<CoverPayload> CoverServing::image_mime_for_path(const std::string& key, bool prefer_thumb) {
    auto cover = serve_cover_for_proxy(key, prefer_thumb);
    if (!cover) return std::nullopt;
    std::string mime = "application/octet-stream";
    // A thumbnail request is JPEG whatever the tag says, in line with the "jpg" that
    // serve_cover_for_proxy gives it. For full size, an unlisted tag such as "gif" stays
    // application/octet-stream.
    if (prefer_thumb || cover->format == "jpg" || cover->format == "jpeg")
        mime = "image/jpeg";
    else if (cover->format == "png")
        mime = "image/png";
    else if (cover->format == "webp")
        mime = "image/webp";
    return CoverPayload{std::move(cover->bytes), std::move(mime)};
}

std::vector<std::optional<CoverPayload>> CoverServing::read_cover_art_batch(
    const std::vector<std::string>& keys, bool prefer_thumb) {
    std::vector<std::optional<CoverPayload>> out;
    out.reserve(keys.size());
    // Keys are served one after another, and a repeated key is read again; nothing is shared
    // between entries.
    for (const auto& k : keys) out.push_back(image_mime_for_path(k, prefer_thumb));
    return out;
}

}  // namespace velmora::library
