#include "engine/scanner/scan_walk.hpp"

#include <fmt/format.h>

#include "core/engine_event.hpp"
#include "engine/db/path_key.hpp"
#include "engine/db/scan_skips.hpp"
#include "engine/scanner/pacing.hpp"
#include "engine/scanner/progress.hpp"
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

// Handles one walk item; an error ends the walk.
db::LibStatus handle_entry(WalkContext& ctx, const WalkEntry& e, bool retry_pass) {
    switch (e.kind) {
        case WalkEntry::Kind::Dir:
            set_current_scan_path(db::display_path(e.path));
            if (!retry_pass) VEVENT_DEBUG(kTarget, "walk: entering dir", {{"dir", db::display_path(e.path)}});
            return {};
        case WalkEntry::Kind::File:
            return walk_prepare(ctx, e.path, WalkFileMeta{e.modified_at, e.size_bytes});
        case WalkEntry::Kind::Error:
            if (e.error_kind == WalkErrorKind::DirListingTimedOut) {
                // Only the main pass defers; the retry pass handles it itself.
                defer_timed_out_dir(ctx, e.path, e.message);
                return {};
            }
            ctx.counts.files_failed += 1;
            VEVENT_WARN(kTarget,
                        retry_pass ? "failed to walk entry during dir retry" : "failed to walk entry",
                        {{"path", db::display_path(e.path)}, {"detail", e.message}});
            return {};
    }
    return {};
}

}  // namespace

db::LibResult<WalkOutcome> walk_and_apply(const db::LocalLibrary& lib, const WalkRequest& req,
                                          const ScannerTimings& timings, const WalkIo& io) {
    install_housekeeping_filter();
    WalkContext ctx{.lib = lib,
                    .root = req.root,
                    .folder_id = req.folder_id,
                    .scan_run_id = req.scan_run_id,
                    .scan_mode = req.scan_mode,
                    .batch_state = WalkBatchState(interactive_batch_cap(100)),
                    .timings = timings};
    const std::string root_text = db::display_path(req.root);
    VEVENT_INFO(kTarget, "walk: begin — opening batch transaction",
                {{"folder_id", std::to_string(req.folder_id)}, {"root", root_text}, {"batch_size", "100"}});

    set_scan_phase("walk");
    set_current_scan_path(root_text);
    set_walk_start_now();
    auto& counters = scan_counters();
    counters.entries_seen = 0;
    counters.audio_files = 0;
    counters.iso_skipped = 0;
    const auto started = Clock::now();
    auto heartbeat_at = started;
    bool cancelled = false;

    FsWalk walker = req.changed_subtrees
                        ? FsWalk::for_subtrees(req.root, *req.changed_subtrees, timings.walk_io, io)
                        : FsWalk::for_root(req.root, timings.walk_io, io);
    while (auto entry = walker.next()) {
        auto now = Clock::now();
        if (now - heartbeat_at >= timings.heartbeat) {
            VEVENT_INFO(kTarget, "walk: heartbeat",
                        {{"path", current_scan_path()},
                         {"entries_seen", std::to_string(counters.entries_seen.load())},
                         {"audio_files", std::to_string(counters.audio_files.load())},
                         {"batch_pending", std::to_string(ctx.batch.size())},
                         {"elapsed_secs", secs(now - started)}});
            heartbeat_at = now;
        }
        if (scan_cancel_requested()) {
            cancelled = true;
            break;
        }
        counters.entries_seen.fetch_add(1);
        if (auto r = handle_entry(ctx, *entry, false); !r) return std::unexpected(r.error());
    }
    if (scan_cancel_requested()) cancelled = true;

    if (!cancelled && !ctx.retry_dirs.empty()) {
        VEVENT_INFO(kTarget, "walk: bounded dir-timeout retry pass",
                    {{"count", std::to_string(ctx.retry_dirs.size())}});
        auto dirs = ctx.retry_dirs;
        for (const auto& dir : dirs) {
            if (scan_cancel_requested()) {
                cancelled = true;
                break;
            }
            FsWalk retry = FsWalk::for_root(dir, timings.walk_io, io);
            bool gave_up = false;
            while (auto entry = retry.next()) {
                if (scan_cancel_requested()) {
                    cancelled = true;
                    break;
                }
                if (entry->kind == WalkEntry::Kind::Error &&
                    entry->error_kind == WalkErrorKind::DirListingTimedOut) {
                    VEVENT_WARN(kTarget, "walk: dir retry still timed out",
                                {{"dir", db::display_path(dir)}, {"detail", entry->message}});
                    gave_up = true;
                    break;
                }
                if (auto r = handle_entry(ctx, *entry, true); !r) return std::unexpected(r.error());
            }
            if (cancelled) break;
            if (!gave_up) {
                (void)db::resolve_scan_skip_for_path(lib, db::display_path(dir));
                if (ctx.counts.dirs_skipped > INT64_MIN) ctx.counts.dirs_skipped -= 1;
            }
        }
    }

    set_scan_phase("commit");
    if (!ctx.batch.empty()) {
        VEVENT_INFO(kTarget, "walk: committing partial final batch",
                    {{"batch_count", std::to_string(ctx.batch.size())},
                     {"files_found", std::to_string(ctx.counts.files_found)},
                     {"label", "scan walk final batch"}});
        // A split under write contention leaves its remainder in the batch:
        // keep applying until every file is written, so that none is missing
        // from the catalog and from the seen set when the walk reports done.
        int rounds_without_progress = 0;
        while (!ctx.batch.empty() && !scan_cancel_requested()) {
            auto before = ctx.batch.size();
            if (auto r = walk_apply(ctx, "scan walk final batch"); !r) return std::unexpected(r.error());
            if (ctx.batch.size() >= before) {
                if (++rounds_without_progress >= 3)
                    return db::lib_fail(db::LibraryError::invalid_job_type(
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
    if (scan_cancel_requested()) cancelled = true;

    auto elapsed = Clock::now() - started;
    counters.walk_time_ns.fetch_add(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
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
