#pragma once
// The two catalog connections of the library facade and the discipline around
// the single write connection: labelled, timed holders, a bounded wait, and
// take-over of a connection whose holder failed (an exception escaped while
// it held the guard).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>

#include "core/guarded.hpp"
#include "engine/db/library_error.hpp"
#include "engine/db/sqlite.hpp"
#include "engine/db/write_guards.hpp"

namespace velmora::engine::db {

struct ConnectionTimings {
    std::chrono::milliseconds busy_timeout{15'000};
    std::chrono::milliseconds slow_hold_warning{2000};
};

// The size a write connection cuts the write-ahead log back to when the log
// starts again from its beginning.
inline constexpr std::int64_t kWalSizeLimitBytes = std::int64_t{64} << 20;

LibResult<Database> open_write_connection(const std::filesystem::path& db_path,
                                          const ConnectionTimings& t = {});
LibResult<Database> open_read_connection(const std::filesystem::path& db_path,
                                         const ConnectionTimings& t = {});
// A read connection to a catalog file that nothing can change (its disk
// takes no write): SQLite needs no lock files beside it. Only for a file
// with no write-ahead log left, which the file alone then holds whole.
LibResult<Database> open_unchanging_read_connection(const std::filesystem::path& db_path,
                                                    const ConnectionTimings& t = {});
// For a read-only connection `db` just opened on `db_path`: when it cannot
// read at all (a disk with no free byte, or a read-only one, refuses the
// lock files a reader of a logged catalog makes) and no log is left beside
// the file, a connection
// to the file alone; otherwise none, and `db` is used as it is.
std::optional<Database> reader_of_unlockable_catalog(Database& db, const std::filesystem::path& db_path,
                                                     const ConnectionTimings& t = {});

using ConnSlot = core::Guarded<Database>;

// What the write accessors hand out. Either a timed guard on the write
// connection (labelled with the caller's file:line) or, on a read-only
// facade, a plain guard on the read connection. Move-only; released on
// destruction (on the thread that took it).
class WriteConnGuard {
  public:
    WriteConnGuard(WriteConnGuard&&) noexcept;
    WriteConnGuard& operator=(WriteConnGuard&&) = delete;
    ~WriteConnGuard();
    Database& conn() const noexcept { return lock_->get(); }
    Database* operator->() const noexcept { return &lock_->get(); }
    Database& operator*() const noexcept { return lock_->get(); }
    bool timed() const noexcept { return timed_; }
    const std::string& label() const noexcept { return label_; }
    // The held connection's tally ({} on a plain guard).
    WriteGuardsTaken guards_taken() const noexcept { return tally_ ? tally_->taken() : WriteGuardsTaken{}; }

    // A timed guard over an already taken write lock (records the holder and
    // counts it on the connection's `tally`).
    static WriteConnGuard start(core::GuardedLock<Database> lock, std::string label, WriteGuardTally& tally);
    static WriteConnGuard plain(core::GuardedLock<Database> lock);

  private:
    WriteConnGuard(core::GuardedLock<Database> lock, std::string label, WriteGuardTally* tally);
    std::optional<core::GuardedLock<Database>> lock_;
    WriteGuardTally* tally_ = nullptr;
    std::string label_;
    std::chrono::steady_clock::time_point since_;
    bool timed_ = false;
};

using ReadConnGuard = core::GuardedLock<Database>;

std::string call_site_label(const std::source_location& loc);

void set_write_lock_holder(std::string label);
void clear_write_lock_holder();
struct WriteLockHolder {
    std::string label;
    std::chrono::milliseconds held;
};
std::optional<WriteLockHolder> current_write_lock_holder();
void log_write_lock_wait(std::uint64_t waited_ms);
void record_write_guard_held(std::uint64_t held_ms, std::string_view label);

// 50 ms doubled per earlier call (shift capped at 6), at most 2000 ms.
std::chrono::milliseconds reconcile_busy_delay(int n) noexcept;
// SQLite busy handler of the scan's reconcile step: sleeps, then retries
// while fewer than 10 earlier calls were made.
bool reconcile_busy_handler(int n);

}  // namespace velmora::engine::db
