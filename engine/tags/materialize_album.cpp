// The album a materialised record joins: a user's edit, a replaced track's
// album, the album of its identity key, a keyless album of its title and
// artist, or a new one.
#include <variant>

#include "core/text.hpp"
#include "engine/db/path_key.hpp"
#include "engine/identity/album_edits.hpp"
#include "engine/identity/identity_key.hpp"
#include "engine/tags/materialize_batch.hpp"
#include "engine/tags/row_helpers.hpp"

namespace velmora::engine::tags::batch_write {

using identity::is_various_artists_name;
using staged_batch::row_title;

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

std::array<db::SqlValue, 8> album_tag_values(const StagedTrackTags& r, std::string_view title) {
    return {resolve_album_sort_title(r, title), opt(album_year(r)),
            opt(release_date_text(r)),          opt(r.original_date),
            opt(r.musicbrainz_release_id),      opt(r.musicbrainz_release_group_id),
            opt(r.replaygain_album_gain),       opt(r.replaygain_album_peak)};
}

namespace {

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

}  // namespace

const std::string& album_identity_key(BatchMemo& memo, const StagedTrackTags& r, const std::string& title,
                                      std::int64_t artist_id, std::int64_t disc) {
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

namespace {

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

// A file read again whose key tags (album, album artist, disc, year,
// release group, medium) did not change stays in the album its track is
// in. The passes may have put the track where its tags alone no longer
// lead (a split disc's row, a compilation keyed by its last disc), and the
// album holding the key its tags give is then another one of that title.
// The disc is the track's own; the rest is read from the album's key, a
// compilation's title by its base title (its discs' titles differ).
struct KeptAlbum {
    std::int64_t id = 0;
    bool same_title = false;
};

db::SqlResult<std::optional<KeptAlbum>> unchanged_track_album(db::Database& conn, BatchMemo& memo,
                                                              const Prepared& p, const std::string& title,
                                                              std::int64_t artist_id) {
    auto st = conn.prepare_cached(
        "SELECT t.album_id, t.disc_number, a.identity_key, a.title, ar.name FROM tracks t JOIN albums a ON "
        "a.id = t.album_id LEFT JOIN artists ar ON ar.id = a.album_artist_id WHERE t.file_id = ?1");
    if (!st) return std::unexpected(st.error());
    TRY_SQL(st->bind(1, p.file_id));
    struct Current {
        std::int64_t album = 0;
        std::optional<std::int64_t> disc;
        std::optional<std::string> key, artist;
        std::string title;
    };
    auto current = one_row(*st, [](auto& row) {
        return Current{row.int64(0), row.opt_int64(1), row.opt_text(2), row.opt_text(4), row.text(3)};
    });
    if (!current) return std::unexpected(current.error());
    if (!*current || !(*current)->key || (*current)->disc != p.tags.disc_number)
        return std::optional<KeptAlbum>{};
    const Current& c = **current;
    const bool compilation = c.artist && is_various_artists_name(*c.artist);
    const std::string& key = album_identity_key(memo, p.tags, title, artist_id);
    if (!identity::same_key_but_disc(*c.key, key, compilation)) return std::optional<KeptAlbum>{};
    if (compilation && identity::compilation_base_title(c.title) != identity::compilation_base_title(title))
        return std::optional<KeptAlbum>{};
    return std::optional<KeptAlbum>(KeptAlbum{c.album, c.title == title});
}

}  // namespace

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
    if (has_track) {
        auto kept = unchanged_track_album(conn, memo, p, title, artist_id);
        if (!kept) return std::unexpected(kept.error());
        if (*kept) {
            // A row titled otherwise (a split disc's, a compilation's) keeps
            // its own sort title, as the split or the merge made it.
            if ((*kept)->same_title) TRY_SQL(apply_album_tags(conn, memo, (*kept)->id, title, r, now));
            return ResolvedAlbum{(*kept)->id};
        }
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

db::SqlResult<bool> album_edited(db::Database& conn, BatchMemo& memo, std::int64_t album_id) {
    if (auto it = memo.album_edited.find(album_id); it != memo.album_edited.end()) return it->second;
    auto edited = conn.query_int("SELECT COALESCE(user_edited, 0) FROM albums WHERE id = ?1", {album_id});
    if (!edited) return std::unexpected(edited.error());
    return memo.album_edited.emplace(album_id, *edited != 0).first->second;
}

db::SqlStatus recount_album(db::Database& conn, std::int64_t album_id, const std::string& now) {
    TRY_SQL(conn.execute(
        "UPDATE albums SET track_count = n.tracks, disc_count = n.discs, updated_at = ?2 FROM (SELECT "
        "COUNT(*) AS tracks, MAX(disc_number) AS discs FROM tracks WHERE album_id = ?1 AND status = "
        "'present') AS n WHERE albums.id = ?1 AND (albums.track_count IS NOT n.tracks OR albums.disc_count "
        "IS NOT n.discs)",
        {album_id, now}));
    return {};
}

}  // namespace velmora::engine::tags::batch_write
