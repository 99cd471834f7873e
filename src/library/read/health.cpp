// A source's share of the catalog and the probes of the library health check.
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/sanitizer.hpp"
#include "engine/db/library_error.hpp"
#include "library/read/catalog_queries.hpp"
#include "library/read/path_range.hpp"
#include "library/read/query_support.hpp"
#include "library/read/track_fields.hpp"

namespace velmora::library {

namespace db = engine::db;

namespace {
constexpr const char* kTarget = "local_library::commands";

// The steady clock keeps a change of the wall clock out of the duration. The cast truncates, so
// 1.9 ms is logged as 1.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point started) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
        .count();
}
}  // namespace

// Membership goes by file path, not by a stored source. An album counts as soon as one of its
// tracks lies in the range, so an album split over two folders counts under both.
core::Result<std::pair<std::uint64_t, std::uint64_t>> count_catalog_under_path(Database& conn,
                                                                               const std::string& path) {
    const SubtreeRange range = subtree_range(path);
    // The join gives one row per track; without DISTINCT an album of 12 tracks would count as 12.
    auto albums = conn.query_int(
        "SELECT COUNT(DISTINCT a.id) FROM albums a JOIN tracks t ON t.album_id = a.id JOIN files f ON f.id = "
        "t.file_id "
        "WHERE f.absolute_path >= ?1 AND f.absolute_path < ?2",
        {range.low, range.high});
    if (!albums) return engine::db::fail_step("count subtree albums failed", albums.error());
    auto tracks = conn.query_int(
        "SELECT COUNT(*) FROM tracks t JOIN files f ON f.id = t.file_id "
        "WHERE f.absolute_path >= ?1 AND f.absolute_path < ?2",
        {range.low, range.high});
    if (!tracks) return engine::db::fail_step("count subtree tracks failed", tracks.error());
    // Clamped before the cast, since a negative number would wrap to a huge unsigned one.
    return std::pair{static_cast<std::uint64_t>(std::max<std::int64_t>(0, *albums)),
                     static_cast<std::uint64_t>(std::max<std::int64_t>(0, *tracks))};
}

core::Result<core::Json> CatalogQueries::summarize_source_catalog(Database& conn,
                                                                  const std::string& source_id) {
    auto sources = sources_.load_library_sources();
    // Points into the list held by sources, which has to outlive every use of it below.
    const LibrarySourceEntry* source = nullptr;
    if (sources)
        for (const auto& s : *sources)
            if (s.id == source_id) {
                source = &s;
                break;
            }
    if (!source) return core::fail(fmt::format("source not found: {}", source_id));
    auto counts = count_catalog_under_path(conn, source->path);
    if (!counts) return std::unexpected(counts.error());
    const SubtreeRange range = subtree_range(source->path);
    // Without an ORDER BY, whichever album with a non-blank cover SQLite meets first supplies the
    // picture.
    auto cover = conn.query_value(
        "SELECT COALESCE(a.cover_art_url, '') FROM albums a JOIN tracks t ON t.album_id = a.id "
        "JOIN files f ON f.id = t.file_id WHERE f.absolute_path >= ?1 AND f.absolute_path < ?2 "
        "AND a.cover_art_url IS NOT NULL AND TRIM(a.cover_art_url) != '' LIMIT 1",
        {range.low, range.high});
    if (!cover) return engine::db::fail_step("source cover lookup failed", cover.error());
    // Stays null when no album in the range has a cover; that is still a successful summary.
    core::Json url = nullptr;
    if (cover->has_value())
        if (auto* s = std::get_if<std::string>(&**cover)) url = text_or_null(*s);
    return core::Json{{"albumCount", counts->first},
                      {"coverArtUrl", url},
                      {"success", true},
                      {"trackCount", counts->second}};
}

// Reads the schema table because a bare SELECT 1 could be answered without touching the database
// file.
core::Result<std::int64_t> probe_catalog_readable(Database& conn) {
    auto r = conn.query_int("SELECT 1 FROM sqlite_master LIMIT 1");
    if (!r) return engine::db::fail_step("health catalog ping failed", r.error());
    return *r;
}

core::Result<LibraryHealthCounters> read_library_health_counters(Database& conn) {
    auto stats = count_catalog_entities(conn);
    if (!stats) return std::unexpected(stats.error());
    LibraryHealthCounters c;
    c.albums = stats->albums;
    c.tracks = stats->tracks;
    // A failed version read falls back to 1, unlike the counts around it, whose failure ends the
    // call.
    auto v = conn.query_int("SELECT CAST(value AS INTEGER) FROM library_meta WHERE key = 'catalog_version'");
    c.catalog_version = v ? *v : 1;
    auto complete =
        count_of(conn, "count complete scans", "SELECT COUNT(*) FROM scan_runs WHERE status = 'complete'");
    auto legacy = count_of(conn, "count legacy ids", "SELECT COUNT(*) FROM legacy_id_map");
    auto unmapped = count_of(
        conn, "count unmapped legacy ids",
        "SELECT COUNT(*) FROM legacy_id_map WHERE local_stable_id IS NULL OR TRIM(local_stable_id) = ''");
    // Only the newest run of each folder matters. If run 4 was incomplete with 3 skipped folders
    // and run 9 completed, the folder adds nothing; if run 9 was incomplete with 2, it adds 2. SUM
    // over no rows is NULL, hence the COALESCE to 0.
    auto skipped = count_of(
        conn, "count skipped folders",
        "SELECT COALESCE(SUM(sr.dirs_skipped), 0) FROM scan_runs sr INNER JOIN (SELECT folder_id, MAX(id) AS "
        "max_id FROM scan_runs GROUP BY folder_id) latest ON sr.id = latest.max_id WHERE sr.status = "
        "'incomplete'");
    // The dereferences below rely on this loop having passed all four counts. When several failed,
    // the first in this order is reported.
    for (const auto* r : {&complete, &legacy, &unmapped, &skipped})
        if (!*r) return std::unexpected(r->error());
    c.has_complete_scan = *complete > 0;
    c.legacy_id_rows = *legacy;
    c.legacy_id_unmapped = *unmapped;
    c.dirs_skipped_incomplete = *skipped;
    return c;
}

core::Result<std::uint32_t> count_enabled_folders(Database& conn) {
    auto r = conn.query_int("SELECT COUNT(*) FROM folders WHERE enabled = 1");
    if (!r) return engine::db::fail_step("folder count failed", r.error());
    // A count that does not fit gives 0 instead of wrapping: 4,294,967,297 would otherwise come
    // out as 1.
    if (*r < 0 || *r > static_cast<std::int64_t>(UINT32_MAX)) return 0u;
    return static_cast<std::uint32_t>(*r);
}

core::Result<std::optional<std::string>> sample_album_stable_id(Database& conn) {
    auto st = conn.prepare(
        "SELECT stable_id FROM stable_ids WHERE entity_type = 'album' AND TRIM(stable_id) != '' ORDER BY "
        "row_id ASC "
        "LIMIT 1");
    if (!st) return fail_step("health stable_id sample prepare failed", st.error());
    // The result has three layers: the walk may fail, there may be no row, and the column may not
    // read as text. They are peeled in that order, each checked before the next dereference, and
    // no row is an empty answer, not an error.
    auto found = one_row(*st, [](auto& row) { return row.req_text(0); });
    if (!found) return fail_step("health stable_id sample query failed", found.error());
    if (!*found) return std::nullopt;
    if (!**found) return fail_step("health stable_id sample read failed", (*found)->error());
    return ***found;
}

// Started has to be taken from the steady clock before the command runs. A normal exit is logged
// at debug level, a failure at error level.
void log_command_exit(std::string_view command, std::chrono::steady_clock::time_point started) {
    VLOG_DEBUG(kTarget, "exit command={} duration_ms={}", command, elapsed_ms(started));
}

void log_command_failure(std::string_view command, std::chrono::steady_clock::time_point started,
                         std::string_view error) {
    // The error may quote what the caller sent (an album id): escaped, it cannot forge a line.
    VLOG_ERROR(kTarget, "failed command={} duration_ms={} error={}", command, elapsed_ms(started),
               core::log_field(error, core::kLogErrorTextMaxBytes));
}

}  // namespace velmora::library
