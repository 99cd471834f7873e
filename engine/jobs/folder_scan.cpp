/*
 * Takes one folder through a scan, from clean-up sweeps to a closed row in scan_runs.
 * run_folder_scan first repairs leftover tag jobs, then may ask whether the folder changed at all;
 * an unchanged one is recorded without a walk. Otherwise it opens a 'running' run, and
 * walk_and_reconcile walks, marks vanished files missing, closes the run and relinks moved files.
 * That order matters, since the last relink merges missing files onto new paths and so needs the
 * marks in place. Files are marked missing only after a walk that read everything it set out to
 * read.
 */
#include "engine/jobs/folder_scan.hpp"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <unordered_set>

#include "core/engine_event.hpp"
#include "core/heap.hpp"
#include "engine/db/connection.hpp"
#include "engine/db/path_key.hpp"
#include "engine/db/scan_skips.hpp"
#include "engine/jobs/scan_job_queue.hpp"
#include "engine/scanner/content_hash.hpp"
#include "engine/scanner/dir_tree.hpp"
#include "engine/scanner/freshness.hpp"
#include "engine/scanner/pacing.hpp"
#include "engine/scanner/progress.hpp"
#include "engine/scanner/scan_walk.hpp"
#include "engine/scanner/walk_batch.hpp"

namespace velmora::engine::jobs {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr const char* kTarget = "velmora_local::scanner";

std::string secs(Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}
std::string num(std::int64_t v) {
    return std::to_string(v);
}

// A failed relink is logged and goes no further, so it never fails the scan. The pass at the start
// gives neither added_after nor others; the one after a walk gives both, to narrow the match to
// new rows and to ask about other sources.
void relink_pass(const db::LocalLibrary& lib, const FolderScanOptions& o, std::int64_t folder_id,
                 bool at_start, std::optional<std::int64_t> added_after = std::nullopt,
                 const FolderMoveRelinker::OtherSources* others = nullptr) {
    if (!o.relinker) return;
    auto r = o.relinker->relink_folder_moves(lib, folder_id, added_after, others);
    if (r && *r > 0)
        VEVENT_INFO(kTarget,
                    at_start
                        ? "scan start: content-identity backfill merged missing identities onto new paths"
                        : "reconcile: content-identity backfill merged missing identities onto new paths",
                    {{"folder_id", num(folder_id)}, {"relinked", std::to_string(*r)}});
    else if (!r)
        VEVENT_WARN(kTarget,
                    at_start ? "scan start: content-identity backfill failed"
                             : "reconcile: content-identity backfill failed",
                    {{"folder_id", num(folder_id)}, {"error", r.error().text()}});
}

// Updates the run's row in a transaction under the reconcile busy handler.
db::LibStatus close_run(const db::LocalLibrary& lib, std::int64_t run_id, std::string_view status,
                        const scanner::ScanRunCounts& c, const scanner::ScannerTimings& t) {
    auto w = lib.write_conn();
    (void)w->set_busy_handler(db::reconcile_busy_handler);
    auto txn = db::Transaction::begin(w.conn());
    if (!txn) return db::sql_fail(txn.error());
    auto r = w->execute(
        "UPDATE scan_runs SET finished_at = ?2, status = ?3, files_found = ?4, files_added = ?5, "
        "files_updated = ?6, "
        "files_skipped = ?7, files_failed = ?8, files_removed = ?9, dirs_skipped = ?10 WHERE id = ?1",
        {run_id, db::now_timestamp_text(), std::string(status), c.files_found, c.files_added, c.files_updated,
         c.files_skipped, c.files_failed, c.files_removed, c.dirs_skipped});
    if (!r) {
        // The rollback comes first, then the reconcile handler is cleared and the configured
        // timeout set again, so the connection does not leave this path with the reconcile waiting
        // rule.
        txn->rollback();
        (void)w->set_busy_handler({});
        (void)w->set_busy_timeout(static_cast<int>(lib.config().timings.connections.busy_timeout.count()));
        return db::sql_fail(r.error());
    }
    if (auto c2 = scanner::commit_walk_batch(*txn, "reconcile scan_runs", t,
                                             lib.config().timings.connections.busy_timeout);
        !c2)
        return db::sql_fail(c2.error());
    return {};
}

// Returns the run as the database holds it rather than as the counters in memory have it. A row
// that is gone becomes a NotFound error, so callers never get an empty record.
db::LibResult<db::ScanRunRecord> read_back(const db::LocalLibrary& lib, std::int64_t run_id) {
    auto r = lib.scan_run(run_id);
    if (!r) return std::unexpected(r.error());
    if (!*r) return db::lib_fail({db::LibraryError::NotFound{"scan run", run_id}});
    return **r;
}

// A file row that may be marked missing. The key is compared with the walk's seen keys; it is the
// path_key, or the absolute path where the full query finds no path_key.
struct Candidate {
    std::int64_t id;
    std::string key;
};

// Those of the folder's rows whose key `keep` takes: a large catalog's every
// row would be held at once beside the walk's seen set.
template <class Keep>
db::LibResult<std::vector<Candidate>> non_missing_rows(const db::LocalLibrary& lib, std::int64_t folder_id,
                                                       const Keep& keep) {
    auto conn = lib.read_conn();
    // A NULL or empty path_key falls back to the absolute path, so such rows still get compared.
    // Any status but 'missing' is taken, not just 'present'.
    auto st = conn->prepare(
        "SELECT id, CASE WHEN path_key IS NULL OR path_key = '' THEN absolute_path ELSE path_key END FROM "
        "files "
        "WHERE folder_id = ?1 AND status <> 'missing'");
    if (!st) return db::sql_fail(st.error());
    if (auto b = st->bind(1, folder_id); !b) return db::sql_fail(b.error());
    std::vector<Candidate> out;
    if (auto walked = for_each_row(*st,
                                   [&](auto& row) {
                                       auto key = row.text(1);
                                       if (keep(key)) out.push_back({row.int64(0), std::move(key)});
                                   });
        !walked)
        return db::sql_fail(walked.error());
    return out;
}

// Calls fn(row) for each of the folder's files directly in the directories
// (path keys), not missing, or present only.
template <class Fn>
db::SqlStatus each_file_in(const db::LocalLibrary& lib, std::int64_t folder_id,
                           const std::vector<std::string>& dirs, bool present_only, Fn&& fn) {
    // The read connection is held while fn runs for each row, so fn should stay short, as the
    // collecting and counting callbacks here are.
    auto conn = lib.read_conn();
    return scanner::each_row_directly_in(*conn, dirs, [&](const scanner::DirectoryRow& row) {
        // The lookup goes by directory, not by source, so rows that belong to another folder are
        // dropped here.
        if (row.folder_id == folder_id && (present_only ? row.status == "present" : row.status != "missing"))
            fn(row);
    });
}

// The same as non_missing_rows, of the files directly in the directories only.
db::LibResult<std::vector<Candidate>> non_missing_rows_in(const db::LocalLibrary& lib, std::int64_t folder_id,
                                                          const std::vector<std::string>& dirs) {
    std::vector<Candidate> out;
    auto st = each_file_in(lib, folder_id, dirs, false, [&](const scanner::DirectoryRow& row) {
        // The key is copied into a string of its own, as the candidate outlives the row it came
        // from.
        out.push_back({row.id, std::string(row.path_key)});
    });
    if (!st) return db::sql_fail(st.error());
    return out;
}

// The present files directly in the directories.
db::SqlResult<std::int64_t> present_rows_in(const db::LocalLibrary& lib, std::int64_t folder_id,
                                            const std::vector<std::string>& dirs) {
    std::int64_t n = 0;
    auto st = each_file_in(lib, folder_id, dirs, true, [&](const scanner::DirectoryRow&) { ++n; });
    if (!st) return std::unexpected(st.error());
    return n;
}

// The source's own directory is there to be listed (an unmounted share's
// is not, or times out).
bool root_reachable(const scanner::IoHelpers& io, const fs::path& root, const scanner::ScannerTimings& t) {
    // The probe is bounded by the entry_probe timing, so a dead share costs a limited wait.
    auto meta = scanner::walk_io_entry_metadata(io, db::normalize_native_path(root), db::display_path(root),
                                                t.entry_probe);
    // A failed probe and a root that is not a directory both count as unreachable.
    return meta && meta->is_dir;
}

// The other sources as the walk's backfill asks for them: each root is
// looked at once, and only when a row of that source may be a moved file's.
FolderMoveRelinker::OtherSources other_sources(const db::LocalLibrary& lib, const scanner::IoHelpers& io,
                                               std::int64_t folder_id, std::int64_t run_id,
                                               const scanner::ScannerTimings& t) {
    FolderMoveRelinker::OtherSources out;
    // The latest earlier run of this folder, whatever its status: with runs 4, 9 and 12 and 12
    // under way, this reads the start of run 9. On a folder's first scan there is none, and
    // last_scan_started stays unset.
    auto started = lib.read_conn()->query_value(
        "SELECT started_at FROM scan_runs WHERE folder_id = ?1 AND id < ?2 ORDER BY id DESC LIMIT 1",
        {folder_id, run_id});
    if (started && *started && std::holds_alternative<std::string>(**started))
        out.last_scan_started = std::get<std::string>(**started);
    // Held by shared pointer so that copies of the callback share one set of answers, and a source
    // is not probed again through a copy.
    auto seen = std::make_shared<std::map<std::int64_t, bool>>();
    // Captures lib, io and t by reference, so the callback must not outlive them.
    // walk_and_reconcile uses it while all three are still alive.
    out.online = [&lib, &io, &t, seen](std::int64_t id) {
        if (auto it = seen->find(id); it != seen->end()) return it->second;
        auto path =
            lib.read_conn()->query_value("SELECT path FROM folders WHERE id = ?1 AND enabled = 1", {id});
        // A source that is disabled, unknown or has no path counts as offline without touching the
        // disk. The answer is kept either way, so an unreachable share costs its probe once per
        // run.
        const bool up = path && *path && std::holds_alternative<std::string>(**path) &&
                        root_reachable(io, fs::path(std::get<std::string>(**path)), t);
        return seen->emplace(id, up).first->second;
    };
    return out;
}

// Marks the candidates missing in chunks; stops between chunks on cancel.
db::LibStatus mark_missing(const db::LocalLibrary& lib, scanner::ScanProgress& progress,
                           std::int64_t folder_id, const std::vector<Candidate>& cands,
                           scanner::ScanRunCounts& counts, bool& cancelled, const scanner::ScannerTimings& t,
                           const scanner::ScanPacing& pacing) {
    // Each chunk is a transaction of its own: an error or a cancel keeps the chunks already
    // committed and loses at most the current one. Cancel is reported through the cancelled
    // reference, not as an error.
    const auto started = Clock::now();
    auto heartbeat_at = started;
    auto& counters = progress.counters();
    // The walk's counters are reused for this phase: entries_seen now means candidates processed
    // and audio_files the number to process.
    counters.entries_seen = 0;
    counters.audio_files = cands.size();
    // The loop moves on by this size, so the cap has to be at least 1.
    const std::size_t chunk = pacing.interactive_batch_cap(100);
    std::size_t processed = 0, batch_index = 0;
    const auto busy_timeout = lib.config().timings.connections.busy_timeout;
    while (processed < cands.size()) {
        // Asked only before a chunk. With no candidates the loop body never runs, and a late
        // cancel is left for the caller to notice.
        if (progress.cancel_requested()) {
            cancelled = true;
            break;
        }
        // Logs progress only when a heartbeat interval has passed since the last one, checked
        // between chunks.
        if (Clock::now() - heartbeat_at >= t.heartbeat) {
            VEVENT_INFO(kTarget, "reconcile: heartbeat",
                        {{"folder_id", num(folder_id)},
                         {"processed", std::to_string(processed)},
                         {"total", std::to_string(cands.size())},
                         {"removed", num(counts.files_removed)},
                         {"batch_index", std::to_string(batch_index)},
                         {"elapsed_secs", secs(Clock::now() - started)}});
            heartbeat_at = Clock::now();
        }
        // The last chunk takes what is left: 250 candidates in chunks of 100 go as 100, 100 and
        // 50.
        const std::size_t n = std::min(chunk, cands.size() - processed);
        {
            // The connection and transaction live in this inner block, so both are gone before the
            // pause below and the wait does not hold them.
            auto w = lib.write_conn();
            (void)w->set_busy_handler(db::reconcile_busy_handler);
            auto txn = db::Transaction::begin(w.conn());
            if (!txn) return db::sql_fail(txn.error());
            for (std::size_t i = processed; i < processed + n; ++i) {
                const auto now = db::now_timestamp_text();
                // The file and its tracks change in the same transaction, so a commit cannot leave
                // a missing file with tracks still shown as present.
                for (const char* sql :
                     {"UPDATE files SET status = 'missing', updated_at = ?2 WHERE id = ?1",
                      "UPDATE tracks SET status = 'missing', updated_at = ?2 WHERE file_id = ?1"}) {
                    if (auto r = w->execute(sql, {cands[i].id, now}); !r) {
                        // Undoes this chunk alone, then puts the ordinary busy behaviour back
                        // before the error is returned.
                        txn->rollback();
                        (void)w->set_busy_handler({});
                        (void)w->set_busy_timeout(static_cast<int>(busy_timeout.count()));
                        return db::sql_fail(r.error());
                    }
                }
                // Counted before the commit. If the commit fails the function returns an error,
                // and the run is not closed with this number.
                counts.files_removed += 1;
            }
            if (auto c = scanner::commit_walk_batch(*txn, fmt::format("reconcile batch {}", batch_index + 1),
                                                    t, busy_timeout);
                !c)
                return db::sql_fail(c.error());
        }
        pacing.scan_backoff_pause();
        // Moves on only after the commit, so the progress shown covers committed rows alone.
        processed += n;
        counters.entries_seen = processed;
        VEVENT_INFO(kTarget, "reconcile: batch committed",
                    {{"folder_id", num(folder_id)},
                     {"batch", std::to_string(batch_index + 1)},
                     {"batch_size", std::to_string(n)},
                     {"processed", std::to_string(processed)},
                     {"total", std::to_string(cands.size())},
                     {"removed", num(counts.files_removed)}});
        ++batch_index;
    }
    VEVENT_INFO(kTarget, "reconcile: committed",
                {{"folder_id", num(folder_id)},
                 {"removed", num(counts.files_removed)},
                 {"processed", std::to_string(processed)},
                 {"total", std::to_string(cands.size())},
                 {"elapsed_secs", secs(Clock::now() - started)}});
    return {};
}

// Expects a run row already opened as 'running' and closes it on each path that returns a record.
// On an error it may leave the row open, and run_folder_scan then closes it as failed.
db::LibResult<db::ScanRunRecord> walk_and_reconcile(const db::LocalLibrary& lib,
                                                    scanner::ScanProgress& progress,
                                                    const scanner::IoHelpers& io, std::int64_t folder_id,
                                                    std::int64_t run_id, const fs::path& root,
                                                    const std::optional<std::vector<fs::path>>& subtrees,
                                                    scanner::ScanMode mode, const FolderScanOptions& o,
                                                    bool shallow_subtrees) {
    // Rows added from here on are this walk's new paths: the only ones a
    // vanished file may have moved to.
    auto last_before = lib.read_conn()->query_int("SELECT COALESCE(MAX(id), 0) FROM files", {});
    if (!last_before) return db::sql_fail(last_before.error());
    // Shallow means that the listed directories were read but nothing below them. Directories
    // given by the caller are always treated so; the subtrees of the freshness check only when it
    // says so.
    const bool shallow = o.directories.has_value() || (subtrees && shallow_subtrees);
    // Only the freshness check's shallow answer comes after every present
    // file was compared with its row; a walk of given directories does not.
    const bool rest_compared = !o.directories && subtrees && shallow_subtrees;
    auto walked = scanner::walk_and_apply(
        lib, progress, io,
        {folder_id, run_id, root, subtrees, mode, o.relinker, o.artwork, o.art_cache, o.heartbeat, o.pacing,
         o.changed_folders, shallow, o.run_dirs, rest_compared},
        o.scanner, o.io);
    if (!walked) return std::unexpected(walked.error());
    // The walk's time is added to the caller's totals if it supplied any.
    if (o.totals) scanner::ScanPhaseTotals::add(o.totals->walk_ns, walked->elapsed);
    auto counts = walked->counts;
    bool cancelled = walked->cancelled;

    // Stays empty for a walk of the whole folder. Otherwise it holds the walked directories in key
    // form, for the comparisons with file keys below.
    std::vector<std::string> subtree_keys;
    if (subtrees)
        for (const auto& s : *subtrees) subtree_keys.push_back(db::path_key_for(s.native()));
    // A shallow walk compares with its own directories' rows: the rest of
    // the folder was not walked. Those rows vanished with their directories
    // unless the source itself is out of reach.
    auto prior_present =
        shallow ? present_rows_in(lib, folder_id, subtree_keys)
                : lib.read_conn()->query_int(
                      "SELECT COUNT(*) FROM files WHERE folder_id = ?1 AND status = 'present'", {folder_id});
    if (!prior_present) return db::sql_fail(prior_present.error());
    // Nothing found where files were known looks more like an unmounted source than a mass
    // deletion. A full walk with 5000 present rows and no finds stops here; a shallow one goes on
    // if the root still answers, so files of a deleted directory can be marked. The root is probed
    // last, only when the cheaper tests leave the question open.
    if (*prior_present > 0 && counts.files_found == 0 && (!shallow || !root_reachable(io, root, o.scanner))) {
        VEVENT_WARN(kTarget,
                    "walk: zero audio files on populated folder — skipping reconcile to prevent mass-removal",
                    {{"folder_id", num(folder_id)},
                     {"prior_present", num(*prior_present)},
                     {"root", db::display_path(root)}});
        counts.files_removed = 0;
        // Closed as 'cancelled' though nobody asked for it, so the run does not pass for a
        // complete one.
        if (auto c = close_run(lib, run_id, "cancelled", counts, o.scanner); !c)
            return std::unexpected(c.error());
        progress.set_phase("done");
        VEVENT_INFO(kTarget, "walk: finished",
                    {{"folder_id", num(folder_id)},
                     {"scan_run_id", num(run_id)},
                     {"status", "cancelled"},
                     {"prior_present", num(*prior_present)}});
        return read_back(lib, run_id);
    }

    progress.set_phase("reconcile");
    progress.set_current_path(db::display_path(root));
    const scanner::SeenPathKeys& walk_set = walked->seen_path_keys;
    // Only a walk that read every directory and file of what it walked may
    // call a file gone: then a present row the walk did not see vanished. An
    // incomplete walk (cancelled, directories skipped, files that failed)
    // marks nothing.
    const bool complete = !cancelled && counts.dirs_skipped == 0 && counts.files_failed == 0;
    // Used for the log line alone; a failed count shows there as 0 and does not stop the
    // reconcile.
    auto pending = db::pending_read_tags_files_for_folders(lib, {folder_id});
    VEVENT_INFO(kTarget, "reconcile: begin — seen paths loaded from committed DB state",
                {{"folder_id", num(folder_id)},
                 {"files_found", num(counts.files_found)},
                 {"committed_present", std::to_string(walk_set.size())},
                 {"incremental", subtrees ? "true" : "false"},
                 {"pending_read_tags", num(pending ? *pending : 0)}});
    // Stays empty after an incomplete walk. mark_missing is still called then and changes no rows.
    std::vector<Candidate> candidates;
    if (complete) {
        // The full query drops seen rows while reading, which keeps the list small on a large
        // catalog. The shallow one returns each non-missing row of its directories, and the loop
        // below drops the seen ones.
        auto rows = shallow ? non_missing_rows_in(lib, folder_id, subtree_keys)
                            : non_missing_rows(lib, folder_id,
                                               [&](const std::string& key) { return !walk_set.count(key); });
        if (!rows) return std::unexpected(rows.error());
        const std::unordered_set<std::string> directory_keys(subtree_keys.begin(), subtree_keys.end());
        for (auto& r : *rows) {
            // Compared in the form the walk stored, before any further normalizing.
            if (walk_set.count(r.key)) continue;
            // Rows outside the walked subtrees were not looked at, so their absence from the seen
            // set proves nothing. The key is normalized again because it may be a plain absolute
            // path.
            if (subtrees && !scanner::path_in_subtrees(db::path_key_for(r.key), subtree_keys)) continue;
            // A shallow walk saw nothing below its directories.
            if (shallow) {
                const auto key = db::path_key_for(r.key);
                const auto slash = key.rfind('/');
                // Takes direct children only. With /music/a walked, /music/a/x.flac has a listed
                // parent and stays, while /music/a/b/y.flac has the parent /music/a/b and is
                // passed over, unless that directory was walked too. A key without a slash has no
                // parent to match.
                if (slash == std::string::npos || !directory_keys.contains(key.substr(0, slash))) continue;
            }
            candidates.push_back(std::move(r));
        }
    }
    // The pacing is dereferenced here, so the options of any scan that walks must carry one.
    if (auto m = mark_missing(lib, progress, folder_id, candidates, counts, cancelled, o.scanner, *o.pacing);
        !m)
        return std::unexpected(m.error());

    // Asks once more, for a cancel that came after the last chunk or when there were no
    // candidates.
    const bool cancel_now = cancelled || progress.cancel_requested();
    // A cancel outranks skipped directories. Files that failed do not alter the status: with no
    // directory skipped the run is 'complete', even though the failures kept it from marking
    // anything missing.
    const char* status = cancel_now ? "cancelled" : counts.dirs_skipped > 0 ? "incomplete" : "complete";
    // Closed before the relink, so the run already has its final status whatever the relink does.
    if (auto c = close_run(lib, run_id, status, counts, o.scanner); !c) return std::unexpected(c.error());
    if (!cancelled) {
        const auto others = other_sources(lib, io, folder_id, run_id, o.scanner);
        // Runs once the vanished rows are marked. If the highest file id before the walk was 500,
        // rows from 501 on are the new paths a missing file may be merged onto.
        relink_pass(lib, o, folder_id, false, *last_before, &others);
    }
    progress.set_phase("done");
    VEVENT_INFO(kTarget, "walk: finished",
                {{"folder_id", num(folder_id)},
                 {"scan_run_id", num(run_id)},
                 {"status", cancelled                 ? "cancelled"
                            : counts.dirs_skipped > 0 ? "incomplete"
                                                      : "complete"},
                 {"dirs_skipped", num(counts.dirs_skipped)}});
    if (counts.dirs_skipped > 0)
        VEVENT_WARN(kTarget, "walk: incomplete — fingerprint snapshot withheld until a complete walk",
                    {{"folder_id", num(folder_id)}, {"dirs_skipped", num(counts.dirs_skipped)}});
    return read_back(lib, run_id);
}

}  // namespace

// Finds present files that nothing will ever tag: no track, no staged tags and no read_tags job
// pending or running. The last test makes a repeat harmless, since a file queued by the first call
// has a pending job by the second.
db::LibResult<std::uint32_t> recover_stranded_files(const db::LocalLibrary& lib, std::int64_t folder_id) {
    auto w = lib.write_conn();
    auto st = w->prepare(
        "SELECT f.id, f.absolute_path FROM files f WHERE f.folder_id = ?1 AND f.status = 'present' AND NOT "
        "EXISTS "
        "(SELECT 1 FROM tracks t WHERE t.file_id = f.id) AND NOT EXISTS (SELECT 1 FROM staged_tags s WHERE "
        "s.file_id "
        "= f.id) AND NOT EXISTS (SELECT 1 FROM scan_jobs j WHERE j.file_id = f.id AND j.job_type = "
        "'read_tags' AND "
        "j.status IN ('pending', 'running'))");
    if (!st) return db::sql_fail(st.error());
    if (auto b = st->bind(1, folder_id); !b) return db::sql_fail(b.error());
    // Collected before the inserts, because the SELECT itself reads scan_jobs, the table they add
    // to.
    std::vector<std::pair<std::int64_t, std::string>> files;
    if (auto walked = for_each_row(*st, [&](auto& row) { files.emplace_back(row.int64(0), row.text(1)); });
        !walked)
        return db::sql_fail(walked.error());
    // Leaves before a transaction is begun, so the usual case of no stranded files writes nothing.
    if (files.empty()) return 0u;
    auto tx = db::Transaction::begin(w.conn());
    if (!tx) return db::sql_fail(tx.error());
    // One timestamp serves the whole sweep, so its jobs share their created_at and updated_at.
    const auto now = db::now_timestamp_text();
    std::uint32_t inserted = 0;
    for (const auto& [id, path] : files) {
        auto r = w->execute(
            "INSERT INTO scan_jobs (folder_id, file_id, file_path, job_type, status, created_at, updated_at) "
            "VALUES "
            "(?1, ?2, ?3, 'read_tags', 'pending', ?4, ?4)",
            {folder_id, id, path, now});
        if (!r) return db::sql_fail(r.error());
        inserted += static_cast<std::uint32_t>(*r);
    }
    if (auto c = tx->commit(); !c) return db::sql_fail(c.error());
    return inserted;
}

// The sweeps come before the freshness check, so files left without tags are queued again even
// when the folder turns out unchanged and no walk follows.
db::LibResult<db::ScanRunRecord> run_folder_scan(const db::LocalLibrary& lib, scanner::ScanProgress& progress,
                                                 const scanner::IoHelpers& io, std::int64_t folder_id,
                                                 scanner::ScanMode scan_mode, bool force,
                                                 const FolderScanOptions& o) {
    // Clears what an earlier scan left in the progress registries before this one reports
    // anything.
    progress.clear_registries();
    (void)db::retry_tag_error_skips_for_folders(lib, {folder_id});
    // A walk of some directories leaves the folder-wide sweeps to its scans.
    if (!o.directories) relink_pass(lib, o, folder_id, true);
    // A walk of given directories counts as having recovered nothing, which lets the code below
    // treat both cases alike.
    auto recovered =
        o.directories ? db::LibResult<std::uint32_t>(0u) : recover_stranded_files(lib, folder_id);
    if (!recovered) return std::unexpected(recovered.error());
    if (*recovered > 0)
        VEVENT_INFO(kTarget,
                    "scan start: recovery sweep enqueued read_tags for stranded file(s) without tag rows",
                    {{"folder_id", num(folder_id)}, {"recovered", std::to_string(*recovered)}});
    // Unlike the two sweeps above, this one also runs for a walk of given directories.
    auto requeued = requeue_orphaned_read_tags(lib, {folder_id}, o.jobs);
    if (!requeued) return std::unexpected(requeued.error());
    if (*requeued > 0)
        VEVENT_INFO(kTarget, "scan start: requeued orphaned read_tags job(s) from prior generation bump",
                    {{"folder_id", num(folder_id)}, {"requeued", std::to_string(*requeued)}});

    fs::path root;
    {
        auto w = lib.write_conn();
        auto p = w->query_value("SELECT path FROM folders WHERE id = ?1 AND enabled = 1", {folder_id});
        if (!p) return db::sql_fail(p.error());
        // Covers both no enabled folder with this id and a path that is not text. A disabled
        // folder is therefore reported as not found.
        if (!*p || !std::holds_alternative<std::string>(**p))
            return db::lib_fail({db::LibraryError::FolderNotFound{folder_id}});
        root = std::get<std::string>(**p);
    }

    // Unset means the whole folder. Directories from the caller are taken as they are; otherwise
    // the freshness check below may fill this in.
    std::optional<std::vector<fs::path>> subtrees = o.directories;
    bool shallow_subtrees = false;
    // The shortcut is for mode 0 without force. Any other mode, a forced scan or given directories
    // go straight to the walk.
    if (scan_mode == 0 && !force && !o.directories) {
        auto fresh = scanner::check_source_freshness(lib, io, folder_id, root, o.scanner);
        if (!fresh) return std::unexpected(fresh.error());
        // No walk takes place, so no 'running' row is opened: the run is recorded in one step with
        // the number of present files. The phase is set to done here because walk_and_reconcile,
        // which otherwise does it, is not reached.
        if (fresh->kind == scanner::FreshnessOutcome::Kind::Unchanged) {
            std::int64_t present = 0;
            {
                auto w = lib.write_conn();
                auto n = w->query_int(
                    "SELECT COUNT(*) FROM files WHERE folder_id = ?1 AND status = 'present'", {folder_id});
                if (!n) return db::sql_fail(n.error());
                present = *n;
            }
            VEVENT_INFO(kTarget,
                        "walk: skipped — source freshness unchanged (walk_outcome=freshness_unchanged)",
                        {{"folder_id", num(folder_id)},
                         {"present_files", num(present)},
                         {"walk_outcome", "freshness_unchanged"}});
            progress.set_phase("done");
            (void)scanner::refresh_freshness_snapshot(lib, folder_id);
            return scanner::record_scan_run(lib, folder_id, present);
        }
        // Any kind other than Unchanged and Incremental leaves subtrees unset, and the walk covers
        // the whole folder.
        if (fresh->kind == scanner::FreshnessOutcome::Kind::Incremental) {
            VEVENT_INFO(kTarget, "walk: incremental — directory-tree diff found changed subtrees",
                        {{"folder_id", num(folder_id)},
                         {"changed_subtrees", std::to_string(fresh->changed_subtrees.size())}});
            subtrees = fresh->changed_subtrees;
            // Carried along with the list, since it decides which rows the reconcile may compare:
            // direct children only, or everything below the subtrees.
            shallow_subtrees = fresh->shallow;
        }
    }

    // The run row is written before the walk and outside its transactions, so a scan under way can
    // be seen and the walk has an id to report to.
    std::int64_t run_id = 0;
    {
        auto w = lib.write_conn();
        auto r = w->execute("INSERT INTO scan_runs(folder_id, started_at, status) VALUES (?1, ?2, 'running')",
                            {folder_id, db::now_timestamp_text()});
        if (!r) return db::sql_fail(r.error());
        // Read while the same connection is still held, because the value belongs to the
        // connection and another insert on it would replace it.
        run_id = w->last_insert_rowid();
    }
    // A walk over a large catalog takes tens of megabytes (its seen paths,
    // the folder's rows, the candidates). It starts from a heap given back,
    // as what the passes before it freed lies in heaps its threads may not
    // reuse, and gives its own back to the drain and the passes after it.
    core::give_back_freed_heap();
    auto result = walk_and_reconcile(lib, progress, io, folder_id, run_id, root, subtrees, scan_mode, o,
                                     shallow_subtrees);
    core::give_back_freed_heap();
    // The test for 'running' protects a run that was already closed, for example when only reading
    // it back failed. The outcome of this update is ignored, and the caller gets the error that
    // ended the scan.
    if (!result) {
        // A scan that ends with an error closes its run as failed, never leaves it running.
        auto w = lib.write_conn();
        (void)w->execute(
            "UPDATE scan_runs SET status = 'failed', finished_at = ?2 WHERE id = ?1 AND status = 'running'",
            {run_id, db::now_timestamp_text()});
    }
    return result;
}

// The ordinary entry, fixed to mode 0, the one mode for which the freshness check can skip or
// narrow the walk. Passing force turns that check off.
db::LibResult<db::ScanRunRecord> start_scan(const db::LocalLibrary& lib, scanner::ScanProgress& progress,
                                            const scanner::IoHelpers& io, std::int64_t folder_id, bool force,
                                            const FolderScanOptions& options) {
    return run_folder_scan(lib, progress, io, folder_id, 0, force, options);
}

}  // namespace velmora::engine::jobs
