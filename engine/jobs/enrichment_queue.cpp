/*
 * Keeps the enrichment jobs in scan_jobs in step with the albums and artists they are for. A job
 * is tied to its row by a text key in file_path, such as enrich:album:42, and the purge and repair
 * queries cut the id back out of that text, so the key format and their offsets must change
 * together. A row gets a job only while it has no MusicBrainz id, no recorded attempt and no
 * terminal reason. The functions open no transaction of their own: a failure part way leaves the
 * earlier statements' work in place unless the caller wraps the call.
 */
#include "engine/jobs/enrichment_queue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "engine/db/local_library.hpp"
#include "engine/db/sqlite.hpp"
#include "engine/identity/va_names.hpp"

namespace velmora::engine::jobs {

namespace {

// Pasted into WHERE clauses and, by eligible, into a SELECT list. Being built from IS NULL tests
// alone, the condition yields 0 or 1 and never NULL.
constexpr const char* kAlbumEligible =
    "musicbrainz_release_id IS NULL AND enrichment_attempted_at IS NULL AND enrichment_terminal_reason IS NULL";
constexpr const char* kArtistEligible =
    "musicbrainz_id IS NULL AND enrichment_attempted_at IS NULL AND enrichment_terminal_reason IS NULL";
constexpr const char* kEnrichTypes =
    "('enrich_artist', 'enrich_album', 'enrich_artist_wiki', 'enrich_album_art', 'enrich_album_qobuz')";
constexpr const char* kTerminalReason = "historical enrichment failures (upgrade repair)";
// Complete jobs under one key that make a row count as failed. The repair's UPDATE writes the same
// number as a literal into enrichment_failure_count, so a change here needs one there.
constexpr std::int64_t kHistoricalThreshold = 3;

// Clamps instead of wrapping: 4294967296 becomes 4294967295, where a bare cast would give 0.
std::uint32_t sat32(std::uint64_t v) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX));
}
// The sum is taken in 64 bits, since a 32-bit sum would wrap before sat32 could clamp it.
void add_sat(std::uint32_t& total, std::uint64_t v) {
    total = sat32(std::uint64_t{total} + v);
}

// Lets SQLite evaluate the condition for one row. The table and condition go into the SQL text as
// they are, so they must stay constants; only the id is bound.
db::LibResult<bool> eligible(db::Database& conn, const char* table, const char* condition, std::int64_t id) {
    auto r = conn.query_int(fmt::format("SELECT {} FROM {} WHERE id = ?1", condition, table), {id});
    if (!r) return db::sql_fail(r.error());
    return *r != 0;
}

// OR IGNORE turns a uniqueness conflict into a success that inserts nothing, so the status does
// not tell whether a row was added. A caller that wants to know has to compare counts, as
// backfill_enrichment_jobs does.
db::LibStatus insert_job(db::Database& conn, std::string_view key, std::string_view type, std::string_view now) {
    auto r = conn.execute(
        "INSERT OR IGNORE INTO scan_jobs (file_path, job_type, status, created_at, updated_at) VALUES (?1, ?2, "
        "'pending', ?3, ?3)",
        {std::string(key), std::string(type), std::string(now)});
    if (!r) return db::sql_fail(r.error());
    return {};
}

// Reads the whole first column into memory, so the SELECT is over before a caller starts to insert
// jobs. No rows give an empty vector, not an error.
db::LibResult<std::vector<std::int64_t>> ids(db::Database& conn, const std::string& sql) {
    auto st = conn.prepare(sql);
    if (!st) return db::sql_fail(st.error());
    std::vector<std::int64_t> out;
    for (;;) {
        auto row = st->step();
        if (!row) return db::sql_fail(row.error());
        if (!*row) break;
        out.push_back(st->int64(0));
    }
    return out;
}

db::LibResult<std::uint64_t> changed(db::Database& conn, const std::string& sql,
                                     std::initializer_list<db::SqlValue> p = {}) {
    auto r = conn.execute(sql, p);
    if (!r) return db::sql_fail(r.error());
    return static_cast<std::uint64_t>(*r);
}

}  // namespace

// The prefix is 13 characters long, so the id starts at character 14, counted from 1 as SQL's
// substr does.
std::string album_enrichment_key(std::int64_t album_id) {
    return fmt::format("enrich:album:{}", album_id);
}
// One character more than the album prefix, so here the id starts at character 15.
std::string artist_enrichment_key(std::int64_t artist_id) {
    return fmt::format("enrich:artist:{}", artist_id);
}

// Judges the album and its artist each on their own columns: an album that was already attempted
// can still bring in a job for its artist.
db::LibStatus queue_album_enrichment_jobs(db::Database& conn, std::int64_t album_id, std::string_view now) {
    auto artist = conn.query_value("SELECT album_artist_id FROM albums WHERE id = ?1", {album_id});
    if (!artist) return db::sql_fail(artist.error());
    // The outer optional tells whether the album row exists, the variant inside it whether
    // album_artist_id is NULL. A missing album is an error; a NULL artist merely ends the work
    // after the album's job.
    if (!*artist) return db::sql_fail(db::SqliteError{0, db::kNoRowsText});
    auto album_ok = eligible(conn, "albums", kAlbumEligible, album_id);
    if (!album_ok) return std::unexpected(album_ok.error());
    if (*album_ok)
        if (auto r = insert_job(conn, album_enrichment_key(album_id), "enrich_album", now); !r) return r;
    if (!std::holds_alternative<std::int64_t>(**artist)) return {};
    const auto artist_id = std::get<std::int64_t>(**artist);
    auto name = conn.query_value("SELECT name FROM artists WHERE id = ?1", {artist_id});
    if (!name) return db::sql_fail(name.error());
    // The collective name of compilations is no single artist to look up, so such an album gets no
    // artist job. A NULL name is not a string, passes this test and goes on to the eligibility
    // check.
    if (*name && std::holds_alternative<std::string>(**name) &&
        identity::is_various_artists_name(std::get<std::string>(**name)))
        return {};
    auto artist_ok = eligible(conn, "artists", kArtistEligible, artist_id);
    if (!artist_ok) return std::unexpected(artist_ok.error());
    if (*artist_ok) return insert_job(conn, artist_enrichment_key(artist_id), "enrich_artist", now);
    return {};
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

// Jobs with the same key that are in another state than pending stay as they are.
db::LibResult<std::uint32_t> delete_pending_album_enrichment(db::Database& conn, std::int64_t album_id) {
    auto n = changed(conn, "DELETE FROM scan_jobs WHERE status = 'pending' AND file_path = ?1",
                     {album_enrichment_key(album_id)});
    if (!n) return std::unexpected(n.error());
    return sat32(*n);
}

// Works in two passes: eligible albums bring their artists along, then come the eligible artists
// that no eligible album covers. The total leaves out artist jobs queued through an album, as the
// first pass compares only the album's key.
db::LibResult<std::uint32_t> backfill_enrichment_jobs(db::Database& conn) {
    const auto now = db::now_timestamp_text();
    std::uint32_t total = 0;
    auto albums = ids(conn, fmt::format("SELECT id FROM albums WHERE {}", kAlbumEligible));
    if (!albums) return std::unexpected(albums.error());
    for (auto id : *albums) {
        auto before = pending_album_enrichment_count(conn, id);
        if (auto q = queue_album_enrichment_jobs(conn, id, now); !q) return std::unexpected(q.error());
        auto after = pending_album_enrichment_count(conn, id);
        // An album whose job was already pending has the same count before and after and adds
        // nothing. A count that fails reads as 0 here and does not stop the pass.
        if (before.value_or(0) < after.value_or(0)) add_sat(total, 1);
    }
    // Inside the sub-select the album's own columns shadow the artist's.
    auto artists = ids(conn, fmt::format("SELECT id FROM artists WHERE {} AND NOT EXISTS (SELECT 1 FROM albums a "
                                         "WHERE a.album_artist_id = artists.id AND {})",
                                         kArtistEligible, kAlbumEligible));
    if (!artists) return std::unexpected(artists.error());
    for (auto id : *artists) {
        auto key = artist_enrichment_key(id);
        auto before = pending_job_count_for_key(conn, key);
        if (!before) return std::unexpected(before.error());
        auto ok = eligible(conn, "artists", kArtistEligible, id);
        if (!ok) return std::unexpected(ok.error());
        if (*ok)
            if (auto r = insert_job(conn, key, "enrich_artist", now); !r) return std::unexpected(r.error());
        auto after = pending_job_count_for_key(conn, key);
        if (!after) return std::unexpected(after.error());
        if (*before < *after) add_sat(total, 1);
    }
    return total;
}

// Finds the owner by cutting the id out of the key: enrich:album:42 from character 14 is 42. The
// GLOB keeps jobs whose file_path is a real path out of the cast.
db::LibResult<std::uint32_t> purge_orphan_enrichment_jobs(db::Database& conn) {
    auto a = changed(conn,
                     "DELETE FROM scan_jobs WHERE status = 'pending' AND file_path GLOB 'enrich:album:*' AND NOT "
                     "EXISTS (SELECT 1 FROM albums WHERE id = CAST(substr(scan_jobs.file_path, 14) AS INTEGER))");
    if (!a) return std::unexpected(a.error());
    auto b = changed(conn,
                     "DELETE FROM scan_jobs WHERE status = 'pending' AND file_path GLOB 'enrich:artist:*' AND NOT "
                     "EXISTS (SELECT 1 FROM artists WHERE id = CAST(substr(scan_jobs.file_path, 15) AS INTEGER))");
    if (!b) return std::unexpected(b.error());
    return sat32(*a + *b);
}

// Takes running jobs back whoever holds them, so call it while no worker is busy with one;
// otherwise a job would be pending while still being worked on.
db::LibResult<std::uint32_t> requeue_running_enrichment_jobs(db::Database& conn) {
    auto n = changed(conn,
                     fmt::format("UPDATE scan_jobs SET status = 'pending', updated_at = ?1, worker_id = NULL WHERE "
                                 "status = 'running' AND job_type IN {}",
                                 kEnrichTypes),
                     {db::now_timestamp_text()});
    if (!n) return std::unexpected(n.error());
    return sat32(*n);
}

// Gives up on rows that were tried repeatedly without gaining an identity. Three complete jobs
// under enrich:album:7, with album 7 still lacking its release id, mark the album terminal; two
// leave it alone.
db::LibResult<std::uint32_t> repair_historical_enrichment_failures(db::Database& conn) {
    const auto now = db::now_timestamp_text();
    std::uint32_t total = 0;
    struct Kind {
        const char* glob;
        int offset;
        const char* table;
        const char* identity;
        std::string (*key)(std::int64_t);
    } kinds[] = {{"enrich:album:*", 14, "albums", "musicbrainz_release_id", album_enrichment_key},
                 {"enrich:artist:*", 15, "artists", "musicbrainz_id", artist_enrichment_key}};
    for (const auto& k : kinds) {
        auto st = conn.prepare(fmt::format(
            "SELECT e.id FROM (SELECT CAST(substr(file_path, {}) AS INTEGER) AS id, file_path FROM scan_jobs WHERE "
            "file_path GLOB '{}' AND job_type IN {} AND status = 'complete') j INNER JOIN {} e ON e.id = j.id WHERE "
            "e.enrichment_terminal_reason IS NULL AND e.{} IS NULL GROUP BY j.file_path HAVING COUNT(*) >= ?1",
            k.offset, k.glob, kEnrichTypes, k.table, k.identity));
        if (!st) return db::sql_fail(st.error());
        if (auto b = st->bind(1, kHistoricalThreshold); !b) return db::sql_fail(b.error());
        std::vector<std::int64_t> entities;
        for (;;) {
            auto row = st->step();
            if (!row) return db::sql_fail(row.error());
            if (!*row) break;
            entities.push_back(st->int64(0));
        }
        // The ids were gathered first because the SELECT reads the same tables that this loop
        // changes.
        for (auto id : entities) {
            auto u = changed(conn,
                             fmt::format("UPDATE {} SET enrichment_failure_count = 3, enrichment_terminal_reason = ?2, "
                                         "enrichment_attempted_at = ?3, updated_at = ?3 WHERE id = ?1 AND "
                                         "enrichment_terminal_reason IS NULL",
                                         k.table),
                             {id, std::string(kTerminalReason), now});
            if (!u) return std::unexpected(u.error());
            // A terminal row is no longer eligible, so its waiting job goes too. The key function
            // must build exactly the text that the glob and offset of the same Kind take apart.
            auto d = changed(conn, "DELETE FROM scan_jobs WHERE status = 'pending' AND file_path = ?1", {k.key(id)});
            if (!d) return std::unexpected(d.error());
            add_sat(total, 1);
        }
    }
    return total;
}

}  // namespace velmora::engine::jobs
