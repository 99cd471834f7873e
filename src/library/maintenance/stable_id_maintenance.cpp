/*
 * Gives albums, artists and tracks lasting identifiers derived from fingerprints, and repairs or
 * retires those identifiers when rows change. The backfill finds rows without an identifier,
 * computes their fingerprints and inserts them in small committed batches, giving way when a scan
 * starts. Albums must be stored before tracks, because a track's fingerprint includes the stored
 * fingerprint of its album. Reconciling takes one identifier whose row is gone and points it at a
 * live row with the same fingerprint, or deletes it. Retiring moves identifiers into the legacy
 * map and records a delete in the change feed, all in one savepoint.
 */
#include "library/maintenance/stable_id_maintenance.hpp"

#include <algorithm>
#include <ctime>
#include <set>
#include <span>

#include <fmt/format.h>

#include "core/log.hpp"
#include "engine/db/catalog_additions.hpp"
#include "engine/db/library_error.hpp"
#include "engine/db/stable_ids.hpp"

namespace velmora::library {

namespace db = engine::db;

namespace {

constexpr const char* kTarget = "local_library::commands";

// Filled by position in read_album, so the field order must follow the column order of kAlbumsSql.
// The year stays optional, so that a missing year reaches the fingerprint as missing and not as 0.
struct AlbumRow {
    std::int64_t id = 0;
    std::string artist, title;
    std::optional<std::int64_t> year;
    std::string identity_key;
};
// Also filled by position, from kTracksSql. Album, disc and number may each be absent, and
// album_fp_of handles a track without an album.
struct TrackRow {
    std::int64_t id = 0;
    std::optional<std::int64_t> album_id, disc, number;
    std::string title;
};

// Unreadable values count as absent.
std::string text_col(const db::Statement& st, int c) {
    return st.opt_text(c).value_or("");
}

// Error prefixes for the three points where read_all can fail: preparing the statement, running it
// before a row arrives, and reading on after the first row.
struct StepTexts {
    const char* prepare;
    const char* query;
    const char* row;
};

// Reads the whole result into memory, so the statement is gone before the caller starts to write.
// A failure returns the error alone, and the rows read up to then are dropped.
template <class Row, class Read>
core::Result<std::vector<Row>> read_all(Database& conn, const std::string& sql, const StepTexts& t,
                                        Read read) {
    auto st = conn.prepare(sql);
    if (!st) return core::fail(fmt::format("{}: {}", t.prepare, st.error().message));
    std::vector<Row> out;
    bool first = true;  // the query's own failure, before any row, has its own text
    auto walked = for_each_row(*st, [&](auto& row) {
        first = false;
        out.push_back(read(row));
    });
    if (!walked) return core::fail(fmt::format("{}: {}", first ? t.query : t.row, walked.error().message));
    return out;
}

// The three statements end without a WHERE clause because the backfill appends its own, while the
// live maps run them as they are. The LEFT JOIN keeps albums without an artist row, whose artist
// then reads as an empty text.
const char* kAlbumsSql =
    "SELECT a.id, COALESCE(ar.name, ''), COALESCE(a.title, ''), a.year, COALESCE(a.identity_key, '') "
    "FROM albums a "
    "LEFT JOIN artists ar ON ar.id = a.album_artist_id";
const char* kArtistsSql = "SELECT id, COALESCE(name, '') FROM artists";
const char* kTracksSql = "SELECT id, album_id, disc_number, track_number, COALESCE(title, '') FROM tracks";

// The column numbers here are tied to the SELECT list above; a column added in the middle would
// shift every field after it.
AlbumRow read_album(const db::Statement& st) {
    return {st.opt_int64(0).value_or(0), text_col(st, 1), text_col(st, 2), st.opt_int64(3), text_col(st, 4)};
}
std::pair<std::int64_t, std::string> read_pair(const db::Statement& st) {
    return {st.opt_int64(0).value_or(0), text_col(st, 1)};
}
TrackRow read_track(const db::Statement& st) {
    return {st.opt_int64(0).value_or(0), st.opt_int64(1), st.opt_int64(2), st.opt_int64(3), text_col(st, 4)};
}

// A track without an album and a track whose album has no stored fingerprint both get "unknown".
// The backfill and the live maps share this function, so that a track's fingerprint comes out the
// same on both sides.
std::string album_fp_of(const std::map<std::int64_t, std::string>& fps,
                        std::optional<std::int64_t> album_id) {
    if (!album_id) return "unknown";
    auto it = fps.find(*album_id);
    return it == fps.end() ? "unknown" : it->second;
}

// The identifier rows of one entity pass: (row id, fingerprint).
using Pending = std::vector<std::pair<std::int64_t, std::string>>;

// Albums that share artist, title and year on purpose (a PCM and a DSD
// copy, two editions) would share one identifier, and the one without a
// stored row could not be opened: a row whose identifier is taken gets a
// fingerprint of its own, from its identity key (else its row). Stored
// identifiers are never changed. Each candidate looks its identifier up
// rather than reading every stored album identifier: after a scan the
// candidates are the few albums a split made, against thousands stored.
core::Result<Pending> album_fingerprints(Database& conn, const std::vector<AlbumRow>& albums) {
    if (albums.empty()) return Pending{};
    auto tx = db::Transaction::begin(conn);  // one snapshot for every lookup
    if (!tx) return engine::db::fail_step("query album ids (incremental) failed", tx.error());
    std::set<std::string> assigned;  // given earlier in this list
    auto taken = [&](const std::string& fp) -> core::Result<bool> {
        auto id = db::format_stable_id("album", fp);
        // Nothing is written while this list is being built, so a clash between two new albums
        // shows up here and not in the table.
        if (assigned.contains(id)) return true;
        auto r = conn.query_value("SELECT 1 FROM stable_ids WHERE stable_id = ?1 AND entity_type = 'album'",
                                  {std::move(id)});
        if (!r) return engine::db::fail_step("album id row read failed", r.error());
        return r->has_value();
    };
    Pending out;
    for (const auto& a : albums) {
        const auto fp = db::album_fingerprint(a.artist, a.title, a.year);
        std::string mine = fp;
        // Say two new albums share fingerprint F and have identity keys K1 and K2. The first finds
        // F free and keeps it. The second finds F in assigned and tries the digest of F and K2. If
        // that is taken too, or if it had no identity key, it ends with the digest of F and its
        // row id.
        auto t = taken(mine);
        // A failed lookup skips this branch and is returned just below, before its value is read.
        if (t && *t && !a.identity_key.empty()) {
            mine = db::fingerprint_digest(fp + "\x1f" + a.identity_key);
            t = taken(mine);
        }
        if (!t) return std::unexpected(t.error());
        // Row ids are unique among albums, so this last form tells apart even albums that agree in
        // everything else.
        if (*t) mine = db::fingerprint_digest(fmt::format("{}\x1frow:{}", fp, a.id));
        assigned.insert(db::format_stable_id("album", mine));
        out.emplace_back(a.id, std::move(mine));
    }
    return out;
}

// Whether some row id that `ids_sql` lists has no `entity` identifier. Both
// sides are read from their indexes; the candidate query's anti-join probes
// the identifier index once per row, which after a scan (the engine
// identifies the tracks it writes) finds nothing at a far higher cost. A
// read that fails answers true: the candidate query then runs and reports it.
bool lacks_identifier(Database& conn, const char* entity, const char* ids_sql) {
    // The binary search below depends on this ORDER BY. The typeof filter keeps out row ids that
    // are not stored as integers, since the values are read as int64.
    auto stored = conn.prepare(
        "SELECT row_id FROM stable_ids WHERE entity_type = ?1 AND typeof(row_id) = 'integer' ORDER BY "
        "row_id");
    if (!stored || !stored->bind(1, std::string(entity))) return true;
    std::vector<std::int64_t> held;
    if (!for_each_row(*stored, [&](auto& row) { held.push_back(row.int64(0)); })) return true;
    auto has = [&](std::int64_t id) { return std::binary_search(held.begin(), held.end(), id); };
    auto rows = conn.prepare(ids_sql);
    if (!rows) return true;
    bool missing = false;
    auto walked = for_each_row(*rows, [&](auto& row) {
        // The flag is overwritten on each row, so the walk has to end at the first id not held;
        // otherwise a later row that has an identifier would turn it back to false.
        missing = !has(row.int64(0));
        return !missing;
    });
    return !walked || missing;
}

}  // namespace

// An upsert, so repeated backfills keep a single row. The backfill gets here only after all three
// entities were dealt with; a run cut short by a scan returns success without touching the marker.
core::Status mark_stable_ids_backfilled(Database& conn) {
    auto r = conn.execute(
        "INSERT INTO library_meta(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = "
        "excluded.value",
        {std::string("stable_ids_backfilled"), std::string("1")});
    if (!r)
        return core::fail(
            fmt::format("library_meta upsert failed for {}: {}", "stable_ids_backfilled", r.error().message));
    return {};
}

// Runs between batches. A passive checkpoint moves what it can from the write-ahead log into the
// database without waiting for readers or writers. Its result is ignored because the batch is
// already committed and does not depend on it.
void StableIdMaintenance::checkpoint_and_pause(Database& conn) {
    (void)conn.execute_batch("PRAGMA wal_checkpoint(PASSIVE);");
    scan_.scan_backoff_pause();
}

// Can be run again at any time: each pass selects only rows that have no identifier, so a run that
// was deferred is picked up where it stopped. Success therefore does not mean that everything is
// identified, as a scan in flight also ends the run with success.
core::Status StableIdMaintenance::backfill_stable_ids(Database& conn) {
    if (scan_.scan_command_in_flight()) {
        VLOG_INFO(kTarget, "stable-id backfill skipped — scan in progress");
        return {};
    }
    // The lower bound of 1 matters because the batch size is the loop step in write_pass; with 0
    // the loop would never advance.
    const std::size_t batch = std::max<std::uint32_t>(1, scan_.interactive_batch_cap(100));
    // One timestamp is taken for the run, so all identifiers it creates carry the same creation
    // time.
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));

    // Writes one entity pass in committed batches; false when a scan
    // started and the rest was deferred.
    auto write_pass = [&](const char* entity, const Pending& rows, const char* label,
                          const char* suspended) -> core::Result<bool> {
        // With 250 rows and a batch of 100 this commits rows 0 to 99, 100 to 199 and 200 to 249,
        // each in its own transaction.
        for (std::size_t start = 0; start < rows.size(); start += batch) {
            // Checked before a transaction opens, so a deferral never cuts a batch in half.
            // Batches already committed stay, and the next run does not select their rows again.
            if (scan_.scan_command_in_flight()) {
                VLOG_INFO(kTarget, "{}", suspended);
                return false;
            }
            auto tx = db::Transaction::begin(conn);
            if (!tx)
                return core::fail(
                    fmt::format("{} stable-id batch tx begin failed: {}", label, tx.error().message));
            for (std::size_t i = start; i < std::min(rows.size(), start + batch); ++i) {
                const auto& [row_id, fp] = rows[i];
                // The entity name becomes part of the SQL text and so has to be one of the fixed
                // words passed below; the values of the row are bound.
                auto r = conn.execute(
                    fmt::format(
                        "INSERT OR IGNORE INTO stable_ids(stable_id, entity_type, row_id, fingerprint, "
                        "created_at) VALUES(?1, '{}', ?2, ?3, ?4)",
                        entity),
                    {db::format_stable_id(entity, fp), row_id, fp, now});
                if (!r)
                    return core::fail(
                        fmt::format("{} stable-id batch insert failed: {}", label, r.error().message));
            }
            if (auto c = tx->commit(); !c)
                return core::fail(
                    fmt::format("{} stable-id batch commit failed: {}", label, c.error().message));
            // Comes after the commit, so the pause does not hold up other writers with an open
            // transaction.
            checkpoint_and_pause(conn);
        }
        return true;
    };

    std::vector<AlbumRow> albums;
    // When no album lacks an identifier the list stays empty, and the fingerprint and write steps
    // below pass through without touching the database.
    if (lacks_identifier(conn, "album", "SELECT id FROM albums")) {
        auto read = read_all<AlbumRow>(
            conn,
            std::string(kAlbumsSql) +
                " WHERE NOT EXISTS (SELECT 1 FROM stable_ids s WHERE s.entity_type = 'album' AND s.row_id = "
                "a.id)",
            {"prepare albums backfill (incremental) failed", "query albums backfill (incremental) failed",
             "albums row read failed"},
            read_album);
        if (!read) return std::unexpected(read.error());
        albums = std::move(*read);
    }
    auto fps = album_fingerprints(conn, albums);
    if (!fps) return std::unexpected(fps.error());
    Pending pending = std::move(*fps);
    auto done =
        write_pass("album", pending, "album",
                   "stable-id backfill suspended mid-album-batch — scan in progress; remainder deferred");
    // Three outcomes: an error is passed on, false means a scan took over and the backfill ends
    // quietly, and true goes on to the next entity. Stopping here also keeps tracks from being
    // fingerprinted while some albums are still without a stored fingerprint.
    if (!done || !*done) return done ? core::Status{} : core::Status{std::unexpected(done.error())};

    // Still holds the album rows. Without the clear they would be written again as artists, even
    // when no artist lacks an identifier.
    pending.clear();
    if (lacks_identifier(conn, "artist", "SELECT id FROM artists")) {
        auto artists = read_all<std::pair<std::int64_t, std::string>>(
            conn,
            std::string(kArtistsSql) +
                " WHERE NOT EXISTS (SELECT 1 FROM stable_ids s WHERE s.entity_type = 'artist' AND s.row_id = "
                "artists.id)",
            {"prepare artists backfill (incremental) failed", "query artists backfill (incremental) failed",
             "artists row read failed"},
            read_pair);
        if (!artists) return std::unexpected(artists.error());
        for (const auto& [id, name] : *artists) pending.emplace_back(id, db::artist_fingerprint(name));
    }
    done = write_pass("artist", pending, "artist",
                      "stable-id backfill suspended mid-artist-batch — scan in progress; remainder deferred");
    if (!done || !*done) return done ? core::Status{} : core::Status{std::unexpected(done.error())};

    // Nothing to identify leaves the album fingerprint map unread too.
    if (!lacks_identifier(conn, "track", "SELECT id FROM tracks")) return mark_stable_ids_backfilled(conn);
    // Read after the album pass, so the albums identified a moment ago are included. The stored
    // fingerprint is used and not a fresh one, so tracks of an album that got a fingerprint of its
    // own are also kept apart from those of its twin.
    auto fp_rows = read_all<std::pair<std::int64_t, std::string>>(
        conn, "SELECT row_id, fingerprint FROM stable_ids WHERE entity_type = 'album'",
        {"prepare album fp map (incremental) failed", "query album fp map (incremental) failed",
         "album fp row read failed"},
        read_pair);
    if (!fp_rows) return std::unexpected(fp_rows.error());
    std::map<std::int64_t, std::string> album_fps(fp_rows->begin(), fp_rows->end());

    auto tracks = read_all<TrackRow>(conn,
                                     std::string(kTracksSql) +
                                         " WHERE NOT EXISTS (SELECT 1 FROM stable_ids s WHERE s.entity_type "
                                         "= 'track' AND s.row_id = tracks.id)",
                                     {"prepare tracks backfill (incremental) failed",
                                      "query tracks backfill (incremental) failed", "tracks row read failed"},
                                     read_track);
    if (!tracks) return std::unexpected(tracks.error());
    pending.clear();
    for (const auto& t : *tracks)
        pending.emplace_back(
            t.id, db::track_fingerprint(album_fp_of(album_fps, t.album_id), t.disc, t.number, t.title));
    done = write_pass("track", pending, "track",
                      "stable-id backfill suspended mid-track-batch — scan in progress; remainder deferred");
    if (!done || !*done) return done ? core::Status{} : core::Status{std::unexpected(done.error())};

    return mark_stable_ids_backfilled(conn);
}

// Any entity type other than the three known ones answers false, the same as a missing row. In
// reconcile_stable_id such an identifier also finds no live match and is deleted.
core::Result<bool> entity_row_exists(Database& conn, const std::string& entity_type, std::int64_t row_id) {
    const char* sql = entity_type == "album"    ? "SELECT 1 FROM albums WHERE id = ?1 LIMIT 1"
                      : entity_type == "artist" ? "SELECT 1 FROM artists WHERE id = ?1 LIMIT 1"
                      : entity_type == "track"  ? "SELECT 1 FROM tracks WHERE id = ?1 LIMIT 1"
                                                : nullptr;
    if (!sql) return false;
    auto r = conn.query_value(sql, {row_id});
    if (!r) return engine::db::fail_step("entity existence check failed", r.error());
    return r->has_value();
}

// Maps fingerprints to row ids for the whole catalog, the reverse of what the backfill stores.
// emplace keeps the first entry, so when two rows share a fingerprint the one read first is the
// one found. This reads every album, artist and track, so it is worth calling only once a row is
// known to be gone.
core::Result<LiveFingerprintMaps> build_live_fingerprint_maps(Database& conn) {
    LiveFingerprintMaps maps;
    auto albums = read_all<AlbumRow>(
        conn, kAlbumsSql,
        {"prepare live album fp map failed", "query live album fp map failed", "live album fp row failed"},
        read_album);
    if (!albums) return std::unexpected(albums.error());
    for (const auto& a : *albums) maps.albums.emplace(db::album_fingerprint(a.artist, a.title, a.year), a.id);
    auto artists = read_all<std::pair<std::int64_t, std::string>>(
        conn, kArtistsSql,
        {"prepare live artist fp map failed", "query live artist fp map failed", "live artist fp row failed"},
        read_pair);
    if (!artists) return std::unexpected(artists.error());
    for (const auto& [id, name] : *artists) maps.artists.emplace(db::artist_fingerprint(name), id);
    // Track fingerprints must be built on the same stored album fingerprints as in the backfill,
    // or they would not match the ones on record.
    auto fp_rows = read_all<std::pair<std::int64_t, std::string>>(
        conn, "SELECT row_id, fingerprint FROM stable_ids WHERE entity_type = 'album'",
        {"prepare album row fp map failed", "query album row fp map failed", "album row fp read failed"},
        read_pair);
    if (!fp_rows) return std::unexpected(fp_rows.error());
    std::map<std::int64_t, std::string> album_fps(fp_rows->begin(), fp_rows->end());
    auto tracks = read_all<TrackRow>(
        conn, kTracksSql,
        {"prepare live track fp map failed", "query live track fp map failed", "live track fp row failed"},
        read_track);
    if (!tracks) return std::unexpected(tracks.error());
    for (const auto& t : *tracks)
        maps.tracks.emplace(
            db::track_fingerprint(album_fp_of(album_fps, t.album_id), t.disc, t.number, t.title), t.id);
    return maps;
}

// Empty for an unknown entity type as well as for a fingerprint no live row has; the caller treats
// both as nothing to point at.
std::optional<std::int64_t> find_live_row_by_fingerprint(const LiveFingerprintMaps& maps,
                                                         const std::string& entity_type,
                                                         const std::string& fingerprint) {
    const std::map<std::string, std::int64_t>* m = entity_type == "album"    ? &maps.albums
                                                   : entity_type == "artist" ? &maps.artists
                                                   : entity_type == "track"  ? &maps.tracks
                                                                             : nullptr;
    if (!m) return std::nullopt;
    auto it = m->find(fingerprint);
    if (it == m->end()) return std::nullopt;
    return it->second;
}

// True means the identifier was changed, by a new row id or by deletion, so a caller has to look
// it up again to learn which. False means it is not stored or its row still exists. For example,
// if track row 12 is gone and the same track now sits in row 40 with an equal fingerprint, the
// identifier is kept and its row_id becomes 40.
core::Result<bool> StableIdMaintenance::reconcile_stable_id(const std::string& stable_id) {
    auto conn = write_path_.open_catalog_write_connection();
    if (!conn) return std::unexpected(conn.error());
    auto st = conn->prepare("SELECT entity_type, row_id, fingerprint FROM stable_ids WHERE stable_id = ?1");
    if (!st) return engine::db::fail_step("stable_id lookup for reconcile failed", st.error());
    if (auto b = st->bind(1, stable_id); !b)
        return engine::db::fail_step("stable_id lookup for reconcile failed", b.error());
    std::string type, fp;
    std::int64_t row_id = 0;
    auto found = one_row(*st, [&](auto& row) {
        type = text_col(row, 0);
        fp = text_col(row, 2);
        row_id = row.opt_int64(1).value_or(0);
        return true;
    });
    if (!found) return engine::db::fail_step("stable_id lookup for reconcile failed", found.error());
    if (!*found) return false;
    (void)st->reset();
    auto exists = entity_row_exists(*conn, type, row_id);
    if (!exists) return std::unexpected(exists.error());
    // The cheap lookup by id comes first, so an identifier in good order never costs a read of the
    // whole catalog.
    if (*exists) return false;
    auto maps = build_live_fingerprint_maps(*conn);
    if (!maps) return std::unexpected(maps.error());
    // Opened after the maps are built, so the transaction spans a single statement and not the
    // long read.
    auto tx = db::Transaction::begin(*conn);
    if (!tx) return engine::db::fail_step("single stable_id reconcile tx begin failed", tx.error());
    if (auto live = find_live_row_by_fingerprint(*maps, type, fp)) {
        auto r = conn->execute("UPDATE stable_ids SET row_id = ?1 WHERE stable_id = ?2", {*live, stable_id});
        if (!r) return engine::db::fail_step("single stable_id repoint failed", r.error());
    } else {
        auto r = conn->execute("DELETE FROM stable_ids WHERE stable_id = ?1", {stable_id});
        if (!r) return engine::db::fail_step("single stable_id delete failed", r.error());
    }
    if (auto c = tx->commit(); !c)
        return engine::db::fail_step("single stable_id reconcile tx commit failed", c.error());
    return true;
}

namespace {
// A retirement is one savepoint: a failure part-way leaves no legacy row
// without its feed row and no identifier removed without its mapping.
template <class Body>
core::Status in_savepoint(Database& conn, Body body) {
    // The catalog version is raised inside the savepoint, after the body, so a body that fails
    // leaves the version as it was. The result of raising it is ignored and does not undo the
    // retirement.
    auto sp = db::Savepoint::begin(conn, "retire_stable_ids");
    if (!sp) return std::unexpected(engine::db::as_error(sp.error()));
    auto st = body();
    if (!st) return st;  // the savepoint rolls back
    (void)db::bump_catalog_version(conn);
    if (auto r = sp->release(); !r) return std::unexpected(engine::db::as_error(r.error()));
    return {};
}
}  // namespace

// Each pair is the retired identifier, then the surviving one, both as identifier texts and not
// row ids. For each, the mapping is written, the delete is put in the feed and the identifier is
// removed.
core::Status StableIdMaintenance::retire_album_stable_id(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
    // Returns before a connection is opened, so an empty list does not raise the catalog version.
    if (pairs.empty()) return {};
    auto conn = write_path_.open_catalog_write_connection();
    if (!conn) return std::unexpected(conn.error());
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    return in_savepoint(*conn, [&]() -> core::Status {
        for (const auto& [retired, surviving] : pairs) {
            // REPLACE lets an identifier that was mapped before take the new target instead of
            // failing.
            if (auto r = conn->execute("INSERT OR REPLACE INTO legacy_id_map(legacy_id, local_stable_id, "
                                       "entity_type, mapped_at) "
                                       "VALUES (?1, ?2, 'album', ?3)",
                                       {retired, surviving, now});
                !r)
                return engine::db::fail_step("legacy_id_map album insert failed", r.error());
            if (auto r = conn->execute("INSERT INTO catalog_changes(entity_type, stable_id, op, at) VALUES "
                                       "('album', ?1, 'delete', ?2)",
                                       {retired, now});
                !r)
                return engine::db::fail_step("catalog_changes album delete failed", r.error());
            if (auto r = conn->execute("DELETE FROM stable_ids WHERE stable_id = ?1", {retired}); !r)
                return engine::db::fail_step("stable_ids album delete failed", r.error());
        }
        return {};
    });
}

// Takes row ids, retired first, and looks up the identifiers itself, so it has to run while the
// retired rows still have theirs. Order matters in a chain: with 5 to 6 and then 6 to 7, the
// identifier of 5 maps to that of 6, and that of 6 to that of 7. The other way round, row 6 would
// have lost its identifier before row 5 is handled.
core::Status StableIdMaintenance::retire_track_stable_id(
    const std::vector<std::pair<std::int64_t, std::int64_t>>& pairs) {
    if (pairs.empty()) return {};
    auto conn = write_path_.open_catalog_write_connection();
    if (!conn) return std::unexpected(conn.error());
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    return in_savepoint(*conn, [&]() -> core::Status {
        for (const auto& [retired_row, surviving_row] : pairs) {
            auto retired = db::fetch_stable_id(*conn, "track", retired_row);
            if (!retired) return std::unexpected(retired.error());
            // A row that never got an identifier has nothing to map or announce, and the remaining
            // pairs go on.
            if (!*retired) continue;
            auto surviving = db::fetch_stable_id(*conn, "track", surviving_row);
            if (!surviving) return std::unexpected(surviving.error());
            // If the surviving row has no identifier, the retired one is mapped to itself, so the
            // mapping always has a target.
            std::string target = surviving->value_or(**retired);
            if (auto r = conn->execute("INSERT OR REPLACE INTO legacy_id_map(legacy_id, local_stable_id, "
                                       "entity_type, mapped_at) "
                                       "VALUES (?1, ?2, 'track', ?3)",
                                       {**retired, target, now});
                !r)
                return engine::db::fail_step("legacy_id_map insert failed", r.error());
            // Deletes by row id; the identifier text needed for the feed entry below was fetched
            // beforehand.
            if (auto r = conn->execute("DELETE FROM stable_ids WHERE entity_type = 'track' AND row_id = ?1",
                                       {retired_row});
                !r)
                return engine::db::fail_step("stable_ids delete failed", r.error());
            if (auto r = conn->execute("INSERT INTO catalog_changes(entity_type, stable_id, op, at) VALUES "
                                       "('track', ?1, 'delete', ?2)",
                                       {**retired, now});
                !r)
                return engine::db::fail_step("catalog_changes delete failed", r.error());
        }
        return {};
    });
}

}  // namespace velmora::library
