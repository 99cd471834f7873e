/*
 * Holds the steps that artwork passes through on its way to the catalog: shrinking oversized
 * bytes, hashing them, and finding or creating the row for that hash. The hash is the picture's
 * identity, so equal bytes from different files share one row.
 */
#include "engine/artwork/candidate.hpp"

#include <fmt/format.h>

#include "core/engine_event.hpp"
#include "core/hash.hpp"
#include "engine/db/local_library.hpp"
#include "engine/db/sqlite.hpp"

namespace velmora::engine::artwork {

// Where no single file is at fault, callers pass a label in angle brackets as the path.
db::LibraryError tag_read_error(std::string path, std::string message, std::string code) {
    return {db::LibraryError::TagRead{std::move(path), std::move(message), std::move(code)}};
}

// Bytes of exactly the cap or less come back untouched and are not decoded here, so they keep
// their format; larger ones come back as JPEG or as an error.
db::LibResult<std::vector<std::uint8_t>> downscale_to_harvest_cap(std::vector<std::uint8_t> bytes,
                                                                  const ImageLimits& limits) {
    if (bytes.size() <= kInlineHarvestCap) return bytes;
    auto first = reencode_jpeg_within(bytes, 1600, 88, limits);
    if (!first) return db::lib_fail(tag_read_error("<artwork downscale>", first.error()));
    if (first->size() <= kInlineHarvestCap) {
        VEVENT_INFO(kArtworkTarget, "downscaled oversized artwork to fit inline harvest budget",
                    {{"original_bytes", std::to_string(bytes.size())},
                     {"downscaled_bytes", std::to_string(first->size())}});
        return std::move(*first);
    }
    // The second try starts from the first result, not from the original bytes, and uses the
    // smaller settings 1200 and 82. There is no third.
    auto second = reencode_jpeg_within(*first, 1200, 82, limits);
    if (!second || second->size() > kInlineHarvestCap)
        return db::lib_fail(
            tag_read_error("<artwork downscale>",
                           fmt::format("artwork still exceeds inline harvest cap after downscale (bytes={}, "
                                       "cap={})",
                                       first->size(), kInlineHarvestCap)));
    return std::move(*second);
}

// SHA-256 as hex text, 64 characters. Only the bytes count: source and MIME type do not affect it.
std::string artwork_hash(std::span<const std::uint8_t> data) {
    auto d = core::sha256(data);
    return core::to_hex(d);
}

// With known_id the other arguments are ignored, so even a missing file_path is fine; without it a
// path is required.
db::LibResult<std::int64_t> insert_artwork_row(db::Database& conn, std::optional<std::int64_t> known_id,
                                               std::string_view source, std::string_view mime_type,
                                               std::optional<std::pair<std::uint32_t, std::uint32_t>> size,
                                               const std::optional<std::string>& file_path,
                                               std::string_view hash) {
    if (known_id) return *known_id;
    if (!file_path) return db::lib_fail({db::LibraryError::InvalidPath{"<missing artwork path>"}});
    auto dim = [&](bool w) -> db::SqlValue {
        if (!size) return std::monostate{};
        return std::int64_t(w ? size->first : size->second);
    };
    auto ins = conn.execute(
        "INSERT OR IGNORE INTO artwork (source, mime_type, width, height, file_path, hash, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        {std::string(source), std::string(mime_type), dim(true), dim(false), *file_path, std::string(hash),
         db::now_timestamp_text()});
    if (!ins) {
        // Hash is the table's one UNIQUE column.
        if (ins.error().is_unique_violation())
            return db::lib_fail(
                {db::LibraryError::Sqlite{ins.error(), std::string(db::kArtworkHashConflictCode)}});
        return db::sql_fail(ins.error());
    }
    // No row inserted means the hash was already there. The existing row keeps its own source,
    // path and dimensions.
    if (*ins == 0)
        VEVENT_INFO(kArtworkTarget, "artwork hash dedup — linking existing artwork row",
                    {{"hash", std::string(hash)}});
    // The id is looked up by hash because an ignored insert creates no new row id; this way both
    // outcomes give the right one.
    auto id = conn.query_int("SELECT id FROM artwork WHERE hash = ?1", {std::string(hash)});
    if (!id)
        return db::lib_fail(tag_read_error(
            *file_path, fmt::format("artwork row missing after hash dedup insert: {}", id.error().text())));
    return *id;
}

}  // namespace velmora::engine::artwork
