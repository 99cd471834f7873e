/*
 * Finds cover and thumbnail bytes for a proxy request. A request key is either a thumbnail key of
 * 16 hex digits or an album key, which is first turned into a 64-digit artwork hash. Full-size
 * requests try the cover cache, then the artwork store, then the thumbnail; thumbnail requests
 * look at thumbnail files alone. A miss at the end of a path is an empty optional, not an error.
 */
#include "library/cover_serving.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>

#include "core/log.hpp"
#include "core/text.hpp"
#include "engine/artwork/thumbnail.hpp"
#include "library/album_covers.hpp"

namespace velmora::library {
namespace {
constexpr const char* kTarget = "velmora_connector_core::local_library::cover_serve";

std::string lower_trim(std::string_view s) {
    std::string out(core::trim(s, core::kLineSpace));
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Accepts lower-case digits only, so input that may hold capitals has to go through lower_trim
// first.
bool is_hex(std::string_view s, std::size_t n) {
    return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::optional<std::vector<std::uint8_t>> read_file(const std::filesystem::path& p, std::uintmax_t min_size) {
    std::error_code ec;
    // On failure file_size returns the largest possible value, which passes the size test, so ec
    // must be tested after it.
    if (!std::filesystem::is_regular_file(p, ec) || std::filesystem::file_size(p, ec) < min_size || ec)
        return std::nullopt;
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file can shrink between the size test and the read, so an empty result is still a miss.
    if (in.bad() || data.empty()) return std::nullopt;
    return data;
}
}  // namespace

std::optional<std::vector<std::uint8_t>> CoverServing::thumb_file(const std::string& key) {
    // The key becomes part of a file name; this test keeps separators and dots out of the path.
    if (!is_hex(key, 16)) return std::nullopt;
    return read_file(thumbs_ / (key + ".jpg"), engine::artwork::kMinThumbBytes);
}

// A thumbnail hash stored on an album wins. If the catalog cannot be opened, the query fails or no
// album matches, the key is derived from the artwork hash.
std::optional<std::string> CoverServing::thumb_key_for_artwork_hash(const std::string& hash) {
    if (auto conn = connector_.open_catalog_connection(true)) {
        auto v = conn->query_value(
            "SELECT a.cover_art_thumb_hash FROM albums a INNER JOIN artwork aw ON aw.id = a.artwork_id "
            "WHERE aw.hash = ?1 AND a.cover_art_thumb_hash IS NOT NULL LIMIT 1",
            {hash});
        if (v && v->has_value())
            if (auto* s = std::get_if<std::string>(&**v)) return *s;
    }
    // Thumbnails are written under the first 16 characters of the hash.
    return engine::artwork::thumb_key_of(hash);
}

// The hash must already be 64 lower-case digits; it is not trimmed or folded here.
std::optional<std::vector<std::uint8_t>> CoverServing::thumb_bytes_for_artwork_hash(const std::string& hash) {
    if (!is_hex(hash, 64)) return std::nullopt;
    auto key = thumb_key_for_artwork_hash(hash);
    if (!key) return std::nullopt;
    return thumb_file(*key);
}

std::optional<std::string> CoverServing::album_cover_hash(const std::string& key) {
    return covers_.album_cover_hash(key);
}

std::optional<CoverAnswer> CoverServing::serve_thumb_on_full_res_miss(const std::string& hash_in) {
    const std::string hash = lower_trim(hash_in);
    if (!is_hex(hash, 64)) return std::nullopt;
    for (const char* ext : {"jpg", "png", "webp"}) {
        // A hash starting with "ab" is looked for in the subfolder "ab". If several formats exist,
        // jpg wins over png and png over webp. One byte is enough here, unlike the thumbnail
        // minimum.
        if (auto bytes = read_file(folders_.cover_cache_dir / hash.substr(0, 2) / (hash + "." + ext), 1))
            return CoverAnswer{std::move(*bytes), ext};
    }
    if (auto img = covers_.resolve_artwork_file(hash)) {
        // The artwork store keeps jpeg files under ".jpg" or ".jpeg".
        std::string ext = img->mime == "image/png" ? "png" : img->mime == "image/webp" ? "webp" : "jpg";
        // The bytes are already loaded; this check only picks the extension to report, "jpeg" when
        // no ".jpg" file is found.
        std::error_code ec;
        if (ext == "jpg" && !std::filesystem::exists(folders_.artwork_dir / (hash + ".jpg"), ec))
            ext = "jpeg";
        return CoverAnswer{std::move(img->data), ext};
    }
    // A small picture is preferred to none, and the log line marks the substitution.
    if (auto key = thumb_key_for_artwork_hash(hash)) {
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
    std::string_view trimmed = key_in;
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front())))
        trimmed.remove_prefix(1);
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back())))
        trimmed.remove_suffix(1);
    if (trimmed.empty()) return std::nullopt;
    const std::string k(trimmed);
    // Without want_thumbnail even a key of 16 hex digits is treated as an album key.
    if (!want_thumbnail) {
        auto hash = covers_.album_cover_hash(k);
        if (!hash) return std::nullopt;
        return serve_thumb_on_full_res_miss(*hash);
    }
    // A miss on a thumbnail key ends the request; the key is not tried as an album key afterwards.
    if (is_hex(k, 16)) {
        auto bytes = thumb_file(k);
        if (!bytes) return std::nullopt;
        return CoverAnswer{std::move(*bytes), "jpg"};
    }
    auto hash = covers_.album_cover_hash(k);
    if (!hash) return std::nullopt;
    // There is no fallback to the full-size cover, so an album with artwork but no thumbnail file
    // gives a miss.
    auto bytes = thumb_bytes_for_artwork_hash(*hash);
    if (!bytes) return std::nullopt;
    return CoverAnswer{std::move(*bytes), "jpg"};
}

// Takes a thumbnail key, not an album key, and logs hits and misses alike.
std::optional<std::vector<std::uint8_t>> CoverServing::lookup_thumbnail_for_proxy(
    const std::string& key, std::string_view source_label) {
    const auto started = std::chrono::steady_clock::now();
    auto bytes = thumb_file(key);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    // Whole milliseconds are logged, so a read of 0.9 ms shows as 0. The word "db" means that the
    // thumbnail file was found.
    VLOG_INFO(kTarget, "[thumb] serve_ms={} hit={} source={}", ms, bytes ? "db" : "miss", source_label);
    return bytes;
}

}  // namespace velmora::library
