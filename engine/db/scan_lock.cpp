/*
 * Lets one scan at a time run on a database, through an exclusive lock on a file beside it into
 * which the holder writes its pid. Acquiring polls until the lock is won or the wait runs out, and
 * tries to break stale locks on the way; the activity query makes the same attempts but keeps no
 * lock for its caller. Since the file can be removed and created again, a won lock counts only if
 * the path still leads to the opened file.
 */
#include "engine/db/scan_lock.hpp"

#include <thread>

#include "core/engine_event.hpp"
#include "engine/db/path_key.hpp"

namespace velmora::engine::db {

namespace {
constexpr const char* kTarget = "velmora_local::db::scan_lock";
constexpr const char* kLockName = "scan-lock";
constexpr const char* kStaleReason = "stale scan.lock";
}  // namespace

std::filesystem::path lock_sibling_path(const std::filesystem::path& db_path, std::string_view suffix) {
    // A bare root ("/") has no parent folder: std::filesystem would call "/"
    // its own parent.
    std::filesystem::path dir = db_path.has_relative_path() ? db_path.parent_path() : std::filesystem::path();
    // A bare file name has no parent: "music.db" gives "./music.db.scan.lock".
    if (dir.empty()) dir = ".";
    std::string name = db_path.filename().native();
    // lossy_utf8 changes a name only where it is not valid UTF-8, so the comparison works as a
    // validity test.
    if (name.empty() || lossy_utf8(name) != name) name = "velmora-local.sqlite";
    return dir / (name + std::string(suffix));
}

std::filesystem::path scan_lock_path(const std::filesystem::path& db_path) {
    return lock_sibling_path(db_path, ".scan.lock");
}

bool break_stale_scan_lock(const std::filesystem::path& lock_path, const LockTimings& t) {
    // A recorded pid decides alone: while that process lives the lock stays, and lock_is_stale is
    // asked only when no pid could be read.
    if (auto holder = read_lock_holder_pid(lock_path)) {
        if (process_is_alive(*holder)) return false;
        return remove_stale_lock_with_beacon(lock_path, kLockName, "lock wait — holder dead", holder);
    }
    if (!lock_is_stale(lock_path, t)) return false;
    return try_break_stale_lock(lock_path, kLockName, kStaleReason, t).kind == StaleBreakOutcome::Broken;
}

std::expected<ScanLock, std::error_code> ScanLock::acquire(const std::filesystem::path& db_path,
                                                           const LockTimings& t) {
    auto path = scan_lock_path(db_path);
    // The steady clock keeps the wait unaffected by changes to the system time.
    auto deadline = std::chrono::steady_clock::now() + t.wait;
    for (;;) {
        try_break_stale_lock(path, kLockName, kStaleReason, t);
        LockFileHandle file;
        if (auto ec = LockFileHandle::open(path, file)) return std::unexpected(ec);
        auto ec = file.try_lock_exclusive();
        if (!ec) {
            // The file may have been removed between our open and our lock.
            if (!file.still_at(path)) continue;
            // Written only once the lock is held and the file confirmed, so a waiter never
            // overwrites the holder's pid.
            if (auto wec = write_lock_holder_pid(file.fd())) return std::unexpected(wec);
            VEVENT_INFO(kTarget, "[scan-lock] acquired exclusive scan lock",
                        {{"path", display_path(path)}, {"pid", std::to_string(current_pid())}});
            return ScanLock(std::move(path), std::move(file));
        }
        // Tested after the attempt, so a wait of zero still tries once. The caller gets the error
        // of the last lock attempt.
        if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(ec);
        // After a successful break the next try follows at once, without the callback or the
        // sleep.
        if (break_stale_scan_lock(path, t)) continue;
        if (t.on_busy_wait) t.on_busy_wait();
        std::this_thread::sleep_for(t.poll);
    }
}

void ScanLock::release() noexcept {
    if (file_.fd() < 0) return;
    // The file is removed while still locked: a waiter blocked on this inode
    // then finds it gone and retries on a fresh file instead of sharing.
    if (file_.still_at(path_))
        remove_lock_with_beacon(path_, kLockName, "clean_release", "scan complete — lock released",
                                current_pid());
    file_.unlock();
    VEVENT_INFO(kTarget, "[scan-lock] released exclusive scan lock");
    file_.close();
}

std::expected<bool, std::error_code> scan_lock_active(const std::filesystem::path& db_path,
                                                      const LockTimings& t) {
    auto path = scan_lock_path(db_path);
    if (try_break_stale_lock(path, kLockName, kStaleReason, t).kind == StaleBreakOutcome::Broken)
        return false;
    std::error_code exists_ec;
    if (!std::filesystem::exists(path, exists_ec)) return false;
    LockFileHandle file;
    if (auto ec = LockFileHandle::open(path, file)) return std::unexpected(ec);
    auto held = file.held_elsewhere();
    // A failed query and a plain "not held" are both returned as they are; only a held lock goes
    // on to the staleness checks.
    if (!held || !*held) return held;
    if (break_stale_scan_lock(path, t)) return false;
    if (!lock_is_stale(path, t)) return true;
    VEVENT_WARN(kTarget,
                "[scan-lock] stale lock still present after break attempt — treating as not active "
                "(scan_lock_break_failed)",
                {{"path", display_path(path)}});
    return false;
}

// True only if this call broke a stale lock; false covers every other outcome, so it does not tell
// whether a lock exists.
bool clear_stale_scan_lock(const std::filesystem::path& db_path, const LockTimings& t) {
    return try_break_stale_lock(scan_lock_path(db_path), kLockName, kStaleReason, t).kind ==
           StaleBreakOutcome::Broken;
}

}  // namespace velmora::engine::db
