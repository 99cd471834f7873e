#include "engine/scanner/scan_walk.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <unordered_set>

#include "core/engine_event.hpp"
#include "engine/db/path_key.hpp"
#include "engine/db/scan_skips.hpp"
#include "engine/scanner/pacing.hpp"
#include "engine/scanner/progress.hpp"
#include "engine/scanner/walk_applier.hpp"
#include "engine/scanner/walk_batch.hpp"
#include "engine/scanner/walk_prep.hpp"

namespace velmora::engine::scanner {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTarget = "velmora_local::scanner";

std::string secs(Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

constexpr const char* kDirUnreadable = "dir_unreadable";
constexpr const char* kEntryUnreadable = "entry_unreadable";

// Files per write transaction while no page reads the catalog (reads in
// flight cap it at 25 through the pacing). Larger chunks shorten the walk
// but hold the write lock longer against the tag-read drain that runs beside
// it, which then reads fewer files before the walk ends: the scan as a whole
// ended no sooner at 500.
constexpr std::uint64_t kWalkBatchFiles = 100;

// Directories that could not be listed. Each is a recorded skip that keeps
// the run incomplete, so the next scan walks in full and tries it again; a
// directory with an open skip that lists fine now gets its skip resolved.
struct UnreadableDirs {
    std::unordered_set<std::string> open_skips;  // at walk start
    std::unordered_set<std::string> entered;     // of those, entered by this walk
    std::unordered_set<std::string> failed;      // listing failed in this walk
};

UnreadableDirs load_unreadable_dirs(const db::LocalLibrary& lib) {
    UnreadableDirs d;
    auto conn = lib.read_conn();
    auto st = conn->prepare(
        "SELECT file_path FROM scan_skips WHERE resolved_at IS NULL AND reason_code = 'dir_unreadable'");
    if (!st) return d;
    // A failed read keeps the skips read before it.
    (void)for_each_row(*st, [&](auto& row) { d.open_skips.insert(row.text(0)); });
    return d;
}

void record_unreadable_dir(WalkContext& ctx, UnreadableDirs& dirs, const WalkEntry& e) {
    const std::string display = db::display_path(e.path);
    std::string detail = fmt::format("read_dir failed — subtree not indexed ({})", e.message);
    {
        // A directory path: the housekeeping filter of record_scan_skip would drop it.
        auto w = ctx.lib.write_conn();
        (void)db::upsert_scan_skip(*w, ctx.scan_run_id, display, kDirUnreadable, detail,
                                   classify_probe_code(e.code));
    }
    ctx.counts.dirs_skipped += 1;
    dirs.failed.insert(display);
    VEVENT_WARN(kTarget, "walk: dir unreadable — subtree deferred to the next scan",
                {{"dir", display}, {"detail", e.message}});
}

// An entry whose metadata cannot be read (a path longer than the system
// takes, a name it refuses): a skip the page lists, whether it was a file
// or a folder, never a silent gap.
void record_unreadable_entry(WalkContext& ctx, const WalkEntry& e) {
    auto w = ctx.lib.write_conn();
    (void)db::upsert_scan_skip(*w, ctx.scan_run_id, db::display_path(e.path), kEntryUnreadable,
                               fmt::format("metadata unreadable — entry not indexed ({})", e.message),
                               classify_probe_code(e.code));
}

// The folder walked last is done: when every audio file of it is of a
// format the scan does not read, they are counted as left out.
void close_walked_folder(WalkContext& ctx) {
    if (ctx.folder_read == 0 && ctx.folder_unread > 0) {
        auto& counters = ctx.progress.counters();
        counters.unread_left.fetch_add(ctx.folder_unread);
        counters.unread_dirs.fetch_add(1);
        VEVENT_INFO(kTarget, "walk: folder holds only audio of formats the scan does not read",
                    {{"dir", db::display_path(ctx.walked_folder.path)},
                     {"files", std::to_string(ctx.folder_unread)}});
    }
    ctx.folder_read = ctx.folder_unread = 0;
}

// Handles one walk item; an error ends the walk.
// A file entry's path and time are handed on, not copied.
db::LibStatus handle_entry(WalkContext& ctx, UnreadableDirs& dirs, WalkEntry& e, bool retry_pass) {
    switch (e.kind) {
        case WalkEntry::Kind::Dir: {
            auto display = db::display_path(e.path);
            if (dirs.open_skips.count(display)) dirs.entered.insert(display);
            ctx.progress.set_current_path(display);
            if (!retry_pass) VEVENT_DEBUG(kTarget, "walk: entering dir", {{"dir", display}});
            close_walked_folder(ctx);
            ctx.walked_folder = {e.path, std::move(e.modified_at)};
            return {};
        }
        case WalkEntry::Kind::File:
            return walk_prepare(ctx, std::move(e.path), WalkFileMeta{std::move(e.modified_at), e.size_bytes});
        case WalkEntry::Kind::Error:
            if (e.error_kind == WalkErrorKind::DirListingTimedOut) {
                // Only the main pass defers; the retry pass handles it itself.
                defer_timed_out_dir(ctx, e.path, e.message);
                return {};
            }
            if (e.error_kind != WalkErrorKind::EntryMetadataTimedOut &&
                path_vanished(ctx.helpers, e.path, ctx.timings.entry_probe)) {
                // Removed since its folder was listed: gone, not unreadable.
                VEVENT_DEBUG(kTarget, "walk: entry vanished during the walk",
                             {{"path", db::display_path(e.path)}, {"detail", e.message}});
                return {};
            }
            if (e.error_kind == WalkErrorKind::DirListingFailed) {
                record_unreadable_dir(ctx, dirs, e);
                return {};
            }
            ctx.counts.files_failed += 1;
            VEVENT_WARN(kTarget,
                        retry_pass ? "failed to walk entry during dir retry" : "failed to walk entry",
                        {{"path", db::display_path(e.path)}, {"detail", e.message}});
            record_unreadable_entry(ctx, e);
            return {};
    }
    return {};
}

// Lists each directory whose listing timed out once more; one that lists in
// full now has its skip resolved. True when the walk was cancelled meanwhile.
db::LibResult<bool> retry_timed_out_dirs(WalkContext& ctx, UnreadableDirs& unreadable, const WalkIo& io) {
    auto& progress = ctx.progress;
    VEVENT_INFO(kTarget, "walk: bounded dir-timeout retry pass",
                {{"count", std::to_string(ctx.retry_dirs.size())}});
    auto dirs = ctx.retry_dirs;
    for (const auto& dir : dirs) {
        if (progress.cancel_requested()) return true;
        FsWalk retry = ctx.shallow ? FsWalk::for_subtrees(progress, dir, {dir}, ctx.timings.walk_io, io, true)
                                   : FsWalk::for_root(progress, dir, ctx.timings.walk_io, io);
        bool gave_up = false;
        while (auto entry = retry.next()) {
            if (progress.cancel_requested()) return true;
            if (entry->kind == WalkEntry::Kind::Error &&
                entry->error_kind == WalkErrorKind::DirListingTimedOut) {
                VEVENT_WARN(kTarget, "walk: dir retry still timed out",
                            {{"dir", db::display_path(dir)}, {"detail", entry->message}});
                gave_up = true;
                break;
            }
            if (auto r = handle_entry(ctx, unreadable, *entry, true); !r) return std::unexpected(r.error());
        }
        if (!gave_up) {
            (void)db::resolve_scan_skip_for_path(ctx.lib, db::display_path(dir));
            if (ctx.counts.dirs_skipped > INT64_MIN) ctx.counts.dirs_skipped -= 1;
        }
    }
    return false;
}

// Writes what the walk left in its batch, or the empty batch of a walk that
// found no audio file.
db::LibStatus commit_final_batch(WalkContext& ctx) {
    if (!ctx.batch.empty()) {
        VEVENT_INFO(kTarget, "walk: committing partial final batch",
                    {{"batch_count", std::to_string(ctx.batch.size())},
                     {"files_found", std::to_string(ctx.counts.files_found)},
                     {"label", "scan walk final batch"}});
        // A split under write contention leaves its remainder in the batch:
        // keep applying until every file is written, so that none is missing
        // from the catalog and from the seen set when the walk reports done.
        int rounds_without_progress = 0;
        while (!ctx.batch.empty() && !ctx.progress.cancel_requested()) {
            auto before = ctx.batch.size();
            if (auto r = walk_apply(ctx, "scan walk final batch"); !r) return std::unexpected(r.error());
            if (ctx.batch.size() >= before) {
                if (++rounds_without_progress >= 3)
                    return db::lib_fail(db::LibraryError::write_mutex_busy(
                        fmt::format("scan walk final batch deferred: {} files not written (write lock busy)",
                                    ctx.batch.size())));
            } else {
                rounds_without_progress = 0;
            }
        }
    } else if (ctx.counts.files_found == 0) {
        VEVENT_INFO(kTarget, "walk: committing empty batch (no audio files or all skipped)",
                    {{"files_found", "0"}, {"label", "scan walk empty batch"}});
        if (auto r = commit_empty_walk_batch(ctx, "scan walk empty batch"); !r)
            return std::unexpected(r.error());
    }
    return {};
}

}  // namespace

db::LibResult<WalkOutcome> walk_and_apply(const db::LocalLibrary& lib, ScanProgress& progress,
                                          const IoHelpers& helpers, const WalkRequest& req,
                                          const ScannerTimings& timings, const WalkIo& io) {
    WalkContext ctx{.lib = lib,
                    .progress = progress,
                    .helpers = helpers,
                    .root = req.root,
                    .folder_id = req.folder_id,
                    .scan_run_id = req.scan_run_id,
                    .scan_mode = req.scan_mode,
                    .batch_state = WalkBatchState(req.pacing->interactive_batch_cap(kWalkBatchFiles)),
                    .timings = timings,
                    .pacing = req.pacing,
                    .relinker = req.relinker,
                    .artwork = req.artwork,
                    .art_cache = req.art_cache,
                    .heartbeat = req.heartbeat,
                    .changed_folders = req.changed_folders,
                    .move_check = io.entry_metadata};
    ctx.shallow = req.shallow && req.changed_subtrees;
    if (ctx.shallow && req.rest_compared) {
        std::vector<std::string> keys;
        for (const auto& dir : *req.changed_subtrees) keys.push_back(db::path_key_for(dir.native()));
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        ctx.compared_outside = std::move(keys);
    }
    WalkCheckpointer checkpointer(lib, progress, timings);
    ctx.checkpointer = &checkpointer;
    std::optional<WalkApplier> applier;
    try {
        applier.emplace(ctx);
        ctx.applier = &*applier;
    } catch (const std::system_error&) {
        // No thread to spare: the walk writes its batches itself.
    }
    const std::string root_text = db::display_path(req.root);
    VEVENT_INFO(kTarget, "walk: begin — opening batch transaction",
                {{"folder_id", std::to_string(req.folder_id)},
                 {"root", root_text},
                 {"batch_size", std::to_string(kWalkBatchFiles)}});

    progress.set_phase("walk");
    progress.set_current_path(root_text);
    progress.set_walk_start_now();
    progress.open_walk_listing();
    // However the walk ends, what it listed is all it lists.
    struct ListingClose {
        ScanProgress& p;
        ~ListingClose() { p.close_walk_listing(); }
    } listing_close{progress};
    auto& counters = progress.counters();
    counters.entries_seen = 0;
    counters.audio_files = 0;
    counters.iso_skipped = 0;
    UnreadableDirs unreadable = load_unreadable_dirs(lib);
    const auto started = Clock::now();
    auto heartbeat_at = started;
    bool cancelled = false;

    FsWalk walker = req.changed_subtrees ? FsWalk::for_subtrees(progress, req.root, *req.changed_subtrees,
                                                                timings.walk_io, io, ctx.shallow)
                                         : FsWalk::for_root(progress, req.root, timings.walk_io, io);
    walker.share_run_dirs(req.run_dirs);
    while (auto entry = walker.next()) {
        auto now = Clock::now();
        if (now - heartbeat_at >= timings.heartbeat) {
            VEVENT_INFO(kTarget, "walk: heartbeat",
                        {{"path", progress.current_path()},
                         {"entries_seen", std::to_string(counters.entries_seen.load())},
                         {"audio_files", std::to_string(counters.audio_files.load())},
                         {"batch_pending", std::to_string(ctx.batch.size())},
                         {"elapsed_secs", secs(now - started)}});
            heartbeat_at = now;
        }
        if (progress.cancel_requested()) {
            cancelled = true;
            break;
        }
        counters.entries_seen.fetch_add(1);
        if (auto r = handle_entry(ctx, unreadable, *entry, false); !r) return std::unexpected(r.error());
        // The next listing may take long (a slow share): what this one held
        // is all its folder holds.
        if (walker.between_listings()) progress.pass_walk_listing();
    }
    if (progress.cancel_requested()) cancelled = true;
    close_walked_folder(ctx);

    if (!cancelled && !ctx.retry_dirs.empty()) {
        auto r = retry_timed_out_dirs(ctx, unreadable, io);
        if (!r) return std::unexpected(r.error());
        cancelled = *r;
    }

    close_walked_folder(ctx);
    if (!cancelled)
        for (const auto& dir : unreadable.entered)
            if (!unreadable.failed.count(dir)) (void)db::resolve_scan_skip_for_path(lib, dir);

    progress.set_phase("commit");
    if (applier) {
        ctx.applier = nullptr;
        if (auto r = applier->finish(ctx); !r) return std::unexpected(r.error());
    }
    if (auto r = commit_final_batch(ctx); !r) return std::unexpected(r.error());
    if (progress.cancel_requested()) cancelled = true;

    auto elapsed = Clock::now() - started;
    VEVENT_INFO(kTarget, "walk: filesystem pass complete",
                {{"folder_id", std::to_string(req.folder_id)},
                 {"files_found", std::to_string(ctx.counts.files_found)},
                 {"added", std::to_string(ctx.counts.files_added)},
                 {"updated", std::to_string(ctx.counts.files_updated)},
                 {"skipped", std::to_string(ctx.counts.files_skipped)},
                 {"failed", std::to_string(ctx.counts.files_failed)},
                 {"elapsed_secs", secs(elapsed)}});
    return WalkOutcome{ctx.counts, std::move(ctx.seen_path_keys), cancelled,
                       std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)};
}

}  // namespace velmora::engine::scanner
