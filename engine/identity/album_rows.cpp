/*
 * Maintains the rows that surround an album: its artists, its stored track and disc counts, its
 * credits and artwork, and the enrichment jobs waiting for it in scan_jobs. A job is identified by
 * text such as enrich:album:42, and the functions that queue, delete, purge and count jobs all
 * rely on that exact form. Inserts select from the album or artist row itself, so nothing is
 * queued for a row that is gone or no longer eligible, and a refused insert is silent. That is why
 * the backfill counts pending jobs before and after instead of relying on a result.
 */
#include "engine/identity/album_rows.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "engine/db/local_library.hpp"
#include "engine/identity/text_util.hpp"
#include "engine/identity/va_names.hpp"

namespace velmora::engine::identity {

namespace {

// Drops the affected-row count and keeps the error, so a statement that changed nothing still
// counts as success.
db::SqlStatus done(const db::SqlResult<std::int64_t>& r) {
    if (!r) return std::unexpected(r.error());
    return {};
}

// Converts without wrapping: -1 becomes 0 and 5000000000 becomes 4294967295.
std::uint32_t clamp_u32(std::int64_t v) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, UINT32_MAX));
}

}  // namespace

// Removes at most one leading article, ignoring ASCII case: "the Example" gives "Example" and "The
// A Team" gives "A Team". The space inside each prefix keeps "Theory" whole, and a name that is
// just "The" is shorter than its prefix and stays. Trimming comes first so that leading blanks
// don't hide the article.
std::string artist_sort_name(std::string_view name) {
    std::string_view t = core::trim_unicode(name);
    for (std::string_view prefix : {"The ", "A ", "An "}) {
        if (t.size() >= prefix.size() && ascii_lower(t.substr(0, prefix.size())) == ascii_lower(prefix))
            return std::string(t.substr(prefix.size()));
    }
    return std::string(t);
}

// Returns the id for a name, creating the artist if needed. For a known name only updated_at
// changes; its sort name and creation time are kept. The id is read back by name because the
// statement may have updated an existing row instead of inserting one.
db::SqlResult<std::int64_t> ensure_artist(db::Database& conn, std::string_view name, const std::string& now) {
    std::string n(name);
    auto ins = conn.execute(
        "INSERT INTO artists (name, sort_name, created_at, updated_at) VALUES (?1, ?2, ?3, ?3) "
        "ON CONFLICT(name) DO UPDATE SET updated_at = excluded.updated_at",
        {n, artist_sort_name(name), now});
    if (!ins) return std::unexpected(ins.error());
    return conn.query_int("SELECT id FROM artists WHERE name = ?1", {n});
}

// Writes only when the stored count differs, so updated_at doesn't move for an unchanged album. IS
// NOT also compares NULL: a stored NULL with no present tracks becomes 0, where <> would yield
// NULL and skip the row.
db::SqlStatus recompute_album_track_count(db::Database& conn, std::int64_t album_id, const std::string& now) {
    return done(
        conn.execute("UPDATE albums SET track_count = (SELECT COUNT(*) FROM tracks WHERE album_id = ?1 AND "
                     "status = 'present'), "
                     "updated_at = ?2 WHERE id = ?1 AND track_count IS NOT "
                     "(SELECT COUNT(*) FROM tracks WHERE album_id = ?1 AND status = 'present')",
                     {album_id, now}));
}

// Does the same for tracks and discs together. The disc count is the highest disc number, so
// present discs 1 and 3 give 3. Without present tracks it is NULL, and because IS NOT treats two
// NULLs as equal, an empty album isn't rewritten on each call.
db::SqlStatus recompute_album_counts(db::Database& conn, std::int64_t album_id, const std::string& now) {
    return done(conn.execute(
        "UPDATE albums SET track_count = (SELECT COUNT(*) FROM tracks WHERE album_id = ?1 AND status = "
        "'present'), "
        "disc_count = (SELECT MAX(disc_number) FROM tracks WHERE album_id = ?1 AND status = 'present'), "
        "updated_at = ?2 WHERE id = ?1 AND (track_count IS NOT "
        "(SELECT COUNT(*) FROM tracks WHERE album_id = ?1 AND status = 'present') OR disc_count IS NOT "
        "(SELECT MAX(disc_number) FROM tracks WHERE album_id = ?1 AND status = 'present'))",
        {album_id, now}));
}

// Queues a job for the artist and one for the album, each only while it has no MusicBrainz id, no
// earlier attempt and no terminal reason. Success doesn't mean that anything was queued.
db::SqlStatus queue_enrichment_for_album(db::Database& conn, std::int64_t artist_id, std::int64_t album_id,
                                         const std::string& now) {
    auto name = conn.query_value("SELECT name FROM artists WHERE id = ?1", {artist_id});
    if (!name) return std::unexpected(name.error());
    // A collective name stands for no single artist to look up, so only the album job is queued. A
    // missing artist row passes this test, but the insert then selects nothing.
    bool various = *name && std::holds_alternative<std::string>(**name) &&
                   is_various_artists_name(std::get<std::string>(**name));
    if (!various) {
        auto r = conn.execute(
            "INSERT OR IGNORE INTO scan_jobs (file_path, job_type, status, created_at, updated_at) "
            "SELECT 'enrich:artist:' || id, 'enrich_artist', 'pending', ?2, ?2 FROM artists WHERE id = ?1 "
            "AND musicbrainz_id IS NULL AND enrichment_attempted_at IS NULL AND enrichment_terminal_reason "
            "IS NULL",
            {artist_id, now});
        if (!r) return std::unexpected(r.error());
    }
    return done(conn.execute(
        "INSERT OR IGNORE INTO scan_jobs (file_path, job_type, status, created_at, updated_at) "
        "SELECT 'enrich:album:' || id, 'enrich_album', 'pending', ?2, ?2 FROM albums WHERE id = ?1 "
        "AND musicbrainz_release_id IS NULL AND enrichment_attempted_at IS NULL AND "
        "enrichment_terminal_reason IS NULL",
        {album_id, now}));
}

// Looks up the album's artist and tells three cases apart: no album row is an error, a NULL artist
// queues the album job alone, and an artist id queues both.
db::SqlStatus queue_album_enrichment_jobs(db::Database& conn, std::int64_t album_id, const std::string& now) {
    auto artist = conn.query_value("SELECT album_artist_id FROM albums WHERE id = ?1", {album_id});
    if (!artist) return std::unexpected(artist.error());
    if (!*artist) return std::unexpected(db::SqliteError{0, db::kNoRowsText});
    if (std::holds_alternative<std::int64_t>(**artist))
        return queue_enrichment_for_album(conn, std::get<std::int64_t>(**artist), album_id, now);
    return done(conn.execute(
        "INSERT OR IGNORE INTO scan_jobs (file_path, job_type, status, created_at, updated_at) "
        "SELECT 'enrich:album:' || id, 'enrich_album', 'pending', ?2, ?2 FROM albums WHERE id = ?1 "
        "AND musicbrainz_release_id IS NULL AND enrichment_attempted_at IS NULL AND "
        "enrichment_terminal_reason IS NULL",
        {album_id, now}));
}

// Matches the whole key, so album 4 doesn't touch the job of album 42. Jobs in any state other
// than pending are kept.
db::SqlResult<std::uint32_t> delete_pending_album_enrichment(db::Database& conn, std::int64_t album_id) {
    auto r = conn.execute("DELETE FROM scan_jobs WHERE status = 'pending' AND file_path = ?1",
                          {"enrich:album:" + std::to_string(album_id)});
    if (!r) return std::unexpected(r.error());
    return clamp_u32(*r);
}

// Drops pending jobs whose album or artist row no longer exists. SQLite's substr counts from 1:
// "enrich:album:" has 13 characters, so the id starts at 14, and the longer "enrich:artist:" puts
// it at 15. Changing a prefix means changing its offset too.
db::SqlResult<std::uint32_t> purge_orphan_enrichment_jobs(db::Database& conn) {
    auto albums = conn.execute(
        "DELETE FROM scan_jobs WHERE status = 'pending' AND file_path GLOB 'enrich:album:*' "
        "AND NOT EXISTS (SELECT 1 FROM albums a WHERE a.id = CAST(substr(scan_jobs.file_path, 14) AS "
        "INTEGER))");
    if (!albums) return std::unexpected(albums.error());
    auto artists = conn.execute(
        "DELETE FROM scan_jobs WHERE status = 'pending' AND file_path GLOB 'enrich:artist:*' "
        "AND NOT EXISTS (SELECT 1 FROM artists a WHERE a.id = CAST(substr(scan_jobs.file_path, 15) AS "
        "INTEGER))");
    if (!artists) return std::unexpected(artists.error());
    return clamp_u32(*albums + *artists);
}

namespace {

// The same conditions are written out in the queueing statements above. Keep them in step: if this
// test were looser, the backfill would visit albums on each run whose insert selects nothing.
constexpr const char* kAlbumEligible =
    "musicbrainz_release_id IS NULL AND enrichment_attempted_at IS NULL AND enrichment_terminal_reason IS "
    "NULL";
constexpr const char* kArtistEligible =
    "musicbrainz_id IS NULL AND enrichment_attempted_at IS NULL AND enrichment_terminal_reason IS NULL";

// The pending jobs of one type for a key. The backfill inserts one type per
// key, so only that type's count can rise; with the type given the lookup
// is one seek in the enrichment jobs' key index, where the key alone made
// every lookup read the whole pending queue (each start of a large library
// took tens of seconds).
std::int64_t pending_for_key(db::Database& conn, const std::string& key, std::string_view job_type) {
    auto n = conn.query_int(
        "SELECT COUNT(*) FROM scan_jobs WHERE status = 'pending' AND job_type = ?2 AND file_path = ?1",
        {key, std::string(job_type)});
    // A failed lookup reads as 0. It affects only the number the backfill reports, not which jobs
    // are inserted.
    return n ? *n : 0;
}

}  // namespace

// Queues jobs for every eligible album, then for the eligible artists those albums didn't cover.
// Repeating it adds nothing for a key whose pending job makes the insert be ignored. The result
// counts jobs by the key being visited, so an artist job queued along with an album isn't
// included.
db::SqlResult<std::uint32_t> backfill_enrichment_jobs(db::Database& conn) {
    const std::string now = db::now_timestamp_text();
    std::uint32_t queued = 0;
    // The ids are collected before any job is written, so the loop doesn't insert while this query
    // is still being read.
    auto albums = query_ids(conn, std::string("SELECT id FROM albums WHERE ") + kAlbumEligible);
    if (!albums) return std::unexpected(albums.error());
    for (auto id : *albums) {
        std::string key = "enrich:album:" + std::to_string(id);
        auto before = pending_for_key(conn, key, "enrich_album");
        if (auto q = queue_album_enrichment_jobs(conn, id, now); !q) return std::unexpected(q.error());
        // The pending count rises only if this call inserted the job. With one already pending it
        // goes from 1 to 1 and isn't counted.
        if (pending_for_key(conn, key, "enrich_album") > before && queued < UINT32_MAX) ++queued;
    }
    // Artists with an eligible album were handled by the first loop through
    // queue_album_enrichment_jobs. Both tables have columns named in the conditions; inside the
    // subquery the unqualified names bind to albums, outside it to artists.
    auto artists =
        query_ids(conn, std::string("SELECT id FROM artists r WHERE ") + kArtistEligible +
                            " AND NOT EXISTS (SELECT 1 FROM albums WHERE album_artist_id = r.id AND " +
                            kAlbumEligible + ")");
    if (!artists) return std::unexpected(artists.error());
    for (auto id : *artists) {
        std::string key = "enrich:artist:" + std::to_string(id);
        auto before = pending_for_key(conn, key, "enrich_artist");
        // Eligibility is tested again here, so the insert goes by the artist's state now and not
        // by the list read earlier.
        auto r = conn.execute(
            std::string("INSERT OR IGNORE INTO scan_jobs (file_path, job_type, status, created_at, "
                        "updated_at) SELECT ?2, 'enrich_artist', 'pending', ?3, ?3 FROM artists "
                        "WHERE id = ?1 AND ") +
                kArtistEligible,
            {id, key, now});
        if (!r) return std::unexpected(r.error());
        if (pending_for_key(conn, key, "enrich_artist") > before && queued < UINT32_MAX) ++queued;
    }
    return queued;
}

// Carries tracks, credits and missing artwork from one album to another without deleting the
// source. Tracks the user edited stay where they are; a caller that wants those moved has to do it
// itself, as merge_album_into does beforehand.
db::SqlStatus move_album_contents(db::Database& conn, std::int64_t from, std::int64_t to,
                                  const std::string& now) {
    if (auto r = conn.execute("UPDATE tracks SET album_id = ?2, updated_at = ?3 WHERE album_id = ?1 AND "
                              "COALESCE(user_edited, 0) = 0",
                              {from, to, now});
        !r)
        return std::unexpected(r.error());
    // Credits are copied, not moved: the source keeps its own, and one the target already has is
    // ignored.
    if (auto r = conn.execute("INSERT OR IGNORE INTO album_artists (album_id, artist_id, role) "
                              "SELECT ?2, artist_id, role FROM album_artists WHERE album_id = ?1",
                              {from, to});
        !r)
        return std::unexpected(r.error());
    auto to_art = conn.query_value("SELECT artwork_id FROM albums WHERE id = ?1", {to});
    if (!to_art) return std::unexpected(to_art.error());
    // A target with its own artwork keeps its whole set of cover fields, so a hash or URL from
    // another album is never mixed in with it.
    if (*to_art && std::holds_alternative<std::int64_t>(**to_art)) return {};
    auto st =
        conn.prepare("SELECT artwork_id, cover_art_thumb_hash, cover_art_url FROM albums WHERE id = ?1");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, from); !b) return b;
    auto bare = one_row(*st, [](auto& row) { return row.is_null(0) && row.is_null(1) && row.is_null(2); });
    if (!bare) return std::unexpected(bare.error());
    if (!*bare) return std::unexpected(db::SqliteError{0, db::kNoRowsText});
    // With nothing to hand over, the target isn't written and its updated_at stays.
    if (**bare) return {};
    // Fills only the gaps. A target with just a cover URL takes the artwork id and thumb hash from
    // the source and keeps its own URL.
    return done(conn.execute(
        "UPDATE albums SET artwork_id = COALESCE(artwork_id, (SELECT artwork_id FROM albums WHERE id = ?1)), "
        "cover_art_thumb_hash = COALESCE(cover_art_thumb_hash, (SELECT cover_art_thumb_hash FROM albums "
        "WHERE id = ?1)), "
        "cover_art_url = COALESCE(cover_art_url, (SELECT cover_art_url FROM albums WHERE id = ?1)), "
        "updated_at = ?3 WHERE id = ?2",
        {from, to, now}));
}

// The stable_ids table may be absent from a catalog, and a DELETE naming a missing table fails
// when SQLite prepares it. Checking sqlite_master first turns that case into a success with
// nothing to do.
db::SqlStatus delete_album_stable_id(db::Database& conn, std::int64_t album_id) {
    auto exists =
        conn.query_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'stable_ids'");
    if (!exists) return std::unexpected(exists.error());
    if (*exists == 0) return {};
    return done(
        conn.execute("DELETE FROM stable_ids WHERE entity_type = 'album' AND row_id = ?1", {album_id}));
}

// Reads comma-separated ids and skips parts that aren't numbers: "3, x,7" gives 3 and 7. Order and
// duplicates are kept, and nothing tells the caller that a part was dropped.
std::vector<std::int64_t> parse_id_list(std::string_view text) {
    std::vector<std::int64_t> out;
    std::size_t start = 0;
    for (;;) {
        auto comma = text.find(',', start);
        auto part =
            text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (auto v = core::parse_int_plus<std::int64_t>(core::trim_unicode(part))) out.push_back(*v);
        // Tested after the part is parsed, so the text behind the last comma, or the whole text
        // when there is none, is still read.
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

// Runs a query and collects its first column as integers, in the order the SQL yields them. If a
// step fails midway the ids read so far are discarded, so callers never act on a partial list.
db::SqlResult<std::vector<std::int64_t>> query_ids(db::Database& conn, std::string_view sql,
                                                   const std::vector<db::SqlValue>& params) {
    auto st = conn.prepare(sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(params); !b) return std::unexpected(b.error());
    std::vector<std::int64_t> ids;
    if (auto walked = for_each_row(*st, [&](auto& row) { ids.push_back(row.int64(0)); }); !walked)
        return std::unexpected(walked.error());
    return ids;
}

}  // namespace velmora::engine::identity
