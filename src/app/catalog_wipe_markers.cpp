/*
 * Carries a catalog wipe from request to completion through marker files, so that a crash on the
 * way leaves something for a later engine open to resume. request_catalog_reset writes the pending
 * marker and takes the in-memory slot, which stays taken until take_catalog_reset_outcome.
 * execute, under a file lock, moves pending to in-progress, stamps it with this process's id and
 * hands it to run_claimed. That deletes the database, writes the done marker and only then removes
 * the other two. The request id in the done marker is what tells a leftover copy from a new
 * request.
 */
#include "app/catalog_wipe_markers.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "core/diagnostic_log.hpp"
#include "core/hash.hpp"
#include "core/log.hpp"
#include "core/state_file.hpp"
#include "engine/db/migration_lock.hpp"
#include "engine/db/scan_lock.hpp"
#include "library/read/boot_snapshot.hpp"
#include "library/sources/active_sources.hpp"
#include "platform/process/proc.hpp"

namespace velmora::app {

namespace fs = std::filesystem;
using commands::WipePendingMarker;
using commands::WipeScope;

namespace {
constexpr const char* kTarget = "velmora_connector_core::local_library::wipe_marker";

// Absent, unreadable and unparsable markers all come back as none, so execute asks file_exists as
// well where a broken marker must be told from a missing one.
std::optional<WipePendingMarker> read_marker(const fs::path& p) {
    std::error_code ec;
    if (!fs::exists(p, ec)) return std::nullopt;
    auto text = core::read_file_text(p);
    if (!text || !*text) return std::nullopt;
    auto m = WipePendingMarker::from_text(**text);
    if (!m) return std::nullopt;
    return std::move(*m);
}

bool file_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// A failed removal is dropped: a marker copy that stays behind still matches the done marker's
// request id and is met again at the next execute.
void remove_ignoring(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

std::string os_error(int e) {
    return fmt::format("{} (os error {})", std::strerror(e), e);
}

core::Json event_data(const WipePendingMarker& m) {
    return core::Json{{"scope", std::string(m.scope.tag())}, {"request_id", m.request_id}};
}

core::Status write_marker(const fs::path& path, const WipePendingMarker& m) {
    return write_marker_file(path, m.to_text());
}
}  // namespace

std::int64_t unix_time_ms() noexcept {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    if (d.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::string scope_debug(const WipeScope& scope) {
    if (std::holds_alternative<WipeScope::FullWipe>(scope.kind)) return "FullWipe";
    if (std::holds_alternative<WipeScope::RemoveAll>(scope.kind)) return "RemoveAll";
    return fmt::format("RemoveSource {{ source_id: \"{}\" }}",
                       std::get<WipeScope::RemoveSource>(scope.kind).source_id);
}

core::Status write_marker_file(const fs::path& path, std::string_view content) {
    if (!path.has_parent_path()) return core::fail("wipe marker path has no parent");
    if (auto st = core::write_file_atomic(path, content); !st)
        return core::fail(fmt::format("write wipe marker {}: {}", path.string(), st.error().text()));
    return {};
}

CatalogWipeMarkers::CatalogWipeMarkers(fs::path support_dir, LibrarySourcesFile& sources, WipeMarkerTimings t,
                                       library::BootSnapshotState* snapshot)
    : support_(std::move(support_dir)),
      local_core_(support_ / "local-core"),
      sources_(sources),
      t_(t),
      snapshot_(snapshot) {}

core::Result<WipePendingMarker> CatalogWipeMarkers::write_wipe_marker(const WipeScope& scope) {
    WipePendingMarker m;
    m.scope = scope;
    m.requested_at_unix_ms = unix_time_ms();
    m.request_id = core::uuid_v4();
    // Nothing is logged or returned until the marker is on disk, so a caller that holds a request
    // id knows the request outlives this process.
    if (auto st = write_marker(pending_path(), m); !st) return std::unexpected(st.error());
    VLOG_INFO(kTarget, "[library] wipe marker written scope={} request_id={}", scope_debug(scope),
              m.request_id);
    auto data = event_data(m);
    data["requested_at_unix_ms"] = m.requested_at_unix_ms;
    core::write_diagnostic_event("info", "library", "wipe_marker_written", data);
    return m;
}

core::Result<CatalogWipeMarkers::ResetRequest> CatalogWipeMarkers::request_catalog_reset(
    const WipeScope& scope) {
    // Held across the file write too, so two first requests arriving together cannot both find the
    // slot empty and write two markers.
    std::lock_guard lk(slot_m_);
    if (!slot_) {
        // A failed write returns with the slot still empty, so the request can simply be made
        // again.
        auto m = write_wipe_marker(scope);
        if (!m) return std::unexpected(m.error());
        commands::WipeRequestResponse r{"restarting_library", m->request_id, std::string(scope.tag()),
                                        "Library is restarting to complete reset"};
        slot_ = InFlight{m->request_id, r, scope};
        return ResetRequest{r, false};
    }
    // An equal scope joins the running reset: the caller gets the first request's response and id,
    // and no second marker is written. A different one, such as RemoveAll during a FullWipe, falls
    // through to the refusal.
    if (slot_->scope == scope) {
        VLOG_INFO(kTarget, "[library] catalog reset coalesced into marker lifecycle request_id={}",
                  slot_->request_id);
        core::write_diagnostic_event(
            "info", "library", "catalog_reset_coalesced",
            core::Json{{"request_id", slot_->request_id}, {"scope", std::string(scope.tag())}});
        return ResetRequest{slot_->response, true};
    }
    return core::fail(fmt::format("catalog reset already in flight ({}) — retry after it completes",
                                  scope_debug(slot_->scope)));
}

// Frees only the slot in memory; the marker files stay as they are. execute does not clear the
// slot, so until this is called a reset of another scope is refused even if the wipe has already
// run.
void CatalogWipeMarkers::take_catalog_reset_outcome() {
    std::lock_guard lk(slot_m_);
    slot_.reset();
}

bool CatalogWipeMarkers::reset_in_flight() {
    std::lock_guard lk(slot_m_);
    return slot_.has_value();
}

// Looks at the files, not the slot, so it also sees a wipe requested before a restart or by
// another process. An in-progress file counts even when it cannot be parsed, until execute moves
// it aside.
bool CatalogWipeMarkers::wipe_marker_pending() {
    return file_exists(pending_path()) || file_exists(in_progress_path());
}

// Compares request ids, not mere presence, because the done marker of an earlier wipe stays on
// disk and must not swallow a new request.
bool CatalogWipeMarkers::consumed(const WipePendingMarker& m) const {
    auto d = read_marker(done_path());
    return d && d->request_id == m.request_id;
}

void CatalogWipeMarkers::record_consumed(const WipePendingMarker& m) const {
    VLOG_INFO(
        kTarget,
        "[library] wipe_marker_already_consumed request_id={} — same-session re-init will not re-execute",
        m.request_id);
    core::write_diagnostic_event("info", "library", "wipe_marker_already_consumed", event_data(m));
}

// A missing pid or 0 means no claimer. That is how a marker looks when its process died between
// the rename and the rewrite in claim, and execute then takes it over.
bool CatalogWipeMarkers::claimer_live(const WipePendingMarker& m) const {
    return m.claimed_pid && *m.claimed_pid != 0 && platform::is_pid_alive(static_cast<pid_t>(*m.claimed_pid));
}

// Updates the caller's marker as well as the file, so the log lines and the done marker that
// follow carry the new pid and time.
core::Status CatalogWipeMarkers::claim(WipePendingMarker& m) {
    m.claimed_pid = static_cast<std::uint32_t>(::getpid());
    m.claimed_at_unix_ms = unix_time_ms();
    return write_marker(in_progress_path(), m);
}

namespace {
// Held by the process that runs the marker step. The rename of P onto I
// alone is not a claim: until the winner has written its pid into I, a
// second process would take the unclaimed I for a dead claimer's and run
// the wipe again. The OS drops the lock with its holder, so a crash leaves
// nothing to break.
class StepLock {
  public:
    explicit StepLock(const fs::path& file) {
        std::error_code ec;
        fs::create_directories(file.parent_path(), ec);
        // Close-on-exec keeps a program started meanwhile from inheriting the descriptor, which
        // would hold the lock past this object's life.
        fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        // Does not wait: a second holder is refused at once. flock belongs to the open file
        // description, so another StepLock in the same process is refused just like one in another
        // process.
        held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
    }
    // Closing the descriptor releases the lock. The lock file itself stays and is reused by the
    // next run.
    ~StepLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor twice and drop the lock early.
    StepLock(const StepLock&) = delete;
    StepLock& operator=(const StepLock&) = delete;
    bool held() const noexcept { return held_; }

  private:
    int fd_ = -1;
    bool held_ = false;
};
}  // namespace

core::Result<bool> CatalogWipeMarkers::execute(WipeEngine& engine) {
    const fs::path P = pending_path(), I = in_progress_path();
    // Lives until execute returns, so it also covers the deletions in run_claimed.
    StepLock step(local_core_ / "wipe-marker.lock");
    if (!step.held()) {
        VLOG_INFO(kTarget,
                  "[library] wipe marker step held by another engine open — skipping duplicate execute");
        return false;
    }
    // 1. Copies left by a wipe that finished (a crash before they went).
    if (auto d = read_marker(done_path())) {
        // The done marker alone is the normal state after a finished wipe, so later opens end here
        // without touching the catalog.
        if (!file_exists(P) && !file_exists(I)) {
            record_consumed(*d);
            return false;
        }
        // With done = A and pending = A, the wipe finished and only the cleanup was cut short, so
        // the copy goes. With done = A and pending = B, B is a new request and continues to the
        // claim.
        if (auto p = read_marker(P); p && p->request_id == d->request_id) {
            remove_ignoring(P);
            record_consumed(*d);
            return false;
        }
        if (auto i = read_marker(I); i && i->request_id == d->request_id) {
            remove_ignoring(I);
            record_consumed(*d);
            return false;
        }
    }
    // 2. The claim: of two processes renaming P onto I, one wins.
    auto held = read_marker(I);
    if (!held) {
        if (!file_exists(P)) {
            // A claim nobody can read would keep the catalog closed for good.
            if (file_exists(I)) {
                std::error_code ec;
                // wipe_marker_pending does not look for the .bad name, so the marker stops
                // counting as pending. No wipe is run for it.
                fs::rename(I, fs::path(I.string() + ".bad"), ec);
                VLOG_WARN(kTarget, "[library] unreadable {} moved aside", I.string());
            }
            return false;
        }
        // rename replaces an existing target in one step, so an in-progress file that could not be
        // parsed is overwritten here and does not block the new request.
        if (::rename(P.c_str(), I.c_str()) != 0) {
            // Saved at once, since the file reads below may change errno.
            const int e = errno;
            // The rename also fails when another process has already moved the pending file. If
            // the marker now in place is finished or has a live claimer, that is no error;
            // otherwise the failure is reported.
            if (auto now = read_marker(I); now && (consumed(*now) || claimer_live(*now))) {
                record_consumed(*now);
                return false;
            }
            return core::fail(
                fmt::format("consume wipe marker {} -> {}: {}", P.string(), I.string(), os_error(e)));
        }
        auto m = read_marker(I);
        if (!m) return core::fail("wipe-in-progress unreadable after consume");
        if (consumed(*m)) {
            remove_ignoring(I);
            record_consumed(*m);
            return false;
        }
        // The pid must be on disk before anything is deleted, so that another process reading the
        // marker finds a live claimer.
        if (auto st = claim(*m); !st) return std::unexpected(st.error());
        VLOG_INFO(kTarget, "[library] wipe_marker_consumed request_id={} — pending→in-progress pid={}",
                  m->request_id, *m->claimed_pid);
        auto data = event_data(*m);
        data["claimed_pid"] = *m->claimed_pid;
        core::write_diagnostic_event("info", "library", "wipe_marker_consumed", data);
        return run_claimed(std::move(*m), engine);
    }
    // From here on the in-progress marker was left by an earlier run: finished, still running, or
    // dead, tested in that order.
    if (consumed(*held)) {
        remove_ignoring(I);
        record_consumed(*held);
        return false;
    }
    if (claimer_live(*held)) {
        VLOG_INFO(kTarget,
                  "[library] wipe_marker_claim_held request_id={} pid=Some({}) — skipping duplicate execute",
                  held->request_id, *held->claimed_pid);
        return false;
    }
    VLOG_WARN(kTarget, "[library] wipe_marker_reclaim request_id={} stale_pid={} — crash resume",
              held->request_id,
              held->claimed_pid ? fmt::format("Some({})", *held->claimed_pid) : std::string("None"));
    // Resuming starts the whole wipe again from the top. That works because run_claimed skips
    // database files that are already gone.
    if (auto st = claim(*held); !st) return std::unexpected(st.error());
    return run_claimed(std::move(*held), engine);
}

core::Result<bool> CatalogWipeMarkers::run_claimed(WipePendingMarker m, WipeEngine& engine) {
    // Clamped because the system clock may have been set back since the request, which would give
    // a negative age.
    const std::int64_t age = std::max<std::int64_t>(unix_time_ms() - m.requested_at_unix_ms, 0);
    // Age changes only the logging, never the outcome. With the default limit of 604,800,000 ms, a
    // marker of 691,200,000 ms is reported with age=691200s and still runs.
    if (age >= t_.stale_after_ms) {
        VLOG_ERROR(kTarget, "[library] STALE wipe marker age={}s scope={} request_id={} — executing anyway",
                   age / 1000, scope_debug(m.scope), m.request_id);
        auto data = event_data(m);
        data["age_secs"] = age / 1000;
        core::write_diagnostic_event("warn", "library", "wipe_marker_stale_executing", data);
    }
    engine.set_catalog_rebuilding();
    // Must come before the deletions: on POSIX systems an open handle keeps working on a deleted
    // file, so this process would go on using the old catalog.
    engine.release_engine();
    const fs::path db = engine.catalog_db_path();
    (void)engine::db::break_stale_migrate_lock(db);
    (void)engine::db::clear_stale_scan_lock(db);
    // The -wal and -shm files are SQLite's companions and must go with the database, since an old
    // log beside a new database does not belong to it. A failed deletion returns before the done
    // marker is written, so the wipe is not recorded as finished.
    for (const fs::path& f : {db, fs::path(db.string() + "-wal"), fs::path(db.string() + "-shm")}) {
        if (!file_exists(f)) continue;
        std::error_code ec;
        fs::remove(f, ec);
        if (ec) return core::fail(fmt::format("failed deleting {}: {}", f.string(), ec.message()));
        VLOG_INFO(kTarget, "[library] wipe marker deleted database file {}", f.string());
    }
    {
        std::error_code ec;
        fs::create_directories(db.parent_path(), ec);
        if (ec)
            return core::fail(fmt::format("failed ensuring local-core dir {} after wipe: {}",
                                          db.parent_path().string(), ec.message()));
    }
    remove_ignoring(library::BootCatalogSnapshot::boot_catalog_snapshot_path(db));
    // The held answers would otherwise go on serving the wiped catalog until the rebuild scan ends.
    if (snapshot_) snapshot_->drop_snapshot();
    // Only RemoveAll empties the source list and the image folders. A FullWipe leaves both, so the
    // sources are still known afterwards. A source list that cannot be written stops the wipe,
    // while errors in removing the folders are ignored.
    if (std::holds_alternative<WipeScope::RemoveAll>(m.scope.kind)) {
        if (auto st = sources_.write_sources_json_wipe(); !st) return std::unexpected(st.error());
        for (const fs::path& dir : {support_ / "thumbs", support_ / "cover_cache"}) {
            std::error_code ec;
            if (fs::is_directory(dir, ec)) fs::remove_all(dir, ec);
        }
        (void)library::clear_active_sources_file(local_core_ / "sources.json");
    } else if (auto* rs = std::get_if<WipeScope::RemoveSource>(&m.scope.kind)) {
        VLOG_INFO(
            kTarget,
            "[library] wipe marker remove_source scope defers subtree delete to post-open path source_id={}",
            rs->source_id);
    }
    // The point of completion. A crash before this write leaves the in-progress marker, and the
    // wipe is repeated; a crash after it leaves copies that execute recognises by request id and
    // drops. Removing the markers first could lose an unfinished wipe.
    if (auto st = write_marker(done_path(), m); !st) return std::unexpected(st.error());
    for (const fs::path& f : {pending_path(), in_progress_path()}) {
        if (!file_exists(f)) continue;
        std::error_code ec;
        fs::remove(f, ec);
        if (ec) return core::fail(fmt::format("remove wipe marker {}: {}", f.string(), ec.message()));
    }
    VLOG_INFO(kTarget, "[library] wipe_marker_executed scope={} request_id={} age_ms={}",
              scope_debug(m.scope), m.request_id, age);
    auto data = event_data(m);
    data["age_ms"] = age;
    core::write_diagnostic_event("info", "library", "wipe_marker_executed", data);
    return true;
}

// Adapts the opening core to the WipeEngine interface. The caller learns only of failure; whether
// a wipe ran is dropped.
core::Status CatalogWipeMarkers::execute_wipe_marker(library::LocalCore& core) {
    struct Engine final : WipeEngine {
        library::LocalCore& core;
        explicit Engine(library::LocalCore& c) : core(c) {}
        fs::path catalog_db_path() override { return core.local_core_db_path(); }
        void release_engine() override { core.release_local_core_in_init(); }
        void set_catalog_rebuilding() override { core.set_library_rebuilding(true); }
    } engine(core);
    auto r = execute(engine);
    if (!r) return std::unexpected(r.error());
    return {};
}

}  // namespace velmora::app
