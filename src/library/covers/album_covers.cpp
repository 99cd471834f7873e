/*
 * Checks incoming cover images, ties them to album rows and finds stored artwork again from a key.
 * A file or base64 text passes through checked_image, which gives the bytes and MIME type in the
 * form save_album_cover takes. That method goes through the cache for the files and through the
 * caller's connection for the artwork and album rows, and drops the old thumbnail last. In the
 * other direction, album_cover_hash turns a key into a hash and resolve_artwork_file turns a hash
 * into bytes. Nothing is kept in memory between calls.
 */
#include "library/covers/album_covers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "engine/db/library_error.hpp"

namespace velmora::library {

namespace db = engine::db;

namespace {
// The code of an album with no row (the text is the database's own).
constexpr std::string_view kNoAlbumRow = "no_rows";

std::string lower_trim(std::string_view text) {
    return core::ascii_lower(core::trim(text));
}

// Upper-case digits fail here, so a caller that wants to accept them has to lower-case the text
// first, as resolve_artwork_file does.
bool is_hash64(std::string_view s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// "%Y-%m-%dT%H:%M:%fZ" of now, UTC.
std::string catalog_now_text() {
    auto now = std::chrono::system_clock::now();
    auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
    // What is left after cutting to whole seconds, so 0 to 999 for a present-day clock, which fits
    // the three-digit field.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - secs).count();
    std::time_t t = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
    // The reentrant form fills the local tm, so concurrent calls share no static buffer.
    gmtime_r(&t, &tm);
    // tm counts years from 1900 and months from 0: tm_year 124 and tm_mon 0 print as 2024-01.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

// The last step of both ways in, from a file and from base64. Exactly 20 MiB (20,971,520 bytes)
// passes and one byte more fails. The type comes from the leading bytes alone, and the picture is
// not decoded here. The extension stays empty because the image was not read from the artwork
// store.
core::Result<CoverImage> checked_image(std::vector<std::uint8_t> data) {
    if (data.size() > kMaxCoverBytes) return core::fail("cover image is larger than 20 MiB");
    auto mime = sniff_image_mime(data);
    if (!mime) return core::fail("cover is not a JPEG, PNG or WebP image");
    return CoverImage{std::move(data), *mime, {}};
}

}  // namespace

// Each test checks the length before it touches a byte, so short or empty input falls through to
// none instead of reading past the end.
std::optional<std::string> sniff_image_mime(std::span<const std::uint8_t> d) noexcept {
    if (d.size() >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) return "image/jpeg";
    static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (d.size() >= 8 && std::equal(std::begin(kPng), std::end(kPng), d.begin())) return "image/png";
    // Bytes 4 to 7 hold the RIFF chunk size, which differs per file, so they are skipped. The
    // second tag is needed because other formats, such as WAV, also start with RIFF.
    if (d.size() >= 12 && std::equal(d.begin(), d.begin() + 4, "RIFF") &&
        std::equal(d.begin() + 8, d.begin() + 12, "WEBP"))
        return "image/webp";
    return std::nullopt;
}

bool is_thumb_key(std::string_view s) noexcept {
    return s.size() == 16 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

core::Result<CoverImage> read_cover_file(const std::string& path) {
    const std::string p(core::trim(path));
    // Only a regular file, and never more than the size cap is read: any
    // readable file must not end up in the cover cache.
    struct stat sb {};
    // stat follows symbolic links, so a link to a regular file is accepted. A directory or a pipe
    // is refused before the open, which could block on a pipe.
    if (::stat(p.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode))
        return core::fail(fmt::format("cover file not found: {}", path));
    // Tested on the reported size so that an oversized file is refused before it is loaded;
    // checked_image tests the bytes actually read.
    if (static_cast<std::uint64_t>(sb.st_size) > kMaxCoverBytes)
        return core::fail("cover image is larger than 20 MiB");
    std::ifstream in(p, std::ios::binary);
    if (!in) return core::fail(fmt::format("read cover file: {}", std::strerror(errno)));
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return core::fail(fmt::format("read cover file: {}", std::strerror(errno)));
    // Gives an empty file its own message; otherwise checked_image would report it as an unknown
    // image type.
    if (data.empty()) return core::fail("cover file is empty");
    return checked_image(std::move(data));
}

// The declared MIME type is not used: the result carries the type found in the decoded bytes,
// whatever the sender claimed.
core::Result<CoverImage> decode_cover_base64(const std::string& text, const std::optional<std::string>&) {
    auto data = core::base64_decode(std::string(core::trim(text)));
    if (!data) return engine::db::fail_step("cover base64 decode", data.error());
    if (data->empty()) return core::fail("cover bytes are empty");
    return checked_image(std::move(*data));
}

core::Result<std::string> AlbumCovers::save_album_cover(Database& conn, std::int64_t album_id,
                                                        std::span<const std::uint8_t> data,
                                                        const std::string& mime) {
    // Must be read before the UPDATE below overwrites the column, or the replaced thumbnail could
    // no longer be found and removed.
    auto old_key = read_album_thumb_key(conn, album_id);
    std::optional<std::string> previous;
    if (old_key)
        previous = *old_key;
    else if (old_key.error().code != kNoAlbumRow)
        return engine::db::fail_step("album thumb lookup", old_key.error());
    auto hash = cache_.store_cover_bytes(data, mime);
    if (!hash) return core::fail("unsupported or failed cover save");
    const std::string m = lower_trim(mime);
    // Has to give the extension the cache stored the file under, because file_path in the artwork
    // row is built from it. Both image/jpeg and image/jpg end up as jpg.
    const std::string ext = m == "image/png" ? "png" : m == "image/webp" ? "webp" : "jpg";
    const std::string file_path = cache_.cover_cache_path(*hash, ext).string();
    const std::string now = catalog_now_text();
    // Artwork rows are shared by content: when the same image is saved for a second album, the
    // first row's id is reused and no new row is added.
    auto found = conn.query_value("SELECT id FROM artwork WHERE hash = ?1", {*hash});
    if (!found) return engine::db::fail_step("artwork lookup", found.error());
    std::int64_t artwork_id = 0;
    if (found->has_value() && std::holds_alternative<std::int64_t>(**found)) {
        artwork_id = std::get<std::int64_t>(**found);
    } else {
        auto ins = conn.execute(
            "INSERT INTO artwork(source, mime_type, width, height, file_path, hash, created_at) "
            "VALUES ('external', ?1, NULL, NULL, ?2, ?3, ?4)",
            {mime, file_path, *hash, now});
        if (!ins) return engine::db::fail_step("artwork insert", ins.error());
        artwork_id = conn.last_insert_rowid();
    }
    // A failed thumbnail does not fail the save. The album then gets NULL as its thumbnail key,
    // which also clears the key of the old cover.
    auto thumb = cache_.ensure_thumbnail(data);
    auto up = conn.execute(
        "UPDATE albums SET artwork_id = ?1, cover_art_thumb_hash = ?4, updated_at = ?2 WHERE id = ?3",
        {artwork_id, now, album_id, thumb ? db::SqlValue{*thumb} : db::SqlValue{}});
    if (!up) return engine::db::fail_step("album artwork update", up.error());
    // Runs after the UPDATE because the removal counts the albums that still name the key, and
    // this album must no longer be among them. Saving the same image again gives the same key and
    // skips this. A failed removal is ignored, since the new cover is already in place.
    if (previous && (!thumb || *thumb != *previous)) (void)cache_.remove_unreferenced_thumb(*previous);
    return *hash;
}

// Tries the readings of a key in a fixed order, and the first hit wins: hash, thumbnail key,
// artwork id, then album id or stable id. So "42" gives the hash of artwork 42 if that row has
// one, even when an album 42 exists.
std::optional<std::string> AlbumCovers::album_cover_hash(const std::string& key_in) {
    const std::string key(core::trim(key_in));
    if (key.empty()) return std::nullopt;
    // Returned without a lookup, so the result does not prove that such artwork is in the catalog.
    if (is_hash64(key)) return key;
    // A failed query, no row and a value that is not text all count as a miss, which lets the next
    // lookup run.
    auto hash_of = [](db::SqlResult<std::optional<db::SqlValue>> r) -> std::optional<std::string> {
        if (!r || !r->has_value()) return std::nullopt;
        if (auto* s = std::get_if<std::string>(&**r)) return *s;
        return std::nullopt;
    };
    // A miss here falls through, because 16 digits such as 1234567890123456 can also be a decimal
    // id or a stable id.
    if (is_thumb_key(key)) {
        if (auto conn = write_path_.connector().open_catalog_connection(true)) {
            if (auto h = hash_of(conn->query_value(
                    "SELECT aw.hash FROM albums a INNER JOIN artwork aw ON aw.id = a.artwork_id "
                    "WHERE a.cover_art_thumb_hash = ?1 LIMIT 1",
                    {key})))
                return h;
        }
    }
    if (!write_path_.ensure_library_write_path()) return std::nullopt;
    auto conn = write_path_.connector().open_catalog_connection(true);
    if (!conn) return std::nullopt;
    // The id is compared as text, so the key can be bound as it is; "042" does not match id 42.
    if (auto h =
            hash_of(conn->query_value("SELECT hash FROM artwork WHERE CAST(id AS TEXT) = ?1 LIMIT 1", {key})))
        return h;
    return hash_of(conn->query_value(
        "SELECT aw.hash FROM albums a INNER JOIN artwork aw ON aw.id = a.artwork_id WHERE a.artwork_id IS "
        "NOT NULL "
        "AND (CAST(a.id AS TEXT) = ?1 OR EXISTS (SELECT 1 FROM stable_ids s WHERE s.entity_type = 'album' "
        "AND s.row_id = a.id AND s.stable_id = ?1)) LIMIT 1",
        {key}));
}

// The 64-digit check comes before the path is built, so the name has no separators and stays
// inside the artwork folder. Extensions are tried in table order, and an empty or unreadable file
// counts as absent. The MIME type follows from the extension, not from the bytes.
std::optional<CoverImage> AlbumCovers::resolve_artwork_file(const std::string& hash_in) {
    const std::string hash = lower_trim(hash_in);
    if (!is_hash64(hash)) return std::nullopt;
    static constexpr std::pair<const char*, const char*> kTypes[] = {
        {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"png", "image/png"}, {"webp", "image/webp"}};
    for (auto [ext, mime] : kTypes) {
        std::ifstream in(folders_.artwork_dir / fmt::format("{}.{}", hash, ext), std::ios::binary);
        if (!in) continue;
        std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
        if (in.bad() || data.empty()) continue;
        return CoverImage{std::move(data), mime, ext};
    }
    return std::nullopt;
}

// Keeps three outcomes apart: a failed query, a missing album (an error with the code kNoAlbumRow,
// which save_album_cover tests for) and an album whose column is NULL (success holding none).
core::Result<std::optional<std::string>> read_album_thumb_key(Database& conn, std::int64_t album_id) {
    auto st = conn.prepare("SELECT cover_art_thumb_hash FROM albums WHERE id = ?1");
    if (!st) return std::unexpected(engine::db::as_error(st.error()));
    if (auto b = st->bind(1, album_id); !b) return std::unexpected(engine::db::as_error(b.error()));
    auto key = one_row(*st, [](auto& row) { return row.opt_text(0); });
    if (!key) return std::unexpected(engine::db::as_error(key.error()));
    if (!*key) return core::fail(db::kNoRowsText, std::string(kNoAlbumRow));
    return std::move(**key);
}

// Albums that share a cover count once: ten albums on one artwork row give 1. An artwork_id
// without a matching row is dropped by the join.
core::Result<std::int64_t> count_distinct_album_artwork(Database& conn) {
    auto r = conn.query_int(
        "SELECT COUNT(DISTINCT aw.hash) FROM albums a INNER JOIN artwork aw ON aw.id = a.artwork_id "
        "WHERE a.artwork_id IS NOT NULL");
    if (!r) return std::unexpected(engine::db::as_error(r.error()));
    return *r;
}

// A URL or thumbnail key that is empty or only spaces counts as missing, the same as NULL.
core::Result<std::int64_t> count_url_only_albums_without_thumb(Database& conn) {
    auto r = conn.query_int(
        "SELECT COUNT(*) FROM albums WHERE artwork_id IS NULL AND cover_art_url IS NOT NULL "
        "AND TRIM(cover_art_url) != '' AND (cover_art_thumb_hash IS NULL OR TRIM(cover_art_thumb_hash) = "
        "'')");
    if (!r) return std::unexpected(engine::db::as_error(r.error()));
    return *r;
}

}  // namespace velmora::library
