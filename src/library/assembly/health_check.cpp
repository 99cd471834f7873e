/*
 * Checks that the local library's catalog can be read and is consistent, stores the verdict in the
 * health record, and answers status requests from it. A check runs as a blocking job under a time
 * budget; its outcome goes to the recorder, which either writes ok, degraded or failed, or stores
 * nothing and calls for a later re-check while a scan or a pending catalog change makes the result
 * unreliable. Deferred re-checks wait for the scan to end, and one flag keeps them to a single
 * task. Notes left by scans are held under a mutex and merged when a verdict is stored.
 */
#include "library/assembly/health_check.hpp"

#include <thread>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "engine/db/library_error.hpp"
#include "engine/db/lock_liveness.hpp"
#include "library/sources/source_walk_state.hpp"

namespace velmora::library {

namespace asio = boost::asio;

namespace {
constexpr const char* kTarget = "local_library::health";

// Another holder has the catalog for now (a lock, the read gate, the write
// lock's bounded wait): "try again", never a failed library.
bool busy_answer(const core::Error& e) {
    return is_lock_contention(e) || e.code == kLibraryBusy || e.code == kLibraryBusyScanning ||
           e.code == engine::db::kWriteMutexBusyCode;
}

// Runs a typed query through an entry point whose callback returns JSON. The value leaves through
// the captured out, and the null JSON merely signals success, so out is returned only after r is
// known to hold no error. T must be default-constructible.
template <class T>
core::Result<T> governed(LibraryReadCommands& reads, bool interactive,
                         const std::function<core::Result<T>(Database&)>& query) {
    T out{};
    auto r = reads.open_catalog_read_entry(interactive, [&](Database& db) -> core::Result<core::Json> {
        auto v = query(db);
        if (!v) return std::unexpected(v.error());
        out = std::move(*v);
        return core::Json(nullptr);
    });
    if (!r) return std::unexpected(r.error());
    return out;
}

bool stale_scan_lock_present(const std::filesystem::path& catalog) {
    auto lock = catalog;
    // Appends to the file name itself: library.db is checked as library.db.scan.lock. With the
    // error_code overload a failed exists() counts as no lock instead of throwing.
    lock += ".scan.lock";
    std::error_code ec;
    return std::filesystem::exists(lock, ec) && engine::db::lock_is_stale(lock);
}
}  // namespace

LibraryHealthCheck::LibraryHealthCheck(core::Runtime& runtime, LibraryReadCommands& reads,
                                       LibraryCatalog& catalog, ReadGovernance& governance,
                                       EngineHealth& engine, LibrarySourcesReader& sources,
                                       HealthCheckTimings t, SourceHealthView* source_view)
    : runtime_(runtime),
      reads_(reads),
      catalog_(catalog),
      gov_(governance),
      engine_(engine),
      sources_(sources),
      t_(t),
      source_view_(source_view) {}

core::Result<core::Json> LibraryHealthCheck::get_health_status() {
    constexpr std::string_view name = "local_library_get_health_status";
    const auto started = std::chrono::steady_clock::now();
    VLOG_DEBUG("local_library::commands", "entry command={}", name);
    auto& wp = catalog_.write_path();
    // A pending write path is answered without opening the catalog. During a rebuild the rebuild
    // answer takes precedence even if the notice says read-only; otherwise only the read-only
    // notice is degraded, and other pending text is reported as ok with migrationPending set.
    if (auto pending = wp.library_write_path()) {
        auto& gate = catalog_.engine_gate();
        const bool rebuilding = gate.library_rebuild_active() || gate.wipe_marker_pending();
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        log_command_exit(name, started);
        if (!rebuilding && pending->starts_with(kCatalogReadOnlyNotice))
            return core::Json{{"code", "catalog_read_only"}, {"lastRunAt", now},
                              {"mappedLegacyCount", 0},      {"message", *pending},
                              {"migrationPending", false},   {"rebuilding", false},
                              {"status", "degraded"},        {"unresolvedLegacyCount", 0}};
        return core::Json{{"code", rebuilding ? "library_rebuilding" : "library_upgrade_pending"},
                          {"lastRunAt", now},
                          {"mappedLegacyCount", 0},
                          {"message", *pending},
                          {"migrationPending", true},
                          {"rebuilding", rebuilding},
                          {"status", "ok"},
                          {"unresolvedLegacyCount", 0}};
    }
    auto db = wp.open_catalog_write_connection();
    if (!db) {
        log_command_failure(name, started, db.error().message);
        return std::unexpected(db.error());
    }
    auto st = db->prepare(
        "SELECT status, message, last_run_at, mapped_legacy_count, unresolved_legacy_count\n"
        "                 FROM local_library_health WHERE id = 1");
    core::Json out;
    auto fail = [&](const std::string& e) -> core::Result<core::Json> {
        auto text = "health status read failed: " + e;
        log_command_failure(name, started, text);
        return core::fail(text);
    };
    if (!st) return fail(st.error().message);
    std::string status;
    core::Json message, last_run;
    std::int64_t mapped = 0, unresolved = 0;
    auto found = one_row(*st, [&](auto& row) {
        status = row.text(0);
        message = row.opt_text(1) ? core::Json(*row.opt_text(1)) : core::Json(nullptr);
        last_run = row.opt_int64(2) ? core::Json(*row.opt_int64(2)) : core::Json(nullptr);
        mapped = row.int64(3);
        unresolved = row.int64(4);
        return true;
    });
    if (!found) return fail(found.error().message);
    // The query worked but the table has no row with id 1; that is reported as a failed read, not
    // as a healthy library.
    if (!*found) return fail(engine::db::kNoRowsText);
    // While a scan blocks interactive reads, a stored degraded or failed verdict is shown as ok
    // without its message. Only the answer changes; the stored row and the legacy counts stay as
    // they are.
    if (gov_.scan_blocks_interactive_reads() && (status == "degraded" || status == "failed")) {
        status = "ok";
        message = nullptr;
    }
    core::Json labels = core::Json::array();
    if (auto sources = sources_.load_library_sources())
        for (const auto& s : *sources)
            if (confirmed_empty_source(s)) labels.push_back(s.label);
    // Taken here because labels is moved into the answer below, after which its size is no longer
    // dependable.
    const auto empty_count = labels.size();
    core::Json backoffs = core::Json::array();
    core::Json verified = core::Json::array();
    bool backoff_active = false;
    if (source_view_) {
        for (const auto& b : source_view_->session_backoffs_snapshot()) {
            backoff_active = backoff_active || b.backoff_remaining_secs > 0;
            backoffs.push_back(core::Json{{"backoff_remaining_secs", b.backoff_remaining_secs},
                                          {"message", b.detail ? core::Json(*b.detail) : core::Json(nullptr)},
                                          {"source_id", b.source_id},
                                          {"stall_count", b.stall_count}});
        }
        // A failed collection leaves the list empty; the status still answers.
        if (auto marks = source_view_->collect_last_verified())
            for (const auto& [id, at] : *marks)
                verified.push_back(core::Json{{"lastVerifiedAt", at}, {"sourceId", id}});
    }
    out = core::Json{{"empty_source_labels", std::move(labels)},
                     {"empty_sources_count", empty_count},
                     {"lastRunAt", last_run},
                     {"mappedLegacyCount", mapped},
                     {"message", message},
                     {"session_backoff_active", backoff_active},
                     {"session_backoffs", std::move(backoffs)},
                     {"source_last_verified", std::move(verified)},
                     {"status", status},
                     {"unresolvedLegacyCount", unresolved}};
    log_command_exit(name, started);
    return out;
}

// Takes one album's stable id from the catalog, asks for that album through the read command and
// compares the id that comes back. The probe is skipped during a scan or without albums. The
// health check treats Skipped like Passed, retries once on Busy, and counts Failed as an issue.
RoundtripResult LibraryHealthCheck::health_probe_album_roundtrip(std::int64_t album_count) {
    if (album_count < 1 || gov_.scan_blocks_interactive_reads()) return roundtrip::Skipped{};
    auto sample = governed<std::optional<std::string>>(
        reads_, false, [](Database& db) { return sample_album_stable_id(db); });
    if (!sample) {
        if (is_lock_contention(sample.error())) return roundtrip::Busy{};
        return roundtrip::Failed{sample.error().message};
    }
    if (!*sample) return roundtrip::Passed{};
    auto album = reads_.get_album(**sample);
    if (!album) {
        // The sampled id found no album, which can happen when the row is removed between the two
        // reads, so it is not counted as a failure.
        if (is_no_rows(album.error())) return roundtrip::Skipped{};
        if (busy_answer(album.error())) return roundtrip::Busy{};
        return roundtrip::Failed{album.error().message};
    }
    // Stays empty when the answer has no string at album.id, so a non-empty sample then gives a
    // Mismatch with an empty received value.
    std::string received;
    if (album->contains("album") && (*album)["album"].contains("id") && (*album)["album"]["id"].is_string())
        received = (*album)["album"]["id"].get<std::string>();
    if (received == **sample) return roundtrip::Passed{};
    return roundtrip::Mismatch{**sample, received};
}

// Collects problems in issues and goes on where it can, so one run can report several at once. An
// error result is kept for reads whose values the later steps need: the folder count and the
// counters.
core::Result<HealthCheckOutcome> LibraryHealthCheck::run_local_library_health_check() {
    HealthCheckOutcome out;
    std::vector<std::string> issues;
    if (auto hint = engine_.engine_init_failure_hint()) {
        out.message = *hint;
        out.failed_checks = 1;
        return out;
    }
    auto folders =
        governed<std::uint32_t>(reads_, true, [](Database& db) { return count_enabled_folders(db); });
    if (!folders) return std::unexpected(folders.error());
    // A library without enabled folders has nothing to test and passes. Version 1 is the lowest
    // value that the check further down accepts as valid.
    if (*folders == 0) {
        out.version = 1;
        out.smoke_ok = true;
        out.roundtrip_ok = true;
        return out;
    }
    // Smoke checks, stopping at the first failure.
    std::optional<std::string> smoke_error;
    if (auto v = reads_.get_version(); !v) smoke_error = v.error().message;
    if (!smoke_error)
        if (auto p =
                governed<std::int64_t>(reads_, true, [](Database& db) { return probe_catalog_readable(db); });
            !p)
            smoke_error = p.error().message;
    out.smoke_ok = !smoke_error;
    if (smoke_error) issues.push_back("smoke check failed: " + *smoke_error);

    auto counters = governed<LibraryHealthCounters>(
        reads_, true, [](Database& db) { return read_library_health_counters(db); });
    if (!counters) return std::unexpected(counters.error());
    out.version = counters->catalog_version;
    out.stats_albums = counters->albums;
    out.mapped_legacy_count = counters->legacy_id_rows;
    out.unresolved_legacy_count = counters->legacy_id_unmapped;
    out.scan_history_exists = counters->has_complete_scan;
    if (out.version < 1) issues.push_back(fmt::format("catalog version invalid: {}", out.version));

    // Read once and used for the lock, zero-album and roundtrip decisions, so these agree even if
    // a scan starts or ends meanwhile. During a scan a lock file and an empty album table can be
    // normal, so neither is raised as an issue.
    const bool scanning = gov_.scan_blocks_interactive_reads();
    if (!scanning && stale_scan_lock_present(reads_.catalog_db_path()))
        issues.push_back("stale scan.lock could not be removed (scan_lock_break_failed)");
    if (counters->has_complete_scan && counters->albums < 1 && !scanning)
        issues.push_back("scan history exists but album count is zero");

    bool repaired = false;
    if (counters->albums >= 1 && !scanning) {
        RoundtripResult rt = health_probe_album_roundtrip(counters->albums);
        // A busy catalog is the only failure worth one more try.
        auto busy = [](const RoundtripResult& r) { return std::holds_alternative<roundtrip::Busy>(r); };
        if (busy(rt)) {
            // Blocks the worker thread, so this wait counts against the time budget. Only one
            // retry is made, and a second Busy is flagged in the outcome without becoming an
            // issue.
            std::this_thread::sleep_for(t_.roundtrip_retry);
            rt = health_probe_album_roundtrip(counters->albums);
        }
        if (std::holds_alternative<roundtrip::Passed>(rt) || std::holds_alternative<roundtrip::Skipped>(rt)) {
            out.roundtrip_ok = true;
        } else if (busy(rt)) {
            VLOG_WARN(kTarget, "stable id roundtrip skipped — library database busy (scan in progress)");
            out.roundtrip_busy = true;
        } else if (auto* f = std::get_if<roundtrip::Failed>(&rt)) {
            issues.push_back(
                fmt::format("stable id roundtrip failed with {} albums present: {} — restart Velmora; if "
                            "this persists, contact support.",
                            counters->albums, f->error));
        } else if (auto* m = std::get_if<roundtrip::Mismatch>(&rt)) {
            // Repair is tried only when the smoke checks passed; if they did not, the mismatch is
            // just reported.
            if (!out.smoke_ok) {
                issues.push_back(
                    fmt::format("stable id roundtrip mismatch with {} albums present (expected {}, got "
                                "{}) — restart Velmora; if this persists, contact support.",
                                counters->albums, m->expected, m->received));
            } else if (auto fixed = catalog_.stable_ids().reconcile_stable_id(m->expected); fixed && *fixed) {
                repaired = true;
                auto again = health_probe_album_roundtrip(counters->albums);
                if (std::holds_alternative<roundtrip::Passed>(again) ||
                    std::holds_alternative<roundtrip::Skipped>(again))
                    out.roundtrip_ok = true;
                else if (std::holds_alternative<roundtrip::Busy>(again))
                    out.roundtrip_busy = true;
            }
        }
    } else {
        out.roundtrip_ok = true;
    }

    out.failed_checks = issues.size();
    // Messages go by precedence: a repair without issues, then a busy catalog without issues, then
    // the joined issues, and last the skipped folders. That last case sets a message but leaves
    // failed_checks at 0, so skipped folders alone don't degrade the status.
    if (repaired && issues.empty()) {
        out.message = "library index reference repaired";
    } else if (!repaired && out.roundtrip_busy && issues.empty()) {
        out.message = fmt::format(
            "Velmora is still indexing your library ({} files) — this clears on its own.", counters->tracks);
    } else if (!issues.empty()) {
        std::string joined;
        for (const auto& i : issues) joined += (joined.empty() ? "" : "; ") + i;
        out.message = "Local library health check failed: " + joined;
    } else if (counters->dirs_skipped_incomplete > 0) {
        out.message =
            fmt::format("last scan incomplete — {} folders skipped", counters->dirs_skipped_incomplete);
    }
    return out;
}

asio::awaitable<core::Result<HealthCheckOutcome>> LibraryHealthCheck::run_health_check_with_timeout() {
    // Shared with the job, so its write has a live target even if this coroutine has already
    // returned on a timeout. The initial error is what the caller gets if the job never fills it
    // in.
    auto holder = std::make_shared<core::Result<HealthCheckOutcome>>(core::fail("health check did not run"));
    // The job holds a bare this pointer, so the object must outlive any run still in progress.
    std::function<core::Result<core::Json>()> job = [this, holder]() -> core::Result<core::Json> {
        *holder = run_local_library_health_check();
        return core::Json(nullptr);
    };
    auto out = co_await run_blocking_until(runtime_, t_.budget, std::move(job));
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t_.budget).count();
    if (out.timed_out) {
        VLOG_WARN(kTarget, "Local library health check timed out after {}s — deferring heavy checks", secs);
        // A timeout is not an error: with roundtrip_busy set and no failed check counted, the
        // recorder finds no status to store and calls defer().
        HealthCheckOutcome deferred;
        deferred.message =
            fmt::format("Velmora is still indexing your library — health check deferred ({}s budget)", secs);
        deferred.roundtrip_busy = true;
        co_return deferred;
    }
    if (out.failure) co_return core::fail(*out.failure);
    co_return *holder;
}

void LibraryHealthCheck::defer() {
    // The exchange lets only the first of several concurrent callers spawn the task; the rest find
    // the flag set and do nothing until that task clears it.
    if (!recheck_pending_.exchange(true)) {
        auto task = health_check_post_scan_task();
        asio::co_spawn(runtime_.io(), std::move(task), asio::detached);
    }
}

void LibraryHealthCheck::record_health_check_outcome(const core::Result<HealthCheckOutcome>& result,
                                                     std::chrono::steady_clock::time_point started) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    // A pending write path counts as busy too, since the catalog is then not open to normal
    // writes.
    const bool busy =
        gov_.scan_blocks_interactive_reads() || catalog_.write_path().library_write_path().has_value();
    if (!result) {
        const std::string& e = result.error().message;
        // An error during a scan or from a contended catalog says little about the library's real
        // state, so failed is not stored for it.
        if (busy || busy_answer(result.error())) {
            VLOG_INFO(
                kTarget,
                "Local library health check error deferred during scan/migration elapsed_ms={} error={}", ms,
                e);
            defer();
            return;
        }
        (void)catalog_.write_path().set_local_library_health("failed", e, 0, 0);
        VLOG_ERROR(kTarget, "Local library health check failed elapsed_ms={} error={}", ms, e);
        return;
    }
    const HealthCheckOutcome& o = *result;
    std::optional<std::string> unstored, left_out;
    {
        // The notes are copied and the lock released before the catalog write, so a slow write
        // doesn't hold up a scan that is leaving its notes.
        std::lock_guard lk(note_m_);
        unstored = scan_unstored_;
        left_out = scan_left_out_;
    }
    // Two failed checks give degraded when idle but no status when busy; a clean result gives ok
    // in both; a busy roundtrip without failed checks gives no status in either. No status means
    // that nothing is stored and defer() is called.
    std::optional<std::string> status;
    if (!busy) {
        if (o.failed_checks > 0)
            status = "degraded";
        else if (!o.roundtrip_busy)
            status = "ok";
    } else if (o.failed_checks == 0 && !o.roundtrip_busy) {
        status = "ok";
    }
    // A note of unstored scan data turns even an ok verdict into degraded and replaces the check's
    // own message.
    if (status && unstored) {
        (void)catalog_.write_path().set_local_library_health("degraded", unstored, o.mapped_legacy_count,
                                                             o.unresolved_legacy_count);
    } else if (status) {
        // The left-out note extends the message without changing the status: "x" and "y" become
        // "x; y", and with no other message the note stands alone.
        auto message = o.message;
        if (left_out) message = message ? fmt::format("{}; {}", *message, *left_out) : *left_out;
        (void)catalog_.write_path().set_local_library_health(*status, message, o.mapped_legacy_count,
                                                             o.unresolved_legacy_count);
    } else {
        VLOG_INFO(kTarget, "Local library health check deferred (scan busy) elapsed_ms={} message={}", ms,
                  o.message.value_or("none"));
        defer();
    }
    VLOG_INFO(kTarget,
              "Local library health check completed elapsed_ms={} smoke_ok={} version={} stats_albums={} "
              "scan_history_exists={} roundtrip_ok={} roundtrip_busy={} mapped_legacy_count={} "
              "unresolved_legacy_count={} failed_checks={}",
              ms, o.smoke_ok, o.version, o.stats_albums, o.scan_history_exists, o.roundtrip_ok,
              o.roundtrip_busy, o.mapped_legacy_count, o.unresolved_legacy_count, o.failed_checks);
}

asio::awaitable<void> LibraryHealthCheck::health_check_startup_task() {
    const auto started = std::chrono::steady_clock::now();
    auto result = co_await run_health_check_with_timeout();
    record_health_check_outcome(result, started);
}

void LibraryHealthCheck::spawn_health_check() {
    auto task = health_check_startup_task();
    asio::co_spawn(runtime_.io(), std::move(task), asio::detached);
}

// An empty optional clears the note of an earlier scan. The note is read when an outcome is
// recorded, so it must be set before the check that should reflect it ends.
void LibraryHealthCheck::note_scan_storage(const std::optional<std::string>& unstored) {
    std::lock_guard lk(note_m_);
    scan_unstored_ = unstored;
}

void LibraryHealthCheck::note_scan_left_out(const std::optional<std::string>& left_out) {
    std::lock_guard lk(note_m_);
    scan_left_out_ = left_out;
}

void LibraryHealthCheck::schedule_post_scan_health_check() {
    VLOG_INFO(kTarget, "Scheduling post-scan health check re-run");
    spawn_health_check();
}

asio::awaitable<void> LibraryHealthCheck::health_check_post_scan_task() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Waits on a timer between looks at the gate, so the io thread stays free for other work
    // however long the scan takes.
    while (gov_.scan_blocks_interactive_reads()) {
        timer.expires_after(t_.recheck_poll);
        co_await timer.async_wait(asio::use_awaitable);
    }
    timer.expires_after(t_.recheck_settle);
    co_await timer.async_wait(asio::use_awaitable);
    const auto started = std::chrono::steady_clock::now();
    auto result = co_await run_health_check_with_timeout();
    record_health_check_outcome(result, started);
    // Cleared only after the outcome is recorded, so calls to defer() up to this point spawn no
    // second task and deferred re-checks never overlap.
    recheck_pending_.store(false);
}

}  // namespace velmora::library
