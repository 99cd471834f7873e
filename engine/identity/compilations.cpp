/*
 * Finds albums that are really one compilation split across several rows and folds them into one,
 * and in the other direction takes albums wrongly held under Various Artists and gives them back
 * to the artist who dominates them. Both passes read their candidates fully into memory, judge
 * them from the present tracks and their credits, and only then move tracks, artist links and
 * artwork between album rows. An album row is deleted only once no track points at it, so
 * user-edited tracks, which are not moved, keep their album alive. No transaction is opened here:
 * an error returns at once, and the writes made before it are left to the caller's transaction.
 */
#include "engine/identity/compilations.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/engine_event.hpp"
#include "core/text.hpp"
#include "engine/db/library_error.hpp"
#include "engine/db/local_library.hpp"
#include "engine/db/migrate.hpp"
#include "engine/db/path_key.hpp"
#include "engine/identity/album_rows.hpp"
#include "engine/identity/identity_key.hpp"
#include "engine/identity/text_util.hpp"
#include "engine/identity/va_names.hpp"

namespace velmora::engine::identity {

namespace {

constexpr const char* kLibraryTarget = "velmora_local::library";

// An absent value and a value that is not an integer, SQL NULL included, both come back empty.
std::optional<std::int64_t> as_int(const std::optional<db::SqlValue>& v) {
    if (v && std::holds_alternative<std::int64_t>(*v)) return std::get<std::int64_t>(*v);
    return std::nullopt;
}

// Runs a query for a single integer. No row and a NULL column give the same empty result, so
// callers can't tell them apart; only a failed query is an error. MAX() over no values relies on
// this, as it yields one row holding NULL.
db::SqlResult<std::optional<std::int64_t>> opt_id(db::Database& conn, std::string_view sql,
                                                  std::initializer_list<db::SqlValue> params) {
    auto v = conn.query_value(sql, params);
    if (!v) return std::unexpected(v.error());
    return as_int(*v);
}

// Turns ids into bind values in the same order, one for each placeholder of an IN list.
std::vector<db::SqlValue> id_values(const std::vector<std::int64_t>& ids) {
    return {ids.begin(), ids.end()};
}

bool is_sep(char c) {
    return c == ' ' || c == '-' || c == '_';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Present tracks' files of one album, as album folder keys. An album's
// tracks mostly share a directory, whose key is worked out once: the key
// depends on nothing after the path's last separator.
db::SqlResult<std::set<std::string>> album_folders(db::Database& conn, std::int64_t album_id) {
    // Runs once for each album that shares its title with another, so the cached statement spares
    // a prepare on every call.
    auto st = conn.prepare_cached(
        "SELECT f.absolute_path FROM tracks t JOIN files f ON f.id = t.file_id WHERE t.status = 'present' "
        "AND t.album_id = ?1");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, album_id); !b) return std::unexpected(b.error());
    std::set<std::string> out;
    std::string dir, key;
    bool known = false;
    auto walked = for_each_row(*st, [&](auto& row) {
        const std::string path = row.text(0);
        const auto slash = path.rfind('/');
        // Without a directory part, or with nothing after the last slash, the shortcut below does
        // not apply and the key is worked out for this path alone. A path that has no key adds an
        // empty string, which makes the caller pass the album over.
        if (slash == std::string::npos || slash + 1 == path.size()) {
            out.insert(album_folder_key(path).value_or(""));
            return;
        }
        const std::string_view head(path.data(), slash + 1);
        // Only the last directory is remembered, so the key is reused for runs of rows from one
        // directory. Rows that alternate between directories cost more work but give the same set.
        if (!known || head != dir) {
            dir.assign(head);
            key = album_folder_key(path).value_or("");
            known = true;
        }
        out.insert(key);
    });
    if (!walked) return std::unexpected(walked.error());
    return out;
}

// Counts performers over all the given albums together, so an artist who performs on two of them
// counts once. Featured credits are left out.
db::SqlResult<std::int64_t> distinct_performers(db::Database& conn, const std::vector<std::int64_t>& ids) {
    auto st = conn.prepare(fmt::format(
        "SELECT COUNT(DISTINCT ta.artist_id) FROM tracks t JOIN track_artists ta ON ta.track_id = t.id "
        "WHERE ta.role = 'performer' AND t.status = 'present' AND t.album_id IN ({})",
        db::placeholders(ids.size())));
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(id_values(ids)); !b) return std::unexpected(b.error());
    auto n = one_row(*st, [](auto& row) { return row.int64(0); });
    if (!n) return std::unexpected(n.error());
    return n->value_or(0);
}

// Whether the artwork row is an embedded picture; a failed lookup counts as no.
bool embedded_artwork(db::Database& conn, std::optional<std::int64_t> artwork_id) {
    if (!artwork_id) return false;
    auto v = conn.query_value("SELECT source FROM artwork WHERE id = ?1", {*artwork_id});
    return v && *v && std::holds_alternative<std::string>(**v) && std::get<std::string>(**v) == "embedded";
}

db::SqlResult<std::optional<std::int64_t>> album_artwork(db::Database& conn, std::int64_t album_id) {
    return opt_id(conn, "SELECT artwork_id FROM albums WHERE id = ?1", {album_id});
}

// Moves one album of a cluster into the keeper. The tracks go first, because the delete at the end
// succeeds only when none is left, and the artwork is read while the member's row still exists.
db::SqlStatus fold_member(db::Database& conn, std::int64_t member, std::int64_t keeper,
                          const std::string& now) {
    if (auto r = conn.execute("UPDATE tracks SET album_id = ?2, updated_at = ?3 WHERE album_id = ?1 AND "
                              "COALESCE(user_edited, 0) = 0",
                              {member, keeper, now});
        !r)
        return std::unexpected(r.error());
    auto member_art = album_artwork(conn, member);
    if (!member_art) return std::unexpected(member_art.error());
    auto keeper_art = album_artwork(conn, keeper);
    if (!keeper_art) return std::unexpected(keeper_art.error());
    // An embedded picture beats any other, and at equal standing the keeper's own wins. With a
    // keeper picture 7 from another source and an embedded member picture 9, the keeper gets 9; if
    // neither is embedded it stays with 7. The keeper's picture is read again for each member, so
    // an embedded one taken from an earlier member is not replaced by a later one.
    std::optional<std::int64_t> chosen;
    if (embedded_artwork(conn, *keeper_art))
        chosen = *keeper_art;
    else if (embedded_artwork(conn, *member_art))
        chosen = *member_art;
    else
        chosen = keeper_art->has_value() ? *keeper_art : *member_art;
    if (chosen)
        if (auto r = conn.execute("UPDATE albums SET artwork_id = ?2 WHERE id = ?1", {keeper, *chosen}); !r)
            return std::unexpected(r.error());
    if (auto r = conn.execute("DELETE FROM album_artists WHERE album_id = ?1", {member}); !r)
        return std::unexpected(r.error());
    // The test looks at tracks of every status, not just present ones, so a missing track that was
    // edited by the user also keeps the row.
    auto gone = conn.execute(
        "DELETE FROM albums WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM tracks WHERE album_id = ?1)",
        {member});
    if (!gone) return std::unexpected(gone.error());
    // The count is zero when the album stayed, and its pending job then stays with it.
    if (*gone > 0)
        if (auto j = delete_pending_album_enrichment(conn, member); !j) return std::unexpected(j.error());
    return {};
}

// One credited artist of an album, with the number of credit rows on its present tracks.
struct Credit {
    std::string name;
    std::int64_t count = 0;
};

// Performer and featured credits of the present tracks, most frequent artist first and ties by
// name. dominant_artist compares only the first two entries and depends on this order.
db::SqlResult<std::vector<Credit>> album_credits(db::Database& conn, std::int64_t album_id) {
    auto st = conn.prepare(
        "SELECT ar.name, COUNT(*) AS n FROM tracks t JOIN track_artists ta ON ta.track_id = t.id "
        "JOIN artists ar ON ar.id = ta.artist_id WHERE t.album_id = ?1 AND t.status = 'present' "
        "AND ta.role IN ('performer', 'featured') GROUP BY ar.id ORDER BY n DESC, ar.name ASC");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, album_id); !b) return std::unexpected(b.error());
    std::vector<Credit> out;
    if (auto walked = for_each_row(*st,
                                   [&](auto& row) {
                                       out.push_back({row.text(0), row.int64(1)});
                                   });
        !walked)
        return std::unexpected(walked.error());
    return out;
}

// Picks the artist an album belongs to, from credits sorted by descending count. A sole artist
// wins outright; otherwise the first needs at least half of the present tracks or twice the
// runner-up's count. Of 10 tracks, counts 5 and 4 pass by the first rule (10 >= 10), 4 and 2 by
// the second (4 >= 4), while 4 and 3 pass neither and give no artist.
std::optional<std::string> dominant_artist(const std::vector<Credit>& credits, std::int64_t present) {
    if (credits.empty()) return std::nullopt;
    if (credits.size() == 1) return credits[0].name;
    if (credits[0].count * 2 >= present || credits[0].count >= 2 * credits[1].count) return credits[0].name;
    return std::nullopt;
}

}  // namespace

// Accepts names such as "Disc 1", "disk-2", "CD1" and "cd_03". Only the first character after the
// separators has to be a digit, so "CD1 Bonus" counts too, while "CD Box" does not.
bool is_disc_folder_name(std::string_view name) {
    std::string t = ascii_lower(core::trim_unicode(name));
    std::size_t i = 0;
    if (t.starts_with("disc") || t.starts_with("disk")) {
        i = 4;
        // After "disc" or "disk" a separator is required, which turns away words like
        // "Discography"; "cd" may be followed by the digit directly.
        if (i >= t.size() || !is_sep(t[i])) return false;
    } else if (t.starts_with("cd")) {
        i = 2;
    } else {
        return false;
    }
    while (i < t.size() && is_sep(t[i])) ++i;
    return i < t.size() && is_digit(t[i]);
}

// The key of the folder that holds a whole album: the file's directory, or the one above it when
// the directory is a disc folder. "/m/Hits/CD1/a.flac" and "/m/Hits/CD2/b.flac" both give the key
// of "/m/Hits". Just one level is stripped, and a path with no parent directory has no key.
std::optional<std::string> album_folder_key(std::string_view path) {
    std::filesystem::path p{std::string(path)};
    if (!p.has_parent_path() || p.parent_path() == p) return std::nullopt;
    std::filesystem::path dir = p.parent_path();
    // The parent checks keep the climb from leaving an empty path: for the relative "CD1/a.flac"
    // there is nothing above "CD1", so that folder itself gives the key.
    if (is_disc_folder_name(db::display_path(dir.filename())) && dir.has_parent_path() &&
        dir.parent_path() != dir)
        dir = dir.parent_path();
    return db::path_key_for(db::display_path(dir));
}

// Matches the one canonical name exactly, unlike is_various_artists_name, which the passes use to
// judge names. A missing row is an empty result, not an error.
db::SqlResult<std::optional<std::int64_t>> find_various_artists_id(db::Database& conn) {
    return opt_id(conn, "SELECT id FROM artists WHERE name = ?1", {std::string(kVariousArtists)});
}

// Merges split compilations and returns the number of clusters merged, not of albums folded away.
// Without a scope all albums with present tracks are looked at; with one, an album can only be
// clustered with others in the scope, and an empty list matches nothing.
db::SqlResult<std::uint32_t> detect_compilations(db::Database& conn,
                                                 const std::optional<std::vector<std::int64_t>>& scope) {
    std::vector<CompilationCandidate> rows;
    {
        auto st = conn.prepare(fmt::format(
            "SELECT a.id, a.title, a.album_artist_id, COALESCE(ar.name, ''), COALESCE(a.track_count, 0), "
            "a.artwork_id "
            "FROM albums a LEFT JOIN artists ar ON ar.id = a.album_artist_id WHERE EXISTS "
            "(SELECT 1 FROM tracks t WHERE t.album_id = a.id AND t.status = 'present'){} ORDER BY a.id",
            scope ? " AND a.id IN (SELECT value FROM json_each(?1))" : ""));
        if (!st) return std::unexpected(st.error());
        if (scope)
            if (auto b = st->bind(1, db::json_int_array(*scope)); !b) return std::unexpected(b.error());
        // The fields are filled by position, so the column order of the SELECT must follow the
        // member order of CompilationCandidate.
        auto rows_read = for_each_row(*st, [&](auto& row) {
            rows.push_back(
                {row.int64(0), row.text(1), row.opt_int64(2), row.text(3), row.int64(4), row.opt_int64(5)});
        });
        if (!rows_read) return std::unexpected(rows_read.error());
    }
    // A merge needs two albums, so this returns before anything is written.
    if (rows.size() < 2) return 0u;

    // One compilation lives in one album folder: albums of one title are
    // clustered by title and folder, and each cluster is judged alone, so an
    // unrelated album of the same title elsewhere neither joins nor blocks it.
    std::map<std::string, std::vector<const CompilationCandidate*>> by_title;
    // The groups hold pointers into rows, which must not grow or be reordered from here on.
    // Members keep the id order of the query.
    for (const auto& r : rows) by_title[compilation_base_title(r.title)].push_back(&r);
    std::map<std::pair<std::string, std::string>, std::vector<const CompilationCandidate*>> groups;
    for (const auto& [base, members] : by_title) {
        // Finding the folders takes a query per album, so titles held by a single album are
        // dropped first.
        if (members.size() < 2) continue;
        for (const auto* m : members) {
            auto folders = album_folders(conn, m->id);
            if (!folders) return std::unexpected(folders.error());
            // An album spread over two album folders, or with a file that has no folder key, can't
            // be placed and stays out. Disc folders under one parent share a key and still count
            // as one.
            if (folders->size() != 1 || folders->begin()->empty()) continue;
            groups[{base, *folders->begin()}].push_back(m);
        }
    }
    std::vector<std::vector<const CompilationCandidate*>> clusters;
    for (const auto& [base, members] : groups) {
        // Albums that shared a title may have been parted by folder, leaving a group of one.
        if (members.size() < 2) continue;
        bool va = std::any_of(members.begin(), members.end(),
                              [](const auto* m) { return is_various_artists_name(m->artist_name); });
        std::vector<std::int64_t> ids;
        std::set<std::int64_t> artists;
        for (const auto* m : members) {
            ids.push_back(m->id);
            if (m->album_artist_id) artists.insert(*m->album_artist_id);
        }
        // Without a Various Artists name among the members, two things must hold: at least two
        // different album artists, and at least three performers overall. Albums by artists 4 and
        // 9 with performers 4, 9 and 12 are merged; with only 4 and 9 performing they stay apart.
        // An album without an album artist adds nothing to the first count.
        if (!va && artists.size() >= 2) {
            auto performers = distinct_performers(conn, ids);
            if (!performers) return std::unexpected(performers.error());
            va = *performers >= 3;
        }
        if (va) clusters.push_back(members);
    }

    const std::string now = db::now_timestamp_text();
    // The Various Artists row is made only for a merge: made on every run, it
    // was an orphan the cleanup removed again, a catalog change each scan.
    std::int64_t various = 0;
    if (!clusters.empty()) {
        auto va_id = find_various_artists_id(conn);
        if (!va_id) return std::unexpected(va_id.error());
        if (!*va_id) {
            auto created = ensure_artist(conn, kVariousArtists, now);
            if (!created) return std::unexpected(created.error());
            *va_id = *created;
        }
        // Without clusters this stays 0, but the merge loop then has nothing to run on, so 0 is
        // not written as an artist id.
        various = **va_id;
    }

    std::uint32_t merged = 0;
    for (const auto& members : clusters) {
        // The keeper is one of the cluster's own albums: a Various Artists
        // album of the title elsewhere is another release (another edition
        // in a folder of its own), never the one these discs fold into.
        const CompilationCandidate* keeper = nullptr;
        // Members are in id order, so among several Various Artists albums the lowest id is kept.
        for (const auto* m : members)
            if ((m->album_artist_id && *m->album_artist_id == various) ||
                is_various_artists_name(m->artist_name)) {
                keeper = m;
                break;
            }
        // The comparison puts the better album first: more tracks, then having artwork, then the
        // lower id. Of two albums with 12 tracks each, the one with artwork is kept. The id
        // settles full ties, so the choice does not vary between runs.
        if (!keeper)
            keeper = *std::min_element(members.begin(), members.end(), [](const auto* a, const auto* b) {
                if (a->track_count != b->track_count) return a->track_count > b->track_count;
                if (a->artwork_id.has_value() != b->artwork_id.has_value()) return a->artwork_id.has_value();
                return a->id < b->id;
            });
        const std::int64_t keeper_id = keeper->id;
        // An empty album artist also compares unequal, so a keeper without one is put under
        // Various Artists as well.
        if (keeper->album_artist_id != various) {
            if (auto r =
                    conn.execute("UPDATE albums SET album_artist_id = ?2, updated_at = ?3 WHERE id = ?1 AND "
                                 "COALESCE(user_edited, 0) = 0",
                                 {keeper_id, various, now});
                !r)
                return std::unexpected(r.error());
            if (auto r = conn.execute("INSERT OR IGNORE INTO album_artists (album_id, artist_id, role) "
                                      "VALUES (?1, ?2, 'primary')",
                                      {keeper_id, various});
                !r)
                return std::unexpected(r.error());
        }
        for (const auto* m : members) {
            if (m->id == keeper_id) continue;
            if (auto f = fold_member(conn, m->id, keeper_id, now); !f) return std::unexpected(f.error());
        }
        // The counts must wait until all members are folded, as each fold adds tracks to the
        // keeper. The jobs are queued from the keeper's album artist, which was set above.
        if (auto c = recompute_album_counts(conn, keeper_id, now); !c) return std::unexpected(c.error());
        if (auto q = queue_album_enrichment_jobs(conn, keeper_id, now); !q) return std::unexpected(q.error());
        if (merged < UINT32_MAX) ++merged;
    }
    // Covers the whole catalog and also runs when no cluster was merged.
    auto purged = purge_orphan_enrichment_jobs(conn);
    if (!purged) return std::unexpected(purged.error());
    if (*purged > 0)
        VEVENT_INFO(kLibraryTarget, "[library] purged orphan pending enrichment jobs after compilation merge",
                    {{"orphans_purged", std::to_string(*purged)}});
    return merged;
}

// Finds another album with exactly this title and album artist. The excluded id keeps an album
// from being found as its own merge target.
db::SqlResult<std::optional<std::int64_t>> find_album_by_title_artist(db::Database& conn,
                                                                      std::string_view title,
                                                                      std::int64_t artist_id,
                                                                      std::int64_t exclude) {
    return opt_id(conn,
                  "SELECT id FROM albums WHERE title = ?1 AND album_artist_id = ?2 AND id <> ?3 LIMIT 1",
                  {std::string(title), artist_id, exclude});
}

// Empties a misfiled album into the one it belongs to. The row goes only if no track is left in
// it, and its stable id goes only with the row, so an album held by user-edited tracks keeps both.
db::SqlStatus merge_misfiled_into(db::Database& conn, std::int64_t misfiled, std::int64_t target,
                                  const std::string& now) {
    if (auto j = delete_pending_album_enrichment(conn, misfiled); !j) return std::unexpected(j.error());
    if (auto m = move_album_contents(conn, misfiled, target, now); !m) return m;
    auto gone = conn.execute(
        "DELETE FROM albums WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM tracks WHERE album_id = ?1)",
        {misfiled});
    if (!gone) return std::unexpected(gone.error());
    if (*gone > 0)
        if (auto s = delete_album_stable_id(conn, misfiled); !s) return s;
    return queue_album_enrichment_jobs(conn, target, now);
}

// Moves albums from Various Artists to their dominant artist and returns how many were merged or
// refiled. No list means every album; an empty list returns before even the Various Artists row is
// touched.
db::SqlResult<std::uint32_t> repair_va_misfiled_albums(
    db::Database& conn, const std::optional<std::vector<std::int64_t>>& album_ids) {
    if (album_ids && album_ids->empty()) return 0u;
    const std::string now = db::now_timestamp_text();
    auto va_id = find_various_artists_id(conn);
    if (!va_id) return std::unexpected(va_id.error());
    if (!*va_id) return 0u;
    // Various Artists is never enriched; only a row that carries enrichment
    // state is written, so a clean catalog is left untouched.
    auto has_image = db::column_exists(conn, "artists", "image_url");
    if (!has_image) return std::unexpected(has_image.error());
    // The image column is named in both the SET and the WHERE part, or in neither: a statement
    // naming a missing column would fail to prepare.
    std::string reset = fmt::format(
        "UPDATE artists SET musicbrainz_id = NULL, {}enrichment_attempted_at = NULL, updated_at = ?2 WHERE "
        "id = ?1 "
        "AND (musicbrainz_id IS NOT NULL OR enrichment_attempted_at IS NOT NULL{})",
        *has_image ? "image_url = NULL, " : "", *has_image ? " OR image_url IS NOT NULL" : "");
    if (auto r = conn.execute(reset, {**va_id, now}); !r) return std::unexpected(r.error());
    // Artist jobs are found by a text key in file_path, "enrich:artist:17" for artist 17. The
    // delete does not look at the job's status.
    if (auto r = conn.execute("DELETE FROM scan_jobs WHERE job_type = 'enrich_artist' AND file_path = ?1",
                              {"enrich:artist:" + std::to_string(**va_id)});
        !r)
        return std::unexpected(r.error());
    const std::int64_t various = **va_id;

    // An album whose tracks are tagged as a compilation stays under Various
    // Artists: the tag says so, whoever performs most of it. (The flag's
    // column is missing while an older catalog is still being migrated.)
    auto flagged = db::column_exists(conn, "tracks", "is_compilation");
    if (!flagged) return std::unexpected(flagged.error());
    // Collected before the loop, because the loop updates and deletes rows of the very table this
    // query reads.
    std::vector<std::pair<std::int64_t, std::string>> candidates;
    {
        std::string sql =
            "SELECT id, title FROM albums WHERE album_artist_id = ?1 AND COALESCE(user_edited, 0) = 0";
        // A single present track with the flag is enough to keep the album where it is.
        if (*flagged)
            sql +=
                " AND NOT EXISTS (SELECT 1 FROM tracks t WHERE t.album_id = albums.id AND t.status = "
                "'present' AND t.is_compilation = 1)";
        std::vector<db::SqlValue> params{various};
        // One bound list, not a placeholder per album: a scan's scope is
        // thousands of albums, and a statement with that many takes longer to
        // prepare than to run.
        if (album_ids) {
            sql += " AND id IN (SELECT value FROM json_each(?2))";
            params.emplace_back(db::json_int_array(*album_ids));
        }
        auto st = conn.prepare(sql);
        if (!st) return std::unexpected(st.error());
        if (auto b = st->bind_all(params); !b) return std::unexpected(b.error());
        if (auto walked =
                for_each_row(*st, [&](auto& row) { candidates.emplace_back(row.int64(0), row.text(1)); });
            !walked)
            return std::unexpected(walked.error());
    }

    std::uint32_t repaired = 0;
    for (const auto& [album_id, title] : candidates) {
        auto shared = va_title_artist_count(conn, title);
        if (!shared) return std::unexpected(shared.error());
        if (*shared) continue;
        auto credits = album_credits(conn, album_id);
        if (!credits) return std::unexpected(credits.error());
        // Three or more real names make the album a true compilation. Credits of A, B and Various
        // Artists count as two and go on; A, B and C stop here.
        auto named = std::count_if(credits->begin(), credits->end(),
                                   [](const Credit& c) { return !is_various_artists_name(c.name); });
        if (named > 2) continue;
        // Dominance is measured against tracks, not credit rows, since one track can carry several
        // credits.
        auto present = conn.query_int(
            "SELECT COUNT(*) FROM tracks WHERE album_id = ?1 AND status = 'present'", {album_id});
        if (!present) return std::unexpected(present.error());
        if (*present == 0) continue;
        auto dominant = dominant_artist(*credits, *present);
        if (!dominant || is_various_artists_name(*dominant)) continue;

        auto artist = ensure_artist(conn, *dominant, now);
        if (!artist) return std::unexpected(artist.error());
        auto disc =
            opt_id(conn, "SELECT MAX(disc_number) FROM tracks WHERE album_id = ?1 AND status = 'present'",
                   {album_id});
        if (!disc) return std::unexpected(disc.error());
        auto dsd = album_has_present_dsd_tracks(conn, album_id);
        if (!dsd) return std::unexpected(dsd.error());
        auto pressing = load_album_pressing_fields(conn, album_id);
        if (!pressing) return std::unexpected(pressing.error());
        // The key is built with the new artist, as the album would carry it after the repair, so
        // the lookup below finds a row already filed correctly.
        std::string key = album_identity_key(title, *artist, *disc, *dsd, *pressing);

        auto same_key = opt_id(conn, "SELECT id FROM albums WHERE identity_key = ?1 LIMIT 1", {key});
        if (!same_key) return std::unexpected(same_key.error());
        // The album already holds this key itself, so there is nothing to merge it with; it is
        // left as it is and not counted.
        if (*same_key && **same_key == album_id) continue;
        if (*same_key) {
            if (auto m = merge_misfiled_into(conn, album_id, **same_key, now); !m)
                return std::unexpected(m.error());
        } else {
            // No album has the key, but one with the same title and artist may be stored under
            // another; merging into it avoids a second row for that pair.
            auto by_title = find_album_by_title_artist(conn, title, *artist, album_id);
            if (!by_title) return std::unexpected(by_title.error());
            if (*by_title) {
                if (auto m = merge_misfiled_into(conn, album_id, **by_title, now); !m)
                    return std::unexpected(m.error());
            } else {
                // Nothing to merge into, so the album keeps its id and is refiled in place. Artist
                // and key change in one statement because the key is derived from the artist.
                if (auto r = conn.execute("UPDATE albums SET album_artist_id = ?2, identity_key = ?3, "
                                          "updated_at = ?4 WHERE id = ?1 "
                                          "AND COALESCE(user_edited, 0) = 0",
                                          {album_id, *artist, key, now});
                    !r)
                    return std::unexpected(r.error());
                // The old links are cleared before the new one is added, otherwise the album would
                // stay linked to Various Artists beside its real artist.
                if (auto r = conn.execute("DELETE FROM album_artists WHERE album_id = ?1", {album_id}); !r)
                    return std::unexpected(r.error());
                if (auto r = conn.execute("INSERT OR IGNORE INTO album_artists (album_id, artist_id, role) "
                                          "VALUES (?1, ?2, 'primary')",
                                          {album_id, *artist});
                    !r)
                    return std::unexpected(r.error());
            }
        }
        if (repaired < UINT32_MAX) ++repaired;
    }
    if (repaired > 0)
        VEVENT_INFO(kLibraryTarget, "[library] repaired albums misfiled under Various Artists",
                    {{"repaired", std::to_string(repaired)}});
    return repaired;
}

}  // namespace velmora::engine::identity
