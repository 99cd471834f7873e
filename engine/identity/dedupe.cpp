/*
 * Finds rows that stand for the same thing and brings the catalog back to one row each, or for
 * albums to one identity key each. dedupe_files_by_path_key first rewrites stale path keys, then
 * groups files by key, keeps the best-scored file, folds the other tracks into its track, and last
 * of all builds the unique index that the duplicates would have blocked. dedupe_albums_by_identity
 * drops the unique key index, moves DSD tracks out of mixed albums, and only then recomputes keys,
 * since a split changes what they are built from. Albums that share a key are counted and logged,
 * not deleted.
 */
#include "engine/identity/dedupe.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/engine_event.hpp"
#include "engine/db/migrate.hpp"
#include "engine/db/path_key.hpp"
#include "engine/identity/album_rows.hpp"
#include "engine/identity/identity_key.hpp"
#include "engine/identity/text_util.hpp"

namespace velmora::engine::identity {

namespace {

constexpr const char* kLibraryTarget = "velmora_local::library";

// An empty optional becomes an empty SqlValue, which the statements here store as NULL.
db::SqlValue opt(const std::optional<std::int64_t>& v) {
    return v ? db::SqlValue{*v} : db::SqlValue{};
}
db::SqlValue opt(const std::optional<std::string>& v) {
    return v ? db::SqlValue{*v} : db::SqlValue{};
}

// Caps instead of wrapping: 4,294,967,296 becomes 4,294,967,295, not 0.
std::uint32_t sat_u32(std::uint64_t v) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX));
}

// No row, a NULL and a value that is not an integer all come back as none, so a caller cannot tell
// an absent row from an empty column.
db::SqlResult<std::optional<std::int64_t>> opt_id(db::Database& conn, std::string_view sql,
                                                  std::initializer_list<db::SqlValue> params) {
    auto v = conn.query_value(sql, params);
    if (!v) return std::unexpected(v.error());
    if (*v && std::holds_alternative<std::int64_t>(**v))
        return std::optional<std::int64_t>(std::get<std::int64_t>(**v));
    return std::optional<std::int64_t>{};
}

// Groups of one aggregate query: (key, comma-separated ids), two ids or more.
db::SqlResult<std::vector<std::vector<std::int64_t>>> id_groups(db::Database& conn, std::string_view sql) {
    auto st = conn.prepare(sql);
    if (!st) return std::unexpected(st.error());
    std::vector<std::vector<std::int64_t>> out;
    auto rows_read = for_each_row(*st, [&](auto& row) {
        auto ids = parse_id_list(row.text(0));
        if (ids.size() >= 2) out.push_back(std::move(ids));
    });
    if (!rows_read) return std::unexpected(rows_read.error());
    return out;
}

// True for an empty string and for one of spaces alone; a tab is not blank. This is the same test
// as trim(x, ' ') = '' in the SQL here.
bool blank(std::string_view s) {
    return s.find_first_not_of(' ') == std::string_view::npos;
}

// Counts the track rows themselves rather than reading a stored count, on a read connection it
// takes for the one query. A failure comes back as a library error.
db::LibResult<std::uint32_t> present_track_count(const db::LocalLibrary& lib, std::int64_t album_id) {
    auto conn = lib.read_conn();
    auto n =
        conn->query_int("SELECT COUNT(*) FROM tracks WHERE album_id = ?1 AND status = 'present'", {album_id});
    if (!n) return db::sql_fail(n.error());
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(*n, 0, UINT32_MAX));
}

// Looks in sqlite_master first, so a settled catalog runs no DDL. The index leaves out null and
// empty keys, so any number of files may lack one.
db::SqlStatus ensure_file_path_key_index(db::Database& conn) {
    auto exists = conn.query_int(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'idx_files_path_key_unique'");
    if (!exists) return std::unexpected(exists.error());
    if (*exists > 0) return {};
    return conn.execute_batch(
        "CREATE UNIQUE INDEX idx_files_path_key_unique ON files(path_key) "
        "WHERE path_key IS NOT NULL AND path_key <> ''");
}

// `dsd` is passed in because the inputs do not carry it: one caller asks for each album, the other
// looks it up in a set covering them all.
std::string identity_key_for(const AlbumIdentityInputs& in, bool dsd) {
    AlbumPressingFields p{in.release_date, in.date, in.year, in.release_group};
    return album_identity_key(in.title, in.album_artist_id, in.max_disc_number, dsd, p);
}

}  // namespace

// ---- files ----

db::SqlResult<std::int64_t> score_keeper_file(db::Database& conn, std::int64_t file_id) {
    // Unlike the reads below, this one must succeed: its failure is returned, not scored.
    auto path = conn.query_value("SELECT absolute_path FROM files WHERE id = ?1", {file_id});
    if (!path) return std::unexpected(path.error());
    if (!*path) return std::unexpected(db::SqliteError{0, db::kNoRowsText});
    std::int64_t score = 0;
    std::string p =
        std::holds_alternative<std::string>(**path) ? std::get<std::string>(**path) : std::string();
    if (!p.starts_with("\\\\?\\")) score += 4;
    auto hash = conn.query_value("SELECT content_hash FROM files WHERE id = ?1", {file_id});
    if (hash && *hash && std::holds_alternative<std::string>(**hash) && !blank(std::get<std::string>(**hash)))
        score += 2;
    // The left join keeps a track that has no album; its artwork is then null and earns nothing.
    auto st = conn.prepare(
        "SELECT COALESCE(t.duration_ms, 0), COALESCE(t.title, ''), t.album_id, a.artwork_id FROM tracks t "
        "LEFT JOIN albums a ON a.id = t.album_id WHERE t.file_id = ?1");
    if (st && st->bind(1, file_id)) {
        // A failed read scores the row as having nothing.
        (void)one_row(*st, [&](auto& row) {
            if (row.int64(0) > 0) score += 2;
            std::string title = row.text(1);
            if (!title.empty() && title != "Untitled") score += 1;
            if (!row.is_null(2)) score += 1;
            if (!row.is_null(3)) score += 3;
            return true;
        });
    }
    return score;
}

db::SqlResult<std::int64_t> choose_keeper_file(db::Database& conn, const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return std::unexpected(db::SqliteError{0, "no file ids to choose a keeper from"});
    std::int64_t best = ids.front();
    auto best_score = score_keeper_file(conn, best);
    if (!best_score) return std::unexpected(best_score.error());
    for (std::size_t i = 1; i < ids.size(); ++i) {
        auto s = score_keeper_file(conn, ids[i]);
        if (!s) return std::unexpected(s.error());
        // A tie goes to the lowest id, so the result does not depend on the order of `ids`: files
        // 7 and 3 with 9 points each give 3 either way round.
        if (*s > *best_score || (*s == *best_score && ids[i] < best)) {
            best = ids[i];
            best_score = *s;
        }
    }
    return best;
}

db::SqlResult<std::optional<std::int64_t>> track_id_for_file(db::Database& conn, std::int64_t file_id) {
    return opt_id(conn, "SELECT id FROM tracks WHERE file_id = ?1", {file_id});
}

db::SqlResult<std::optional<std::int64_t>> album_id_for_track(db::Database& conn, std::int64_t track_id) {
    return opt_id(conn, "SELECT album_id FROM tracks WHERE id = ?1", {track_id});
}

// Moves what hangs on the duplicate track over to the keeper, fills gaps in the keeper's title and
// length, then deletes the duplicate. The deletion comes last because each earlier step reads the
// duplicate's rows. It opens no transaction, and it leaves the album's track count to the caller.
db::SqlStatus merge_duplicate_track(db::Database& conn, std::int64_t dup, std::int64_t keeper,
                                    const std::string& now) {
    // The order matters for playlists. If the duplicate is in playlists A and B and the keeper in
    // B, the first step points A's entry at the keeper, and the second removes B's, which would
    // have listed the keeper twice. Each step runs with the same two values, which is why the
    // DELETE names ?2 as well. Artists and genres are copied with OR IGNORE, since the keeper may
    // have the same ones.
    static constexpr const char* kSteps[] = {
        "UPDATE playlist_tracks SET track_id = ?2 WHERE track_id = ?1 AND playlist_id NOT IN "
        "(SELECT playlist_id FROM playlist_tracks WHERE track_id = ?2)",
        "DELETE FROM playlist_tracks WHERE track_id = ?1 AND ?2 IS NOT NULL",
        "UPDATE play_history SET track_id = ?2 WHERE track_id = ?1",
        "INSERT OR IGNORE INTO track_artists (track_id, artist_id, role) SELECT ?2, artist_id, role FROM "
        "track_artists WHERE track_id = ?1",
        "INSERT OR IGNORE INTO track_genres (track_id, genre_id) SELECT ?2, genre_id FROM track_genres "
        "WHERE track_id = ?1",
    };
    for (const char* sql : kSteps)
        if (auto r = conn.execute(sql, {dup, keeper}); !r) return std::unexpected(r.error());
    // A failed read below leaves these defaults, with which the UPDATE changes neither title nor
    // length.
    std::string title;
    std::int64_t duration = 0;
    if (auto v = conn.query_value("SELECT COALESCE(title, '') FROM tracks WHERE id = ?1", {dup});
        v && *v && std::holds_alternative<std::string>(**v))
        title = std::get<std::string>(**v);
    if (auto v = conn.query_value("SELECT COALESCE(duration_ms, 0) FROM tracks WHERE id = ?1", {dup});
        v && *v && std::holds_alternative<std::int64_t>(**v))
        duration = std::get<std::int64_t>(**v);
    bool take_title = !title.empty() && title != "Untitled";
    // The keeper's own data wins. Its title is replaced only if null, blank or "Untitled", and its
    // length only if null or 0. A keeper "Untitled" of 0 ms merged with "Intro" of 61,000 ms ends
    // up as "Intro" of 61,000 ms, while one titled "Opening" keeps that title.
    auto r = conn.execute(
        "UPDATE tracks SET title = CASE WHEN ?3 AND (title IS NULL OR trim(title, ' ') = '' OR title = "
        "'Untitled') "
        "THEN ?2 ELSE title END, duration_ms = CASE WHEN COALESCE(duration_ms, 0) = 0 AND ?4 > 0 THEN ?4 "
        "ELSE duration_ms END, updated_at = ?5 WHERE id = ?1",
        {keeper, title, std::int64_t{take_title ? 1 : 0}, duration, now});
    if (!r) return std::unexpected(r.error());
    if (auto d = conn.execute("DELETE FROM tracks WHERE id = ?1", {dup}); !d)
        return std::unexpected(d.error());
    return {};
}

// Returns the album the retired track was in, so the caller can recount it; none if no tracks were
// merged or the track had no album.
db::SqlResult<std::optional<std::int64_t>> remove_duplicate_file(db::Database& conn, std::int64_t dup,
                                                                 std::int64_t keeper,
                                                                 const std::string& now) {
    auto keeper_track = track_id_for_file(conn, keeper);
    if (!keeper_track) return std::unexpected(keeper_track.error());
    auto dup_track = track_id_for_file(conn, dup);
    if (!dup_track) return std::unexpected(dup_track.error());
    std::optional<std::int64_t> album;
    if (*dup_track && *keeper_track && **dup_track != **keeper_track) {
        // Read before the merge, which deletes the row that holds the answer.
        auto a = album_id_for_track(conn, **dup_track);
        if (!a) return std::unexpected(a.error());
        album = *a;
        if (auto m = merge_duplicate_track(conn, **dup_track, **keeper_track, now); !m)
            return std::unexpected(m.error());
    }
    if (auto d = conn.execute("DELETE FROM files WHERE id = ?1", {dup}); !d)
        return std::unexpected(d.error());
    return album;
}

// Works in four stages: refresh the keys, merge each group of files with an equal key, recount the
// albums that lost tracks, build the unique index. No transaction spans them, so after an error
// the stages and groups already done stay done, and a new run picks up the rest.
db::LibResult<db::FileDedupeReport> dedupe_files_by_path_key(const db::LocalLibrary& lib) {
    const std::string now = db::now_timestamp_text();
    // Hashes of the keys the grouping below reads: without one held twice it
    // finds nothing, and its sort over every file is spared (a collision
    // only costs that sort).
    std::unordered_set<std::size_t> counted_keys;
    bool shared_key = false;
    {
        auto w = lib.write_conn();
        // Collected during the read and applied after it, so the SELECT does not walk a table that
        // is being changed under it.
        std::vector<std::pair<std::int64_t, std::string>> updates;
        auto st = w->prepare("SELECT id, absolute_path, path_key, status <> 'missing' FROM files");
        if (!st) return db::sql_fail(st.error());
        auto rows_read = for_each_row(*st, [&](auto& row) {
            std::string key = db::path_key_for(row.text(1));
            // Missing files and blank keys are left out just as in the grouping query; otherwise
            // the flag and the query would disagree about what is shared.
            if (!shared_key && row.int64(3) != 0 && !blank(key) &&
                !counted_keys.insert(std::hash<std::string>{}(key)).second)
                shared_key = true;
            // A null stored key differs from any computed one, so files that never had a key get
            // theirs here.
            if (row.opt_text(2) != key) updates.emplace_back(row.int64(0), std::move(key));
        });
        if (!rows_read) return db::sql_fail(rows_read.error());
        for (const auto& [id, key] : updates)
            if (auto r = w->execute("UPDATE files SET path_key = ?2 WHERE id = ?1", {id, key}); !r)
                return db::sql_fail(r.error());
    }
    db::SqlResult<std::vector<std::vector<std::int64_t>>> groups = [&] {
        // A default result is a success with no groups, so the merge loop is skipped while the
        // index step at the end still runs.
        if (!shared_key) return db::SqlResult<std::vector<std::vector<std::int64_t>>>{};
        auto r = lib.read_conn();
        // Reads the path_key column, so it has to follow the updates above; two spellings of one
        // path fall together only after their keys are rewritten.
        return id_groups(
            *r,
            "SELECT group_concat(id) FROM files WHERE path_key IS NOT NULL AND trim(path_key, ' ') <> '' "
            "AND status <> 'missing' GROUP BY path_key HAVING COUNT(*) > 1");
    }();
    if (!groups) return db::sql_fail(groups.error());

    db::FileDedupeReport report;
    std::map<std::int64_t, std::uint32_t> merged_per_album;
    for (const auto& ids : *groups) {
        auto w = lib.write_conn();
        // Chosen before anything in the group is deleted, while each file still has the track and
        // album that give it its score.
        auto keeper = choose_keeper_file(*w, ids);
        if (!keeper) return db::sql_fail(keeper.error());
        auto keeper_track = track_id_for_file(*w, *keeper);
        if (!keeper_track) return db::sql_fail(keeper_track.error());
        for (auto id : ids) {
            if (id == *keeper) continue;
            auto dup_track = track_id_for_file(*w, id);
            if (!dup_track) return db::sql_fail(dup_track.error());
            if (*dup_track && *keeper_track && **dup_track != **keeper_track) {
                auto album = album_id_for_track(*w, **dup_track);
                if (!album) return db::sql_fail(album.error());
                // Counted per album of the retired track, which need not be the keeper's album.
                if (*album) ++merged_per_album[**album];
                if (auto m = merge_duplicate_track(*w, **dup_track, **keeper_track, now); !m)
                    return db::sql_fail(m.error());
                // Records the pair (retired track, track that replaces it), so holders of the old
                // id can follow it.
                report.track_retirements.emplace_back(**dup_track, **keeper_track);
            }
            if (auto d = w->execute("DELETE FROM files WHERE id = ?1", {id}); !d)
                return db::sql_fail(d.error());
            report.files_removed = sat_u32(std::uint64_t(report.files_removed) + 1);
        }
        auto path = w->query_value("SELECT absolute_path FROM files WHERE id = ?1", {*keeper});
        if (!path) return db::sql_fail(path.error());
        // The keeper may have won with a path in foreign separators. Path and key are written
        // together, the key computed from the rewritten path, so the two agree.
        std::string native = db::to_native_separators(
            *path && std::holds_alternative<std::string>(**path) ? std::get<std::string>(**path) : "");
        if (auto r = w->execute(
                "UPDATE files SET absolute_path = ?2, path_key = ?3, updated_at = ?4 WHERE id = ?1",
                {*keeper, native, db::path_key_for(native), now});
            !r)
            return db::sql_fail(r.error());
    }
    for (const auto& [album, merged] : merged_per_album) {
        // Despite its name this runs after the merge. The merged tracks are added back below to
        // get the earlier number: 10 tracks left and 2 merged give 12, reported as a change from
        // 12 to 10.
        auto before = present_track_count(lib, album);
        if (!before) return std::unexpected(before.error());
        {
            auto w = lib.write_conn();
            if (auto r = recompute_album_track_count(*w, album, now); !r) return db::sql_fail(r.error());
        }
        auto after = present_track_count(lib, album);
        if (!after) return std::unexpected(after.error());
        std::uint32_t expected_before = sat_u32(std::uint64_t(*before) + merged);
        if (expected_before == *after) continue;
        std::string title = "album:" + std::to_string(album);
        {
            auto r = lib.read_conn();
            auto t = r->query_value("SELECT title FROM albums WHERE id = ?1", {album});
            if (t && *t && std::holds_alternative<std::string>(**t)) title = std::get<std::string>(**t);
        }
        report.track_count_changes.push_back({album, title, expected_before, *after});
        report.albums_recounted = sat_u32(std::uint64_t(report.albums_recounted) + 1);
    }
    {
        // After the merge: the index cannot be built while two rows share a key.
        auto w = lib.write_conn();
        if (auto r = ensure_file_path_key_index(*w); !r) return db::sql_fail(r.error());
    }
    VEVENT_INFO(kLibraryTarget,
                fmt::format("[library] dedupe removed albums=0 files={}", report.files_removed));
    return report;
}

// ---- albums ----

db::SqlStatus drop_album_identity_unique_index(db::Database& conn) {
    return conn.execute_batch("DROP INDEX IF EXISTS idx_albums_identity_key_unique");
}

// An album counts as mixed if it has at least one present DSD track and one present track that is
// not. A null is_dsd counts as not DSD, and tracks that are not present are ignored.
db::SqlResult<std::vector<std::int64_t>> mixed_media_album_ids(db::Database& conn) {
    return query_ids(
        conn,
        "SELECT DISTINCT d.album_id FROM tracks d WHERE d.album_id IS NOT NULL AND d.status = 'present' "
        "AND d.is_dsd = 1 AND EXISTS (SELECT 1 FROM tracks p WHERE p.album_id = d.album_id "
        "AND p.status = 'present' AND COALESCE(p.is_dsd, 0) = 0) ORDER BY d.album_id");
}

// Moves the present DSD tracks of a mixed album to an album keyed as DSD, which it finds by key or
// creates as a sibling with the same title, artist and artwork. The original row keeps the other
// tracks. False means there was nothing to do: the album is gone, or it already holds the DSD key
// itself.
db::SqlResult<bool> split_dsd_tracks_from_album(db::Database& conn, std::int64_t album_id,
                                                const std::string& now) {
    std::string title;
    std::optional<std::int64_t> artist, artwork;
    std::optional<std::string> thumb;
    {
        auto st = conn.prepare(
            "SELECT title, album_artist_id, artwork_id, cover_art_thumb_hash FROM albums WHERE id = ?1");
        if (!st) return std::unexpected(st.error());
        if (auto b = st->bind(1, album_id); !b) return std::unexpected(b.error());
        auto found = one_row(*st, [&](auto& row) {
            title = row.text(0);
            artist = row.opt_int64(1);
            artwork = row.opt_int64(2);
            thumb = row.opt_text(3);
            return true;
        });
        if (!found) return std::unexpected(found.error());
        if (!*found) return false;
    }
    // Only the DSD tracks' discs count, because the key is for the album they go to. With PCM on
    // discs 1 and 2 and DSD on disc 1, the key is built with 1.
    auto dsd_disc = opt_id(
        conn, "SELECT MAX(disc_number) FROM tracks WHERE album_id = ?1 AND status = 'present' AND is_dsd = 1",
        {album_id});
    if (!dsd_disc) return std::unexpected(dsd_disc.error());
    auto has_group = db::column_exists(conn, "albums", "musicbrainz_release_group_id");
    if (!has_group) return std::unexpected(has_group.error());
    AlbumPressingFields p;
    {
        // When the schema lacks the release group column, a literal NULL takes its place, so the
        // column positions read below stay the same.
        auto st = conn.prepare(fmt::format("SELECT release_date, date, year, {} FROM albums WHERE id = ?1",
                                           *has_group ? "musicbrainz_release_group_id" : "NULL"));
        if (!st) return std::unexpected(st.error());
        if (auto b = st->bind(1, album_id); !b) return std::unexpected(b.error());
        auto found = one_row(*st, [&](auto& row) {
            p = {row.opt_text(0), row.opt_text(1), row.opt_int64(2), row.opt_text(3)};
            return true;
        });
        if (!found) return std::unexpected(found.error());
        if (!*found) return false;
    }
    std::string key = album_identity_key(title, artist, *dsd_disc, true, p);
    // Looked up by key rather than created blindly, so a DSD sibling made by an earlier run is
    // used again.
    auto target = opt_id(conn, "SELECT id FROM albums WHERE identity_key = ?1 LIMIT 1", {key});
    if (!target) return std::unexpected(target.error());
    if (!*target) {
        // The DSD row carries the source's pressing fields: the key refresh
        // that follows computes the key it was created with.
        std::string cols =
            "title, sort_title, album_artist_id, artwork_id, cover_art_thumb_hash, identity_key, "
            "release_date, date, year, created_at, updated_at";
        // Eleven columns from nine values: ?1 fills both title and sort title, ?9 both timestamps.
        // That is why the optional release group becomes ?10.
        std::string vals = "?1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9";
        std::vector<db::SqlValue> params{title,       opt(artist), opt(artwork),
                                         opt(thumb),  key,         opt(p.release_date),
                                         opt(p.date), opt(p.year), now};
        if (*has_group) {
            cols += ", musicbrainz_release_group_id";
            vals += ", ?10";
            params.push_back(opt(p.musicbrainz_release_group_id));
        }
        // The new id must be read straight after this statement, before the insert into
        // album_artists can change last_insert_rowid.
        if (auto r = conn.execute(fmt::format("INSERT INTO albums ({}) VALUES ({})", cols, vals), params); !r)
            return std::unexpected(r.error());
        *target = conn.last_insert_rowid();
        if (artist)
            if (auto r = conn.execute("INSERT OR IGNORE INTO album_artists (album_id, artist_id, role) "
                                      "VALUES (?1, ?2, 'primary')",
                                      {**target, *artist});
                !r)
                return std::unexpected(r.error());
    }
    // The album found by the key is the one being split, so its tracks have nowhere else to go.
    if (**target == album_id) return false;
    // Tracks the user has edited stay in the album they are in; a null user_edited counts as not
    // edited.
    if (auto r = conn.execute(
            "UPDATE tracks SET album_id = ?2, updated_at = ?3 WHERE album_id = ?1 AND status = 'present' "
            "AND is_dsd = 1 AND COALESCE(user_edited, 0) = 0",
            {album_id, **target, now});
        !r)
        return std::unexpected(r.error());
    // Both albums are recounted, since the tracks left one and joined the other.
    if (auto r = recompute_album_track_count(conn, album_id, now); !r) return std::unexpected(r.error());
    if (auto r = recompute_album_track_count(conn, **target, now); !r) return std::unexpected(r.error());
    return true;
}

// Gathers in one query what each album's key is built from, except the DSD flag. The disc number
// is the highest among present tracks and stays empty for an album without any. The columns are
// read by position into AlbumIdentityInputs, so the two orders must match.
db::SqlResult<std::vector<AlbumIdentityInputs>> load_album_identity_inputs(db::Database& conn) {
    auto has_group = db::column_exists(conn, "albums", "musicbrainz_release_group_id");
    if (!has_group) return std::unexpected(has_group.error());
    auto st = conn.prepare(
        fmt::format("SELECT a.id, a.title, a.album_artist_id, (SELECT MAX(t.disc_number) FROM tracks t WHERE "
                    "t.album_id = a.id "
                    "AND t.status = 'present'), a.release_date, a.date, a.year, {} FROM albums a",
                    *has_group ? "a.musicbrainz_release_group_id" : "NULL"));
    if (!st) return std::unexpected(st.error());
    std::vector<AlbumIdentityInputs> out;
    auto rows_read = for_each_row(*st, [&](auto& row) {
        out.push_back({row.int64(0), row.text(1), row.opt_int64(2), row.opt_int64(3), row.opt_text(4),
                       row.opt_text(5), row.opt_int64(6), row.opt_text(7)});
    });
    if (!rows_read) return std::unexpected(rows_read.error());
    return out;
}

db::SqlStatus refresh_identity_key_from_inputs(db::Database& conn, const AlbumIdentityInputs& in) {
    auto dsd = album_has_present_dsd_tracks(conn, in.id);
    if (!dsd) return std::unexpected(dsd.error());
    // IS NOT also compares nulls, so an album without a key gets one, and a row whose key is
    // already right is not written.
    auto r = conn.execute("UPDATE albums SET identity_key = ?2 WHERE id = ?1 AND identity_key IS NOT ?2",
                          {in.id, identity_key_for(in, *dsd)});
    if (!r) return std::unexpected(r.error());
    return {};
}

namespace {

void log_split(std::uint32_t n) {
    if (n > 0) VEVENT_INFO(kLibraryTarget, fmt::format("[library] split mixed pcm/dsd albums n={}", n));
}

}  // namespace

// Does splits and keys on one connection the caller holds, for every album. It writes each key
// without asking whether another album has it, so the unique index has to be gone first.
db::SqlStatus refresh_media_class_identity(db::Database& conn, const std::string& now) {
    if (auto r = drop_album_identity_unique_index(conn); !r) return r;
    auto mixed = mixed_media_album_ids(conn);
    if (!mixed) return std::unexpected(mixed.error());
    std::uint32_t split = 0;
    for (auto id : *mixed) {
        auto s = split_dsd_tracks_from_album(conn, id, now);
        if (!s) return std::unexpected(s.error());
        if (*s) ++split;
    }
    log_split(split);
    // Loaded after the splits, which add album rows and change the highest disc of existing ones;
    // earlier inputs would give outdated keys.
    auto inputs = load_album_identity_inputs(conn);
    if (!inputs) return std::unexpected(inputs.error());
    for (const auto& in : *inputs)
        if (auto r = refresh_identity_key_from_inputs(conn, in); !r) return r;
    return {};
}

namespace {

// The albums with a present DSD track, and those of them that are mixed (in
// album order), from one scan of the tracks, with the read connection's
// data_version taken before it.
struct DsdAlbums {
    // SQLite's data_version changes on a connection when another one commits. Taken before the
    // scan, it makes a commit during the scan look like a change, so the sets are then read again
    // rather than reused.
    std::optional<std::int64_t> version;
    std::unordered_set<std::int64_t> with_dsd;
    std::vector<std::int64_t> mixed;
};

db::SqlResult<DsdAlbums> dsd_albums_seen(db::Database& conn) {
    DsdAlbums out;
    out.version = db::data_version(conn);
    // Nearly every track is present: one pass over the table reads fewer
    // pages than the status index and the rows it points at.
    auto st = conn.prepare(
        "SELECT DISTINCT d.album_id, EXISTS (SELECT 1 FROM tracks p WHERE p.album_id = d.album_id AND "
        "p.status = 'present' AND COALESCE(p.is_dsd, 0) = 0) FROM tracks d NOT INDEXED WHERE "
        "d.album_id IS NOT NULL AND d.status = 'present' AND d.is_dsd = 1 ORDER BY d.album_id");
    if (!st) return std::unexpected(st.error());
    auto walked = for_each_row(*st, [&](auto& row) {
        out.with_dsd.insert(row.int64(0));
        if (row.int64(1) != 0) out.mixed.push_back(row.int64(0));
    });
    if (!walked) return std::unexpected(walked.error());
    return out;
}

}  // namespace

// The catalog-wide form of refresh_media_class_identity: it reads on the read connection and takes
// the writer for one album at a time, so other writers can get in between. The steps must stay in
// this order: index dropped, mixed albums split, inputs loaded, keys compared, changed keys
// written, groups counted.
db::LibResult<db::AlbumDedupeReport> dedupe_albums_by_identity(const db::LocalLibrary& lib) {
    const std::string now = db::now_timestamp_text();
    {
        auto w = lib.write_conn();
        if (auto r = drop_album_identity_unique_index(*w); !r) return db::sql_fail(r.error());
    }
    auto dsd = [&] {
        auto r = lib.read_conn();
        return dsd_albums_seen(*r);
    }();
    if (!dsd) return db::sql_fail(dsd.error());
    std::uint32_t split = 0;
    for (auto id : dsd->mixed) {
        auto w = lib.write_conn();
        auto s = split_dsd_tracks_from_album(*w, id, now);
        if (!s) return db::sql_fail(s.error());
        if (*s && split < UINT32_MAX) ++split;
    }
    log_split(split);
    auto inputs = [&] {
        auto r = lib.read_conn();
        return load_album_identity_inputs(*r);
    }();
    if (!inputs) return db::sql_fail(inputs.error());
    // The keys are worked out on the read connection; the writer is taken
    // only for an album whose stored key differs (on a settled catalog, none).
    std::vector<std::pair<std::int64_t, std::string>> changed;
    {
        auto r = lib.read_conn();
        // The stored keys are read at once and compared in memory, which spares a query for each
        // album.
        std::unordered_map<std::int64_t, std::optional<std::string>> stored;
        {
            auto st = r->prepare("SELECT id, identity_key FROM albums");
            if (!st) return db::sql_fail(st.error());
            if (auto walked =
                    for_each_row(*st, [&](auto& row) { stored.emplace(row.int64(0), row.opt_text(1)); });
                !walked)
                return db::sql_fail(walked.error());
        }
        // Which albums hold a present DSD track: one look for all of them,
        // the one before the splits while nothing has been committed since.
        const bool seen_current = dsd->version && db::data_version(*r) == dsd->version;
        auto with_dsd = seen_current
                            ? db::SqlResult<std::unordered_set<std::int64_t>>(std::move(dsd->with_dsd))
                            : albums_with_present_dsd_tracks(*r);
        if (!with_dsd) return db::sql_fail(with_dsd.error());
        for (const auto& in : *inputs) {
            auto key = identity_key_for(in, with_dsd->contains(in.id));
            // A null stored key never equals a computed one, so such an album goes on the list of
            // changes.
            if (auto it = stored.find(in.id); it != stored.end() && it->second == key) continue;
            changed.emplace_back(in.id, std::move(key));
        }
    }
    for (const auto& [id, key] : changed) {
        auto w = lib.write_conn();
        // An album keeps its stored key rather than take one another album
        // with present tracks holds: the grid lists one album per key.
        auto held = key_held_elsewhere(*w, key, id);
        if (!held) return db::sql_fail(held.error());
        if (*held) continue;
        // The key is compared once more, because the row may have changed since the read
        // connection saw it.
        if (auto u = w->execute(
                "UPDATE albums SET identity_key = ?2 WHERE id = ?1 AND identity_key IS NOT ?2", {id, key});
            !u)
            return db::sql_fail(u.error());
    }
    auto groups = [&] {
        auto r = lib.read_conn();
        return id_groups(*r,
                         "SELECT group_concat(id) FROM albums WHERE identity_key IS NOT NULL AND "
                         "trim(identity_key, ' ') <> '' GROUP BY identity_key HAVING COUNT(*) > 1");
    }();
    if (!groups) return db::sql_fail(groups.error());
    std::uint64_t siblings = 0, kept = 0;
    for (const auto& ids : *groups) {
        // A group in which any album has two or more discs is left out of the count. Two groups of
        // 3 and 2 single-disc albums give 2 + 1 = 3 siblings in 2 groups.
        bool multi_disc = false;
        auto r = lib.read_conn();
        for (auto id : ids) {
            auto st = r->prepare("SELECT disc_count FROM albums WHERE id = ?1");
            if (!st) return db::sql_fail(st.error());
            if (auto b = st->bind(1, id); !b) return db::sql_fail(b.error());
            auto discs = one_row(*st, [](auto& row) { return row.opt_int64(0).value_or(0); });
            if (!discs) return db::sql_fail(discs.error());
            // An album that vanished after the grouping ends the pass with an error, though the
            // keys written above stay.
            if (!*discs) return db::sql_fail(db::SqliteError{0, db::kNoRowsText});
            if (**discs >= 2) multi_disc = true;
        }
        if (multi_disc) continue;
        siblings += ids.size() - 1;
        ++kept;
    }
    if (kept > 0)
        VEVENT_INFO(kLibraryTarget,
                    fmt::format("[dedupe] pressing-merge gated — preserved {} sibling album rows across {} "
                                "identity_key groups (not deleted)",
                                sat_u32(siblings), sat_u32(kept)));
    // The report is empty because no album row is deleted here.
    return db::AlbumDedupeReport{};
}

// ---- AIFF ----

db::SqlResult<std::uint32_t> normalize_aiff_extensions(db::Database& conn) {
    const std::string now = db::now_timestamp_text();
    // Case and surrounding spaces are ignored, so " AIFC " is changed too. Files already stored as
    // aiff do not match and keep their updated_at.
    auto files = conn.execute(
        "UPDATE files SET extension = 'aiff', updated_at = ?1 WHERE lower(trim(extension)) IN ('aif', "
        "'aifc')",
        {now});
    if (!files) return std::unexpected(files.error());
    if (*files == 0) return 0u;
    // Runs second because it finds its files by the new extension. One old spelling in either
    // container or codec is enough to set both columns.
    auto tracks = conn.execute(
        "UPDATE tracks SET container = 'aiff', codec = 'aiff', updated_at = ?1 WHERE file_id IN "
        "(SELECT id FROM files WHERE extension = 'aiff') AND (lower(trim(COALESCE(container, ''))) IN "
        "('aif', 'aifc') "
        "OR lower(trim(COALESCE(codec, ''))) IN ('aif', 'aifc'))",
        {now});
    if (!tracks) return std::unexpected(tracks.error());
    return sat_u32(static_cast<std::uint64_t>(*files));
}

}  // namespace velmora::engine::identity
