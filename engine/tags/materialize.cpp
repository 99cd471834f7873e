#include "engine/tags/materialize.hpp"

#include <algorithm>
#include <array>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/engine_event.hpp"
#include "core/text.hpp"
#include "engine/db/catalog_additions.hpp"
#include "engine/db/local_library.hpp"
#include "engine/db/path_key.hpp"
#include "engine/db/stable_ids.hpp"
#include "engine/db/track_search.hpp"
#include "engine/identity/album_edits.hpp"
#include "engine/identity/identity_key.hpp"
#include "engine/identity/va_names.hpp"
#include "engine/scanner/progress.hpp"
#include "engine/scanner/scanner_timings.hpp"
#include "engine/scanner/walk_batch.hpp"
#include "engine/tags/materialize_read.hpp"
#include "engine/tags/read_tags_job.hpp"
#include "engine/tags/row_helpers.hpp"
#include "engine/tags/staged_tags.hpp"
#include "engine/tags/tag_mapping.hpp"
#include "engine/tags/tag_scan_state.hpp"
#include "engine/tags/text_util.hpp"
#include "engine/tags/track_row_sql.hpp"

namespace velmora::engine::tags {

namespace {

namespace fs = std::filesystem;
using identity::is_various_artists_name;
using Clock = std::chrono::steady_clock;

constexpr const char* kScanTarget = "velmora_local::scan";
using staged_batch::BatchReader;
using staged_batch::kDecodePrefix;
using staged_batch::Prepared;
using staged_batch::PreparedBatch;
using staged_batch::row_title;
using staged_batch::Undecodable;

// What one batch's transaction has written or read already, so that a
// further row of the same album or artist skips statements that could only
// be no-ops or give the same answer: an artist upsert with the same sort
// name, a genre insert, an album's enrichment jobs, its one pending artwork
// extraction, its edit flag and whether any album has one (no batch
// statement sets it), its primary
// artist link, the shared-title question and the stable identifiers of its
// artist and album.
// The credits and genres of new tracks whose rows are written together, in
// the order they were met.
struct HeldLinks {
    std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> credits;  // track, artist, role
    std::vector<std::pair<std::int64_t, std::int64_t>> genres;                 // track, genre
};

// What an album's identity key is composed from.
struct IdentityInputs {
    std::string title;
    std::int64_t artist_id = 0;
    std::int64_t disc = 1;
    bool is_dsd = false;
    std::string year;
    std::optional<std::string> release_group;
    auto operator<=>(const IdentityInputs&) const = default;
};

struct BatchMemo {
    explicit BatchMemo(db::Database& conn) noexcept : stable_ids(conn) {}
    // Set while waiting tracks are finished: a new track's links are held
    // here and written after the last of them.
    HeldLinks* held_links = nullptr;
    std::unordered_map<std::string, std::pair<std::string, std::int64_t>> artists;  // name: sort name, id
    std::unordered_map<std::string, std::int64_t> genres;
    std::set<std::pair<std::int64_t, std::int64_t>> enrichment_queued;  // (artist, album)
    std::unordered_set<std::int64_t> extraction_pending;                // albums
    // Albums found with artwork: nothing in a batch takes an album's artwork
    // away, so a further track's walk artwork and extraction job would be
    // no-ops.
    std::unordered_set<std::int64_t> with_artwork;
    // Albums settled without a job, this batch's and the scan's earlier ones.
    std::vector<std::int64_t> extraction_settled;
    const std::unordered_set<std::int64_t>* settled_earlier = nullptr;
    std::unordered_map<std::int64_t, bool> album_edited;
    // Whether any album carries a user's edit: none, and no file of the
    // batch can belong to an edited album.
    std::optional<bool> any_album_edited;
    std::unordered_map<std::int64_t, std::int64_t> album_primary;  // album: its one primary artist
    // The album tags last applied to an album: applied again, they change nothing.
    std::unordered_map<std::int64_t, std::array<db::SqlValue, 8>> album_tags;
    identity::VaTitleMemo shared_titles;
    std::map<IdentityInputs, std::string> identity_keys;
    std::unordered_map<std::string, std::int64_t> albums_by_key;
    db::MaterializedIdWriter stable_ids;
    // Written once for the whole batch at its end: nothing in the batch
    // reads a file's status or its staged row back, nor an album's counts.
    std::vector<std::pair<std::int64_t, std::string>> present_files;  // file id, row time
    std::map<std::int64_t, std::string> recount;                      // album id, its last row's time
};

db::SqlValue opt(const std::optional<std::string>& v) {
    return v ? db::SqlValue{*v} : db::SqlValue{};
}
db::SqlValue opt(const std::optional<std::int64_t>& v) {
    return v ? db::SqlValue{*v} : db::SqlValue{};
}
db::SqlValue opt(const std::optional<double>& v) {
    return v ? db::SqlValue{*v} : db::SqlValue{};
}

#define TRY_SQL(expr)                                                  \
    do {                                                               \
        if (auto _r = (expr); !_r) return std::unexpected(_r.error()); \
    } while (0)

std::uint32_t sat32(std::uint64_t v) {
    return v > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(v);
}

db::SqlResult<bool> is_compilation_for_write(db::Database& conn, BatchMemo& memo, const StagedTrackTags& r,
                                             const std::string& album) {
    if (r.is_compilation) return true;
    bool present = r.album_artist && !core::trim_unicode(*r.album_artist).empty();
    if (present && is_various_artists_name(*r.album_artist)) return true;
    // A present album artist, tagged or inferred, names the album whatever
    // the answer: only a blank one asks whether the title is shared.
    if (!present) return memo.shared_titles.va_title_artist_count(conn, album);
    return false;
}

// The values update_album_from_tags binds from a record (after the album
// id): the album's sort title, year, dates, release ids and gains.
std::array<db::SqlValue, 8> album_tag_values(const StagedTrackTags& r, std::string_view title) {
    return {resolve_album_sort_title(r, title), opt(album_year(r)),
            opt(release_date_text(r)),          opt(r.original_date),
            opt(r.musicbrainz_release_id),      opt(r.musicbrainz_release_group_id),
            opt(r.replaygain_album_gain),       opt(r.replaygain_album_peak)};
}

// Each column is kept, replaced or merged with COALESCE from the values, so
// the values applied last to the album, applied again, change nothing.
db::SqlStatus apply_album_tags(db::Database& conn, BatchMemo& memo, std::int64_t album_id,
                               const std::string& title, const StagedTrackTags& r, const std::string& now) {
    auto values = album_tag_values(r, title);
    auto [last, fresh] = memo.album_tags.try_emplace(album_id, values);
    if (!fresh) {
        if (last->second == values) return {};
        last->second = std::move(values);
    }
    return update_album_from_tags(conn, album_id, title, r, now);
}

struct ResolvedAlbum {
    std::int64_t id = 0;
    bool added = false;
};

// Every disc of a set joins one album (the disc split later gives each
// further disc its own row); only a disc suffix in the title, or `disc`,
// names a disc. The batch's tracks of one album ask with the same values:
// the key is composed once for them (normalising the title is most of its
// cost).
const std::string& album_identity_key(BatchMemo& memo, const StagedTrackTags& r, const std::string& title,
                                      std::int64_t artist_id, std::int64_t disc = 1) {
    auto sv = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
        if (!s) return std::nullopt;
        return std::string_view(*s);
    };
    std::string year = identity::identity_year_text(sv(r.original_date), sv(r.date), r.year);
    auto [it, fresh] = memo.identity_keys.try_emplace(
        IdentityInputs{title, artist_id, disc, r.is_dsd, std::move(year), r.musicbrainz_release_group_id});
    if (fresh) {
        const auto& in = it->first;
        it->second = identity::compose_album_identity_key(in.title, artist_id, disc, r.is_dsd, in.year,
                                                          sv(in.release_group));
    }
    return it->second;
}

// An album found by its key stays the one found for the batch: the batch
// gives a key only to an album when no other has it, and removes none.
db::SqlResult<std::optional<std::int64_t>> album_by_key(db::Database& conn, BatchMemo& memo,
                                                        const std::string& key) {
    if (auto it = memo.albums_by_key.find(key); it != memo.albums_by_key.end())
        return std::optional<std::int64_t>(it->second);
    auto by_key = conn.query_value("SELECT id FROM albums WHERE identity_key = ?1 LIMIT 1", {key});
    if (!by_key) return std::unexpected(by_key.error());
    if (!*by_key) return std::optional<std::int64_t>{};
    const std::int64_t id = std::get<std::int64_t>(**by_key);
    memo.albums_by_key.emplace(key, id);
    return std::optional<std::int64_t>(id);
}

// A new file that takes the place of a missing track (same directory, same
// name but for its extension, same title and position: re-encoded, say)
// joins that track's album. Its tags no longer find an album the user
// edited; without an edit they find the same album anyway.
db::SqlResult<std::optional<std::int64_t>> replaced_track_album(db::Database& conn, const Prepared& p) {
    const std::string key = db::path_key_for(p.path);
    const auto slash = key.rfind('/');
    const auto dot = key.rfind('.');
    if (slash == std::string::npos || dot == std::string::npos || dot < slash) return std::nullopt;
    const std::string stem = key.substr(0, dot + 1);
    // Every key that starts with "stem." sorts between "stem." and "stem/".
    auto st = conn.prepare_cached(
        "SELECT t.album_id, f.path_key, COALESCE(t.title, ''), t.track_number, t.disc_number FROM files f "
        "JOIN tracks t ON t.file_id = f.id WHERE f.path_key > ?1 AND f.path_key < ?2 AND +f.status = "
        "'missing' AND f.id <> ?3 AND t.album_id IS NOT NULL");
    if (!st) return std::unexpected(st.error());
    const db::SqlValue params[] = {stem, key.substr(0, dot) + "/", p.file_id};
    TRY_SQL(st->bind_all(params));
    const StagedTrackTags& r = p.tags;
    const std::string title =
        p.fingerprint_title.empty() ? db::normalize_fingerprint_text(row_title(r)) : p.fingerprint_title;
    std::optional<std::int64_t> album;
    auto walked = for_each_row(*st, [&](auto& row) {
        if (album || row.text(1).find('/', stem.size()) != std::string::npos) return;
        if (row.opt_int64(3) != r.track_number || row.opt_int64(4) != r.disc_number) return;
        if (db::normalize_fingerprint_text(row.text(2)) == title) album = row.int64(0);
    });
    if (!walked) return std::unexpected(walked.error());
    return album;
}

db::SqlResult<ResolvedAlbum> resolve_album(db::Database& conn, BatchMemo& memo, const Prepared& p,
                                           const std::string& title, std::int64_t artist_id,
                                           const std::string& now, bool has_track) {
    const StagedTrackTags& r = p.tags;
    const std::int64_t file_id = p.file_id;
    if (!memo.any_album_edited) {
        auto any = conn.query_int("SELECT EXISTS (SELECT 1 FROM albums WHERE user_edited = 1)");
        if (!any) return std::unexpected(any.error());
        memo.any_album_edited = *any != 0;
    }
    auto edited = *memo.any_album_edited ? identity::apply_user_album_edits(conn, file_id, title)
                                         : db::SqlResult<std::optional<std::int64_t>>{};
    if (!edited) return std::unexpected(edited.error());
    if (!*edited && *memo.any_album_edited && !has_track) edited = replaced_track_album(conn, p);
    if (!edited) return std::unexpected(edited.error());
    if (*edited) {
        TRY_SQL(apply_album_tags(conn, memo, **edited, title, r, now));
        return ResolvedAlbum{**edited};
    }
    // The memo's own text: its map keeps it in place for the batch.
    const std::string& key = album_identity_key(memo, r, title, artist_id);
    auto by_key = album_by_key(conn, memo, key);
    if (!by_key) return std::unexpected(by_key.error());
    if (*by_key) {
        TRY_SQL(apply_album_tags(conn, memo, **by_key, title, r, now));
        return ResolvedAlbum{**by_key};
    }
    // A later disc's file whose set no longer answers to this key (the user
    // retitled the album, which gave it another) stays in the row the disc
    // split made for its disc, keyed by the title and disc it was split
    // under. That row's own title and sort title stay as the split made them.
    if (r.disc_number && *r.disc_number > 1) {
        auto by_disc =
            album_by_key(conn, memo, album_identity_key(memo, r, title, artist_id, *r.disc_number));
        if (!by_disc) return std::unexpected(by_disc.error());
        if (*by_disc) return ResolvedAlbum{**by_disc};
    }
    auto keyless = conn.query_value(kKeylessAlbumSql, {title, artist_id});
    if (!keyless) return std::unexpected(keyless.error());
    if (*keyless) {
        std::int64_t id = std::get<std::int64_t>(**keyless);
        TRY_SQL(conn.execute("UPDATE albums SET identity_key = ?2, updated_at = ?3 WHERE id = ?1",
                             {id, key, now}));
        TRY_SQL(apply_album_tags(conn, memo, id, title, r, now));
        return ResolvedAlbum{id};
    }
    TRY_SQL(conn.execute(
        "INSERT INTO albums (title, sort_title, album_artist_id, year, date, release_date, "
        "musicbrainz_release_id, "
        "musicbrainz_release_group_id, replaygain_album_gain, replaygain_album_peak, identity_key, "
        "created_at, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12)",
        {title, resolve_album_sort_title(r, title), artist_id, opt(album_year(r)), opt(release_date_text(r)),
         opt(r.original_date), opt(r.musicbrainz_release_id), opt(r.musicbrainz_release_group_id),
         opt(r.replaygain_album_gain), opt(r.replaygain_album_peak), key, now}));
    const std::int64_t id = conn.last_insert_rowid();
    memo.album_tags.insert_or_assign(id, album_tag_values(r, title));
    return ResolvedAlbum{id, true};
}

// Link rows of one owner (a track's credits or genres, an album's artists)
// as (id, role) pairs in row order.
using Links = std::vector<std::pair<std::int64_t, std::string>>;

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

void add_link(Links& links, std::int64_t id, std::string role) {
    std::pair<std::int64_t, std::string> link{id, std::move(role)};
    if (std::find(links.begin(), links.end(), link) == links.end()) links.push_back(std::move(link));
}

// An owner's links already as wanted, in the same order, are left alone (no
// rewrite, no new row ids); otherwise they are written anew. Without
// `replace` the wanted links are only added.
db::SqlStatus write_links(db::Database& conn, std::int64_t owner, const Links& wanted, bool replace,
                          const char* select_sql, const char* delete_sql, const char* insert_sql) {
    if (replace) {
        auto current = current_links(conn, select_sql, owner);
        if (!current) return std::unexpected(current.error());
        if (*current == wanted) return {};
        TRY_SQL(conn.execute(delete_sql, {owner}));
    }
    for (const auto& [id, role] : wanted) {
        auto st = conn.prepare_cached(insert_sql);
        if (!st) return std::unexpected(st.error());
        TRY_SQL(st->bind(1, owner));
        TRY_SQL(st->bind(2, id));
        if (!role.empty()) TRY_SQL(st->bind(3, role));
        TRY_SQL(changes(*st));
    }
    return {};
}

// The artist met again in this batch under the same sort name is the row
// written before: its upsert would change nothing.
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

db::SqlResult<std::int64_t> batch_genre(db::Database& conn, BatchMemo& memo, const std::string& genre) {
    if (auto it = memo.genres.find(genre); it != memo.genres.end()) return it->second;
    TRY_SQL(conn.execute("INSERT OR IGNORE INTO genres (name) VALUES (?1)", {genre}));
    auto gid = conn.query_int("SELECT id FROM genres WHERE name = ?1", {genre});
    if (gid) memo.genres.emplace(genre, *gid);
    return gid;
}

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
    return write_links(conn, track_id, genres, replace,
                       "SELECT genre_id, '' FROM track_genres WHERE track_id = ?1 ORDER BY rowid",
                       "DELETE FROM track_genres WHERE track_id = ?1",
                       "INSERT OR IGNORE INTO track_genres (track_id, genre_id) VALUES (?1, ?2)");
}

db::SqlResult<bool> album_edited(db::Database& conn, BatchMemo& memo, std::int64_t album_id) {
    if (auto it = memo.album_edited.find(album_id); it != memo.album_edited.end()) return it->second;
    auto edited = conn.query_int("SELECT COALESCE(user_edited, 0) FROM albums WHERE id = ?1", {album_id});
    if (!edited) return std::unexpected(edited.error());
    return memo.album_edited.emplace(album_id, *edited != 0).first->second;
}

// The album's track and disc counts from its present tracks, as
// recompute_album_counts writes them, with one pass over the album's tracks
// instead of four.
db::SqlStatus recount_album(db::Database& conn, std::int64_t album_id, const std::string& now) {
    TRY_SQL(conn.execute(
        "UPDATE albums SET track_count = n.tracks, disc_count = n.discs, updated_at = ?2 FROM (SELECT "
        "COUNT(*) AS tracks, MAX(disc_number) AS discs FROM tracks WHERE album_id = ?1 AND status = "
        "'present') AS n WHERE albums.id = ?1 AND (albums.track_count IS NOT n.tracks OR albums.disc_count "
        "IS NOT n.discs)",
        {album_id, now}));
    return {};
}

// What a record resolves to before its track row is written.
struct Resolved {
    std::string now;
    std::string album_title;
    std::string artist_name;
    std::int64_t artist_id = 0;
    std::int64_t album_id = 0;
    std::optional<std::int64_t> existed;  // the file's track row, when it has one
};

// What a record writes once its track row is in: the album's primary artist,
// the track's credits and genres, its artwork, the album's jobs and the
// stable identifiers.
db::SqlStatus finish_record(db::Database& conn, const Prepared& p, WalkArtworkApplier* artwork,
                            BatchMemo& memo, const Resolved& res, std::int64_t track_id,
                            const std::string& written_title) {
    const StagedTrackTags& r = p.tags;
    const std::string& now = res.now;
    const std::string& artist_name = res.artist_name;
    const std::string& album_title = res.album_title;
    const std::int64_t album_id = res.album_id;
    const std::int64_t artist_id = res.artist_id;
    const bool existed = res.existed.has_value();
    auto edited = album_edited(conn, memo, album_id);
    if (!edited) return std::unexpected(edited.error());
    if (!*edited) {
        // The album's one primary artist; every track of the album names it
        // again, and only a change rewrites the row. Once this batch has
        // written or found it, the same artist is already the one link.
        if (auto [linked, fresh] = memo.album_primary.try_emplace(album_id, artist_id);
            fresh || linked->second != artist_id) {
            linked->second = artist_id;
            TRY_SQL(write_links(
                conn, album_id, {{artist_id, "primary"}}, true,
                "SELECT artist_id, role FROM album_artists WHERE album_id = ?1 ORDER BY rowid",
                "DELETE FROM album_artists WHERE album_id = ?1",
                "INSERT OR IGNORE INTO album_artists (album_id, artist_id, role) VALUES (?1, ?2, ?3)"));
        }
        // A new track has no links to compare or clear (a removed track's
        // links went with it), so only an existing one is replaced.
        TRY_SQL(link_track_credits(conn, memo, track_id, r, now, existed));
    } else if (!existed) {
        // A new track of a user-edited album still gets its own credits; the
        // album's edited links stay as the user left them.
        TRY_SQL(link_track_credits(conn, memo, track_id, r, now, false));
    }
    if (existed) {
        memo.shared_titles.track_rewritten();
    } else if (memo.held_links) {
        // Its credits are not written yet: the title memo takes them as held.
        std::vector<std::int64_t> performers;
        const auto& held = memo.held_links->credits;
        for (auto it = held.rbegin(); it != held.rend() && std::get<0>(*it) == track_id; ++it)
            if (std::get<2>(*it) == "performer") performers.insert(performers.begin(), std::get<1>(*it));
        memo.shared_titles.track_added(performers, album_id);
    } else {
        TRY_SQL(memo.shared_titles.track_added(conn, track_id, album_id));
    }
    memo.present_files.emplace_back(p.file_id, now);
    memo.recount.insert_or_assign(album_id, now);
    const bool has_artwork = memo.with_artwork.contains(album_id);
    if (artwork && !has_artwork) TRY_SQL(artwork->apply_walk_file_artwork(conn, p.file_id, album_id));
    // An album whose extraction this batch queued still has it pending (the
    // batch holds the write connection): a further track would queue none.
    const bool settled = memo.extraction_pending.contains(album_id) ||
                         (memo.settled_earlier && memo.settled_earlier->contains(album_id));
    if (!settled && artwork && artwork->known_without_embedded(p.path)) {
        // Its job would read a file already found without a fitting
        // embedded picture: the album counts as queued, and no later track
        // queues one, as none would behind the pending job.
        memo.extraction_pending.insert(album_id);
        memo.extraction_settled.push_back(album_id);
    } else if (!settled && !has_artwork) {
        auto queued = conn.execute(
            "INSERT INTO scan_jobs (folder_id, file_id, file_path, job_type, status, created_at, updated_at) "
            "SELECT f.folder_id, f.id, f.absolute_path, 'extract_artwork', 'pending', ?3, ?3 FROM files f "
            "WHERE f.id = ?1 "
            "AND (SELECT artwork_id FROM albums WHERE id = ?2) IS NULL "
            "AND NOT EXISTS (SELECT 1 FROM walk_file_artwork w WHERE w.file_id = f.id) "
            "AND NOT EXISTS (SELECT 1 FROM tracks t CROSS JOIN scan_jobs j WHERE j.file_id = t.file_id "
            "AND t.album_id = ?2 AND j.job_type = 'extract_artwork' AND j.status IN ('pending', 'running'))",
            {p.file_id, album_id, now});
        if (!queued) return std::unexpected(queued.error());
        if (*queued > 0) {
            memo.extraction_pending.insert(album_id);
        } else {
            auto found =
                conn.query_value("SELECT artwork_id IS NOT NULL FROM albums WHERE id = ?1", {album_id});
            if (!found) return std::unexpected(found.error());
            if (*found && **found == db::SqlValue{std::int64_t{1}}) memo.with_artwork.insert(album_id);
        }
    }
    // The jobs are unique per artist and album: queued once, a second insert is ignored.
    if (memo.enrichment_queued.emplace(artist_id, album_id).second)
        TRY_SQL(queue_enrichment_for_album(conn, artist_id, album_id, now));
    db::MaterializedIdentity ids;
    ids.artist_name = artist_name;
    ids.album_artist_name = artist_name;
    ids.album_title = album_title;
    ids.album_year = r.year;
    ids.disc_number = r.disc_number;
    ids.track_number = r.track_number;
    ids.track_title = written_title;
    // A user-edited track keeps its own title, which was not normalised ahead.
    if (written_title == row_title(r)) ids.normalized_track_title = p.fingerprint_title;
    ids.artist_row_id = artist_id;
    ids.album_row_id = album_id;
    ids.track_row_id = track_id;
    ids.now_unix =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    if (auto s = memo.stable_ids.record(ids); !s)
        return std::unexpected(db::SqliteError{0, s.error().text()});
    return {};
}

db::SqlResult<std::optional<std::int64_t>> existing_track(db::Database& conn, std::int64_t file_id) {
    auto existed = conn.query_value("SELECT id FROM tracks WHERE file_id = ?1", {file_id});
    if (!existed) return std::unexpected(existed.error());
    if (!*existed || !std::holds_alternative<std::int64_t>(**existed)) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>(std::get<std::int64_t>(**existed));
}

db::SqlResult<Resolved> resolve_record(db::Database& conn, const Prepared& p, BatchMemo& memo) {
    const StagedTrackTags& r = p.tags;
    Resolved out;
    out.now = db::now_timestamp_text();
    out.album_title = r.album.value_or("Unknown Album");
    auto compilation = is_compilation_for_write(conn, memo, r, out.album_title);
    if (!compilation) return std::unexpected(compilation.error());
    out.artist_name = identity::compilation_hint_for_folder(*compilation, r.album_artist, r.artists);
    auto artist_id = batch_artist(conn, memo, out.artist_name, out.now);
    if (!artist_id) return std::unexpected(artist_id.error());
    out.artist_id = *artist_id;
    auto existed = existing_track(conn, p.file_id);
    if (!existed) return std::unexpected(existed.error());
    out.existed = *existed;
    auto album = resolve_album(conn, memo, p, out.album_title, out.artist_id, out.now, existed->has_value());
    if (!album) return std::unexpected(album.error());
    if (album->added) memo.shared_titles.album_added();
    out.album_id = album->id;
    return out;
}

// The record resolved as resolve_record would, when that takes no write and
// asks nothing of the tracks or credits written since (its artist and
// album as this batch has them, the album's tags applied already) and the
// file has no track yet; none otherwise. Such a record's track can wait for
// the rows written after the ones before it without changing any answer.
db::SqlResult<std::optional<Resolved>> resolve_from_memo(db::Database& conn, const Prepared& p,
                                                         BatchMemo& memo) {
    const StagedTrackTags& r = p.tags;
    const bool present = r.album_artist && !core::trim_unicode(*r.album_artist).empty();
    // A blank album artist asks the shared-title question of the catalog's tracks.
    if (!r.is_compilation && !present) return std::optional<Resolved>{};
    if (!memo.any_album_edited || *memo.any_album_edited) return std::optional<Resolved>{};
    Resolved out;
    out.now = db::now_timestamp_text();
    out.album_title = r.album.value_or("Unknown Album");
    const bool compilation = r.is_compilation || is_various_artists_name(*r.album_artist);
    out.artist_name = identity::compilation_hint_for_folder(compilation, r.album_artist, r.artists);
    auto artist = memo.artists.find(std::string(core::trim_unicode(out.artist_name)));
    if (artist == memo.artists.end() || artist->second.first != artist_sort_name(out.artist_name))
        return std::optional<Resolved>{};
    out.artist_id = artist->second.second;
    auto album = album_by_key(conn, memo, album_identity_key(memo, r, out.album_title, out.artist_id));
    if (!album) return std::unexpected(album.error());
    if (!*album) return std::optional<Resolved>{};
    auto applied = memo.album_tags.find(**album);
    if (applied == memo.album_tags.end() || applied->second != album_tag_values(r, out.album_title))
        return std::optional<Resolved>{};
    out.album_id = **album;
    auto existed = existing_track(conn, p.file_id);
    if (!existed) return std::unexpected(existed.error());
    if (*existed) return std::optional<Resolved>{};
    return std::optional<Resolved>(std::move(out));
}

std::array<db::SqlValue, kTrackValues> track_values(const Prepared& p, const Resolved& res) {
    const StagedTrackTags& r = p.tags;
    std::string title = row_title(r);
    std::string sort = natural_sort_key(title);
    return {p.file_id,
            std::move(title),
            std::move(sort),
            res.album_id,
            opt(r.track_number),
            opt(r.track_total),
            opt(r.disc_number),
            opt(r.disc_total),
            opt(r.duration_ms),
            opt(r.sample_rate),
            opt(r.bit_depth),
            opt(r.channels),
            opt(r.codec),
            opt(r.container),
            std::int64_t{r.is_dsd ? 1 : 0},
            opt(r.dsd_rate),
            opt(r.year),
            opt(r.date),
            opt(r.original_date),
            opt(r.musicbrainz_recording_id),
            opt(r.replaygain_track_gain),
            opt(r.replaygain_track_peak),
            opt(r.r128_track_gain),
            res.now,
            std::int64_t{p.tagged_compilation ? 1 : 0}};
}

// The track row of a file that has one, written as the upsert writes it;
// its id and the title it keeps (a user-edited track keeps its own).
db::SqlResult<std::pair<std::int64_t, std::string>> rewrite_track(db::Database& conn, const Prepared& p,
                                                                  const Resolved& res) {
    auto st = conn.prepare_cached(one_track_upsert());
    if (!st) return std::unexpected(st.error());
    TRY_SQL(st->bind_all(track_values(p, res)));
    TRY_SQL(changes(*st));
    const std::int64_t track_id = *res.existed;
    std::string written_title = row_title(p.tags);
    auto t = conn.query_value("SELECT title FROM tracks WHERE id = ?1", {track_id});
    if (!t) return std::unexpected(t.error());
    if (*t && std::holds_alternative<std::string>(**t)) written_title = std::get<std::string>(**t);
    return std::pair{track_id, std::move(written_title)};
}

std::string held_credits_sql(std::size_t rows) {
    std::string values;
    for (std::size_t i = 0; i < rows; ++i)
        values += fmt::format("{}(?{}, ?{}, ?{})", i ? ", " : "", 3 * i + 1, 3 * i + 2, 3 * i + 3);
    return "INSERT OR IGNORE INTO track_artists (track_id, artist_id, role) VALUES " + values;
}

std::string held_genres_sql(std::size_t rows) {
    std::string values;
    for (std::size_t i = 0; i < rows; ++i)
        values += fmt::format("{}(?{}, ?{})", i ? ", " : "", 2 * i + 1, 2 * i + 2);
    return "INSERT OR IGNORE INTO track_genres (track_id, genre_id) VALUES " + values;
}

// The held links in their order, several rows per statement: the rows and
// their order are those that one insert per link writes.
db::SqlStatus write_held_links(db::Database& conn, const HeldLinks& held) {
    static const db::RowGroupTexts kCredits(held_credits_sql), kGenres(held_genres_sql);
    TRY_SQL(kCredits.write(conn, held.credits.size(),
                           [&](db::CachedStatement& st, std::size_t k, std::size_t slot) -> db::SqlStatus {
                               const auto& [track, artist, role] = held.credits[k];
                               const int at = static_cast<int>(3 * slot + 1);
                               for (auto b : {st.bind(at, track), st.bind(at + 1, artist)})
                                   if (!b) return b;
                               return st.bind_text_borrowed(at + 2, role);
                           }));
    return kGenres.write(conn, held.genres.size(),
                         [&](db::CachedStatement& st, std::size_t k, std::size_t slot) -> db::SqlStatus {
                             const int at = static_cast<int>(2 * slot + 1);
                             if (auto b = st.bind(at, held.genres[k].first); !b) return b;
                             return st.bind(at + 1, held.genres[k].second);
                         });
}

struct Waiting {
    const Prepared* record;
    Resolved res;
};

// The waiting new tracks written, several rows per statement in their
// order, then each record's links, jobs and identifiers in its turn.
db::SqlStatus write_waiting(db::Database& conn, std::vector<Waiting>& waiting, WalkArtworkApplier* artwork,
                            BatchMemo& memo) {
    static const db::RowGroupTexts kTexts(track_upsert_sql);
    std::unordered_map<std::int64_t, std::pair<std::int64_t, std::string>> written;  // file: id, title
    TRY_SQL(kTexts.write(
        conn, waiting.size(),
        [&](db::CachedStatement& st, std::size_t k, std::size_t slot) -> db::SqlStatus {
            const auto values = track_values(*waiting[k].record, waiting[k].res);
            for (std::size_t v = 0; v < values.size(); ++v)
                if (auto b = st.bind(static_cast<int>(kTrackValues * slot + v + 1), values[v]); !b) return b;
            return {};
        },
        [&](db::CachedStatement& st) {
            written.insert_or_assign(st.int64(1), std::pair{st.int64(0), st.text(2)});
        }));
    HeldLinks held;
    {
        struct Unhold {
            BatchMemo& memo;
            ~Unhold() { memo.held_links = nullptr; }
        } unhold{memo};
        memo.held_links = &held;
        for (const auto& w : waiting) {
            auto it = written.find(w.record->file_id);
            if (it == written.end()) return std::unexpected(db::SqliteError{0, "track row not written"});
            TRY_SQL(
                finish_record(conn, *w.record, artwork, memo, w.res, it->second.first, it->second.second));
        }
    }
    waiting.clear();
    return write_held_links(conn, held);
}

db::SqlStatus write_record(db::Database& conn, const Prepared& p, WalkArtworkApplier* artwork,
                           BatchMemo& memo, std::vector<Waiting>& waiting) {
    if (!waiting.empty()) {
        auto quick = resolve_from_memo(conn, p, memo);
        if (!quick) return std::unexpected(quick.error());
        if (*quick) {
            waiting.push_back({&p, std::move(**quick)});
            if (waiting.size() >= db::RowGroupTexts::kLargest)
                return write_waiting(conn, waiting, artwork, memo);
            return {};
        }
        TRY_SQL(write_waiting(conn, waiting, artwork, memo));
    }
    auto res = resolve_record(conn, p, memo);
    if (!res) return std::unexpected(res.error());
    if (!res->existed) {
        waiting.push_back({&p, std::move(*res)});
        return {};
    }
    auto track = rewrite_track(conn, p, *res);
    if (!track) return std::unexpected(track.error());
    return finish_record(conn, p, artwork, memo, *res, track->first, track->second);
}

// The batch's albums are counted, its files are present, each with its own
// row's time, and their staged rows are gone.
db::SqlStatus finish_batch(db::Database& conn, const BatchMemo& memo) {
    // Once per album, not once per track: each recount also writes the
    // album's row and a change-feed entry.
    for (const auto& [album_id, at] : memo.recount) TRY_SQL(recount_album(conn, album_id, at));
    if (memo.present_files.empty()) return {};
    // Bound values, a group of files per statement: a JSON array of pairs
    // was parsed again for each element it gave. A file already present and
    // without an error only takes its time: setting its status again would
    // rewrite its entry in the status index, row by row, for the same value.
    auto present_sql = [](const char* set, const char* which) {
        return [set, which](std::size_t rows) {
            std::string values;
            for (std::size_t i = 0; i < rows; ++i)
                values += fmt::format("{}(?{}, ?{})", i ? ", " : "", 2 * i + 1, 2 * i + 2);
            return fmt::format("UPDATE files SET {} FROM (VALUES {}) AS v WHERE files.id = v.column1 AND {}",
                               set, values, which);
        };
    };
    static const db::RowGroupTexts kTimeOnly(
        present_sql("updated_at = v.column2", "files.status = 'present' AND files.error_message IS NULL"));
    static const db::RowGroupTexts kPresent(
        present_sql("status = 'present', error_message = NULL, updated_at = v.column2",
                    "(files.status IS NOT 'present' OR files.error_message IS NOT NULL)"));
    for (const auto* texts : {&kTimeOnly, &kPresent})
        TRY_SQL(texts->write(conn, memo.present_files.size(),
                             [&](db::CachedStatement& st, std::size_t k, std::size_t slot) -> db::SqlStatus {
                                 const auto& [id, at] = memo.present_files[k];
                                 const int i = static_cast<int>(2 * slot + 1);
                                 if (auto b = st.bind(i, id); !b) return b;
                                 return st.bind_text_borrowed(i + 1, at);
                             }));
    std::vector<std::int64_t> ids;
    ids.reserve(memo.present_files.size());
    for (const auto& file : memo.present_files) ids.push_back(file.first);
    TRY_SQL(conn.execute("DELETE FROM staged_tags WHERE file_id IN (SELECT value FROM json_each(?1))",
                         {db::json_int_array(ids)}));
    return {};
}

// A row that cannot be decoded is taken out of the staging table so that its
// folder is not blocked for good: the file is marked in error and its tags
// are read once more; a second undecodable read only marks it.
db::SqlStatus set_aside_undecodable(db::Database& conn, std::int64_t folder_id, const Undecodable& u) {
    auto previous = conn.query_value("SELECT error_message FROM files WHERE id = ?1", {u.file_id});
    if (!previous) return std::unexpected(previous.error());
    bool seen_before = *previous && std::holds_alternative<std::string>(**previous) &&
                       std::get<std::string>(**previous).find(kDecodePrefix) != std::string::npos;
    if (auto m = mark_file_error(conn, u.file_id, u.message); !m)
        return std::unexpected(db::SqliteError{0, m.error().text()});
    TRY_SQL(conn.execute("DELETE FROM staged_tags WHERE file_id = ?1", {u.file_id}));
    if (!seen_before) TRY_SQL(scanner::enqueue_read_tags_job(conn, folder_id, u.file_id, u.path));
    VEVENT_WARN(kScanTarget, "staged tags undecodable — file marked in error",
                {{"file_id", std::to_string(u.file_id)},
                 {"requeued", seen_before ? "false" : "true"},
                 {"error", u.message}});
    return {};
}

}  // namespace

db::SqlResult<bool> has_staged_rows(db::Database& conn, std::int64_t folder_id,
                                    const std::optional<std::string>& created_before) {
    auto n = created_before ? conn.query_int(
                                  "SELECT EXISTS (SELECT 1 FROM staged_tags WHERE folder_id = ?1 AND "
                                  "created_at < ?2)",
                                  {folder_id, *created_before})
                            : conn.query_int("SELECT EXISTS (SELECT 1 FROM staged_tags WHERE folder_id = ?1)",
                                             {folder_id});
    if (!n) return std::unexpected(n.error());
    return *n != 0;
}

struct Materializer::Ahead {
    std::int64_t folder_id = 0;
    std::optional<std::string> created_before;
    std::uint32_t cap = 0;
    // The write connection as the read began: its data version (moved by
    // other connections' commits) and, after this batch's commit, its own
    // count of changed rows (moved by this process's other writers). A file
    // staged or read again since makes the batch stale.
    std::int64_t data_version = 0;
    std::optional<std::int64_t> changes;
    std::future<db::LibResult<PreparedBatch>> batch;
};

Materializer::Materializer(const db::LocalLibrary& library, TagScanState& state,
                           scanner::ScanProgress& walked, MaterializeTimings timings,
                           WalkArtworkApplier* artwork)
    : library_(library), state_(state), walked_(walked), timings_(timings), artwork_(artwork) {}

// A batch still being read ahead is waited for: the future of std::async
// waits in its destructor.
Materializer::~Materializer() = default;

namespace {

// One batch's rows written in one transaction; the albums whose extraction
// it settled join `settled`.
db::SqlStatus write_batch(db::Database& conn, std::int64_t folder_id, const std::vector<Prepared>& batch,
                          const std::vector<Undecodable>& undecodable, WalkArtworkApplier* artwork,
                          std::unordered_set<std::int64_t>& settled) {
    auto tx = db::Transaction::begin(conn);
    if (!tx) return std::unexpected(tx.error());
    for (const auto& u : undecodable) TRY_SQL(set_aside_undecodable(conn, folder_id, u));
    TRY_SQL(db::hold_search_entries(conn));
    TRY_SQL(db::hold_catalog_version(conn));
    BatchMemo memo(conn);
    memo.settled_earlier = &settled;
    std::vector<Waiting> waiting;
    for (const auto& p : batch) TRY_SQL(write_record(conn, p, artwork, memo, waiting));
    TRY_SQL(write_waiting(conn, waiting, artwork, memo));
    TRY_SQL(finish_batch(conn, memo));
    if (auto s = memo.stable_ids.flush(); !s) return std::unexpected(db::SqliteError{0, s.error().text()});
    TRY_SQL(db::write_held_search_entries(conn));
    TRY_SQL(db::write_held_catalog_version(conn));
    TRY_SQL(tx->commit());
    // Past this many albums the set starts again, as the artwork probe memo does.
    if (settled.size() > (1u << 16)) settled.clear();
    settled.insert(memo.extraction_settled.begin(), memo.extraction_settled.end());
    return {};
}

void record_batch(TagScanState& state, scanner::ScanProgress& walked, const MaterializeTimings& timings,
                  std::int64_t folder_id, std::uint32_t written, Clock::time_point write_started) {
    auto write_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - write_started).count());
    std::uint64_t batch_n = state.materialize_batch_counter.fetch_add(1) + 1;
    state.record_finalize_batch(written, write_ms);
    state.materialize_write_time_ns.fetch_add(write_ms * 1'000'000);
    scanner::ScannerTimings st;
    st.slow_write_guard = timings.slow_write_guard;
    scanner::warn_slow_write_guard(walked, write_ms, "materialize_staged_batch", st);
    VEVENT_DEBUG(kScanTarget,
                 fmt::format("[scan] finalize_batch n={} rows={} ms={}", batch_n, written, write_ms),
                 {{"folder_id", std::to_string(folder_id)},
                  {"batch_n", std::to_string(batch_n)},
                  {"batch_rows", std::to_string(written)},
                  {"write_ms", std::to_string(write_ms)}});
}

}  // namespace

db::LibResult<BatchOutcome> Materializer::materialize_staged_batch(std::int64_t folder_id,
                                                                   std::optional<std::string> created_before,
                                                                   std::uint32_t batch_rows,
                                                                   bool ready_only) {
    const std::uint32_t cap = batch_rows > 0 ? batch_rows : timings_.batch_rows;
    const BatchReader reader{library_, state_, walked_, timings_, ready_only};
    // The batch read ahead, when it is this folder's next one; a batch
    // read ahead that comes back empty says nothing of rows staged since
    // before it, so the folder is read from its first row again.
    std::optional<db::LibResult<PreparedBatch>> taken;
    std::optional<std::pair<std::int64_t, std::int64_t>> taken_stamp;
    if (auto ahead = std::exchange(ahead_, nullptr)) {
        auto got = ahead->batch.get();
        if (ahead->folder_id == folder_id && ahead->created_before == created_before && ahead->cap == cap &&
            ahead->changes && got && !got->empty()) {
            taken = std::move(got);
            taken_stamp = std::pair{ahead->data_version, *ahead->changes};
        }
    }
    if (!taken) taken = reader.read(folder_id, created_before, cap, 0);
    if (!*taken) return std::unexpected(taken->error());
    if ((*taken)->empty()) return BatchOutcome{0, false};

    auto write_started = Clock::now();
    auto guard = library_.try_write_conn_bounded(timings_.write_wait);
    if (!guard || !guard->timed()) return BatchOutcome{0, true};
    db::Database& conn = guard->conn();
    const auto version = db::data_version(conn);
    if (taken_stamp &&
        (!version || *version != taken_stamp->first || conn.total_changes() != taken_stamp->second)) {
        // Written to since it was read ahead: read again, under the lock.
        taken = reader.read(folder_id, created_before, cap, 0);
        if (!*taken) return std::unexpected(taken->error());
        if ((*taken)->empty()) return BatchOutcome{0, false};
    }
    PreparedBatch& prepared = **taken;
    const auto& batch = prepared.records;
    const auto& undecodable = prepared.undecodable;
    // Rows left staged lie behind a batch read ahead: a ready-only batch
    // reads its rows when asked.
    if (version && !ready_only) {
        auto next = std::make_unique<Ahead>();
        next->folder_id = folder_id;
        next->created_before = created_before;
        next->cap = cap;
        next->data_version = *version;
        try {
            next->batch = std::async(std::launch::async,
                                     [reader, folder_id, created_before, cap, after = prepared.last_file_id] {
                                         return reader.read(folder_id, created_before, cap, after);
                                     });
            ahead_ = std::move(next);
        } catch (const std::system_error&) {
            // No thread to spare: the next batch is read when it is asked for.
        }
    }
    // A batch that is not written leaves its rows staged: the batch after
    // it is read again from the folder's first row.
    struct DropAhead {
        std::unique_ptr<Ahead>& ahead;
        bool written = false;
        ~DropAhead() {
            if (!written) ahead.reset();
        }
    } drop{ahead_};
    if (auto w = write_batch(conn, folder_id, batch, undecodable, artwork_, extraction_settled_); !w)
        return db::sql_fail(w.error());
    if (ahead_) ahead_->changes = conn.total_changes();
    drop.written = true;
    guard.reset();
    const std::uint32_t written = sat32(batch.size());
    record_batch(state_, walked_, timings_, folder_id, written, write_started);
    auto conn_r = library_.read_conn();
    auto left = has_staged_rows(*conn_r, folder_id, created_before);
    if (!left) return db::sql_fail(left.error());
    return BatchOutcome{written, *left};
}

}  // namespace velmora::engine::tags
