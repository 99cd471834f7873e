/*
 * Applies a user's album edit, folds several album rows into one, and finds the edited album that
 * a re-read file belongs to. A merge loads the named rows, picks a keeper, writes the edit to it,
 * repoints tracks and credits, deletes the emptied rows, and only then rebuilds the keeper's
 * identity key, because that key depends on the tracks it ends up with. The user_edited mark the
 * edit leaves behind is what the later routing of files searches for. A failing statement returns
 * at once with earlier writes still in place, so undoing them is left to the caller's transaction.
 */
#include "engine/identity/album_edits.hpp"

#include <algorithm>
#include <filesystem>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "engine/db/path_key.hpp"
#include "engine/identity/album_rows.hpp"
#include "engine/identity/identity_key.hpp"

namespace velmora::engine::identity {

namespace {

// Adds a row count to a 32-bit tally without wrapping. The count is clamped first, so the 64-bit
// sum cannot overflow: 4294967290 plus 10 stays at 4294967295, and a negative count adds 0.
std::uint32_t sat_add(std::uint32_t a, std::int64_t b) {
    std::uint64_t s = std::uint64_t(a) + std::uint64_t(std::clamp<std::int64_t>(b, 0, UINT32_MAX));
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(s, UINT32_MAX));
}

std::string full_lower(std::string_view s) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

// Keeper order: user-edited, more tracks, with artwork, lower id.
bool ranks_before(const AlbumIdentityRow& a, const AlbumIdentityRow& b) {
    // Each test decides only when the ones before it tie: an edited album with 3 tracks beats an
    // unedited one with 12. The id comes last so that two different rows never tie, and the keeper
    // doesn't depend on the order in which the ids were given.
    if (a.user_edited != b.user_edited) return a.user_edited;
    if (a.track_count != b.track_count) return a.track_count > b.track_count;
    if (a.artwork_id.has_value() != b.artwork_id.has_value()) return a.artwork_id.has_value();
    return a.id < b.id;
}

}  // namespace

// An id without a row yields an empty optional rather than an error, which lets a merge skip
// albums that are already gone. NULL in user_edited or track_count reads as false or 0, so
// ranks_before can compare every row.
db::SqlResult<std::optional<AlbumIdentityRow>> load_album_identity_rows(db::Database& conn,
                                                                        std::int64_t album_id) {
    auto st = conn.prepare_cached(
        "SELECT id, title, album_artist_id, year, COALESCE(user_edited, 0), identity_key, "
        "COALESCE(track_count, 0), artwork_id FROM albums WHERE id = ?1");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, album_id); !b) return std::unexpected(b.error());
    return one_row(*st, [](auto& row) {
        AlbumIdentityRow r;
        r.id = row.int64(0);
        r.title = row.text(1);
        r.album_artist_id = row.opt_int64(2);
        r.year = row.opt_int64(3);
        r.user_edited = row.int64(4) != 0;
        r.identity_key = row.opt_text(5);
        r.track_count = row.int64(6);
        r.artwork_id = row.opt_int64(7);
        return r;
    });
}

db::SqlStatus write_album_edit(db::Database& conn, std::int64_t album_id, const AlbumEdit& edit,
                               const std::string& now) {
    // The sort title is derived from the new title in the same statement; writing one without the
    // other would leave the album sorted under its old name.
    if (edit.title) {
        auto r = conn.execute("UPDATE albums SET title = ?2, sort_title = ?3, updated_at = ?4 WHERE id = ?1",
                              {album_id, *edit.title, full_lower(*edit.title), now});
        if (!r) return std::unexpected(r.error());
    }
    if (edit.year) {
        auto r = conn.execute("UPDATE albums SET year = ?2, updated_at = ?3 WHERE id = ?1",
                              {album_id, *edit.year, now});
        if (!r) return std::unexpected(r.error());
    }
    if (edit.album_artist_id) {
        auto r = conn.execute("UPDATE albums SET album_artist_id = ?2, updated_at = ?3 WHERE id = ?1",
                              {album_id, *edit.album_artist_id, now});
        if (!r) return std::unexpected(r.error());
        // The artist is also credited in album_artists, and a credit that is already there is left
        // alone. Credits of the previous album artist are not removed.
        r = conn.execute(
            "INSERT OR IGNORE INTO album_artists (album_id, artist_id, role) VALUES (?1, ?2, 'primary')",
            {album_id, *edit.album_artist_id});
        if (!r) return std::unexpected(r.error());
    }
    // Runs whichever fields were given, so even an empty edit marks the album. Both ranks_before
    // and apply_user_album_edits depend on this mark.
    auto r =
        conn.execute("UPDATE albums SET user_edited = 1, updated_at = ?2 WHERE id = ?1", {album_id, now});
    if (!r) return std::unexpected(r.error());
    return {};
}

// Rebuilds the key from what the database holds now: title, artist, year, highest disc, presence
// of DSD tracks and pressing fields. Call it after the edit and all track moves are written, or
// the key describes the earlier state.
db::SqlStatus refresh_album_identity_key(db::Database& conn, std::int64_t album_id, const std::string& now) {
    std::string title;
    std::optional<std::int64_t> artist, year;
    {
        auto st = conn.prepare_cached("SELECT title, album_artist_id, year FROM albums WHERE id = ?1");
        if (!st) return std::unexpected(st.error());
        if (auto b = st->bind(1, album_id); !b) return b;
        auto found = one_row(*st, [&](auto& row) {
            title = row.text(0);
            artist = row.opt_int64(1);
            year = row.opt_int64(2);
            return true;
        });
        if (!found) return std::unexpected(found.error());
        if (!*found) return std::unexpected(db::SqliteError{0, db::kNoRowsText});
    }
    // MAX over no present tracks still returns one row, holding NULL. The type test then leaves
    // max_disc empty, so an album without present tracks is keyed without a disc number instead of
    // failing.
    auto disc = conn.query_value(
        "SELECT MAX(disc_number) FROM tracks WHERE album_id = ?1 AND status = 'present'", {album_id});
    if (!disc) return std::unexpected(disc.error());
    std::optional<std::int64_t> max_disc;
    if (*disc && std::holds_alternative<std::int64_t>(**disc)) max_disc = std::get<std::int64_t>(**disc);
    auto dsd = album_has_present_dsd_tracks(conn, album_id);
    if (!dsd) return std::unexpected(dsd.error());
    auto pressing = load_album_pressing_fields(conn, album_id);
    if (!pressing) return std::unexpected(pressing.error());
    // The album's own year, which an edit may just have set, overrides the one loaded with the
    // pressing fields; without this a changed year would not reach the key.
    if (year) pressing->year = year;
    std::string key = album_identity_key(title, artist, max_disc, *dsd, *pressing);
    // A key another listed album holds already stays with that album: the
    // grid would list only one of the two.
    auto held = key_held_elsewhere(conn, key, album_id);
    if (!held) return std::unexpected(held.error());
    // Leaves the album's previous key in place and still reports success, so a caller can't tell
    // from the result whether the key changed.
    if (*held) return {};
    auto r = conn.execute("UPDATE albums SET identity_key = ?2, updated_at = ?3 WHERE id = ?1",
                          {album_id, key, now});
    if (!r) return std::unexpected(r.error());
    return {};
}

db::SqlResult<AlbumMergeOutcome> merge_album_into(db::Database& conn,
                                                  const std::vector<std::int64_t>& album_ids,
                                                  const AlbumEdit& edit, const std::string& now) {
    std::vector<AlbumIdentityRow> rows;
    for (auto id : album_ids) {
        auto row = load_album_identity_rows(conn, id);
        if (row && *row) rows.push_back(std::move(**row));
    }
    AlbumMergeOutcome out;
    if (rows.empty()) return out;
    // Copied out of the vector and chosen before the edit is written, so the edit's own
    // user_edited mark has no say in the choice.
    const AlbumIdentityRow keeper = *std::min_element(rows.begin(), rows.end(), ranks_before);
    out.keeper_album_id = keeper.id;
    if (auto w = write_album_edit(conn, keeper.id, edit, now); !w) return std::unexpected(w.error());
    if (rows.size() > 1) {
        for (const auto& row : rows) {
            if (row.id == keeper.id) continue;
            // Moves every track of the album, whatever its status and including user-edited ones,
            // which move_album_contents would leave behind. Its row count is therefore the number
            // of tracks repointed.
            auto moved = conn.execute("UPDATE tracks SET album_id = ?2, updated_at = ?3 WHERE album_id = ?1",
                                      {row.id, keeper.id, now});
            if (!moved) return std::unexpected(moved.error());
            if (auto m = move_album_contents(conn, row.id, keeper.id, now); !m)
                return std::unexpected(m.error());
            out.merged_album_ids.push_back(row.id);
            // Has to follow move_album_contents, which copies these credits to the keeper.
            if (auto d = conn.execute("DELETE FROM album_artists WHERE album_id = ?1", {row.id}); !d)
                return std::unexpected(d.error());
            // The row goes only if no track refers to it any more. Its pending enrichment job is
            // dropped only when the row was really deleted, since an album that stays may still
            // need the job.
            auto gone = conn.execute(
                "DELETE FROM albums WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM tracks WHERE album_id = ?1)",
                {row.id});
            if (!gone) return std::unexpected(gone.error());
            out.tracks_repointed = sat_add(out.tracks_repointed, *moved);
            if (*gone > 0)
                if (auto j = delete_pending_album_enrichment(conn, row.id); !j)
                    return std::unexpected(j.error());
        }
        // With a single row no tracks moved, so the stored count is left as it is.
        if (auto c = recompute_album_track_count(conn, keeper.id, now); !c) return std::unexpected(c.error());
    }
    // Comes last because the moved tracks can raise the highest disc or bring in DSD files, and
    // because a deleted row can no longer hold the key the keeper needs.
    if (auto k = refresh_album_identity_key(conn, keeper.id, now); !k) return std::unexpected(k.error());
    return out;
}

db::SqlResult<std::vector<std::tuple<std::int64_t, std::string, std::string>>> load_album_track_paths(
    db::Database& conn) {
    // Gives one entry per present track, so an album with twelve of them appears twelve times. The
    // inner joins drop tracks without an album or file row, and the order is unspecified.
    auto st = conn.prepare(
        "SELECT a.id, a.title, f.absolute_path FROM tracks t JOIN albums a ON a.id = t.album_id "
        "JOIN files f ON f.id = t.file_id WHERE t.status = 'present'");
    if (!st) return std::unexpected(st.error());
    std::vector<std::tuple<std::int64_t, std::string, std::string>> out;
    if (auto walked =
            for_each_row(*st, [&](auto& row) { out.emplace_back(row.int64(0), row.text(1), row.text(2)); });
        !walked)
        return std::unexpected(walked.error());
    return out;
}

std::optional<std::string> parent_folder_key(std::string_view path) {
    std::filesystem::path p{std::string(path)};
    // A bare "song.flac" has no parent, and the root "/" is its own parent; both give none. For
    // "/music/a/01.flac" the key is that of "/music/a".
    if (!p.has_parent_path() || p.parent_path() == p) return std::nullopt;
    return db::path_key_for(db::display_path(p.parent_path()));
}

db::SqlResult<std::set<std::string>> album_track_paths(db::Database& conn, std::int64_t album_id) {
    auto st = conn.prepare_cached(
        "SELECT f.absolute_path FROM tracks t JOIN files f ON f.id = t.file_id "
        "WHERE t.album_id = ?1 AND t.status = 'present'");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, album_id); !b) return std::unexpected(b.error());
    // The set holds folders, not files: ten tracks in one directory give one key, and an album
    // split over two disc directories gives two.
    std::set<std::string> keys;
    if (auto walked = for_each_row(*st,
                                   [&](auto& row) {
                                       if (auto k = parent_folder_key(row.text(0)))
                                           keys.insert(std::move(*k));
                                   });
        !walked)
        return std::unexpected(walked.error());
    return keys;
}

db::SqlResult<std::optional<std::int64_t>> apply_user_album_edits(db::Database& conn, std::int64_t file_id,
                                                                  std::string_view album_title) {
    // The file must already have a row with a text path. Otherwise the call fails with the no-rows
    // error, which is distinct from the empty success that means no edited album claims the file.
    auto path = conn.query_value("SELECT absolute_path FROM files WHERE id = ?1", {file_id});
    if (!path) return std::unexpected(path.error());
    if (!*path || !std::holds_alternative<std::string>(**path))
        return std::unexpected(db::SqliteError{0, db::kNoRowsText});
    // An edited title no longer matches the file's tags: the album the
    // file's track already sits in decides, so the edit survives a re-read.
    auto current = conn.query_value(
        "SELECT a.id FROM tracks t JOIN albums a ON a.id = t.album_id WHERE t.file_id = ?1 AND a.user_edited "
        "= 1",
        {file_id});
    if (!current) return std::unexpected(current.error());
    if (*current && std::holds_alternative<std::int64_t>(**current))
        return std::optional<std::int64_t>(std::get<std::int64_t>(**current));
    auto folder = parent_folder_key(std::get<std::string>(**path));
    if (!folder) return std::optional<std::int64_t>{};
    std::string wanted = normalize_identity_text(album_title);
    std::vector<std::pair<std::int64_t, std::string>> edited;
    {
        // The list is read to its end before the loop below runs further queries on the same
        // connection.
        auto st = conn.prepare_cached("SELECT id, title FROM albums WHERE user_edited = 1");
        if (!st) return std::unexpected(st.error());
        if (auto walked =
                for_each_row(*st, [&](auto& row) { edited.emplace_back(row.int64(0), row.text(1)); });
            !walked)
            return std::unexpected(walked.error());
    }
    for (const auto& [id, title] : edited) {
        // Titles are compared first because that needs no query; folders are loaded only for
        // albums whose title matches. The folder test then keeps a file from joining an edited
        // album of the same name that lives in another directory.
        if (normalize_identity_text(title) != wanted) continue;
        auto keys = album_track_paths(conn, id);
        if (!keys) return std::unexpected(keys.error());
        if (keys->contains(*folder)) return std::optional<std::int64_t>(id);
    }
    return std::optional<std::int64_t>{};
}

}  // namespace velmora::engine::identity
