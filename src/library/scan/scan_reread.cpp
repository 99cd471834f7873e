// The album re-read: the album's own files read again from disk, without a
// scan of the sources that hold them. Only the directories that hold the
// album's present files are walked (their new files too, nothing below
// them); the passes a scan runs after materialising (compilation merge,
// disc split, repairs, stable identifiers) run over the albums of those
// directories, and an album whose tracks moved to another row keeps the
// identifier the page knows it by.
#include <set>

#include "engine/db/stable_ids.hpp"
#include "engine/tags/materialize.hpp"
#include "library/scan/scan_passes.hpp"
#include "library/scan/scan_run_state.hpp"

namespace velmora::library {
namespace {

// The directories that hold the album's present files, per folder (as path keys).
using AlbumDirectories = std::map<std::int64_t, std::set<std::string>>;

// The album's present files, per folder.
using AlbumFiles = std::map<std::int64_t, std::vector<std::int64_t>>;

// The directories, and the album's present files in `files`.
core::Result<AlbumDirectories> album_directories(const engine::db::LocalLibrary& lib, std::int64_t album_id,
                                                 AlbumFiles& files) {
    auto conn = lib.read_conn();
    auto st = conn->prepare(
        "SELECT f.folder_id, f.absolute_path, f.id FROM tracks t INNER JOIN files f ON f.id = t.file_id "
        "WHERE t.album_id = ?1 AND t.status = 'present' AND f.status = 'present'");
    if (!st) return core::fail(st.error().message);
    if (auto b = st->bind(1, album_id); !b) return core::fail(b.error().message);
    AlbumDirectories out;
    auto walked = engine::db::for_each_row(*st, [&](auto& row) {
        const fs::path file(row.text(1));
        out[row.int64(0)].insert(engine::db::path_key_for(file.parent_path().native()));
        files[row.int64(0)].push_back(row.int64(2));
    });
    if (!walked) return core::fail(walked.error().message);
    return out;
}

// Present tracks whose files lie directly in the directories: track, album.
core::Result<std::map<std::int64_t, std::int64_t>> tracks_in_directories(const engine::db::LocalLibrary& lib,
                                                                         const AlbumDirectories& dirs) {
    auto conn = lib.read_conn();
    std::map<std::int64_t, std::int64_t> out;
    for (const auto& [folder, keys] : dirs)
        for (const auto& dir : keys) {
            // Every key under "dir/" sorts between "dir/" and "dir0" ('0' follows '/');
            // a status or folder index would read every present file or track.
            auto st = conn->prepare_cached(
                "SELECT t.id, t.album_id, f.path_key FROM files f CROSS JOIN tracks t ON t.file_id = f.id "
                "WHERE f.path_key > ?1 AND f.path_key < ?2 AND +f.folder_id = ?3 AND +f.status = 'present' "
                "AND +t.status = 'present' AND +t.album_id IS NOT NULL");
            if (!st) return core::fail(st.error().message);
            const engine::db::SqlValue params[] = {dir + "/", dir + "0", folder};
            if (auto b = st->bind_all(params); !b) return core::fail(b.error().message);
            auto walked = engine::db::for_each_row(*st, [&](auto& row) {
                const auto key = row.text(2);
                if (key.find('/', dir.size() + 1) == std::string::npos) out[row.int64(0)] = row.int64(1);
            });
            if (!walked) return core::fail(walked.error().message);
        }
    return out;
}

// Whether any of the album's files the re-read began with is still present.
core::Result<bool> any_file_present(const engine::db::LocalLibrary& lib,
                                    const std::vector<std::int64_t>& files) {
    auto n = lib.read_conn()->query_int(
        "SELECT EXISTS (SELECT 1 FROM files WHERE id IN (SELECT value FROM json_each(?1)) AND status = "
        "'present')",
        {engine::db::json_int_array(files)});
    if (!n) return core::fail(n.error().message);
    return *n != 0;
}

std::vector<std::int64_t> albums_of(const std::map<std::int64_t, std::int64_t>& tracks) {
    std::set<std::int64_t> ids;
    for (const auto& [track, album] : tracks) ids.insert(album);
    return {ids.begin(), ids.end()};
}

// The albums of the re-read directories as they are now; none on an error.
std::vector<std::int64_t> current_scope(const engine::db::LocalLibrary& lib, const AlbumDirectories& dirs) {
    auto now = tracks_in_directories(lib, dirs);
    if (now) return albums_of(*now);
    VLOG_WARN(kTarget, "[local-core] reread album scope query failed: {}", now.error().message);
    return {};
}

struct Carried {
    std::int64_t holder = 0;  // the row that now holds the re-read album
    bool emptied = false;     // an album of the directories was left without tracks
};

// Albums of the directories before the re-read whose tracks all went to
// one other row keep their identifiers there.
Carried carry_moved_album_ids(const engine::db::LocalLibrary& lib, std::int64_t album_id,
                              const std::map<std::int64_t, std::int64_t>& before,
                              std::int64_t last_album_before) {
    std::map<std::int64_t, std::vector<std::int64_t>> tracks_of;
    for (const auto& [track, album] : before) tracks_of[album].push_back(track);
    Carried out{album_id};
    auto conn = lib.write_conn();
    for (const auto& [old_album, tracks] : tracks_of) {
        auto kept = conn->query_int(
            "SELECT EXISTS (SELECT 1 FROM tracks WHERE album_id = ?1 AND status = 'present')", {old_album});
        if (!kept || *kept) continue;
        out.emptied = true;
        auto now = engine::db::query_int_column(
            *conn,
            "SELECT DISTINCT album_id FROM tracks WHERE id IN (SELECT value FROM json_each(?1)) AND "
            "status = 'present' AND album_id IS NOT NULL",
            std::vector<engine::db::SqlValue>{engine::db::json_int_array(tracks)});
        if (!now || now->size() != 1) continue;
        const std::int64_t target = now->front();
        auto carried =
            engine::db::carry_album_stable_id(*conn, old_album, target, target > last_album_before);
        if (!carried) {
            VLOG_WARN(kTarget, "[local-core] reread_album id carry failed: {}", carried.error().message);
            continue;
        }
        VLOG_INFO(kTarget, "[local-core] reread_album album {} now row {} (id {})", old_album, target,
                  carried->value_or("none"));
        if (old_album == album_id) out.holder = target;
    }
    return out;
}

// Whether an album of the scope or one of its tracks has no identifier yet
// (a row the disc split made); an error counts as yes.
bool lacks_stable_ids(const engine::db::LocalLibrary& lib, const std::vector<std::int64_t>& scope) {
    if (scope.empty()) return false;
    auto n = lib.read_conn()->query_int(
        "SELECT EXISTS (SELECT 1 FROM albums a WHERE a.id IN (SELECT value FROM json_each(?1)) AND NOT "
        "EXISTS "
        "(SELECT 1 FROM stable_ids s WHERE s.entity_type = 'album' AND s.row_id = a.id)) OR EXISTS (SELECT 1 "
        "FROM tracks t WHERE t.album_id IN (SELECT value FROM json_each(?1)) AND NOT EXISTS (SELECT 1 FROM "
        "stable_ids s WHERE s.entity_type = 'track' AND s.row_id = t.id))",
        {engine::db::json_int_array(scope)});
    return !n || *n != 0;
}

// The passes a scan runs once its rows are materialised, over the albums of
// the re-read directories: materialising joins every disc of a set and
// every part of a compilation into one album again.
void reread_repairs(const engine::db::LocalLibrary& lib, const AlbumDirectories& dirs,
                    const engine::scanner::ScanPacing& pacing, RereadAlbumSummary& out) {
    auto scope = current_scope(lib, dirs);
    VLOG_INFO(kTarget, "[local-core] reread_album scoped post-scan: {} album(s) across {} folder(s)",
              scope.size(), out.folder_ids.size());
    if (scope.empty()) return;
    if (auto n = lib.repair_va_misfiled_albums(engine::db::AlbumScope(scope)); !n) {
        VLOG_WARN(kTarget, "[local-core] reread_album VA repair failed: {}", n.error().text());
    } else {
        out.albums_repaired = *n;
        if (*n)
            VLOG_INFO(
                kTarget,
                "[local-core] reread_album repaired {} album(s) misfiled under Various Artists (scoped)", *n);
    }
    if (auto n = lib.detect_compilations(engine::db::AlbumScope(scope)); !n)
        VLOG_WARN(kTarget, "[local-core] reread_album compilation merge failed: {}", n.error().text());
    scope = current_scope(lib, dirs);
    if (auto n = lib.split_albums_by_disc(engine::db::AlbumScope(scope)); !n)
        VLOG_WARN(kTarget, "[local-core] reread_album multi-disc split failed: {}", n.error().text());
    scope = current_scope(lib, dirs);
    if (auto r = lib.clear_stale_cover_urls(engine::db::AlbumScope(scope)); !r)
        VLOG_WARN(kTarget, "[local-core] reread_album artwork repair failed: {}", r.error().text());
    else if (r->repaired || r->enrichment_overwrites_reverted)
        VLOG_INFO(kTarget, "[local-core] reread_album artwork precedence repaired={} reverted={} (scoped)",
                  r->repaired, r->enrichment_overwrites_reverted);
    // A merged or split album is a new row without a cover: the scan's
    // extraction pass gives it its own back.
    if (auto st = run_artwork_post_path_repair(lib, pacing, engine::db::AlbumScope(scope)); !st)
        VLOG_WARN(kTarget, "[local-core] reread_album artwork extraction failed: {}", st.error().message);
}

}  // namespace

core::Result<RereadAlbumSummary> ScanRun::reread_album(std::int64_t album_id) {
    // A re-read under a running scan would race its walk and drain over the
    // same folders.
    if (state_.command_in_flight.load() || state_.active_runs.load() != 0 || state_.is_scan_lock_held())
        return core::fail(kRereadDuringScan);
    state_.active_runs.fetch_add(1);
    struct Done {
        ScanState& s;
        ~Done() { s.active_runs.fetch_sub(1); }
    } done{state_};

    auto engine = core_.ensure_local_core();
    if (!engine) return core::fail(engine.error().message);
    const auto& lib = (*engine)->library();
    RereadAlbumSummary out;
    out.album_id = album_id;
    out.album_row = album_id;
    {
        auto conn = lib.read_conn();
        const engine::db::SqlValue id[] = {album_id};
        auto rows =
            engine::db::query_int_column(*conn,
                                         "SELECT DISTINCT f.folder_id\n             FROM tracks t\n          "
                                         "   INNER JOIN files f ON f.id = "
                                         "t.file_id\n             WHERE t.album_id = ?1\n               AND "
                                         "t.status = 'present'\n          "
                                         "     AND f.status = 'present'\n             ORDER BY f.folder_id",
                                         id);
        if (!rows) return core::fail(fmt::format("folder_ids_for_album failed: {}", rows.error().message));
        out.folder_ids = std::move(*rows);
    }
    if (out.folder_ids.empty())
        return core::fail(fmt::format("album {} has no present files — nothing to reread", album_id));
    AlbumFiles album_files;
    auto dirs = album_directories(lib, album_id, album_files);
    if (!dirs) return core::fail(fmt::format("folder_ids_for_album failed: {}", dirs.error().message));
    auto before = tracks_in_directories(lib, *dirs);
    if (!before) return core::fail(fmt::format("folder_ids_for_album failed: {}", before.error().message));
    auto last_album = lib.read_conn()->query_int("SELECT COALESCE(MAX(id), 0) FROM albums");
    if (!last_album)
        return core::fail(fmt::format("folder_ids_for_album failed: {}", last_album.error().message));
    VLOG_INFO(kTarget, "[local-core] reread_album album_id={} folder_ids=[{}]", album_id,
              fmt::join(out.folder_ids, ", "));
    (void)engine::db::retry_tag_error_skips_for_folders(lib, out.folder_ids);
    // One probe cache for the reread's folders, as for one scan.
    auto art_cache = std::make_shared<engine::scanner::WalkArtProbeCache>();
    std::vector<std::int64_t> walked_files;  // the album's files in folders walked to the end
    for (auto folder : out.folder_ids) {
        scan_progress_.mark_idle();
        engine::jobs::FolderScanOptions options;
        options.relinker = &(*engine)->content_relink();
        options.artwork = (*engine)->walk_artwork();
        options.art_cache = art_cache;
        options.heartbeat = heartbeat_;
        options.pacing = &state_.pacing();
        options.directories.emplace();
        if (auto it = dirs->find(folder); it != dirs->end())
            for (const auto& dir : it->second) options.directories->emplace_back(dir);
        auto r = engine::jobs::run_folder_scan(lib, scan_progress_, (*engine)->io_helpers(), folder, 2, true,
                                               options);
        if (!r)
            return core::fail(
                fmt::format("force retag scan for folder {} failed: {}", folder, r.error().text()));
        out.files_updated +=
            static_cast<std::uint64_t>(std::max<std::int64_t>(r->files_added + r->files_updated, 0));
        // A walk that found nothing of a source it could not reach closes
        // its run cancelled: none of the album's files there was found.
        if (r->status != "cancelled")
            if (auto it = album_files.find(folder); it != album_files.end())
                walked_files.insert(walked_files.end(), it->second.begin(), it->second.end());
        VLOG_INFO(kTarget, "[local-core] reread_album folder_id={} added={} updated={} skipped={}", folder,
                  r->files_added, r->files_updated, r->files_skipped);
    }
    // The walks marked what vanished from the directories missing; when that
    // was all of the album, there is nothing here to read.
    auto found = any_file_present(lib, walked_files);
    if (!found) return core::fail(fmt::format("reread_album file check failed: {}", found.error().message));
    if (!*found) {
        VLOG_WARN(kTarget, "[local-core] reread_album album_id={}: none of its files is where it was",
                  album_id);
        return core::fail(kRereadFilesGone);
    }
    if (auto r = engine::jobs::reclaim_orphaned_running_jobs(lib); !r)
        return core::fail(fmt::format("reclaim running jobs failed: {}", r.error().text()));
    const engine::jobs::JobHandlers handlers{
        .io = (*engine)->io_helpers(),
        .read_tags = engine_job_handler<engine::tags::ReadTagsJobHandler>(
            *engine, (*engine)->tag_reading().jobs(), handed_artwork_probes(**engine, art_cache)),
        .artwork = artwork_job_handler(*engine),
        .hash_file = hash_job_handler(*engine),
        .pacing = &state_.pacing()};
    for (std::uint32_t failures = 0; failures < timings_.reread_failure_limit;) {
        auto ran = engine::jobs::drain_jobs_serially(lib, handlers, out.folder_ids, timings_.jobs);
        if (!ran) {
            VLOG_WARN(kTarget, "[local-core] reread_album job error: {}", ran.error().text());
            ++failures;
            continue;
        }
        if (!*ran) break;
        failures = 0;
        ++out.jobs_processed;
    }
    // The tags read stay staged until materialised: without this the album
    // would keep its old tags until some later scan.
    // Bounded steps, as a scan's: the sweep counts every album of the folders.
    std::uint64_t staged_rows = 0;
    for (;;) {
        auto m =
            (*engine)->tag_reading().materializer().materialize_staged_folders_bounded(out.folder_ids, 2000);
        if (!m) return core::fail(fmt::format("materialize re-read tags failed: {}", m.error().text()));
        if (*m == 0) break;
        staged_rows += *m;
    }
    VLOG_INFO(kTarget, "[local-core] reread_album materialized staged_rows={}", staged_rows);
    reread_repairs(lib, *dirs, state_.pacing(), out);
    const auto carried = carry_moved_album_ids(lib, album_id, *before, *last_album);
    out.album_row = carried.holder;
    // An album left without tracks is what leaves orphans behind; the
    // cleanup reads the whole catalog, so it waits for one.
    if (catalog_ && carried.emptied) {
        if (auto pruned = catalog_->orphan_catalog_cleanup(); !pruned)
            VLOG_WARN(kTarget, "[local-core] reread_album orphan cleanup failed: {}", pruned.error().message);
        else
            out.orphans_pruned = *pruned;
    }
    // The rows the disc split made have no identifier yet.
    if (catalog_ && lacks_stable_ids(lib, current_scope(lib, *dirs)))
        if (auto st = catalog_->backfill_stable_ids(); !st)
            VLOG_WARN(kTarget, "[local-core] reread_album stable id refresh failed: {}", st.error().text());
    VLOG_INFO(kTarget,
              "[local-core] reread_album complete album_id={} jobs_processed={} albums_repaired={} "
              "orphans_pruned={}",
              album_id, out.jobs_processed, out.albums_repaired, out.orphans_pruned);
    return out;
}

}  // namespace velmora::library
