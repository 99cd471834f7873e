/*
 * Gives the enrichment jobs three independent helpers: percent-encoding of query text, an SQL
 * comparison of a cover URL with artist images, and the writing of one diagnostic event with its
 * log line. They share no state.
 */
#include "library/enrichment/enrichment_support.hpp"

#include <fmt/format.h>

#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "engine/db/library_error.hpp"

namespace velmora::library {

namespace {
constexpr const char* kTarget = "velmora_connector_core::local_library::enrichment";
}

std::string enrichment_query_escape(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    // The unsigned type matters: a byte above 0x7F in a signed char would be negative and index
    // outside kHex. "é" is the bytes C3 A9 and becomes "%C3%A9"; a space becomes "%20".
    for (unsigned char c : text) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.' || c == '_' || c == '~';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

core::Result<bool> artist_portrait_collision(engine::db::Database& conn, std::int64_t album_id,
                                             std::string_view cover_url) {
    // Both URLs are trimmed of spaces, then compared exactly. An album without an album artist
    // makes the first id test NULL, which leaves the track artists to decide.
    auto r = conn.query_int(
        "SELECT EXISTS (SELECT 1 FROM artists ar WHERE ar.image_url IS NOT NULL AND TRIM(ar.image_url) <> '' "
        "AND TRIM(ar.image_url) = TRIM(?2) AND (ar.id = (SELECT album_artist_id FROM albums WHERE id = ?1) "
        "OR ar.id IN (SELECT ta.artist_id FROM track_artists ta JOIN tracks t ON t.id = ta.track_id "
        "WHERE t.album_id = ?1 AND t.status = 'present')))",
        {album_id, std::string(cover_url)});
    if (!r) return engine::db::fail_step("artist portrait cover check", r.error());
    return *r != 0;
}

void write_enrichment_diagnostic(const core::Json& data, std::uint64_t elapsed_ms) {
    // Works on a copy because the log line below prints `data` without the elapsed time.
    core::Json event = data;
    if (event.is_object()) event["elapsed_ms"] = elapsed_ms;
    core::write_diagnostic_event("info", "library", "enrichment", event);
    VLOG_INFO(kTarget, "[enrichment] {}", data.dump());
}

}  // namespace velmora::library
