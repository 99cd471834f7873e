/*
 * Admits, runs and measures read-only work on the catalog database. A read waits for a slot, has
 * its path proven to open, then runs its body on a kept or fresh connection, trying again after a
 * pause while the failure is lock contention. Its CancelToken links it to its owner: the flag ends
 * queueing, retries and running statements, and the registered handle lets another thread
 * interrupt. Separate mutexes guard the slots, the path, the idle connections and the timeout
 * burst. Gates answer busy while the boot warm-up runs without snapshot tiles or the engine is not
 * initialised.
 */
#include "library/read/read_governance.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "engine/db/connection.hpp"
#include "engine/db/library_error.hpp"
#include "engine/db/migration_lock.hpp"
#include "library/catalog/catalog_writer.hpp"

namespace velmora::library {

namespace {
constexpr const char* kTarget = "local_library::read_governance";

// Stops the running statement once the read's token is set.
int cancel_progress(void* arg) {
    // A non-zero return makes SQLite end the statement with SQLITE_INTERRUPT. This also catches a
    // token cancelled between two statements, when sqlite3_interrupt has nothing to stop.
    return static_cast<CancelToken*>(arg)->cancelled() ? 1 : 0;
}

// Nothing of the read is left on the connection: no transaction (which would
// pin an old snapshot) and no statement part-way through.
bool connection_at_rest(Database& db) {
    // Autocommit is off from BEGIN until the commit or rollback, so a transaction the body left
    // open shows here.
    if (!sqlite3_get_autocommit(db.raw())) return false;
    for (sqlite3_stmt* st = sqlite3_next_stmt(db.raw(), nullptr); st; st = sqlite3_next_stmt(db.raw(), st))
        if (sqlite3_stmt_busy(st)) return false;
    return true;
}
}  // namespace

// May run on a thread other than the reader's. Holding m_ across sqlite3_interrupt makes
// clear_connection() wait, so the reader cannot close or reuse the handle during the call. Without
// a registered connection nothing is marked, and only the flag can stop the read.
void CancelToken::interrupt() noexcept {
    std::lock_guard lk(m_);
    if (!active_) return;
    sqlite3_interrupt(active_);
    interrupted_ = true;
}

// Needs a matching clear_connection() before the connection is closed or kept. One token serves
// all attempts of a read, so the mark left by an earlier attempt is reset here.
void CancelToken::register_connection(sqlite3* db) noexcept {
    std::lock_guard lk(m_);
    active_ = db;
    interrupted_ = false;
}

// Once this returns, interrupt() can no longer reach the handle, so the returned mark is final for
// this registration.
bool CancelToken::clear_connection() noexcept {
    std::lock_guard lk(m_);
    active_ = nullptr;
    return std::exchange(interrupted_, false);
}

bool is_no_rows(const core::Error& error) noexcept {
    return error.code == engine::db::kNoRowsCode;
}

// own_snapshot_ is declared before snapshot_ in the class and is therefore built first; with the
// members the other way round, the reference would be bound from an optional not yet constructed.
ReadGovernance::ReadGovernance(ScanActivity& scan, CatalogReadiness& readiness, ReadGovernanceTimings t)
    : scan_(scan), readiness_(readiness), t_(t), own_snapshot_(std::in_place), snapshot_(*own_snapshot_) {}

ReadGovernance::ReadGovernance(ScanActivity& scan, CatalogReadiness& readiness, BootSnapshotState& snapshot,
                               ReadGovernanceTimings t)
    : scan_(scan), readiness_(readiness), t_(t), snapshot_(snapshot) {}

// The scan state is asked at the moment of the call. The code appears both in the JSON text and as
// the error's own code, so a change to one has to be made to the other.
core::Error ReadGovernance::library_busy_answer() {
    if (scan_.scan_blocks_interactive_reads())
        return core::Error(
            R"({"code":"library_busy_scanning","message":"Library catalog is busy — try again shortly","scan_active":true})",
            std::string(kLibraryBusyScanning));
    return core::Error(
        R"({"code":"library_busy","message":"Library catalog is busy — try again shortly","scan_active":false})",
        std::string(kLibraryBusy));
}

// Only the Running phase holds reads back; NotStarted and GateOpen let them through, as does a
// boot snapshot that already has tiles.
std::optional<core::Error> ReadGovernance::busy_answer_during_boot_warmup() {
    if (boot_machinery_phase() != BootMachineryPhase::Running) return std::nullopt;
    if (snapshot_.boot_snapshot_has_tiles()) return std::nullopt;
    return library_busy_answer();
}

std::optional<core::Error> ReadGovernance::busy_answer_if_catalog_unavailable() {
    if (auto busy = busy_answer_during_boot_warmup()) return busy;
    if (!readiness_.engine_initialised()) return library_busy_answer();
    return std::nullopt;
}

// Success means the caller owns one slot and must release it exactly once. On an error no slot is
// held and the waiter is no longer queued.
core::Status ReadGovernance::acquire_catalog_read_slot(bool interactive, const CancelToken& token) {
    std::unique_lock lk(admission_);
    // A free slot is taken only when nobody waits; otherwise a newcomer would overtake the queue.
    if (running_ < t_.max_running && waiters_.empty()) {
        ++running_;
        return {};
    }
    // Only interactive reads during a scan are turned away. With the default length of 8, eight
    // reads may wait and the ninth gets the busy answer, while other reads queue without a limit.
    if (interactive && scan_.scan_blocks_interactive_reads() && queued_ >= t_.busy_queue_length)
        return std::unexpected(library_busy_answer());
    // The waiter lives on this thread's stack and the queue holds a bare pointer to it, so it has
    // to leave the queue before this function returns: by a grant, or by the erase below.
    SlotWaiter self;
    waiters_.push_back(&self);
    ++queued_;
    // The grant is tested before the token, so a read that is granted and cancelled together
    // returns with the slot; run_catalog_read_admitted() then notices the cancellation.
    while (!self.granted) {
        if (token.cancelled()) {
            std::erase(waiters_, &self);
            if (queued_ > 0) --queued_;
            abandoned_.fetch_add(1);
            return core::fail(kCatalogReadCancelled);
        }
        // cancel() does not notify this condition variable, so the wait is cut into slices; a
        // cancelled read leaves the queue within about one slice, 50 ms by default.
        self.granted_cv.wait_for(lk, t_.admission_slice);
    }
    return {};
}

void ReadGovernance::release_catalog_read_slot() {
    std::lock_guard lk(admission_);
    // Without waiters the slot becomes free. With 4 running and 1 queued, a release instead leaves
    // 4 running and 0 queued.
    if (waiters_.empty()) {
        if (running_ > 0) --running_;
        return;
    }
    // The slot passes to the first waiter: `running_` stays as it is.
    SlotWaiter* next = waiters_.front();
    waiters_.pop_front();
    if (queued_ > 0) --queued_;
    next->granted = true;
    // Notified under the lock: the waiter cannot return and destroy its condition variable until
    // admission_ is released.
    next->granted_cv.notify_one();
}

std::pair<std::uint64_t, std::uint64_t> ReadGovernance::read_pool_counters() {
    std::lock_guard lk(admission_);
    return {running_, queued_};
}

// Opens a path once to prove it readable and remembers it only on success, so a failed path is
// probed again by the next read. First reads arriving together wait on path_mutex_ for a single
// probe.
core::Result<std::filesystem::path> ReadGovernance::prepare_catalog_read_path() {
    std::filesystem::path path = readiness_.catalog_db_path();
    std::lock_guard lk(path_mutex_);
    if (read_path_ && *read_path_ == path) return path;
    auto probe = open_catalog_read_connection(path);
    if (!probe) return std::unexpected(probe.error());
    probe->close();
    read_path_ = path;
    return path;
}

void ReadGovernance::forget_catalog_read_path() {
    {
        std::lock_guard lk(path_mutex_);
        read_path_.reset();
    }
    // Declared before the lock, so it is destroyed after the unlock and the connections close
    // without holding up other reads.
    std::vector<ReadConnection> closing;
    std::lock_guard lk(idle_mutex_);
    closing.swap(idle_);
    idle_path_.reset();
    // Connections in use still carry the old number, which makes give_back_read_connection() drop
    // them.
    ++idle_generation_;
}

// Prefers the connection given back last, provided its file identity matches the file now at the
// path. The gates are checked first, so a kept connection does not get round a busy answer.
core::Result<ReadGovernance::ReadConnection> ReadGovernance::take_read_connection(
    const std::filesystem::path& path) {
    if (auto busy = busy_answer_if_catalog_unavailable()) return std::unexpected(*busy);
    struct stat sb {};
    const bool present = ::stat(path.c_str(), &sb) == 0;
    const FileIdentity file{static_cast<std::uint64_t>(sb.st_dev), static_cast<std::uint64_t>(sb.st_ino)};
    std::error_code ec;
    // A peer migrating the catalog: read as a fresh connection would, keep nothing.
    const bool migrating = std::filesystem::exists(engine::db::migrate_lock_path(path), ec);
    // Outlives the lock below, so unfit connections are closed outside it.
    std::vector<ReadConnection> stale;
    std::uint64_t generation = 0;
    {
        std::lock_guard lk(idle_mutex_);
        if (!present || migrating || idle_path_ != path) {
            stale.swap(idle_);
            idle_path_ = path;
        }
        while (!idle_.empty()) {
            ReadConnection c = std::move(idle_.back());
            idle_.pop_back();
            if (c.file == file) return c;
            stale.push_back(std::move(c));
        }
        // Read before the open: if the path is forgotten while the file is being opened, the new
        // connection already counts as outdated and is not kept.
        generation = idle_generation_;
    }
    auto db = open_catalog_read_connection(path);
    if (!db) return std::unexpected(db.error());
    return ReadConnection{std::move(*db), file, generation, present && !migrating};
}

// Takes ownership; a connection that fails a test is closed when the parameter goes out of scope.
void ReadGovernance::give_back_read_connection(ReadConnection c) {
    if (!c.keep || !connection_at_rest(c.db)) return;
    std::lock_guard lk(idle_mutex_);
    if (c.generation != idle_generation_ || idle_.size() >= t_.idle_read_connections) return;
    idle_.push_back(std::move(c));
}

core::Result<Database> ReadGovernance::open_catalog_read_connection(const std::filesystem::path& path) {
    if (auto busy = busy_answer_if_catalog_unavailable()) return std::unexpected(*busy);
    // One read at a time uses a connection (the kept ones are handed over
    // under the pool's lock), so SQLite's per-call connection mutex is only
    // overhead; interrupting from another thread needs no mutex.
    auto db = Database::open(path.string(), Database::kReadOnly | Database::kUri | Database::kNoMutex);
    if (!db) return engine::db::fail_step(fmt::format("failed to open {}", path.string()), db.error());
    // This may replace the connection, so the timeout and query_only are set afterwards, on the
    // one that is returned.
    if (auto whole = engine::db::reader_of_unlockable_catalog(*db, path)) db = std::move(*whole);
    if (auto r = db->set_busy_timeout(static_cast<int>(t_.read_busy_timeout.count())); !r)
        return engine::db::fail_step("sqlite busy_timeout failed", r.error());
    if (auto r = db->execute_batch("PRAGMA query_only = ON;"); !r)
        return engine::db::fail_step("sqlite query_only failed", r.error());
    // The journal mode serves only the warning: a failed query leaves "unknown", which warns too,
    // and the read goes ahead.
    std::string mode = "unknown";
    if (auto v = db->query_value("PRAGMA journal_mode"); v && v->has_value())
        if (auto* s = std::get_if<std::string>(&**v)) mode = *s;
    std::string lower = mode;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower != "wal")
        VLOG_WARN(kTarget,
                  "[library] read pool connection opened without WAL — scan reads may block (journal_mode={} "
                  "path={})",
                  mode, path.string());
    return std::move(*db);
}

core::Status ReadGovernance::run_catalog_read(bool interactive, const CancelHandle& token,
                                              const ReadBody& body) {
    if (auto r = acquire_catalog_read_slot(interactive, *token); !r) return r;
    // Gives the slot back on every way out, including an exception from the body.
    struct Release {
        ReadGovernance* g;
        ~Release() { g->release_catalog_read_slot(); }
    } release{this};
    return run_catalog_read_admitted(token, body);
}

core::Status ReadGovernance::run_catalog_read_admitted(const CancelHandle& token, const ReadBody& body) {
    auto path = prepare_catalog_read_path();
    if (!path) return std::unexpected(path.error());
    // The budget is chosen once, before the first attempt. By default the pauses alone add up to
    // 39 x 25 ms = 975 ms, or 4 x 25 ms = 100 ms during a scan; waits on SQLite's busy timeout
    // come on top.
    const int attempts = scan_.scan_blocks_interactive_reads() ? t_.attempts_during_scan : t_.attempts;
    core::Status last;
    for (int n = 1; n <= attempts; ++n) {
        if (token->cancelled()) {
            abandoned_.fetch_add(1);
            return core::fail(kCatalogReadCancelled);
        }
        {
            // Scoped to this block, so a connection that is not kept is closed before the pause
            // and does not hold on to the file between attempts.
            auto conn = take_read_connection(*path);
            if (!conn) {
                last = std::unexpected(conn.error());
            } else {
                Database& db = conn->db;
                // Clears on every way out, a throwing body included: the
                // token must never keep a connection that is gone or reused.
                struct Registration {
                    CancelToken& token;
                    sqlite3* db;
                    bool active = true;
                    bool interrupted = false;
                    void clear() noexcept {
                        if (!std::exchange(active, false)) return;
                        interrupted = token.clear_connection();
                        sqlite3_progress_handler(db, 0, nullptr, nullptr);
                    }
                    ~Registration() { clear(); }
                } registration{*token, db.raw()};
                token->register_connection(db.raw());
                sqlite3_progress_handler(db.raw(), t_.progress_interval, &cancel_progress, token.get());
                // The body may run once per attempt, so it has to start its results afresh each
                // time.
                last = body(db);
                // The token must let go of the connection and the progress handler must be gone
                // before the connection is kept for another read.
                registration.clear();
                // A cancellation overrides even a successful body, and its code ends the loop
                // below without a retry.
                if (token->cancelled()) {
                    abandoned_.fetch_add(1);
                    last = core::fail(kCatalogReadCancelled, std::string(kCatalogReadCancelledCode));
                }
                // An interrupt may still be pending on the connection.
                if (last && !registration.interrupted) give_back_read_connection(std::move(*conn));
            }
        }
        if (last) return last;
        if (last.error().code == kCatalogReadCancelledCode) return last;
        if (!is_lock_contention(last.error())) return last;
        if (n < attempts) std::this_thread::sleep_for(t_.attempt_pause);
    }
    // Contention outlasted the attempts; during a scan the caller gets the busy answer in place of
    // the raw lock error.
    if (scan_.scan_blocks_interactive_reads()) return std::unexpected(library_busy_answer());
    return last;
}

// Logs the first timeout at once and gathers later ones into summaries. The first stays in the
// count: timeouts at 0, 10 and 31 s give one summary of 3, written at 31 s.
void ReadGovernance::log_read_timeout_burst(std::string_view command, std::uint64_t seconds) {
    std::lock_guard lk(burst_mutex_);
    ++burst_count_;
    const auto now = std::chrono::steady_clock::now();
    if (!burst_window_start_) {
        burst_window_start_ = now;
        VLOG_WARN(kTarget, "[library] {} timed out after {}s — cancelling orphaned work (first of burst)",
                  command, seconds);
        return;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *burst_window_start_);
    // Elapsed time is cut to whole seconds, so with a 30 s window 29.9 s counts as 29 and does not
    // pass, while 30 s does.
    if (elapsed > t_.timeout_burst_window - std::chrono::seconds(1)) {
        VLOG_WARN(kTarget, "[library] {} timeout burst summary: {} timeouts since last summary", command,
                  burst_count_);
        burst_count_ = 0;
        burst_window_start_ = now;
    }
}

// Upper bounds are inclusive: 250 falls in "101-250ms", 251 in "251-500ms" and 5001 in "5s+".
std::string_view album_latency_bucket(std::uint64_t ms) noexcept {
    if (ms <= 100) return "0-100ms";
    if (ms <= 250) return "101-250ms";
    if (ms <= 500) return "251-500ms";
    if (ms <= 1000) return "501-1000ms";
    if (ms <= 2000) return "1-2s";
    if (ms <= 5000) return "2-5s";
    return "5s+";
}

void ReadGovernance::record_get_albums_latency(std::uint64_t duration_ms, std::size_t returned,
                                               std::int64_t total) {
    const std::string_view bucket = album_latency_bucket(duration_ms);
    VLOG_DEBUG(kTarget, "[library] get_albums_histogram bucket={} duration_ms={} returned={} total={}",
               bucket, duration_ms, returned, total);
    core::write_diagnostic_event("debug", "library", "get_albums_histogram",
                                 core::Json{{"bucket", std::string(bucket)},
                                            {"duration_ms", duration_ms},
                                            {"returned", returned},
                                            {"total", total}});
    // The threshold itself counts as slow: by default a page of exactly 1000 ms is in bucket
    // "501-1000ms" and still gets the info line and the pressure report.
    if (std::chrono::milliseconds(duration_ms) >= t_.slow_album_page) {
        VLOG_INFO(kTarget, "[library] get_albums_histogram bucket={} duration_ms={} returned={} total={}",
                  bucket, duration_ms, returned, total);
        log_catalog_read_pressure("get_albums_slow");
    }
}

// Takes admission_ through read_pool_counters(), so the caller must not hold it. Reader and writer
// figures are read one after another and need not belong to the same instant.
void ReadGovernance::log_catalog_read_pressure(std::string_view context) {
    const auto [running, queued] = read_pool_counters();
    const std::uint64_t abandoned = abandoned_.load();
    std::int64_t depth = 0;
    // Without an attached writer the depth is reported as 0; otherwise it is the active work plus
    // the queue length.
    if (writer_) {
        depth = writer_->active_mutations.load() + writer_->active_others.load();
        std::lock_guard lk(writer_->queue_mutex);
        depth += static_cast<std::int64_t>(writer_->queue.size());
    }
    VLOG_DEBUG(kTarget,
               "[library] catalog_read_pressure context={} running={} queued={} abandoned_cancelled={} "
               "writer_queue_depth={}",
               context, running, queued, abandoned, depth);
    core::write_diagnostic_event("debug", "library", "catalog_read_pressure",
                                 core::Json{{"abandoned_cancelled", abandoned},
                                            {"context", std::string(context)},
                                            {"max_concurrent", t_.max_running},
                                            {"max_queued", t_.busy_queue_length},
                                            {"queued", queued},
                                            {"running", running},
                                            {"writer_queue_depth", depth}});
}

void ReadGovernance::note_read_during_scan(std::string_view query, std::uint64_t duration_ms) {
    if (!scan_.scan_blocks_interactive_reads()) return;
    // fetch_add returns the count before this read, so with a step of 10 the 1st, 11th and 21st
    // reads during scans are logged.
    if (scan_read_samples_.fetch_add(1) % t_.scan_read_sample_every == 0)
        VLOG_INFO(kTarget, "[library] read_during_scan query={} duration_ms={} scan_active=true", query,
                  duration_ms);
}

void ReadGovernance::attach_snapshot_meta(core::Json& answer, std::int64_t version) {
    snapshot_.attach_snapshot_meta(answer, version, scan_);
}

}  // namespace velmora::library
