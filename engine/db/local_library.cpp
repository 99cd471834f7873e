/*
 * Opens the catalog database and hands out locked access to its two connections, all through one
 * state shared by the copies of a handle. A full open runs the migrations under the migration lock
 * and only then opens the read connection and builds the state; a read-only open waits for that
 * lock to be released and runs no migrations. Afterwards, readers and writers each take a guard on
 * their connection's slot, and write guards are also tallied so that hold times can be reported.
 * In read-only mode the write slot is only a placeholder, and write requests are sent to the read
 * connection or refused.
 */
#include "engine/db/local_library.hpp"

#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/engine_event.hpp"
#include "core/paths.hpp"
#include "core/time_format.hpp"
#include "engine/db/migrate.hpp"
#include "engine/db/migration_lock.hpp"
#include "engine/db/migration_state.hpp"
#include "engine/db/path_key.hpp"
#include "engine/db/wal_checkpointer.hpp"

namespace velmora::engine::db {

// Members are destroyed in reverse order of declaration, so both connections and the guard tally
// go before the checkpointer. Keep that order when adding members.
struct LocalLibrary::State {
    LibraryConfig config;
    PostScanPasses passes;
    PlaybackController playback;
    // Before the write connection: it outlives the connection's hook on it.
    std::unique_ptr<WalCheckpointer> checkpointer;
    ConnSlot write;
    // The write connection's guards, counted under its lock.
    WriteGuardTally write_guards;
    ConnSlot read;
    bool read_only = false;

    State(LibraryConfig c, PostScanPasses p, std::unique_ptr<WalCheckpointer> cp, Database w, Database r,
          bool ro)
        : config(std::move(c)),
          passes(std::move(p)),
          checkpointer(std::move(cp)),
          write(std::move(w)),
          read(std::move(r)),
          read_only(ro) {}
};

namespace {

constexpr const char* kBootTarget = "velmora_local::boot_e4";
// One flag for the whole process, shared by every library opened in it.
std::atomic<bool> g_poison_noticed{false};

// Durations are cut to whole milliseconds, so a phase of 1.9 ms is reported as 1.
void boot_event(const char* message, const char* phase, std::chrono::steady_clock::duration d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    VEVENT_INFO(kBootTarget, message,
                {{"message", message}, {"phase", phase}, {"duration_ms", std::to_string(ms)}});
}

// Directories that already exist are fine; the first one that cannot be created ends the open with
// its path in the error. In the for_support_dir layout, creating the artwork directory also
// creates the "local-core" directory that holds the database file.
LibStatus prepare_dirs(const LibraryConfig& c) {
    for (const auto* dir : {&c.artwork_dir, &c.thumbs_dir}) {
        std::error_code ec;
        std::filesystem::create_directories(*dir, ec);
        if (ec) return lib_fail(LibraryError::io(*dir, ec));
    }
    return {};
}

// Writes the migration state file's heartbeat while migrations run.
class Heartbeat {
  public:
    // The thread gets its own copy of the path, so it does not depend on the caller's. The first
    // beat comes after one full interval, so work shorter than that ends without a beat from here.
    Heartbeat(std::filesystem::path db, std::chrono::milliseconds interval)
        : thread_([this, db = std::move(db), interval] { loop(db, interval); }) {}
    ~Heartbeat() { stop(); }
    // Returns only after the thread has ended, including a heartbeat write already under way. The
    // joinable check makes a second call harmless, such as the destructor's after an explicit
    // stop.
    void stop() {
        {
            // The flag changes under the mutex so that the change cannot fall between the loop's
            // check and its wait, where the notification would be missed and stop would last until
            // the interval ran out.
            std::lock_guard lk(m_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

  private:
    void loop(const std::filesystem::path& db, std::chrono::milliseconds interval) {
        std::unique_lock lk(m_);
        while (!stop_) {
            bool woken = cv_.wait_for(lk, interval, [this] { return stop_ || wake_; });
            if (stop_) return;
            if (woken) {
                wake_ = false;
                continue;
            }
            // The file is written without the mutex, so stop can set its flag during a slow write;
            // the loop condition sees it once the lock is taken again.
            lk.unlock();
            write_migration_heartbeat(db);
            lk.lock();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    bool wake_ = false;
    // Declared last so that the mutex, condition variable and flags are initialised before the
    // thread starts using them.
    std::thread thread_;
};

}  // namespace

// Must name the same file as for_support_dir does for core::support_dir().
std::filesystem::path local_core_db_path() {
    return core::support_dir() / "local-core" / "velmora-local.sqlite";
}

LibraryConfig LibraryConfig::for_support_dir(const std::filesystem::path& support) {
    LibraryConfig c;
    c.db_path = support / "local-core" / "velmora-local.sqlite";
    c.artwork_dir = support / "local-core" / "artwork";
    c.thumbs_dir = support / "thumbs";
    c.cover_cache_dir = support / "cover_cache";
    return c;
}

// The lock object lives until this function returns, so it also spans the opening of the read
// connection. Each failure returns an error and no library.
LibResult<LocalLibrary> LocalLibrary::create(LibraryConfig config, LibraryServices services) {
    if (auto r = prepare_dirs(config); !r) return std::unexpected(r.error());
    // This reference points into `config`, which is moved into the state near the end, so it must
    // not be used after that move.
    const auto& db_path = config.db_path;
    auto lock = MigrationLock::acquire(db_path, config.timings.locks);
    if (!lock) return lib_fail(LibraryError::io(db_path, lock.error()));

    record_migration_run_started(db_path);
    std::optional<Heartbeat> heartbeat;
    heartbeat.emplace(db_path, config.timings.migration_heartbeat);

    auto t0 = std::chrono::steady_clock::now();
    auto write = open_write_connection(db_path, config.timings.connections);
    if (!write) {
        heartbeat.reset();
        return std::unexpected(write.error());
    }
    boot_event("db open", "db_open", std::chrono::steady_clock::now() - t0);

    auto t1 = std::chrono::steady_clock::now();
    auto migrated = run_migrations(*write, db_path, {}, services.migrations);
    boot_event("migrations complete", "migrations_total", std::chrono::steady_clock::now() - t1);
    // The heartbeat thread is stopped before the outcome is recorded, so no late beat can follow
    // the completed or aborted record.
    heartbeat.reset();

    if (!migrated) {
        // The same text goes into the migration record and into the error the caller gets.
        std::string text = migrated.error().text();
        record_migration_aborted(db_path, text);
        write->close();
        return lib_fail(LibraryError::migration(text));
    }
    record_migration_completed(db_path);

    auto t2 = std::chrono::steady_clock::now();
    auto read = open_read_connection(db_path, config.timings.connections);
    if (!read) return std::unexpected(read.error());
    boot_event("read connection open", "read_connection_open", std::chrono::steady_clock::now() - t2);

    // The writer's commits leave the log's checkpoints to a thread of their own.
    auto checkpointer = std::make_unique<WalCheckpointer>(db_path, config.timings.connections);
    // Attached while the connection is still a local. The checkpointer itself is on the heap, so
    // moving its pointer into the state leaves its address unchanged.
    checkpointer->attach(*write);
    auto state = std::make_shared<State>(std::move(config), std::move(services.passes),
                                         std::move(checkpointer), std::move(*write), std::move(*read), false);
    return LocalLibrary(std::move(state));
}

// Waits for a running migration to let go of the lock instead of taking it, and leaves the
// migration record alone.
LibResult<LocalLibrary> LocalLibrary::open_read_only(LibraryConfig config, LibraryServices services,
                                                     bool unchanging) {
    if (auto r = prepare_dirs(config); !r) return std::unexpected(r.error());
    if (auto w = MigrationLock::wait_released_for_read(config.db_path, config.timings.locks); !w)
        return lib_fail(LibraryError::io(config.db_path, w.error()));
    auto read = unchanging ? open_unchanging_read_connection(config.db_path, config.timings.connections)
                           : open_read_connection(config.db_path, config.timings.connections);
    if (!read) return std::unexpected(read.error());
    // Fills the state's write slot, which needs a database; the write accessors do not touch that
    // slot when read_only is set.
    auto mem = Database::open(":memory:", Database::kReadWrite | Database::kCreate | Database::kNoMutex);
    if (!mem) return sql_fail(mem.error());
    auto state = std::make_shared<State>(std::move(config), std::move(services.passes), nullptr,
                                         std::move(*mem), std::move(*read), true);
    return LocalLibrary(std::move(state));
}

const LibraryConfig& LocalLibrary::config() const noexcept {
    return state_->config;
}
bool LocalLibrary::read_only() const noexcept {
    return state_->read_only;
}
const PostScanPasses& LocalLibrary::passes() const noexcept {
    return state_->passes;
}
// A const handle gives out a mutable controller because it belongs to the shared state, so copies
// of the handle act on the same one.
PlaybackController& LocalLibrary::playback() const noexcept {
    return state_->playback;
}

// A poisoned lock is taken over and still gives a usable guard. The warning appears at each such
// recovery, unlike the write connection's error.
ReadConnGuard LocalLibrary::read_conn() const {
    bool poisoned = false;
    auto lk = state_->read.lock_take_over(&poisoned);
    if (poisoned)
        VEVENT_WARN("velmora_local::library", "recovering from poisoned read database connection mutex");
    return lk;
}

static void notice_poisoned_write() {
    // exchange returns the previous value, so just one caller sees false and logs, even if several
    // threads arrive together.
    if (!g_poison_noticed.exchange(true)) {
        VEVENT_ERROR(
            "velmora_local::library",
            "SQLite connection mutex was poisoned — a worker thread panicked while holding the database "
            "lock (typically during tag persistence or artwork extraction). Subsequent jobs recover the "
            "lock but data from the panicking thread may be incomplete; check logs above for the original "
            "panic.");
    }
}

// In read-only mode the guard wraps the read connection: the caller waits for the read lock, the
// hold is not tallied, and there is no null result to check for. Otherwise this waits for the
// write lock without a deadline. The label names the caller, because the default argument is
// evaluated at the call site.
WriteConnGuard LocalLibrary::write_conn(std::source_location loc) const {
    if (state_->read_only) return WriteConnGuard::plain(read_conn());
    std::string label = call_site_label(loc);
    bool poisoned = false;
    auto lk = state_->write.lock_take_over(&poisoned);
    if (poisoned) notice_poisoned_write();
    return WriteConnGuard::start(std::move(lk), std::move(label), state_->write_guards);
}

std::chrono::nanoseconds LocalLibrary::write_held() const noexcept {
    return state_->write_guards.held();
}

std::chrono::milliseconds LocalLibrary::longest_write_hold() const noexcept {
    // The cast drops fractions, so a longest hold of 2.9 ms reads as 2.
    return std::chrono::duration_cast<std::chrono::milliseconds>(state_->write_guards.longest_hold());
}

void LocalLibrary::restart_longest_write_hold() const noexcept {
    state_->write_guards.restart_longest_hold();
}

// The pointer is borrowed from the shared state and is valid only while some copy of the library
// lives; it is null after a read-only open.
const WalCheckpointer* LocalLibrary::log_checkpointer() const noexcept {
    return state_->checkpointer.get();
}

std::optional<WriteConnGuard> LocalLibrary::try_write_conn_bounded(std::chrono::nanoseconds timeout,
                                                                   std::source_location loc) const {
    return try_write_conn_bounded_impl(timeout, loc, true);
}

std::optional<WriteConnGuard> LocalLibrary::try_write_conn_bounded_quiet(std::chrono::nanoseconds timeout,
                                                                         std::source_location loc) const {
    return try_write_conn_bounded_impl(timeout, loc, false);
}

std::optional<WriteConnGuard> LocalLibrary::try_write_conn_bounded_impl(std::chrono::nanoseconds timeout,
                                                                        const std::source_location& loc,
                                                                        bool log) const {
    // Unlike write_conn, a read-only library gives no guard here and does so at once, without
    // logging. An empty result therefore means either read-only or timed out.
    if (state_->read_only) return std::nullopt;
    std::string label = call_site_label(loc);
    auto start = std::chrono::steady_clock::now();
    // Blocks until the holder lets go or the deadline passes: a poll period
    // here would make every contended claim and batch wait it out in full.
    bool poisoned = false;
    if (auto lk = state_->write.try_lock_take_over_until(start + timeout, &poisoned)) {
        // A holder that failed left the connection usable; answering busy
        // for the rest of the process would starve every bounded writer.
        if (poisoned) {
            // This error is logged once per process, while the warning after it is logged at each
            // recovery and names the call site.
            notice_poisoned_write();
            VEVENT_WARN("velmora_local::library", "recovered poisoned write connection mutex in bounded wait",
                        {{"label", label}});
        }
        return WriteConnGuard::start(std::move(*lk), std::move(label), state_->write_guards);
    }
    auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (log) log_write_lock_wait(static_cast<std::uint64_t>(waited.count()));
    return std::nullopt;
}

std::string now_timestamp_text() {
    return timestamp_text(core::default_clock().now());
}

std::string timestamp_text(std::chrono::system_clock::time_point now) {
    return core::format_rfc3339_exact(now);
}

// Resolving links and ".." lets different spellings of one directory end up as the same folder
// path.
LibResult<std::filesystem::path> resolve_folder_root(const std::filesystem::path& path) {
    auto normalized = normalize_native_path(path);
    std::error_code ec;
    auto canon = std::filesystem::canonical(normalized, ec);
    if (!ec) return std::filesystem::path(to_native_separators(canon.native()));
    std::error_code meta_ec;
    // When the canonical form is unavailable but the path exists, the caller's path is returned
    // exactly as given, not the normalised one. If it does not exist either, the error reported is
    // the one from canonical, not from this check.
    if (std::filesystem::exists(std::filesystem::status(normalized, meta_ec))) return path;
    return lib_fail(LibraryError::io(path, ec));
}

}  // namespace velmora::engine::db
