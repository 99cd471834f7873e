// The links a materialised record writes: a track's credits and genres,
// an album's primary artist, and the new tracks' links held and written
// together.
#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"
#include "engine/tags/materialize_batch.hpp"
#include "engine/tags/row_helpers.hpp"
#include "engine/tags/tag_mapping.hpp"

namespace velmora::engine::tags::batch_write {

namespace {

// Returns the owner's stored links as (id, role) pairs in the order the query yields them. The
// order matters, because write_links compares this list with the wanted one element by element.
db::SqlResult<Links> current_links(db::Database& conn, const char* sql, std::int64_t owner) {
    auto st = conn.prepare_cached(sql);
    if (!st) return std::unexpected(st.error());
    TRY_SQL(st->bind(1, owner));
    Links out;
    if (auto walked = for_each_row(*st, [&](auto& row) { out.emplace_back(row.int64(0), row.text(1)); });
        !walked)
        return std::unexpected(walked.error());
    return out;
}

// Appends the link unless the same id with the same role is already there, keeping first-seen
// order. Artist 7 as performer and again as composer makes two links; artist 7 as performer twice
// makes one.
void add_link(Links& links, std::int64_t id, std::string role) {
    std::pair<std::int64_t, std::string> link{id, std::move(role)};
    if (std::find(links.begin(), links.end(), link) == links.end()) links.push_back(std::move(link));
}

}  // namespace

// Without replace this only inserts and never looks at the stored rows. With replace it deletes
// all of the owner's rows and inserts the wanted ones, but only when the two lists differ. The
// statements must agree on the numbering: ?1 owner, ?2 linked id, ?3 role. A failure returns at
// once, and undoing the delete or earlier inserts is left to the caller.
db::SqlStatus write_links(db::Database& conn, std::int64_t owner, const Links& wanted, bool replace,
                          const char* select_sql, const char* delete_sql, const char* insert_sql) {
    if (replace) {
        auto current = current_links(conn, select_sql, owner);
        if (!current) return std::unexpected(current.error());
        // The comparison includes order: ids 3, 5 stored against 5, 3 wanted count as different,
        // so a mere reordering is written too.
        if (*current == wanted) return {};
        TRY_SQL(conn.execute(delete_sql, {owner}));
    }
    for (const auto& [id, role] : wanted) {
        auto st = conn.prepare_cached(insert_sql);
        if (!st) return std::unexpected(st.error());
        TRY_SQL(st->bind(1, owner));
        TRY_SQL(st->bind(2, id));
        // Genre links have an empty role and their insert stops at ?2, so binding a third
        // parameter would fail there.
        if (!role.empty()) TRY_SQL(st->bind(3, role));
        TRY_SQL(changes(*st));
    }
    return {};
}

// The memo is keyed by the trimmed name, but a hit also needs the same sort name. If that differs,
// the upsert runs again and its result replaces the entry. A failed upsert is not remembered.
db::SqlResult<std::int64_t> batch_artist(db::Database& conn, BatchMemo& memo, std::string_view name,
                                         const std::string& now) {
    std::string trimmed(core::trim_unicode(name));
    std::string sort = artist_sort_name(name);
    if (auto it = memo.artists.find(trimmed); it != memo.artists.end() && it->second.first == sort)
        return it->second.second;
    auto id = upsert_artist(conn, name, now);
    if (id) memo.artists.insert_or_assign(std::move(trimmed), std::pair{std::move(sort), *id});
    return id;
}

namespace {

// An ignored insert yields no new row id, so the id is selected by name afterwards, which works
// for new and existing genres alike.
db::SqlResult<std::int64_t> batch_genre(db::Database& conn, BatchMemo& memo, const std::string& genre) {
    if (auto it = memo.genres.find(genre); it != memo.genres.end()) return it->second;
    TRY_SQL(conn.execute("INSERT OR IGNORE INTO genres (name) VALUES (?1)", {genre}));
    auto gid = conn.query_int("SELECT id FROM genres WHERE name = ?1", {genre});
    if (gid) memo.genres.emplace(genre, *gid);
    return gid;
}

}  // namespace

// Resolves every name to an id before touching a link table, so a failed lookup leaves this
// track's links as they were. Performers are added before composers, which fixes the order the
// stored rows are compared in.
db::SqlStatus link_track_credits(db::Database& conn, BatchMemo& memo, std::int64_t track_id,
                                 const StagedTrackTags& r, const std::string& now, bool replace) {
    Links credits;
    for (const auto& [names, role] :
         {std::pair{&r.artists, "performer"}, std::pair{&r.composers, "composer"}}) {
        for (const auto& name : dedupe_tag_values(*names)) {
            auto id = batch_artist(conn, memo, name, now);
            if (!id) return std::unexpected(id.error());
            add_link(credits, *id, role);
        }
    }
    Links genres;
    for (const auto& genre : r.genres) {
        auto gid = batch_genre(conn, memo, genre);
        if (!gid) return std::unexpected(gid.error());
        add_link(genres, *gid, "");
    }
    // Only links that replace nothing can be held, since a replacement has to read and perhaps
    // delete the stored rows first. Held links reach the tables when write_held_links runs.
    if (!replace && memo.held_links) {
        for (auto& [id, role] : credits) memo.held_links->credits.emplace_back(track_id, id, std::move(role));
        for (const auto& [id, role] : genres) memo.held_links->genres.emplace_back(track_id, id);
        return {};
    }
    TRY_SQL(
        write_links(conn, track_id, credits, replace,
                    "SELECT artist_id, role FROM track_artists WHERE track_id = ?1 ORDER BY rowid",
                    "DELETE FROM track_artists WHERE track_id = ?1",
                    "INSERT OR IGNORE INTO track_artists (track_id, artist_id, role) VALUES (?1, ?2, ?3)"));
    // The select supplies '' as the role so that stored genres compare equal to the pairs built
    // above.
    return write_links(conn, track_id, genres, replace,
                       "SELECT genre_id, '' FROM track_genres WHERE track_id = ?1 ORDER BY rowid",
                       "DELETE FROM track_genres WHERE track_id = ?1",
                       "INSERT OR IGNORE INTO track_genres (track_id, genre_id) VALUES (?1, ?2)");
}

namespace {

// Numbers three parameters per row: two rows give (?1, ?2, ?3), (?4, ?5, ?6). At least one row is
// needed for valid SQL.
std::string held_credits_sql(std::size_t rows) {
    std::string values;
    for (std::size_t i = 0; i < rows; ++i)
        values += fmt::format("{}(?{}, ?{}, ?{})", i ? ", " : "", 3 * i + 1, 3 * i + 2, 3 * i + 3);
    return "INSERT OR IGNORE INTO track_artists (track_id, artist_id, role) VALUES " + values;
}

// Two parameters per row, so the third row takes ?5 and ?6. The binding in write_held_links relies
// on this numbering.
std::string held_genres_sql(std::size_t rows) {
    std::string values;
    for (std::size_t i = 0; i < rows; ++i)
        values += fmt::format("{}(?{}, ?{})", i ? ", " : "", 2 * i + 1, 2 * i + 2);
    return "INSERT OR IGNORE INTO track_genres (track_id, genre_id) VALUES " + values;
}

}  // namespace

// In both callbacks k picks the held link and slot is that link's row within the current
// statement, so parameters are computed from slot and data is fetched by k.
db::SqlStatus write_held_links(db::Database& conn, const HeldLinks& held) {
    static const db::RowGroupTexts kCredits(held_credits_sql), kGenres(held_genres_sql);
    TRY_SQL(kCredits.write(conn, held.credits.size(),
                           [&](db::CachedStatement& st, std::size_t k, std::size_t slot) -> db::SqlStatus {
                               const auto& [track, artist, role] = held.credits[k];
                               // Matches held_credits_sql: slot 2 binds the track at 7, the artist
                               // at 8 and the role at 9.
                               const int at = static_cast<int>(3 * slot + 1);
                               for (auto b : {st.bind(at, track), st.bind(at + 1, artist)})
                                   if (!b) return b;
                               // The text is bound straight from the entry in held, which must
                               // stay unchanged until the write has finished.
                               return st.bind_text_borrowed(at + 2, role);
                           }));
    return kGenres.write(conn, held.genres.size(),
                         [&](db::CachedStatement& st, std::size_t k, std::size_t slot) -> db::SqlStatus {
                             const int at = static_cast<int>(2 * slot + 1);
                             if (auto b = st.bind(at, held.genres[k].first); !b) return b;
                             return st.bind(at + 1, held.genres[k].second);
                         });
}

}  // namespace velmora::engine::tags::batch_write
