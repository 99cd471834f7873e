// Album removal and deletion: the album, its tracks and the file rows only
// they used leave the catalog in one transaction (so a failure leaves the
// album whole), then its artwork when no album uses it any more and the
// artists nothing names. Remove also clears the files' scan jobs and the
// tracks' stable identifiers; delete leaves them and forgives a file row it
// cannot delete. A file row whose remaining tracks cannot be counted stays.
#include <fmt/format.h>

#include "app/desktop_library.hpp"
#include "app/library_command_log.hpp"
#include "app/library_maintenance.hpp"
#include "app/library_sources_file.hpp"
#include "engine/db/catalog_additions.hpp"
#include "engine/db/schema_probe.hpp"
#include "engine/db/stable_ids.hpp"
#include "library/maintenance/cleanup.hpp"

namespace velmora::app {

// What drop_album hands back to the two commands. The counts start at zero, so a step that is
// skipped reports 0: scan_jobs_cleared stays 0 for a delete, and artwork_pruned is either 0 or 1.
struct LibraryMaintenance::AlbumRows {
    std::int64_t tracks_deleted = 0;
    std::int64_t files_deleted = 0;
    std::int64_t scan_jobs_cleared = 0;
    std::int64_t artwork_pruned = 0;
    std::int64_t catalog_version = 0;
};

// Shared body of remove_album (remove is true) and delete_album (remove is false). It works in two
// phases on one connection: the transaction in the inner block, then the artwork and artist
// cleanup after the commit. An error from the second phase is returned although the album has
// already left the catalog.
core::Result<LibraryMaintenance::AlbumRows> LibraryMaintenance::drop_album(const std::string& id,
                                                                           bool remove) {
    auto conn = library_.catalog().write_path().open_catalog_write_connection();
    if (!conn) return std::unexpected(conn.error());
    auto& db = *conn;
    // Three outcomes are told apart: the lookup failed, it found nothing, or it gave the row id
    // that the later statements use. The first two end here, before a transaction is opened.
    auto found = engine::db::resolve_stable_id_or_alias(db, "album", id);
    if (!found) return std::unexpected(found.error());
    if (!*found) return core::fail(fmt::format("album not found for id '{}'", id));
    const std::int64_t album = **found;
    AlbumRows out;
    std::optional<std::int64_t> artwork;
    {
        // Immediate mode takes SQLite's write lock at the start, so no other writer can change the
        // album between the reads below and the deletes. Each early return in this block leaves
        // without a commit.
        auto tx = engine::db::Transaction::begin(db, engine::db::Transaction::Mode::Immediate);
        if (!tx) return core::fail(fmt::format("delete album failed: {}", tx.error().message));
        // Read now because the album row is gone by the time the artwork is looked at. No row, or
        // a value that is not an integer, leaves `artwork` empty and the artwork step is skipped.
        auto art = db.query_value("SELECT artwork_id FROM albums WHERE id = ?1", {album});
        if (!art) return core::fail(fmt::format("album artwork_id read failed: {}", art.error().message));
        if (*art)
            if (auto* v = std::get_if<std::int64_t>(&**art)) artwork = *v;
        // The tracks are the only link from the album to its files here, so the ids are gathered
        // before the tracks go. DISTINCT matters when several tracks share one file: twelve tracks
        // cut from one file give one id, which is then counted and deleted once.
        std::vector<std::int64_t> files;
        {
            auto st =
                db.prepare("SELECT DISTINCT file_id FROM tracks WHERE album_id = ?1 AND file_id IS NOT NULL");
            if (!st) return core::fail(fmt::format("prepare album file ids failed: {}", st.error().message));
            if (auto b = st->bind(1, album); !b)
                return core::fail(fmt::format("query album file ids failed: {}", b.error().message));
            if (auto walked = for_each_row(*st,
                                           [&](auto& row) {
                                               if (auto f = row.opt_int64(0)) files.push_back(*f);
                                           });
                !walked)
                return core::fail(fmt::format("query album file ids failed: {}", walked.error().message));
        }
        if (remove)
            for (const auto f : files) {
                auto r = db.execute("DELETE FROM scan_jobs WHERE file_id = ?1", {f});
                if (!r)
                    return core::fail(
                        fmt::format("clear scan_jobs for file {} failed: {}", f, r.error().message));
                out.scan_jobs_cleared += *r;
            }
        // The table is probed first, since a DELETE on a table the catalog does not have would
        // fail the whole removal. This must come before the tracks are deleted, because the
        // subquery finds the track ids through them.
        if (engine::db::catalog_table_exists(db, "track_artists")) {
            auto r = db.execute(
                "DELETE FROM track_artists WHERE track_id IN (SELECT id FROM tracks WHERE album_id = ?1)",
                {album});
            if (!r) return core::fail(fmt::format("delete track_artists failed: {}", r.error().message));
        }
        // Same order rule: once the tracks are deleted, the subquery would match nothing and the
        // identifiers would stay behind.
        if (remove) {
            auto r = db.execute(
                "DELETE FROM stable_ids WHERE entity_type = 'track' AND row_id IN (SELECT id FROM tracks "
                "WHERE "
                "album_id = ?1)",
                {album});
            if (!r) return core::fail(fmt::format("delete track stable_ids failed: {}", r.error().message));
        }
        auto tracks = db.execute("DELETE FROM tracks WHERE album_id = ?1", {album});
        if (!tracks) return core::fail(fmt::format("delete album tracks failed: {}", tracks.error().message));
        out.tracks_deleted = *tracks;
        // The count is taken after this album's tracks are gone, so it shows only other users. If
        // file 7 also backs a track of another album, the count is 1 and the row stays; at 0 it
        // goes.
        for (const auto f : files) {
            // Only a file no other track uses goes; an unreadable count keeps it.
            auto left = db.query_int("SELECT COUNT(*) FROM tracks WHERE file_id = ?1", {f});
            if (!left || *left != 0) continue;
            auto r = db.execute("DELETE FROM files WHERE id = ?1", {f});
            if (!r) {
                // A remove gives up the whole transaction here. A delete moves on to the next
                // file, still commits, and does not count this row in files_deleted.
                if (remove)
                    return core::fail(fmt::format("delete file row {} failed: {}", f, r.error().message));
                continue;
            }
            out.files_deleted += *r;
        }
        auto gone = db.execute("DELETE FROM albums WHERE id = ?1", {album});
        if (!gone) return core::fail(fmt::format("delete album failed: {}", gone.error().message));
        (void)db.execute("DELETE FROM stable_ids WHERE entity_type = 'album' AND row_id = ?1", {album});
        if (auto c = tx->commit(); !c)
            return core::fail(fmt::format("delete album failed: {}", c.error().message));
    }
    // Runs after the commit, when the album's own reference no longer counts. The artwork folders
    // are located from the directory that holds the sources file.
    if (artwork) {
        const auto before = db.query_int("SELECT COUNT(*) FROM artwork WHERE id = ?1", {*artwork});
        if (auto st = library::delete_unreferenced_artwork(
                db, *artwork, library::ArtworkFolders::for_support_dir(sources_.path().parent_path()));
            !st)
            return std::unexpected(st.error());
        const auto after = db.query_int("SELECT COUNT(*) FROM artwork WHERE id = ?1", {*artwork});
        // The cleanup call's status is used only for errors, so the row is counted before and
        // after. 1 then 0 reports one pruned; 1 then 1, as when another album shares the artwork,
        // reports none. An unreadable first count reports none, an unreadable second one counts as
        // gone.
        out.artwork_pruned = before && *before > 0 && (!after || *after == 0) ? 1 : 0;
    }
    if (auto artists = library::prune_orphan_artists(db); !artists) return std::unexpected(artists.error());
    // The version is only read here, after the cleanup, so the page gets the number as it stands
    // at the end.
    auto version = engine::db::read_catalog_version(db);
    if (!version) return std::unexpected(version.error());
    out.catalog_version = *version;
    return out;
}

// The work sits in a lambda so that each of its returns passes through run.finish, which logs the
// outcome and the duration. The summary line is written only on success.
core::Result<commands::AlbumRemoveResult> LibraryMaintenance::remove_album(const std::string& id) {
    LibraryCommandRun run("local_library_remove_album");
    auto body = [&]() -> core::Result<commands::AlbumRemoveResult> {
        auto rows = drop_album(id, true);
        if (!rows) return std::unexpected(rows.error());
        VLOG_INFO(
            kLibraryCommandsTarget,
            "[local_library] remove_album id={} tracks_deleted={} files_deleted={} scan_jobs_cleared={} "
            "catalog_version={}",
            id, rows->tracks_deleted, rows->files_deleted, rows->scan_jobs_cleared, rows->catalog_version);
        return commands::AlbumRemoveResult{id,
                                           rows->tracks_deleted,
                                           rows->files_deleted,
                                           rows->scan_jobs_cleared,
                                           rows->artwork_pruned,
                                           rows->catalog_version};
    };
    return run.finish(body());
}

// The result carries no scan job count, because that step does not run when `remove` is false.
core::Result<commands::AlbumDeleteResult> LibraryMaintenance::delete_album(const std::string& id) {
    LibraryCommandRun run("local_library_delete_album");
    auto body = [&]() -> core::Result<commands::AlbumDeleteResult> {
        auto rows = drop_album(id, false);
        if (!rows) return std::unexpected(rows.error());
        return commands::AlbumDeleteResult{id, rows->tracks_deleted, rows->files_deleted,
                                           rows->artwork_pruned, rows->catalog_version};
    };
    return run.finish(body());
}

}  // namespace velmora::app
