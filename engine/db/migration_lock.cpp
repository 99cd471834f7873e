/*
 * Serialises catalog migrations through an exclusive lock on a file beside the catalog, in which
 * the holder stores its pid. Acquiring and waiting for release share one polling loop that breaks
 * stale locks, opens the file and tries to lock it, while the held query makes one pass of similar
 * checks without waiting. A holder loses its file when its pid is dead, or when it lives but its
 * in-progress migration state carries an old heartbeat. Since the file can be deleted while others
 * have it open, a taken lock counts only if the locked file is still the one at the path.
 */
#include "engine/db/migration_lock.hpp"

#include <thread>

#include "core/engine_event.hpp"
#include "engine/db/migration_state.hpp"
#include "engine/db/path_key.hpp"

namespace velmora::engine::db {

namespace {
constexpr const char* kTarget = "velmora_local::db::migration_lock";
constexpr const char* kLockName = "migrate-lock";
constexpr const char* kWedgedReason = "migration heartbeat stale — holder alive but wedged";

// The error_code overload reports a failed lookup as absent instead of throwing.
bool file_exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

// Dead or wedged holder of a lock we could not take: true when its file was removed.
bool deal_with_holder(const std::filesystem::path& db_path, const std::filesystem::path& lock_path,
                      const LockTimings& t) {
    // Without a readable pid nothing can be said about the holder, so its file stays and the
    // caller keeps waiting.
    auto holder = read_lock_holder_pid(lock_path);
    if (!holder) return false;
    if (process_is_alive(*holder)) return migration_holder_wedged(db_path, lock_path, t);
    return remove_stale_lock_with_beacon(lock_path, kLockName, "lock wait — holder dead", holder);
}

// Acquire hands back the locked handle; WaitReleased hands back an empty one as soon as nobody
// holds the lock.
enum class Mode { Acquire, WaitReleased };

// The shared wait loop of acquire and wait_released_for_read.
std::expected<LockFileHandle, std::error_code> wait_loop(const std::filesystem::path& db_path,
                                                         const LockTimings& t, Mode mode) {
    auto path = migrate_lock_path(db_path);
    // Fixed once for the whole loop, so retries do not extend it. It is looked at only after a
    // failed lock attempt, so even a zero wait tries once.
    auto deadline = std::chrono::steady_clock::now() + t.wait;
    for (;;) {
        break_stale_migrate_lock(db_path, t);
        if (mode == Mode::WaitReleased && !file_exists(path)) return LockFileHandle{};
        LockFileHandle file;
        if (auto ec = LockFileHandle::open(path, file)) return std::unexpected(ec);
        auto ec = file.try_lock_exclusive();
        if (!ec) {
            // Locked a file that meanwhile left the path: start over.
            if (!file.still_at(path)) continue;
            // Getting the lock proves that no one else holds it; a reader needs no more than that
            // and gives it back at once.
            if (mode == Mode::WaitReleased) {
                if (auto uec = file.unlock()) return std::unexpected(uec);
                return LockFileHandle{};
            }
            return file;
        }
        // A timeout has no code of its own: the caller receives the error of the last lock
        // attempt.
        if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(ec);
        // Once a stale file is gone the next pass starts without sleeping.
        if (break_stale_migrate_lock(db_path, t)) continue;
        if (deal_with_holder(db_path, path, t)) continue;
        if (t.on_busy_wait) t.on_busy_wait();
        std::this_thread::sleep_for(t.poll);
    }
}

}  // namespace

std::filesystem::path migrate_lock_path(const std::filesystem::path& db_path) {
    return lock_sibling_path(db_path, ".migrate.lock");
}

// Needs all of: a readable pid, a live process, a loadable state that says InProgress, and a
// heartbeat older than the limit. When they hold it also acts, recording the abort and removing
// the file, so this is not a pure query.
bool migration_holder_wedged(const std::filesystem::path& db_path, const std::filesystem::path& lock_path,
                             const LockTimings& t) {
    auto holder = read_lock_holder_pid(lock_path);
    if (!holder || !process_is_alive(*holder)) return false;
    auto state = MigrationState::load(db_path);
    if (!state || state->status != MigrationStatus::InProgress) return false;
    if (heartbeat_is_fresh(state->heartbeat_at, t.wedged_heartbeat_age)) return false;
    record_migration_aborted(db_path, kWedgedReason);
    return remove_lock_with_beacon(lock_path, kLockName, "stale_break", kWedgedReason, holder);
}

bool break_stale_migrate_lock(const std::filesystem::path& db_path, const LockTimings& t) {
    auto path = migrate_lock_path(db_path);
    // The live but wedged holder is tried first; otherwise the general stale check decides, and
    // only its Broken outcome counts as success.
    if (file_exists(path) && migration_holder_wedged(db_path, path, t)) return true;
    return try_break_stale_lock(path, kLockName, "stale migrate.lock", t).kind == StaleBreakOutcome::Broken;
}

std::expected<MigrationLock, std::error_code> MigrationLock::acquire(const std::filesystem::path& db_path,
                                                                     const LockTimings& t) {
    auto file = wait_loop(db_path, t, Mode::Acquire);
    if (!file) return std::unexpected(file.error());
    // Written only once the lock is held, because other processes judge the holder by this pid.
    if (auto ec = write_lock_holder_pid(file->fd())) return std::unexpected(ec);
    auto path = migrate_lock_path(db_path);
    VEVENT_INFO(kTarget, "[migrate-lock] acquired exclusive migration lock",
                {{"path", display_path(path)}, {"pid", std::to_string(current_pid())}});
    return MigrationLock(std::move(path), std::move(*file));
}

std::expected<void, std::error_code> MigrationLock::wait_released_for_read(
    const std::filesystem::path& db_path, const LockTimings& t) {
    break_stale_migrate_lock(db_path, t);
    if (!file_exists(migrate_lock_path(db_path))) return {};
    auto r = wait_loop(db_path, t, Mode::WaitReleased);
    if (!r) return std::unexpected(r.error());
    return {};
}

std::expected<bool, std::error_code> MigrationLock::is_held(const std::filesystem::path& db_path,
                                                            const LockTimings& t) {
    auto path = migrate_lock_path(db_path);
    break_stale_migrate_lock(db_path, t);
    if (!file_exists(path)) return false;
    LockFileHandle file;
    if (auto ec = LockFileHandle::open(path, file)) return std::unexpected(ec);
    auto held = file.held_elsewhere();
    // An error and a plain "not held" both pass through unchanged; only a lock held elsewhere goes
    // on to the stale checks.
    if (!held || !*held) return held;
    if (break_stale_migrate_lock(db_path, t)) return false;
    if (deal_with_holder(db_path, path, t)) return false;
    return true;
}

void MigrationLock::release() noexcept {
    // The destructor of a moved-from lock also comes here, so this relies on a moved-from handle
    // reporting a negative descriptor.
    if (file_.fd() < 0) return;
    // Removed while still locked so that a waiter on this inode starts over.
    if (file_.still_at(path_))
        remove_lock_with_beacon(path_, kLockName, "clean_release", "migration lock released", current_pid());
    file_.unlock();
    VEVENT_INFO(kTarget, "[migrate-lock] released exclusive migration lock");
    file_.close();
}

}  // namespace velmora::engine::db
