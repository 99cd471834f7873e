/*
 * Counts pending enrichment jobs, puts running ones back in the queue, and retires albums and
 * artists whose jobs keep completing without yielding an identity. A job is a scan_jobs row whose
 * file_path holds a key such as "enrich:album:42", so the key builders, the counts and the repair
 * must agree on that text. Writes share one helper that turns an SQL error into the library's
 * error type and otherwise yields the affected row count. An error part way through the repair
 * leaves the entities already handled changed unless the caller rolls back.
 */
#include "engine/identity/enrichment_queue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "engine/db/local_library.hpp"
#include "engine/db/sqlite.hpp"

namespace velmora::engine::identity {

namespace {

// Pasted after IN by fmt::format, so the brackets and quotes belong to the value.
constexpr const char* kEnrichTypes =
    "('enrich_artist', 'enrich_album', 'enrich_artist_wiki', 'enrich_album_art', 'enrich_album_qobuz')";
constexpr const char* kTerminalReason = "historical enrichment failures (upgrade repair)";
// The repair's UPDATE writes the same 3 as a literal failure count, so the two must change
// together.
constexpr std::int64_t kHistoricalThreshold = 3;

std::uint32_t sat32(std::uint64_t v) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX));
}
void add_sat(std::uint32_t& total, std::uint64_t v) {
    total = sat32(std::uint64_t{total} + v);
}

db::LibResult<std::uint64_t> changed(db::Database& conn, const std::string& sql,
                                     std::initializer_list<db::SqlValue> p = {}) {
    auto r = conn.execute(sql, p);
    if (!r) return db::sql_fail(r.error());
    return static_cast<std::uint64_t>(*r);
}

}  // namespace

std::string album_enrichment_key(std::int64_t album_id) {
    return fmt::format("enrich:album:{}", album_id);
}
std::string artist_enrichment_key(std::int64_t artist_id) {
    return fmt::format("enrich:artist:{}", artist_id);
}

db::LibResult<std::uint64_t> pending_job_count_for_key(db::Database& conn, std::string_view key) {
    auto r = conn.query_int("SELECT COUNT(*) FROM scan_jobs WHERE status = 'pending' AND file_path = ?1",
                            {std::string(key)});
    if (!r) return db::sql_fail(r.error());
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, *r));
}

db::LibResult<std::uint64_t> pending_album_enrichment_count(db::Database& conn, std::int64_t album_id) {
    return pending_job_count_for_key(conn, album_enrichment_key(album_id));
}

// Does not look at which worker holds a job, so it must run before workers start: later it would
// hand out work still in progress.
db::LibResult<std::uint32_t> requeue_running_enrichment_jobs(db::Database& conn) {
    auto n = changed(
        conn,
        fmt::format("UPDATE scan_jobs SET status = 'pending', updated_at = ?1, worker_id = NULL WHERE "
                    "status = 'running' AND job_type IN {}",
                    kEnrichTypes),
        {db::now_timestamp_text()});
    if (!n) return std::unexpected(n.error());
    return sat32(*n);
}

db::LibResult<std::uint32_t> repair_historical_enrichment_failures(db::Database& conn) {
    const auto now = db::now_timestamp_text();
    std::uint32_t total = 0;
    // offset is the 1-based position SQLite's substr starts from: "enrich:album:" has 13
    // characters, so the id begins at 14; "enrich:artist:" has 14, so at 15.
    struct Kind {
        const char* glob;
        int offset;
        const char* table;
        const char* identity;
        std::string (*key)(std::int64_t);
    } kinds[] = {{"enrich:album:*", 14, "albums", "musicbrainz_release_id", album_enrichment_key},
                 {"enrich:artist:*", 15, "artists", "musicbrainz_id", artist_enrichment_key}};
    for (const auto& k : kinds) {
        // Three completed jobs under one key with the identity column still NULL select the
        // entity; two do not.
        auto st =
            conn.prepare(fmt::format("SELECT e.id FROM (SELECT CAST(substr(file_path, {}) AS INTEGER) AS id, "
                                     "file_path FROM scan_jobs WHERE "
                                     "file_path GLOB '{}' AND job_type IN {} AND status = 'complete') j "
                                     "INNER JOIN {} e ON e.id = j.id WHERE "
                                     "e.enrichment_terminal_reason IS NULL AND e.{} IS NULL GROUP BY "
                                     "j.file_path HAVING COUNT(*) >= ?1",
                                     k.offset, k.glob, kEnrichTypes, k.table, k.identity));
        if (!st) return db::sql_fail(st.error());
        if (auto b = st->bind(1, kHistoricalThreshold); !b) return db::sql_fail(b.error());
        std::vector<std::int64_t> entities;
        // The ids are collected first, so the SELECT is read to its end before the loop changes
        // the tables it reads.
        if (auto walked = for_each_row(*st, [&](auto& row) { entities.push_back(row.int64(0)); }); !walked)
            return db::sql_fail(walked.error());
        for (auto id : entities) {
            // Setting the reason also takes the entity out of the SELECT above, so a later run
            // does not pick it again.
            auto u = changed(
                conn,
                fmt::format("UPDATE {} SET enrichment_failure_count = 3, enrichment_terminal_reason = ?2, "
                            "enrichment_attempted_at = ?3, updated_at = ?3 WHERE id = ?1 AND "
                            "enrichment_terminal_reason IS NULL",
                            k.table),
                {id, std::string(kTerminalReason), now});
            if (!u) return std::unexpected(u.error());
            // Completed rows stay; just the waiting jobs for this key go.
            auto d = changed(conn, "DELETE FROM scan_jobs WHERE status = 'pending' AND file_path = ?1",
                             {k.key(id)});
            if (!d) return std::unexpected(d.error());
            add_sat(total, 1);
        }
    }
    return total;
}

}  // namespace velmora::engine::identity
