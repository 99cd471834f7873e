/*
 * Splits an album whose discs repeat track numbers into one album row per disc. A join finds the
 * candidates, and each is then checked again by itself: the lowest disc stays on the parent row,
 * and the tracks of the higher discs move to rows that are looked up first and created when
 * missing. The moved discs take over artist and artwork from the parent, and track counts are
 * recomputed once the moves are done. State lives in the database on the one connection passed
 * through, with the work grouped into savepoints. Errors travel up as unexpected values.
 */
#include "engine/identity/disc_splits.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>

#include "engine/db/local_library.hpp"
#include "engine/identity/album_rows.hpp"
#include "engine/identity/identity_key.hpp"
#include "engine/identity/va_names.hpp"

namespace velmora::engine::identity {

namespace {

// An empty optional becomes a default SqlValue, bound as NULL. The IS and COALESCE in the
// statements below count on that to match a missing artist or keep a column's old value.
db::SqlValue opt(const std::optional<std::int64_t>& v) {
    return v ? db::SqlValue{*v} : db::SqlValue{};
}
db::SqlValue opt(const std::optional<std::string>& v) {
    return v ? db::SqlValue{*v} : db::SqlValue{};
}

// Pairs of present tracks of one album on different discs with equal track numbers.
constexpr const char* kRepeatPair =
    "FROM tracks t1 JOIN tracks t2 ON t2.album_id = t1.album_id AND t2.status = 'present' "
    "AND t1.disc_number IS NOT NULL AND t2.disc_number IS NOT NULL AND t2.disc_number > t1.disc_number "
    "AND t2.track_number = t1.track_number WHERE t1.status = 'present'";
// The same for a scope of albums: the status index, chosen otherwise, reads
// every present track of the catalog.
constexpr const char* kScopedRepeatPair =
    "FROM tracks t1 JOIN tracks t2 ON t2.album_id = t1.album_id AND +t2.status = 'present' "
    "AND t1.disc_number IS NOT NULL AND t2.disc_number IS NOT NULL AND t2.disc_number > t1.disc_number "
    "AND t2.track_number = t1.track_number WHERE +t1.status = 'present'";

// Empty when the row is missing or the name is not text; a failed query is an error instead, so
// callers must test both levels.
db::SqlResult<std::optional<std::string>> artist_name(db::Database& conn, std::int64_t artist_id) {
    auto v = conn.query_value("SELECT name FROM artists WHERE id = ?1", {artist_id});
    if (!v) return std::unexpected(v.error());
    if (*v && std::holds_alternative<std::string>(**v))
        return std::optional<std::string>(std::get<std::string>(**v));
    return std::optional<std::string>{};
}

// What identifies one disc's row, derived from the parent and the disc number. The pressing fields
// are kept beside the key because the insert writes the same values the key was built from.
struct DiscKey {
    std::string title;
    std::string key;
    AlbumPressingFields pressing;
};

db::SqlResult<DiscKey> disc_key(db::Database& conn, const DiscSplitParent& parent, std::int64_t disc) {
    DiscKey k;
    k.title = disc_split_title(parent.title, disc);
    // The DSD flag is read from the parent's present tracks, since the disc row may not exist yet.
    // Its value can therefore change once tracks have moved off the parent.
    auto dsd = album_has_present_dsd_tracks(conn, parent.id);
    if (!dsd) return std::unexpected(dsd.error());
    auto pressing = load_album_pressing_fields(conn, parent.id);
    if (!pressing) return std::unexpected(pressing.error());
    k.pressing = std::move(*pressing);
    k.key = album_identity_key(k.title, parent.album_artist_id, disc, *dsd, k.pressing);
    return k;
}

// First column of the first row as an id; no row and a non-integer value both give an empty
// optional.
db::SqlResult<std::optional<std::int64_t>> first_id(db::Database& conn, std::string_view sql,
                                                    std::initializer_list<db::SqlValue> params) {
    auto v = conn.query_value(sql, params);
    if (!v) return std::unexpected(v.error());
    if (*v && std::holds_alternative<std::int64_t>(**v))
        return std::optional<std::int64_t>(std::get<std::int64_t>(**v));
    return std::optional<std::int64_t>{};
}

}  // namespace

// Looks for the identity key first, then for title and album artist. Calling it again for the same
// parent and disc leads back to the existing row, which keeps a repeated pass from adding a second
// one.
db::SqlResult<std::optional<std::int64_t>> find_disc_album(db::Database& conn, const DiscSplitParent& parent,
                                                           std::int64_t disc) {
    auto k = disc_key(conn, parent, disc);
    if (!k) return std::unexpected(k.error());
    auto by_key = first_id(conn, "SELECT id FROM albums WHERE identity_key = ?1 LIMIT 1", {k->key});
    // An error and a hit both return here; the title lookup runs after a clean miss.
    if (!by_key || *by_key) return by_key;
    // IS rather than = so that a parent without an album artist matches a row whose
    // album_artist_id is NULL; with = that comparison would yield no row.
    return first_id(conn, "SELECT id FROM albums WHERE title = ?1 AND album_artist_id IS ?2 LIMIT 1",
                    {k->title, opt(parent.album_artist_id)});
}

db::SqlResult<std::int64_t> get_or_create_disc_album(db::Database& conn, const DiscSplitParent& parent,
                                                     std::int64_t disc, const std::string& now) {
    auto found = find_disc_album(conn, parent, disc);
    if (!found) return std::unexpected(found.error());
    if (*found) return **found;
    // The lookup gives back an id and not the key, so the key is worked out again for the insert.
    // No track has moved in between, so it is the same key that was just searched for.
    auto k = disc_key(conn, parent, disc);
    if (!k) return std::unexpected(k.error());
    // The disc row carries its parent's pressing fields, so the key a later
    // refresh computes from the row itself is the key it was created with.
    auto ins = conn.execute(
        "INSERT INTO albums (title, sort_title, album_artist_id, artwork_id, cover_art_thumb_hash, "
        "identity_key, "
        "year, date, release_date, musicbrainz_release_group_id, created_at, updated_at) "
        "VALUES (?1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10)",
        {k->title, opt(parent.album_artist_id), opt(parent.artwork_id), opt(parent.cover_art_thumb_hash),
         k->key, opt(k->pressing.year), opt(k->pressing.date), opt(k->pressing.release_date),
         opt(k->pressing.musicbrainz_release_group_id), now});
    if (!ins) return std::unexpected(ins.error());
    // Must be read before the album_artists insert below, which can change the connection's last
    // rowid.
    std::int64_t id = conn.last_insert_rowid();
    if (parent.album_artist_id)
        if (auto r = conn.execute(
                "INSERT OR IGNORE INTO album_artists (album_id, artist_id, role) VALUES (?1, ?2, 'primary')",
                {id, *parent.album_artist_id});
            !r)
            return std::unexpected(r.error());
    return id;
}

// Moves present tracks of one disc and returns the number of rows changed. Tracks with user_edited
// set stay on the parent, as do those that are not present; a NULL user_edited counts as 0.
db::SqlResult<std::int64_t> move_disc_tracks(db::Database& conn, std::int64_t parent_id,
                                             std::int64_t disc_album, const std::string& now,
                                             std::int64_t disc) {
    return conn.execute(
        "UPDATE tracks SET album_id = ?2, updated_at = ?3 WHERE album_id = ?1 AND disc_number = ?4 "
        "AND status = 'present' AND COALESCE(user_edited, 0) = 0",
        {parent_id, disc_album, now, disc});
}

// Gives the disc album the parent's artist unless it already has a usable one. Does nothing when
// the parent has no artist, its name cannot be found, or it is a various-artists name. A row
// reused from an earlier pass may carry its own artist, hence the check.
db::SqlStatus copy_parent_artist_to_disc_album(db::Database& conn, std::optional<std::int64_t> artist,
                                               std::int64_t disc_album, const std::string& now) {
    if (!artist) return {};
    auto parent_name = artist_name(conn, *artist);
    if (!parent_name) return std::unexpected(parent_name.error());
    if (!*parent_name || is_various_artists_name(**parent_name)) return {};
    auto st = conn.prepare_cached(
        "SELECT a.album_artist_id, ar.name FROM albums a LEFT JOIN artists ar ON ar.id = a.album_artist_id "
        "WHERE a.id = ?1");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, disc_album); !b) return b;
    // True when the disc album already has this artist, or another whose name is known and is not
    // a various-artists name. A NULL artist, or an id without an artists row, gives false and is
    // overwritten.
    auto keeps = one_row(*st, [&](auto& row) {
        if (row.opt_int64(0) == artist) return true;
        auto name = row.opt_text(1);
        return name && !is_various_artists_name(*name);
    });
    if (!keeps) return std::unexpected(keeps.error());
    if (keeps->value_or(false)) return {};
    if (auto r = conn.execute("UPDATE albums SET album_artist_id = ?2, updated_at = ?3 WHERE id = ?1",
                              {disc_album, *artist, now});
        !r)
        return std::unexpected(r.error());
    if (auto r = conn.execute(
            "INSERT OR IGNORE INTO album_artists (album_id, artist_id, role) VALUES (?1, ?2, 'primary')",
            {disc_album, *artist});
        !r)
        return std::unexpected(r.error());
    return {};
}

// Copies artwork id and thumbnail hash from the parent. Where the parent has no value, COALESCE
// keeps what the disc album already holds.
db::SqlStatus copy_parent_artwork_to_disc_album(db::Database& conn, std::int64_t parent_id,
                                                std::int64_t disc_album, const std::string& now) {
    auto st = conn.prepare_cached("SELECT artwork_id, cover_art_thumb_hash FROM albums WHERE id = ?1");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, parent_id); !b) return b;
    auto art = one_row(*st, [](auto& row) { return std::pair{row.opt_int64(0), row.opt_text(1)}; });
    if (!art) return std::unexpected(art.error());
    if (!*art) return {};
    auto [artwork, thumb] = std::move(**art);
    // Set when the artwork came from the audio files or their folder. The update then clears
    // cover_art_url, so that no remote address stands beside the local image; for other sources
    // the URL stays.
    bool local = false;
    if (artwork) {
        auto v = conn.query_int(
            "SELECT COUNT(*) FROM artwork WHERE id = ?1 AND source IN ('embedded', 'folder')", {*artwork});
        if (!v) return std::unexpected(v.error());
        local = *v > 0;
    } else if (!thumb) {
        return {};
    }
    auto r = conn.execute(
        "UPDATE albums SET artwork_id = COALESCE(?2, artwork_id), cover_art_thumb_hash = COALESCE(?3, "
        "cover_art_thumb_hash), cover_art_url = CASE WHEN ?4 THEN NULL ELSE cover_art_url END, updated_at = "
        "?5 "
        "WHERE id = ?1",
        {disc_album, opt(artwork), opt(thumb), std::int64_t{local ? 1 : 0}, now});
    if (!r) return std::unexpected(r.error());
    return {};
}

namespace {

// Candidate albums per transaction. Each statement committed on its own wrote
// every page it touched to the log again (a split album runs a dozen); a
// bounded batch lets the page's readers see the albums split so far soon.
constexpr std::size_t kAlbumsPerCommit = 64;

// One candidate album: true when it was split.
db::SqlResult<bool> split_one_album(db::Database& conn, std::int64_t album_id, const std::string& now) {
    DiscSplitParent parent;
    {
        auto st = conn.prepare_cached(
            "SELECT id, title, album_artist_id, artwork_id, cover_art_thumb_hash FROM albums WHERE id = "
            "?1");
        if (!st) return std::unexpected(st.error());
        if (auto b = st->bind(1, album_id); !b) return std::unexpected(b.error());
        auto found = one_row(*st, [&](auto& row) {
            // The braces fill the struct by position, so the SELECT's column order and the order
            // of the DiscSplitParent fields must change together.
            parent = {row.int64(0), row.text(1), row.opt_int64(2), row.opt_int64(3), row.opt_text(4)};
            return true;
        });
        if (!found) return std::unexpected(found.error());
        if (!*found) return false;
    }
    if (parent.album_artist_id) {
        auto name = artist_name(conn, *parent.album_artist_id);
        if (!name) return std::unexpected(name.error());
        // Albums by various artists stay whole. An album with no artist, or one whose artist name
        // is not found, goes on to the disc checks.
        if (*name && is_various_artists_name(**name)) return false;
    }
    // Ascending order matters: the first entry is the disc that stays on the parent. Tracks
    // without a disc number are not listed and stay there too.
    auto discs =
        query_ids(conn,
                  "SELECT DISTINCT disc_number FROM tracks WHERE album_id = ?1 AND status = 'present' "
                  "AND disc_number IS NOT NULL ORDER BY disc_number",
                  {album_id});
    if (!discs) return std::unexpected(discs.error());
    if (discs->size() < 2) return false;
    // Repeated numbers tell separate discs from one running sequence. Disc 1 with tracks 1-10 and
    // disc 2 with 11-20 give no pair and stay together; if disc 2 also starts at 1, there is at
    // least one pair and the album is split.
    auto repeats =
        conn.query_int(fmt::format("SELECT COUNT(*) {} AND t1.album_id = ?1", kRepeatPair), {album_id});
    if (!repeats) return std::unexpected(repeats.error());
    if (*repeats < 1) return false;
    // Starts at 1 to leave the lowest disc in place. With discs 2, 3 and 5, disc 2 keeps the
    // parent row while 3 and 5 each get their own, even if just one of them repeats a number.
    for (std::size_t i = 1; i < discs->size(); ++i) {
        std::int64_t d = (*discs)[i];
        auto target = get_or_create_disc_album(conn, parent, d, now);
        if (!target) return std::unexpected(target.error());
        if (auto m = move_disc_tracks(conn, parent.id, *target, now, d); !m)
            return std::unexpected(m.error());
        if (auto a = copy_parent_artist_to_disc_album(conn, parent.album_artist_id, *target, now); !a)
            return std::unexpected(a.error());
        if (auto a = copy_parent_artwork_to_disc_album(conn, parent.id, *target, now); !a)
            return std::unexpected(a.error());
    }
    if (auto c = recompute_album_counts(conn, parent.id, now); !c) return std::unexpected(c.error());
    // Counts are taken after all moves. The lookup computes the key anew, and if the parent's DSD
    // tracks have left, that key can differ from the one stored; the title and artist lookup can
    // then still find the row.
    for (std::size_t i = 1; i < discs->size(); ++i) {
        auto found = find_disc_album(conn, parent, (*discs)[i]);
        if (!found) return std::unexpected(found.error());
        if (*found)
            if (auto c = recompute_album_counts(conn, **found, now); !c) return std::unexpected(c.error());
    }
    return true;
}

}  // namespace

// Returns how many albums were split. No scope means the whole catalog, while an empty scope means
// no albums and returns at once.
db::SqlResult<std::uint32_t> split_albums_by_disc(db::Database& conn,
                                                  const std::optional<std::vector<std::int64_t>>& scope) {
    if (scope && scope->empty()) return 0u;
    const std::string now = db::now_timestamp_text();
    // Both forms select the same pairs. In the scoped one the unary plus before status keeps
    // SQLite from using an index for that term, which leaves the album ids to drive the search.
    std::string sql = fmt::format("SELECT DISTINCT t1.album_id {}", scope ? kScopedRepeatPair : kRepeatPair);
    std::vector<db::SqlValue> params;
    if (scope) {
        // One array parameter: a list of N parameters costs the parser time
        // that grows with N squared, and past SQLite's variable limit it fails.
        sql += " AND t1.album_id IN (SELECT value FROM json_each(?1))";
        // Ids 3 and 8 become the text [3,8]. They are integers, so the JSON needs no quoting.
        params.emplace_back(fmt::format("[{}]", fmt::join(*scope, ",")));
    }
    // The ids are collected before the first split, so the moves do not change the list being
    // walked.
    auto candidates = query_ids(conn, sql, params);
    if (!candidates) return std::unexpected(candidates.error());

    std::uint32_t split = 0;
    // A savepoint, so that a caller's own transaction may hold the pass too.
    std::optional<db::Savepoint> batch;
    std::size_t in_batch = 0;
    // Safe to call with no open batch, which happens when there are no candidates or the last one
    // filled a batch.
    auto end_batch = [&]() -> db::SqlStatus {
        in_batch = 0;
        if (!batch) return {};
        auto r = batch->release();
        batch.reset();
        return r;
    };
    for (auto album_id : *candidates) {
        if (!batch) {
            auto sp = db::Savepoint::begin(conn, "disc_split");
            if (!sp) return std::unexpected(sp.error());
            batch.emplace(std::move(*sp));
        }
        // Albums that turn out not to need a split count toward the batch as well. With 130
        // candidates the savepoint is released after 64, after 128, and once more after the loop
        // for the last 2.
        auto one = split_one_album(conn, album_id, now);
        if (!one) {
            // What ran before the error stays, as it did statement by statement.
            (void)end_batch();
            return std::unexpected(one.error());
        }
        // The count stops at its maximum instead of wrapping to 0.
        if (*one && split < UINT32_MAX) ++split;
        if (++in_batch == kAlbumsPerCommit)
            if (auto r = end_batch(); !r) return std::unexpected(r.error());
    }
    if (auto r = end_batch(); !r) return std::unexpected(r.error());
    return split;
}

}  // namespace velmora::engine::identity
