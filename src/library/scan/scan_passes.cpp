/*
 * Drains retried tag reads, materializes staged rows into the catalog and mends the catalog once a
 * scan is over. Failures in these steps become warnings, and work goes on with what remains, so
 * callers learn of them from a zero, an empty optional or a missing mark rather than from an
 * exception. The repairs run in a fixed order through a gate that compares the catalog's
 * generation counter with a mark stored per pass, and skips a pass whose mark still matches. The
 * same counter tells the sweep whether a scan changed anything, which holds only if it was armed
 * before the scan's writes.
 */
#include "library/scan/scan_passes.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <exception>
#include <limits>
#include <memory>
#include <optional>

#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "engine/db/pass_generation.hpp"
#include "engine/db/post_scan_passes.hpp"
#include "engine/db/scan_registry.hpp"
#include "engine/db/scan_skips.hpp"
#include "engine/db/write_guards.hpp"
#include "engine/jobs/scan_job_queue.hpp"
#include "engine/tags/materialize.hpp"
#include "library/scan/scan_supervisor.hpp"

namespace velmora::library {
namespace {

constexpr const char* kTarget = "velmora_connector_core::local_core_adapter";
constexpr const char* kCommandsTarget = "velmora_connector_core::local_library::commands";
// The artwork repair logs its start and its skip under the target above but its finish under this
// one, so a log filter has to name both to show a whole pass.
constexpr const char* kShortCommandsTarget = "local_library::commands";
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The word goes into log lines only; the choice of what to queue again is made by the switch in
// retry_pass, so a new kind needs a case in both.
const char* retry_word(RetryPassKind k) {
    switch (k) {
        case RetryPassKind::RefusedCommit:
            return "refused-commit";
        case RetryPassKind::Timeout:
            return "timeout";
        case RetryPassKind::TagError:
            return "tag_error";
    }
    return "";
}

// Taken from the steady clock, so a change of the system time does not bend the figure. Part
// milliseconds are cut off: 1999.9 ms gives 1999.
std::int64_t since_ms(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
        .count();
}

}  // namespace

// Puts the jobs of one kind of failed read back in the queue, then drains them here and returns
// when the drain does. The folder list narrows the requeue for refused commits alone; the other
// two kinds are requeued without it, and for them it serves just to enroll folders for the drain.
// Nothing is reported back to the caller: errors end in the log.
void retry_pass(RetryPassKind kind, const engine::db::LocalLibrary& lib,
                const std::vector<std::int64_t>& folders, ScanSupervisor& supervisor, std::uint32_t workers,
                const engine::jobs::JobHandlers& handlers, const RetryPassTimings& t,
                engine::scanner::ScanPhaseTotals* totals) {
    // Set up ahead of the early returns and alive to the end of the function, so the phase time
    // covers both the requeue and the drain.
    const engine::scanner::ScopedPhaseTime timed(totals, &engine::scanner::ScanPhaseTotals::retry_pass_ns);
    // Checked before anything is queued: a scan being forced to its end must not gain new jobs
    // that this call would then leave undrained.
    if (folders.empty() || supervisor.force_finalize()) return;
    const char* word = retry_word(kind);
    engine::db::LibResult<std::uint32_t> queued = 0u;
    switch (kind) {
        case RetryPassKind::RefusedCommit:
            queued = engine::jobs::requeue_orphaned_read_tags(lib, folders, t.jobs);
            break;
        case RetryPassKind::Timeout:
            queued = engine::db::retry_timeout_scan_skips(lib);
            break;
        case RetryPassKind::TagError:
            queued = engine::db::retry_tag_error_scan_skips(lib);
            break;
    }
    if (!queued) {
        if (kind == RetryPassKind::RefusedCommit)
            VLOG_WARN(kTarget, "[local-core] refused-commit recovery enqueue failed: {}",
                      queued.error().text());
        else
            VLOG_WARN(kTarget, "[local-core] {} retry enqueue failed: {}", word, queued.error().text());
        return;
    }
    // With nothing queued again there is no reason to start workers, so the usual scan without
    // failed reads ends here without a log line.
    if (*queued == 0) return;
    VLOG_INFO(kTarget, "[local-core] {} retry pass: re-enqueued {} read_tags job(s) at {} worker(s)", word,
              *queued, workers);
    auto set = std::make_shared<engine::jobs::FolderSet>();
    for (auto id : folders) engine::jobs::enroll_folder(*set, id);
    engine::jobs::ParallelDrainConfig config;
    // The drain runs under the supervisor's current scan generation and its reclaim state, as work
    // of the same scan and not as a new one.
    config.generation = supervisor.scan_generation();
    config.refuse_commits = supervisor.reclaim_in_progress();
    // Each call of the hook tells the supervisor that the scan is still moving. It holds the
    // supervisor by reference, so the supervisor has to outlive the drain.
    config.progress_hook = [&supervisor] { supervisor.touch(); };
    config.workers = workers;
    config.totals = totals;
    auto drained = engine::jobs::run_parallel_drain(lib, set, config, handlers, t.drain_deadline,
                                                    t.shutdown_budget, t.jobs);
    if (!drained)
        VLOG_WARN(kTarget, "[local-core] {} retry pass drain failed: {}", word, drained.error().text());
    else
        VLOG_INFO(kTarget, "[local-core] {} retry pass complete: processed={} errors={}", word,
                  drained->processed, drained->failed);
}

// Does one bounded step, not the whole backlog; a caller that wants more calls again. Zero stands
// for no folders, nothing to do and a failure alike, so a loop that runs until zero also stops on
// an error, and just the log tells the cases apart.
std::uint32_t incremental_materialize(engine::tags::Materializer& m, const std::vector<std::int64_t>& folders,
                                      const std::string& label, const std::function<void()>& changed,
                                      std::uint32_t rows, bool ready_only, bool full_only) {
    if (folders.empty()) return 0;
    // The one row limit is passed for both bounds of the call.
    auto n = m.materialize_staged_folders_bounded(folders, rows, rows, ready_only, full_only);
    if (!n) {
        VLOG_WARN(kTarget, "[local-core] incremental materialize ({}) failed: {}", label, n.error().text());
        return 0;
    }
    if (*n == 0) return 0;
    VLOG_INFO(kTarget, "[local-core] incremental materialize ({}): rows={} folders={}", label, *n,
              folders.size());
    // Called only after rows were really written, so listeners are not woken for an empty step.
    // The callback may be empty.
    if (changed) changed();
    return *n;
}

// The closing sweep, in an order that matters: the folders' active runs are forgotten, staged rows
// are materialized, then the stale ones, and the art pass is decided last so that it sees the
// albums these steps made. A failed step is logged and the later ones still run.
void run_materialization_sweep(const engine::db::LocalLibrary& lib, engine::tags::Materializer& m,
                               const std::vector<std::int64_t>& folders, const std::string& label,
                               const std::vector<std::pair<std::int64_t, std::string>>* stale,
                               LocalArtPassStarter* local_art, const engine::scanner::ChangedFolders* changed,
                               std::optional<std::int64_t> generation_before) {
    if (folders.empty()) return;
    engine::db::forget_active_scan_runs(folders);
    if (auto r = m.materialize_staged_folders(folders, label))
        VLOG_INFO(kTarget, "[local-core] materialization sweep ({}): folders={} staged_rows={} new_albums={}",
                  label, r->folders, r->staged_rows, r->new_albums);
    else
        VLOG_WARN(kTarget, "[local-core] materialization sweep ({}) failed: {}", label, r.error().text());
    if (stale) {
        auto r = m.materialize_stale_staged_rows(*stale);
        if (!r)
            VLOG_WARN(kTarget, "[local-core] stale staged materialization ({}) failed: {}", label,
                      r.error().text());
        else if (r->staged_rows != 0)
            VLOG_INFO(
                kTarget,
                "[local-core] stale staged materialization ({}): folders={} staged_rows={} new_albums={}",
                label, r->folders, r->staged_rows, r->new_albums);
    }
    // Without a starter the caller wants materialization alone, and the generation is not even
    // read.
    if (!local_art) return;
    // Known changed folders narrow the art pass to themselves. A null pointer means changes were
    // not tracked, which is not the same as an empty set: null goes straight to the full pass at
    // the end.
    if (changed && !changed->empty()) {
        local_art->local_art_pass_task("post_materialize_sweep", changed->folders());
        return;
    }
    // An empty set does not prove that nothing changed, so the counter is asked too, after the
    // sweep's own writes. With 41 before and 41 now the pass is left out; with 42 now, or a
    // counter that can't be read, it runs over everything.
    if (changed && generation_before) {
        auto now = engine::db::read_catalog_generation(*lib.read_conn());
        if (now && *now == generation_before) {
            VLOG_DEBUG(kTarget, "[local-core] local-art pass not started ({}): the scan changed nothing",
                       label);
            return;
        }
    }
    local_art->local_art_pass_task("post_materialize_sweep");
}

// Gives the counter's value before the scan, for the sweep to compare with later. An empty answer
// means there is no usable starting point, and the sweep then leaves out no art pass on the
// counter's word.
std::optional<std::int64_t> armed_catalog_generation(const engine::db::LocalLibrary& lib,
                                                     bool wait_for_writer) {
    // Reading and arming share one writer connection. Arming makes the next write raise the
    // counter; if it fails, the number just read would prove nothing later, so it is dropped.
    auto armed = [](engine::db::Database& db) -> std::optional<std::int64_t> {
        auto g = engine::db::read_catalog_generation(db);
        if (!g || !*g || !engine::db::arm_catalog_generation(db)) return std::nullopt;
        return **g;
    };
    // The guard is a temporary that lives until the full expression ends, so the writer stays held
    // through both the read and the arming.
    if (wait_for_writer) return armed(*lib.write_conn());
    // A caller that must not hang behind a long write gives up after a second and goes on without
    // a number, at the cost of a possibly needless art pass.
    auto conn = lib.try_write_conn_bounded_quiet(std::chrono::seconds(1));
    if (!conn) return std::nullopt;
    return armed(conn->conn());
}

// Recovers folders whose normal materialization fell short: reads with refused commits are retried
// first, so that the rows they stage are picked up by the loop below. Answers the rows written,
// including those written before a failure.
std::uint32_t degraded_materialize_repair(const engine::db::LocalLibrary& lib, engine::tags::Materializer& m,
                                          const std::vector<std::int64_t>& folders,
                                          ScanSupervisor& supervisor, const std::string& label,
                                          const engine::jobs::JobHandlers& handlers,
                                          const RetryPassTimings& t, const std::function<void()>& changed,
                                          engine::scanner::ScanPhaseTotals* totals) {
    if (folders.empty()) return 0;
    engine::db::forget_active_scan_runs(folders);
    retry_pass(RetryPassKind::RefusedCommit, lib, folders, supervisor, 4, handlers, t, totals);
    std::uint32_t total = 0;
    // Started after the retry pass, which keeps its own time, so the two phases are not counted
    // twice.
    const engine::scanner::ScopedPhaseTime timed(totals, &engine::scanner::ScanPhaseTotals::materialize_ns);
    // Works in batches until one comes back empty. Batches of 300, 300, 50 and 0 give a total of
    // 650 and three calls of the callback, so listeners see progress before the end.
    for (;;) {
        auto n = m.materialize_staged_folders_bounded(folders, 300);
        if (!n) {
            VLOG_WARN(kTarget, "[local-core] degraded materialization repair ({}) failed: {}", label,
                      n.error().text());
            break;
        }
        if (*n == 0) break;
        // Added in 64 bits and capped, since a 32-bit sum would wrap round: 4294967200 plus 300
        // becomes 4294967295 and not 204.
        total = static_cast<std::uint32_t>(std::min<std::uint64_t>(kU32Max, std::uint64_t(total) + *n));
        if (changed) changed();
    }
    if (total == 0) return 0;
    VLOG_INFO(kTarget, "[local-core] degraded materialization repair ({}): staged_rows={} folders={}", label,
              total, folders.size());
    return total;
}

namespace {

// Each pass is isolated: an error is a warning, an exception an error line
// naming the pass, and the next pass runs either way. The body answers
// whether the pass ran to its end.
template <class F>
bool run_pass(const char* name, F&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        VLOG_ERROR(kTarget, "[local-core] post-scan cleanup pass {} panicked, skipping: {}", name, e.what());
    } catch (...) {
        VLOG_ERROR(kTarget, "[local-core] post-scan cleanup pass {} panicked, skipping: {}", name,
                   "non-string panic payload");
    }
    // Reached only after a catch. The gate takes false as not finished and writes no mark, so the
    // pass comes up again at the next scan.
    return false;
}

// A pass over a catalog that has not changed since it last ran to its end
// is skipped: it would read the same rows and find nothing to do. The mark
// is written only after the pass ended well, so a pass cut short (an error,
// a crash) runs again. A scoped pass marks only when its scope was every
// album. The passes' own writes raise the generation too: when nothing but
// this run's passes wrote since a pass began, its mark (and the marks of the
// passes before it that were still current) moves to the generation their
// last write left, read in the same transaction that re-arms the counter;
// any other writer (another thread's guard on this catalog's writer, another
// connection's commit) leaves the marks where they were, so the next scan
// runs them.
class PassGate {
  public:
    // The catalog's triggers may not exist yet on a catalog made during this
    // run; made now, they raise the generation, so nothing is skipped.
    explicit PassGate(const engine::db::LocalLibrary& lib) : lib_(lib) {
        auto conn = lib_.write_conn();
        if (auto st = engine::db::ensure_catalog_generation(*conn); !st)
            VLOG_WARN(kTarget, "[local-core] post-scan pass gate: {}", st.error().message);
    }

    // The name is also the key of the stored mark, so a renamed pass finds no mark and runs once
    // more. The body must answer true only when it ran to its end, because that answer is what
    // allows the mark.
    template <class F>
    void run(const char* name, bool whole_catalog, F&& body) {
        // Filled only when the counter was read and armed and the data version is known. Left
        // empty, the pass still runs but gets no mark, so trouble with the gate costs repeated
        // work and not a missed repair.
        std::optional<Look> start;
        {
            // The guard is held for this block alone and given back before the body runs, which
            // works through the same library.
            auto conn = lib_.write_conn();
            auto g = engine::db::read_catalog_generation(*conn);
            if (!g) VLOG_WARN(kTarget, "[local-core] post-scan pass {}: {}", name, g.error().message);
            // Something wrote since the last pass settled: the marks made
            // before it stay where they are.
            if (!g || !*g || **g != current_) {
                current_.reset();
                current_marks_.clear();
            }
            if (g && *g) {
                auto mark = engine::db::catalog_pass_generation(*conn, name);
                if (mark && *mark && **mark == **g) {
                    skipped_.emplace_back(name);
                    // A skipped pass joins the current marks so that later writes of this run
                    // carry it along. Say A is skipped at 50 and B then raises the counter to 51:
                    // both are marked 51, and the next scan need not run A just because B wrote.
                    current_ = **g;
                    current_marks_.emplace_back(name);
                    return;
                }
                auto version = engine::db::data_version(*conn);
                if (auto st = engine::db::arm_catalog_generation(*conn); !st)
                    VLOG_WARN(kTarget, "[local-core] post-scan pass {}: {}", name, st.error().message);
                else if (version)
                    start = Look{**g, *version, conn.guards_taken()};
            }
        }
        // A failed pass leaves the marks list as it was. If it wrote before failing, the next pass
        // finds a counter that differs from the current one and clears the list itself.
        if (!run_pass(name, std::forward<F>(body)) || !start) return;
        settle(name, whole_catalog, *start);
    }

    const std::vector<std::string>& skipped() const noexcept { return skipped_; }

  private:
    // What was seen just before the body ran; settle compares it with the state afterwards to tell
    // this run's writes from those of others.
    struct Look {
        std::int64_t generation = 0, data_version = 0;
        engine::db::WriteGuardsTaken guards;
    };

    // After a pass ended well: its mark, and whose marks move with it.
    void settle(const char* name, bool whole_catalog, const Look& start) {
        auto conn = lib_.write_conn();
        // Covers other threads that share this library's writer, which the data version can't
        // show, as that changes for commits of other connections.
        const bool alone = conn.guards_taken() == start.guards;
        // Forgets the run's marks on any error, so that no later pass moves marks whose state is
        // in doubt.
        auto fail = [&](std::string_view what) {
            VLOG_WARN(kTarget, "[local-core] post-scan pass {}: {}", name, what);
            current_.reset();
            current_marks_.clear();
        };
        // An immediate transaction takes SQLite's write lock at once, so no other connection can
        // commit between reading the counter and writing the marks.
        auto tx = engine::db::Transaction::begin(*conn, engine::db::Transaction::Mode::Immediate);
        if (!tx) return fail(tx.error().message);
        auto g = engine::db::read_catalog_generation(*conn);
        const auto version = engine::db::data_version(*conn);
        if (!g || !*g || !version) return fail(g ? "catalog generation unreadable" : g.error().message);
        // Either the counter stands still, or it moved and both checks say that this run moved it.
        // If another writer took it from 50 to 52, the mark is written as 50, which does not match
        // 52, and the next scan runs the pass again.
        const bool own = **g == start.generation || (alone && *version == start.data_version);
        const std::int64_t mark = own ? **g : start.generation;
        if (!own || start.generation != current_) current_marks_.clear();
        // A pass over part of the catalog gets no mark of its own, yet its writes still move the
        // marks of the earlier passes through the loop below.
        if (whole_catalog) current_marks_.emplace_back(name);
        for (const auto& pass : current_marks_)
            if (auto st = engine::db::record_catalog_pass(*conn, pass, mark); !st)
                return fail(st.error().message);
        // A later write by anyone raises the counter past the marks.
        if (auto st = engine::db::arm_catalog_generation(*conn); !st) return fail(st.error().message);
        if (auto st = tx->commit(); !st) return fail(st.error().message);
        // Left empty after a foreign write, so the next pass starts a new list instead of building
        // on marks that are already behind.
        current_ = own ? std::optional<std::int64_t>(mark) : std::nullopt;
        if (!own) current_marks_.clear();
    }

    const engine::db::LocalLibrary& lib_;
    std::vector<std::string> skipped_;
    // The generation this run's passes left, and the passes marked at it.
    std::optional<std::int64_t> current_;
    std::vector<std::string> current_marks_;
};

}  // namespace

// Runs the repairs one after another, each through the gate, and returns what was removed even
// when some of them failed. The counts stay zero for a dedupe that was skipped or failed. The
// catalog may be null: stable ids are then not repointed and the orphan cleanup does not run.
PostScanRemovals run_post_scan_repairs(const engine::db::LocalLibrary& lib, const RunRepairScope& run_scope,
                                       PostScanCatalog* catalog, const engine::scanner::ScanPacing& pacing) {
    PostScanRemovals removed;
    const auto& scope = run_scope.albums;
    const engine::db::AlbumScope scoped = scope;
    // A scope that holds every album to mend stands for the whole catalog:
    // the scoped passes are marked as the whole-catalog ones are.
    const bool every_album = run_scope.complete;
    PassGate gate(lib);
    // A scoped pass that did not end well (an error, a panic) leaves its
    // albums noted for the next run's repairs.
    int scoped_unfinished = 0;
    auto scoped_pass = [&](auto&& body) {
        return [&scoped_unfinished, &scope, every_album, body] {
            // Counted up before the body and down after a good end, so an exception that leaves
            // the lambda early still counts as unfinished. A pass the gate skips does not get here
            // and so counts as done.
            ++scoped_unfinished;
            // With no albums in scope there is nothing to do and nothing is left unfinished. The
            // answer is true, and so earns a mark, only if the empty scope stands for the whole
            // catalog.
            if (scope.empty()) return --scoped_unfinished, every_album;
            const bool ended = body();
            if (ended) --scoped_unfinished;
            return ended;
        };
    };
    gate.run("repair_va_misfiled_albums_scoped", every_album, scoped_pass([&] {
                 auto n = lib.repair_va_misfiled_albums(scoped);
                 if (!n)
                     return VLOG_WARN(kTarget, "VA album-artist repair failed: {}", n.error().text()), false;
                 if (*n)
                     VLOG_INFO(kTarget, "repaired {} album(s) misfiled under Various Artists (scoped)", *n);
                 return true;
             }));
    gate.run("merge_split_compilations", true, [&] {
        auto n = lib.detect_compilations();
        if (!n) return VLOG_WARN(kTarget, "compilation re-merge failed: {}", n.error().text()), false;
        if (*n) VLOG_INFO(kTarget, "merged {} split compilation album group(s)", *n);
        return true;
    });
    gate.run("split_multi_disc_albums_scoped", every_album, scoped_pass([&] {
                 auto n = lib.split_albums_by_disc(scoped);
                 if (!n) return VLOG_WARN(kTarget, "multi-disc split failed: {}", n.error().text()), false;
                 if (*n)
                     VLOG_INFO(kTarget, "split {} multi-disc album(s) with overlapping track numbers", *n);
                 return true;
             }));
    gate.run("repair_artwork_precedence_scoped", every_album, scoped_pass([&] {
                 auto r = lib.clear_stale_cover_urls(scoped);
                 if (!r) return VLOG_WARN(kTarget, "artwork repair failed: {}", r.error().text()), false;
                 if (r->repaired || r->enrichment_overwrites_reverted)
                     VLOG_INFO(
                         kTarget,
                         "[artwork] repaired n={} enrichment_overwrites_reverted={} (scoped, {} album(s))",
                         r->repaired, r->enrichment_overwrites_reverted, scope.size());
                 return true;
             }));
    // Read right after the last scoped pass. A scoped pass added below this line would not be
    // counted here.
    removed.scoped_done = scoped_unfinished == 0;
    // It also reads the audio files, but a file that changed reaches the
    // catalog through its folder's walk (its row is written again), which
    // raises the generation.
    gate.run("run_deferred_artwork_post_path_repair", true, [&] {
        // A repair that decides by itself that there is nothing to extract also returns success,
        // so it is marked like one that did the work.
        if (auto st = run_artwork_post_path_repair(lib, pacing); !st) {
            VLOG_WARN(kTarget, "artwork post-path extraction repair failed: {}", st.error().message);
            return false;
        }
        return true;
    });
    gate.run("repair_split_album_rows", true, [&] {
        auto r = lib.repair_split_album_artwork();
        if (!r) return VLOG_WARN(kTarget, "split-row repair failed: {}", r.error().text()), false;
        if (r->repaired)
            VLOG_INFO(kTarget,
                      "[artwork] split-row repaired n={} artist_photo_covers_cleared={} va_relabeled={}",
                      r->repaired, r->artist_photo_covers_cleared, r->va_relabeled);
        return true;
    });
    gate.run("repair_duplicate_files", true, [&] {
        auto r = lib.dedupe_files();
        if (!r) return VLOG_WARN(kTarget, "[library] dedupe repair failed: {}", r.error().text()), false;
        if (r->files_removed == 0 && r->albums_recounted == 0) return true;
        // Stored before the stable ids are moved: the files are already gone by then, so the count
        // has to hold even if the next step fails.
        removed.removed_files = r->files_removed;
        for (const auto& c : r->track_count_changes) {
            VLOG_INFO(kTarget, "[library] dedupe album_id={} title={} tracks_before={} tracks_after={}",
                      c.album_id, c.title, c.tracks_before, c.tracks_after);
            core::write_diagnostic_event("info", "library", "dedupe album track count",
                                         core::Json{{"album_id", c.album_id},
                                                    {"title", c.title},
                                                    {"tracks_before", c.tracks_before},
                                                    {"tracks_after", c.tracks_after}});
        }
        if (catalog)
            if (auto st = catalog->retire_track_stable_ids(r->track_retirements); !st) {
                // Answers false although the dedupe itself went through, so the pass is not marked
                // as done.
                VLOG_WARN(kTarget, "[library] dedupe stable_id repoint failed: {}", st.error().message);
                return false;
            }
        return true;
    });
    gate.run("repair_duplicate_albums", true, [&] {
        auto r = lib.dedupe_albums();
        if (!r)
            return VLOG_WARN(kTarget, "[library] album dedupe repair failed: {}", r.error().text()), false;
        if (r->albums_removed == 0) return true;
        removed.removed_albums = r->albums_removed;
        if (catalog)
            if (auto st = catalog->retire_album_stable_ids(r->album_retirements); !st) {
                VLOG_WARN(kTarget, "[library] album dedupe stable_id repoint failed: {}", st.error().message);
                return false;
            }
        return true;
    });
    gate.run("backfill_aiff_format_extensions", true, [&] {
        auto n = lib.normalize_aiff_extensions();
        if (!n)
            return VLOG_WARN(kTarget, "[library] format backfill aiff failed: {}", n.error().text()), false;
        if (*n) VLOG_INFO(kTarget, "[library] format backfill aiff n={}", *n);
        return true;
    });
    gate.run("run_post_scan_orphan_cleanup", true, [&] {
        // False, not true: a mark written without a catalog would let a later run that has one
        // skip a cleanup that was not done.
        if (!catalog) return false;
        if (auto st = catalog->orphan_catalog_cleanup(); !st) {
            VLOG_WARN(kTarget, "[library] post-scan orphan cleanup failed: {}", st.error().message);
            return false;
        }
        return true;
    });
    if (!gate.skipped().empty())
        VLOG_INFO(kTarget, "[local-core] post-scan passes skipped, catalog unchanged since they last ran: {}",
                  fmt::join(gate.skipped(), ", "));
    if (removed.removed_albums || removed.removed_files)
        VLOG_INFO(kTarget, "[library] dedupe removed albums={} files={}", removed.removed_albums,
                  removed.removed_files);
    return removed;
}

// Turns the library's artwork pass into a status with its log lines. A skip is a success, as there
// was nothing to do; only an error of the pass itself fails.
core::Status run_artwork_post_path_repair(const engine::db::LocalLibrary& lib,
                                          const engine::scanner::ScanPacing& pacing,
                                          const engine::db::AlbumScope& scope) {
    const auto start = std::chrono::steady_clock::now();
    VLOG_INFO(kCommandsTarget, "[artwork] post-path-repair extraction pass starting");
    // The pass gets a way to ask whether someone is reading interactively, rather than a value
    // fixed at the start, so the answer can change while it runs. The pacing object is held by
    // reference and must last through the call.
    auto r =
        lib.run_post_path_repair_artwork_pass([&pacing] { return pacing.interactive_read_active(); }, scope);
    if (!r) return core::fail(fmt::format("artwork post-path repair failed: {}", r.error().text()));
    if (r->skipped) {
        VLOG_INFO(kCommandsTarget, "[artwork] post-path-repair extraction pass skipped ({}) elapsed_ms={}",
                  r->artwork_unchanged ? "artwork unchanged since it last found nothing to extract"
                                       : "unchanged zero-extraction fingerprint",
                  since_ms(start));
        return {};
    }
    VLOG_INFO(kShortCommandsTarget,
              "[artwork] post-path-repair extraction pass finished candidates={} extracted={} "
              "skipped_no_local_art={} skipped_missing_path={} duration_ms={} elapsed_ms={}",
              r->candidates, r->extracted, r->skipped_no_local_art, r->skipped_missing_path, r->duration_ms,
              since_ms(start));
    // Written for passes that really ran; a skipped one has returned above and leaves just its log
    // line.
    core::write_diagnostic_event("info", "library", "artwork post-path repair",
                                 core::Json{{"candidates", r->candidates},
                                            {"extracted", r->extracted},
                                            {"skipped_no_local_art", r->skipped_no_local_art},
                                            {"skipped_missing_path", r->skipped_missing_path},
                                            {"duration_ms", r->duration_ms}});
    return {};
}

}  // namespace velmora::library
