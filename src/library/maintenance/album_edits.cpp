/*
 * Applies a user's album edit in one transaction and re-arms failed enrichment. apply_album_edit
 * loads the edited album, lets fragment_group find the albums that belong with it, fills the
 * fields left alone from one of them, and passes the ids with the completed edit to the engine's
 * merge. The surviving row's identity key is refreshed and read back before the commit, so the
 * outcome reports what was stored. The enrichment reset clears terminal failures on albums and
 * artists and then queues jobs; run_enrichment_failure_retry wraps it with a connection and a JSON
 * answer.
 */
#include "library/maintenance/album_edits.hpp"

#include <algorithm>

#include "core/engine_event.hpp"
#include "engine/db/library_error.hpp"
#include "engine/db/local_library.hpp"
#include "engine/identity/album_edits.hpp"
#include "engine/identity/album_rows.hpp"
#include "engine/identity/identity_key.hpp"
#include "library/catalog/write_path.hpp"

namespace velmora::library {

namespace db = engine::db;
namespace identity = engine::identity;

namespace {

// The album and every other album of the same normalised title that has a
// present track in one of its directories; ascending ids.
db::SqlResult<std::vector<std::int64_t>> fragment_group(db::Database& conn,
                                                        const identity::AlbumIdentityRow& album) {
    auto dirs = identity::album_track_paths(conn, album.id);
    if (!dirs) return std::unexpected(dirs.error());
    // Without a directory there is nothing to share with another album, so the group is just the
    // album itself.
    if (dirs->empty()) return std::vector<std::int64_t>{album.id};
    const std::string title_key = identity::normalize_identity_text(album.title);
    // Collected first, with the statement confined to its own block, so that it is closed before
    // album_track_paths runs further queries on the same connection.
    std::vector<std::pair<std::int64_t, std::string>> candidates;
    {
        auto st = conn.prepare(
            "SELECT DISTINCT a.id, a.title FROM albums a JOIN tracks t ON t.album_id = a.id "
            "JOIN files f ON f.id = t.file_id WHERE t.status = 'present'");
        if (!st) return std::unexpected(st.error());
        if (auto walked =
                for_each_row(*st, [&](auto& row) { candidates.emplace_back(row.int64(0), row.text(1)); });
            !walked)
            return std::unexpected(walked.error());
    }
    std::vector<std::int64_t> group;
    for (const auto& [id, title] : candidates) {
        // Titles are compared first because the directory look-up costs a call per album; an album
        // with another title is dropped without one.
        if (identity::normalize_identity_text(title) != title_key) continue;
        auto other = identity::album_track_paths(conn, id);
        if (!other) return std::unexpected(other.error());
        // One shared directory is enough: with dirs {A, B}, a candidate in {B, C} joins and one in
        // {C} alone does not.
        if (std::any_of(other->begin(), other->end(),
                        [&](const std::string& d) { return dirs->contains(d); }))
            group.push_back(id);
    }
    // The SELECT has no ORDER BY, so the ascending order is made here; the members and the ids
    // handed to the merge keep it.
    std::sort(group.begin(), group.end());
    return group;
}

}  // namespace

db::LibResult<AlbumEditOutcome> apply_album_edit(db::Database& conn, std::int64_t album_id,
                                                 const AlbumEditRequest& request, const std::string& now) {
    // Immediate: the edit reads before it writes, and a deferred read that a
    // scan's commit overtook could never upgrade ("database is locked" at
    // once); taking the writer first waits its turn within the busy time-out.
    auto tx = db::Transaction::begin(conn, db::Transaction::Mode::Immediate);
    if (!tx) return db::sql_fail(tx.error());
    auto album = identity::load_album_identity_rows(conn, album_id);
    if (!album) return db::sql_fail(album.error());
    std::vector<std::int64_t> group;
    // An unknown album id leaves the group empty; the merge is then called with no ids, and its
    // result decides the answer.
    if (*album) {
        auto g = fragment_group(conn, **album);
        if (!g) return db::sql_fail(g.error());
        group = std::move(*g);
    }
    std::vector<identity::AlbumIdentityRow> members;
    for (auto id : group)
        if (auto row = identity::load_album_identity_rows(conn, id); row && *row)
            members.push_back(std::move(**row));

    // Fields the user left alone come from the member with the most tracks.
    identity::AlbumEdit edit = request;
    if (!members.empty()) {
        // The order puts more tracks first and breaks a tie by the lower id, so the choice does
        // not depend on the list's order. With albums 3 (2 tracks), 7 (9 tracks) and 12 (9
        // tracks), album 7 supplies the missing fields.
        const auto& rep = *std::min_element(members.begin(), members.end(), [](const auto& a, const auto& b) {
            return a.track_count != b.track_count ? a.track_count > b.track_count : a.id < b.id;
        });
        if (!edit.title) edit.title = rep.title;
        if (!edit.year) edit.year = rep.year;
        if (!edit.album_artist_id) edit.album_artist_id = rep.album_artist_id;
    }
    std::vector<std::int64_t> ids;
    for (const auto& m : members) ids.push_back(m.id);
    auto merged = identity::merge_album_into(conn, ids, edit, now);
    if (!merged) return db::sql_fail(merged.error());
    AlbumEditOutcome out;
    out.keeper_album_id = merged->keeper_album_id;
    out.merged_album_ids = merged->merged_album_ids;
    out.tracks_repointed = merged->tracks_repointed;
    // Runs after the merge, because the key has to describe the row as edited, and before the
    // commit, so that the row and its key are stored together.
    if (auto k = identity::refresh_album_identity_key(conn, out.keeper_album_id, now); !k)
        return db::sql_fail(k.error());
    auto key = conn.query_value("SELECT identity_key FROM albums WHERE id = ?1", {out.keeper_album_id});
    if (!key) return db::sql_fail(key.error());
    // A missing row or a key that is not text leaves identity_key as an empty string instead of
    // failing the edit.
    if (*key && std::holds_alternative<std::string>(**key)) out.identity_key = std::get<std::string>(**key);
    // The event below comes after the commit has succeeded, so it reports no edit that was given
    // up.
    if (auto c = tx->commit(); !c) return db::sql_fail(c.error());
    VEVENT_INFO("velmora_local::album_edits", "album_edit_atomic_applied",
                {{"keeper_album_id", std::to_string(out.keeper_album_id)},
                 {"merged", std::to_string(out.merged_album_ids.size())},
                 {"tracks_repointed", std::to_string(out.tracks_repointed)},
                 {"identity_key", out.identity_key}});
    return out;
}

// Rows are picked by a non-null terminal reason; one with failures counted but no such reason
// keeps its count. Both tables are cleared before the backfill, which therefore queues from the
// cleared state.
db::LibResult<std::uint32_t> reset_enrichment_failure_counters(db::Database& conn) {
    const std::string now = db::now_timestamp_text();
    // A table name cannot be bound as an SQL parameter, so it is joined into the text; it comes
    // from this fixed list.
    for (const char* table : {"albums", "artists"}) {
        auto r = conn.execute(std::string("UPDATE ") + table +
                                  " SET enrichment_failure_count = 0, enrichment_terminal_reason = NULL, "
                                  "enrichment_attempted_at = NULL, updated_at = ?1 "
                                  "WHERE enrichment_terminal_reason IS NOT NULL",
                              {now});
        if (!r) return db::sql_fail(r.error());
    }
    auto queued = identity::backfill_enrichment_jobs(conn);
    if (!queued) return db::sql_fail(queued.error());
    return *queued;
}

core::Result<core::Json> run_enrichment_failure_retry(CatalogWritePath& write_path) {
    auto conn = write_path.open_catalog_write_connection();
    if (!conn) return std::unexpected(conn.error());
    auto requeued = reset_enrichment_failure_counters(*conn);
    if (!requeued) return std::unexpected(engine::db::as_error(requeued.error()));
    return core::Json{{"success", true}, {"requeued", *requeued}};
}

}  // namespace velmora::library
