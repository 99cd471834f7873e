/*
 * Stores covers and thumbnails under names derived from their SHA-256, and reads, counts and
 * removes them. A cover passes the size, MIME and content checks, is hashed once and written, and
 * the same hash then names its thumbnail. Thumbnail creation asks the in-memory stamps first, then
 * the file on disk, and renders only when both fail. Lookups from artwork to thumbnail, and the
 * check before a removal, go to the album table, so that table must be updated before
 * remove_unreferenced_thumb is called.
 */
#include "library/covers/cover_cache.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/hash.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "engine/artwork/image.hpp"
#include "engine/artwork/thumbnail.hpp"
#include "engine/db/library_error.hpp"
#include "library/catalog/catalog_services.hpp"

namespace velmora::library {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCoverTarget = "velmora_connector_core::cover_cache";
constexpr const char* kThumbTarget = "velmora_connector_core::thumb_cache";
// In bytes: 63 counts as a stub, 64 does not.
constexpr std::size_t kPoisonBelow = 64;
constexpr std::uintmax_t kMinThumbBytes = 512;
// The decoder's allocation bound for one picture.
constexpr std::size_t kDecodeLimit = 536'870'912;

// Used for probing, decoding and encoding alike, so one picture meets the same 512 MiB bound at
// each step. The other limits keep their defaults.
engine::artwork::ImageLimits decode_limits() {
    engine::artwork::ImageLimits l;
    l.max_bytes = kDecodeLimit;
    return l;
}

bool is_hex_of(std::string_view s, std::size_t n) noexcept {
    return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// At most the first 16 bytes, so up to 32 digits in a log line. The min keeps subspan within
// shorter input.
std::string prefix_hex(std::span<const std::uint8_t> b) {
    return core::to_hex(b.subspan(0, std::min<std::size_t>(16, b.size())));
}

// An empty file gives an empty vector, not none; callers that refuse empty data must test for it
// themselves.
std::optional<std::vector<std::uint8_t>> read_whole(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return data;
}

// Writes through a temporary name beside the target (flushed), then renames.
core::Status write_through_tmp(const fs::path& target, std::span<const std::uint8_t> bytes) {
    if (auto w = engine::artwork::write_file_atomically(target, bytes); !w)
        return std::unexpected(engine::db::as_error(w.error()));
    return {};
}

// The bytes are a picture of the type the MIME names: its magic matches and
// its header decodes. A blob of any other content is never cached.
bool content_matches(std::span<const std::uint8_t> bytes, std::string_view ext) {
    auto sniffed = sniff_image_mime(bytes);
    if (!sniffed) return false;
    // The extension jpg is the one that differs from its MIME subtype; png and webp map directly.
    const std::string want = ext == "jpg" ? "image/jpeg" : "image/" + std::string(ext);
    if (*sniffed != want) return false;
    return engine::artwork::probe_artwork_image(bytes, decode_limits()).has_value();
}

}  // namespace

bool is_empty_input_digest(std::span<const std::uint8_t> bytes) {
    // Settles short and empty input without hashing it.
    if (bytes.size() < kPoisonBelow) return true;
    return core::to_hex(core::sha256(bytes)) == kEmptyInputDigest;
}

bool is_empty_digest_text(std::string_view text) {
    return core::ascii_lower(core::trim(text, core::kLineSpace)) == kEmptyInputDigest;
}

bool is_cover_hash(std::string_view text) noexcept {
    return is_hex_of(text, 64);
}

// The same cut of the same digest that store_cover_bytes makes from its hash, so both give one key
// for the same bytes.
std::string thumb_key_from_bytes(std::span<const std::uint8_t> bytes) {
    return core::to_hex(core::sha256(bytes)).substr(0, 16);
}

std::string sniff_thumb_mime(std::span<const std::uint8_t> bytes) noexcept {
    if (bytes.size() < 8) return "image/jpeg";
    auto mime = sniff_image_mime(bytes);
    return mime ? *mime : "image/jpeg";
}

// Matches the whole text, so "IMAGE/PNG" gives png, while a type with parameters after it gives
// none. The alias image/jpg shares the jpg extension, so one picture does not get two names.
std::optional<std::string> cover_cache_extension(std::string_view mime) {
    const std::string m = core::ascii_lower(core::trim(mime, core::kLineSpace));
    if (m == "image/jpeg" || m == "image/jpg") return "jpg";
    if (m == "image/png") return "png";
    if (m == "image/webp") return "webp";
    return std::nullopt;
}

core::Result<std::vector<std::uint8_t>> render_thumbnail_jpeg(std::span<const std::uint8_t> bytes) {
    // Serves as a gate: the decoded picture is not passed on, but bytes that do not decode return
    // that error before encoding starts from the same bytes.
    auto decoded = engine::artwork::decode_artwork_image(bytes, decode_limits());
    if (!decoded) return core::fail(decoded.error());
    auto jpeg = engine::artwork::encode_thumbnail_jpeg(bytes, decode_limits());
    if (!jpeg) return core::fail(jpeg.error());
    return std::move(*jpeg);
}

std::optional<std::vector<std::uint8_t>> read_file_at_least(const fs::path& path, std::uintmax_t min_size) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    const auto size = fs::file_size(path, ec);
    if (ec || size < min_size) return std::nullopt;
    auto data = read_whole(path);
    // The size is tested again on the bytes read, because the file can shrink after file_size. The
    // empty test matters when min_size is 0.
    if (!data || data->size() < min_size || data->empty()) return std::nullopt;
    return data;
}

// Checks the size and the JPEG markers without decoding, which keeps serving cheap;
// read_valid_thumb adds the full decode.
std::optional<std::vector<std::uint8_t>> read_whole_thumb(const fs::path& path) {
    auto data = read_file_at_least(path, kMinThumbBytes);
    if (!data || !engine::artwork::looks_whole_jpeg(*data)) return std::nullopt;
    return data;
}

std::optional<std::vector<std::uint8_t>> read_valid_thumb(const fs::path& path) {
    auto data = read_whole_thumb(path);
    if (!data || !engine::artwork::decode_artwork_image(*data, decode_limits())) return std::nullopt;
    return data;
}

// Builds the path without touching the disk: a hash starting ab12 with jpg lies in the subfolder
// ab, under the full hash plus .jpg.
fs::path CoverStore::cover_cache_path(const std::string& hash, const std::string& ext) {
    return cover_dir_ / hash.substr(0, 2) / (hash + "." + ext);
}

// The returned hash means the cover file is in place. It says nothing about the thumbnail, whose
// result is dropped, so a picture that cannot be scaled down is still kept as a cover.
std::optional<std::string> CoverStore::store_cover_bytes(std::span<const std::uint8_t> bytes,
                                                         const std::string& mime) {
    if (bytes.size() < kPoisonBelow) return std::nullopt;
    auto ext = cover_cache_extension(mime);
    if (!ext) {
        VLOG_DEBUG(kCoverTarget, "[cover_cache] dropping cover with unsupported mime: {}", mime);
        return std::nullopt;
    }
    // The declared type chooses the extension, so it has to agree with the bytes; a PNG sent as
    // image/jpeg would otherwise be stored as .jpg.
    if (!content_matches(bytes, *ext)) {
        VLOG_DEBUG(kCoverTarget,
                   "[cover_cache] dropping cover that is not a {} image (prefix_hex={}, len={})", *ext,
                   prefix_hex(bytes), bytes.size());
        return std::nullopt;
    }
    // Hashed once: the cover's name, the stub check and the thumbnail key.
    const std::string hash = core::to_hex(core::sha256(bytes));
    if (hash == kEmptyInputDigest) return std::nullopt;
    const fs::path path = cover_cache_path(hash, *ext);
    std::error_code ec;
    // The name comes from the content, so an existing file is kept rather than rewritten. The
    // thumbnail is still ensured, because it may have been removed or damaged since.
    if (fs::exists(path, ec)) {
        (void)ensure_thumbnail_keyed(bytes, hash.substr(0, 16));
        return hash;
    }
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
        VLOG_WARN(kCoverTarget, "[cover_cache] mkdir failed for {}: {}", path.parent_path().string(),
                  ec.message());
        return std::nullopt;
    }
    if (auto w = write_through_tmp(path, bytes); !w) {
        VLOG_WARN(kCoverTarget, "[cover_cache] write failed for {}: {}", path.string(), w.error().message);
        return std::nullopt;
    }
    (void)ensure_thumbnail_keyed(bytes, hash.substr(0, 16));
    return hash;
}

std::optional<CachedCover> CoverStore::read_cached_cover(const std::string& hash) {
    // Checked before the hash becomes part of a path, so other text never reaches the disk.
    if (!is_cover_hash(hash) || hash == kEmptyInputDigest) return std::nullopt;
    for (const char* ext : {"jpg", "png", "webp"}) {
        const fs::path p = cover_cache_path(hash, ext);
        auto data = read_whole(p);
        if (!data) continue;
        // A stub is deleted when met and the next extension is tried. If the deletion fails, the
        // stub is still not returned.
        if (is_empty_input_digest(*data)) {
            std::error_code ignored;
            fs::remove(p, ignored);
            continue;
        }
        return CachedCover{std::move(*data), ext};
    }
    return std::nullopt;
}

// Walks the two levels of the cache, subfolder then file, with a separate error code for each, so
// an unreadable folder or file is skipped and the rest is still cleaned. A missing cache folder
// gives 0.
std::uint64_t CoverStore::purge_poison_covers() {
    std::uint64_t purged = 0;
    std::error_code ec;
    fs::directory_iterator top(cover_dir_, ec);
    if (ec) return 0;
    for (const auto& sub : top) {
        std::error_code se;
        if (!sub.is_directory(se)) continue;
        fs::directory_iterator files(sub.path(), se);
        if (se) continue;
        for (const auto& f : files) {
            std::error_code fe;
            if (!f.is_regular_file(fe)) continue;
            auto data = read_whole(f.path());
            if (!data) continue;
            // Either sign is enough: the content is a stub, or the file name without its extension
            // is the listed digest, whatever the content.
            const bool poison =
                is_empty_input_digest(*data) || is_empty_digest_text(f.path().stem().string());
            if (!poison) continue;
            // Counts only files this call removed; remove returns false without an error when the
            // file is already gone.
            if (fs::remove(f.path(), fe) && !fe) {
                ++purged;
                VLOG_INFO(kCoverTarget, "[cover_cache] purged poison/stub cover len={} path={}", data->size(),
                          f.path().string());
            }
        }
    }
    if (purged > 0) VLOG_INFO(kCoverTarget, "[cover_cache] poison purge complete purged={}", purged);
    return purged;
}

// The extension is fixed because the rendered thumbnails are JPEG whatever the cover's type. The
// key is not checked here, so callers that take it from outside test it first.
fs::path CoverStore::thumb_file_path(std::string_view key) const {
    return thumbs_ / (std::string(key) + ".jpg");
}

// The way in for bytes that have not been hashed yet; store_cover_bytes has its hash already and
// calls the keyed form directly.
std::optional<std::string> CoverStore::ensure_thumbnail(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kPoisonBelow) return std::nullopt;
    const std::string hash = core::to_hex(core::sha256(bytes));
    if (hash == kEmptyInputDigest) return std::nullopt;
    return ensure_thumbnail_keyed(bytes, hash.substr(0, 16));
}

// The lock covers only the map, never the decoding or writing, so a slow picture does not hold up
// other threads. Two threads may therefore render the same key at once; both start from the same
// content.
std::optional<std::string> CoverStore::ensure_thumbnail_keyed(std::span<const std::uint8_t> bytes,
                                                              std::string key) {
    const fs::path path = thumb_file_path(key);
    auto remember = [&] {
        // The stamp is read from the file as it is now, since a write has just changed it. If none
        // can be had, nothing is remembered and the next call decodes again.
        if (auto stamp = engine::artwork::file_stamp(path, kMinThumbBytes)) {
            std::lock_guard lk(valid_m_);
            valid_thumbs_[key] = *stamp;
        }
    };
    if (auto stamp = engine::artwork::file_stamp(path, kMinThumbBytes)) {
        std::lock_guard lk(valid_m_);
        // A remembered key counts only while the stamp is equal. A replaced or altered file fails
        // the comparison and goes through the full decode below.
        if (auto it = valid_thumbs_.find(key); it != valid_thumbs_.end() && it->second == *stamp) return key;
    }
    // Reached for a thumbnail this store has not seen yet, such as one from an earlier run: it is
    // decoded once, then remembered.
    if (read_valid_thumb(path)) {
        remember();
        return key;
    }
    std::error_code ec;
    // The broken file goes before rendering starts, so a failed render does not leave it behind to
    // be found again.
    if (fs::exists(path, ec)) {
        // On failure file_size returns the largest possible value, which is why the log line
        // prints 0 when ec is set.
        const auto size = fs::file_size(path, ec);
        VLOG_DEBUG(kThumbTarget, "[thumb_cache] replacing invalid thumb key={} ({} bytes)", key,
                   ec ? 0 : size);
        fs::remove(path, ec);
    }
    auto jpeg = render_thumbnail_jpeg(bytes);
    if (!jpeg) {
        VLOG_WARN(kThumbTarget, "[thumb_cache] generate failed: {} (prefix_hex={}, len={})",
                  jpeg.error().message, prefix_hex(bytes), bytes.size());
        return std::nullopt;
    }
    fs::create_directories(thumbs_, ec);
    if (ec) {
        VLOG_WARN(kThumbTarget, "[thumb_cache] mkdir failed: {}", ec.message());
        return std::nullopt;
    }
    if (auto w = write_through_tmp(path, *jpeg); !w) {
        VLOG_WARN(kThumbTarget, "[thumb_cache] write failed for {}: {}", path.string(), w.error().message);
        return std::nullopt;
    }
    VLOG_DEBUG(kThumbTarget, "[thumb_cache] wrote thumb key={} ({} bytes)", key, jpeg->size());
    remember();
    return key;
}

std::uint64_t CoverStore::count_thumb_files() {
    std::error_code ec;
    fs::directory_iterator it(thumbs_, ec);
    if (ec) {
        VLOG_DEBUG(kThumbTarget, "[thumb_cache] count_thumb_files read_dir failed: {}", ec.message());
        return 0;
    }
    std::uint64_t n = 0;
    // Stepped by hand because increment takes an error code, where a range loop would throw. An
    // error while stepping ends the scan, and the count so far is returned.
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            VLOG_WARN(kThumbTarget, "[thumb_cache] count_thumb_files entry error: {}", ec.message());
            break;
        }
        // Goes by the name alone, ignoring case; neither the key nor the content is looked at.
        if (core::ascii_lower(it->path().extension().string()) == ".jpg") ++n;
    }
    return n;
}

// Several albums can share one artwork, and LIMIT 1 takes one of their keys without a set order. A
// failed query and no match both give none.
std::optional<std::string> CoverStore::lookup_thumb_by_artwork_hash(const std::string& hash) {
    auto conn = connector_.open_catalog_connection(true);
    if (!conn) return std::nullopt;
    auto v = conn->query_value(
        "SELECT a.cover_art_thumb_hash FROM albums a INNER JOIN artwork aw ON aw.id = a.artwork_id "
        "WHERE aw.hash = ?1 AND a.cover_art_thumb_hash IS NOT NULL AND LENGTH(a.cover_art_thumb_hash) = 16 "
        "LIMIT 1",
        {hash});
    if (!v || !v->has_value()) return std::nullopt;
    if (auto* s = std::get_if<std::string>(&**v)) return *s;
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> CoverStore::thumb_bytes_for_artwork_hash(const std::string& hash) {
    auto key = lookup_thumb_by_artwork_hash(hash);
    // The query checks only the length, so the digits are checked here before the text becomes a
    // file name.
    if (!key || !is_hex_of(*key, 16)) return std::nullopt;
    return read_whole_thumb(thumb_file_path(*key));
}

// Text that is not a key, a key some album still names and a file that is already absent all
// succeed with nothing done. If the catalog cannot be opened or counted, the file stays and the
// error is returned. The entry in valid_thumbs_ is left alone, since it counts only while a file
// with the same stamp exists.
core::Status CoverStore::remove_unreferenced_thumb(const std::string& key) {
    if (!is_hex_of(key, 16)) return {};
    auto conn = connector_.open_catalog_connection(true);
    if (!conn) return std::unexpected(conn.error());
    auto n = conn->query_int("SELECT COUNT(*) FROM albums WHERE cover_art_thumb_hash = ?1", {key});
    if (!n) return engine::db::fail_step("thumb ref count", n.error());
    if (*n > 0) return {};
    const fs::path path = thumb_file_path(key);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return {};
    if (!fs::remove(path, ec) || ec)
        return core::fail(fmt::format("remove thumb {}: {}", path.string(), ec.message()));
    VLOG_DEBUG(kThumbTarget, "[thumb_cache] removed unreferenced thumb key={}", key);
    return {};
}

}  // namespace velmora::library
