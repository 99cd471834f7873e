#include "engine/db/connection.hpp"

#include <atomic>
#include <cctype>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/ascii.hpp"
#include "core/engine_event.hpp"
#include "engine/db/path_key.hpp"
#include "engine/db/write_guards.hpp"

namespace velmora::engine::db {

namespace {

struct HolderSlot {
    std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> holder;
};

core::Guarded<HolderSlot>& holder_slot() {
    static core::Guarded<HolderSlot> slot;
    return slot;
}

}  // namespace

LibResult<Database> open_write_connection(const std::filesystem::path& db_path, const ConnectionTimings& t) {
    // Only a bare root or an empty path lacks a parent; a bare file name lives
    // in the current folder, which needs no creating.
    if (!db_path.has_relative_path()) return lib_fail({LibraryError::AppDataDirUnavailable{}});
    auto parent = db_path.parent_path();
    std::error_code ec;
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    if (ec) return lib_fail(LibraryError::io(parent, ec));
    auto db = Database::open(db_path.native(),
                             Database::kReadWrite | Database::kCreate | Database::kUri | Database::kNoMutex);
    if (!db) return sql_fail(db.error());
    for (const char* pragma :
         {"PRAGMA journal_mode = WAL;", "PRAGMA synchronous = NORMAL;", "PRAGMA foreign_keys = ON;",
          // A scan's writes touch the files, tracks and albums tables and
          // their indexes at once: in SQLite's 2 MB page cache a large
          // catalog's index pages were read back from the file for every
          // batch. Pages are taken as they are needed, up to 8 MB.
          "PRAGMA cache_size = -8000;",
          // Statement journals, the scan's per-file savepoints' among them,
          // stay in memory (a temporary file each made cold scans several
          // times slower): with temporary storage on file they are held in
          // one piece up to several megabytes, far cheaper than the small
          // pieces of temporary storage in memory.
          Database::statement_journals_held_in_memory() ? "PRAGMA temp_store = FILE;"
                                                        : "PRAGMA temp_store = MEMORY;"}) {
        if (auto r = db->execute_batch(pragma); !r) return sql_fail(r.error());
    }
    // SQLite keeps a log file at its largest size. A log that readers kept
    // from starting again for a while (past a scan it had grown to 1.3 GB
    // beside a 168 MB catalog) is cut back by the first commit after it
    // starts again.
    if (auto r = db->execute_batch(fmt::format("PRAGMA journal_size_limit = {};", kWalSizeLimitBytes)); !r)
        return sql_fail(r.error());
    if (auto r = db->set_busy_timeout(static_cast<int>(t.busy_timeout.count())); !r)
        return sql_fail(r.error());
    return std::move(*db);
}

LibResult<Database> open_read_connection(const std::filesystem::path& db_path, const ConnectionTimings& t) {
    auto db = Database::open(db_path.native(), Database::kReadOnly | Database::kUri);
    if (!db) return sql_fail(db.error());
    if (auto r = db->set_busy_timeout(static_cast<int>(t.busy_timeout.count())); !r)
        return sql_fail(r.error());
    for (const char* pragma : {"PRAGMA foreign_keys = ON;", "PRAGMA query_only = true;"}) {
        if (auto r = db->execute_batch(pragma); !r) return sql_fail(r.error());
    }
    std::string mode = "unknown";
    if (auto v = db->query_value("PRAGMA journal_mode"); v && *v) {
        if (auto* s = std::get_if<std::string>(&**v)) mode = *s;
    }
    const std::string lower = core::ascii_lower(mode);
    if (lower != "wal") {
        VEVENT_WARN("velmora_local::db",
                    "read connection opened without WAL journal — concurrent scan reads may block",
                    {{"journal_mode", mode}, {"path", display_path(db_path)}});
    }
    return std::move(*db);
}

LibResult<Database> open_unchanging_read_connection(const std::filesystem::path& db_path,
                                                    const ConnectionTimings& t) {
    // The path as a URI: every byte but the unreserved ones escaped.
    std::string uri = "file:";
    for (const unsigned char c : db_path.native()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~')
            uri += static_cast<char>(c);
        else
            uri += fmt::format("%{:02X}", c);
    }
    uri += "?mode=ro&immutable=1";
    auto db = Database::open(uri, Database::kReadOnly | Database::kUri);
    if (!db) return sql_fail(db.error());
    if (auto r = db->set_busy_timeout(static_cast<int>(t.busy_timeout.count())); !r)
        return sql_fail(r.error());
    if (auto r = db->execute_batch("PRAGMA foreign_keys = ON; PRAGMA query_only = true;"); !r)
        return sql_fail(r.error());
    return std::move(*db);
}

std::optional<Database> reader_of_unlockable_catalog(Database& db, const std::filesystem::path& db_path,
                                                     const ConnectionTimings& t) {
    auto probe = db.query_int("SELECT COUNT(*) FROM sqlite_master WHERE 0");
    if (probe) return std::nullopt;
    if (const int code = probe.error().code & 0xff; code != SQLITE_IOERR && code != SQLITE_CANTOPEN)
        return std::nullopt;
    std::error_code ec;
    const auto log = std::filesystem::file_size(db_path.native() + "-wal", ec);
    if (!ec && log > 0) return std::nullopt;
    auto whole = open_unchanging_read_connection(db_path, t);
    if (!whole) return std::nullopt;
    return std::move(*whole);
}

std::string call_site_label(const std::source_location& loc) {
    std::string_view file = loc.file_name();
    if (auto pos = file.rfind('/'); pos != std::string_view::npos) file.remove_prefix(pos + 1);
    return fmt::format("{}:{}", file, loc.line());
}

void set_write_lock_holder(std::string label) {
    auto& slot = holder_slot();
    if (slot.poisoned()) return;
    auto lk = slot.lock_or_error();
    if (!lk) return;
    (*lk)->holder = std::make_pair(std::move(label), std::chrono::steady_clock::now());
}

void clear_write_lock_holder() {
    auto lk = holder_slot().lock_or_error();
    if (!lk) return;
    (*lk)->holder.reset();
}

std::optional<WriteLockHolder> current_write_lock_holder() {
    auto lk = holder_slot().lock_or_error();
    if (!lk || !(*lk)->holder) return std::nullopt;
    auto& [label, since] = *(*lk)->holder;
    return WriteLockHolder{label, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - since)};
}

void log_write_lock_wait(std::uint64_t waited_ms) {
    auto holder = current_write_lock_holder();
    std::string label = holder ? holder->label : "unknown";
    std::int64_t held = holder ? holder->held.count() : 0;
    VEVENT_WARN("velmora_local::library",
                fmt::format("write mutex busy after {}ms — holder={} held_ms={}", waited_ms, label, held));
}

void record_write_guard_held(std::uint64_t held_ms, std::string_view label) {
    if (held_ms >= 2000) {
        VEVENT_WARN("velmora_local::scan",
                    fmt::format("[scan] write_guard_held_ms={} label={}", held_ms, label),
                    {{"held_ms", std::to_string(held_ms)},
                     {"label", std::string(label)},
                     {"threshold_ms", "2000"},
                     {"event", "write_guard_held_ms"}});
    }
}

std::chrono::milliseconds reconcile_busy_delay(int n) noexcept {
    int shift = std::min(std::max(n, 0), 6);
    return std::chrono::milliseconds(std::min<std::int64_t>(50LL << shift, 2000));
}

bool reconcile_busy_handler(int n) {
    auto delay = reconcile_busy_delay(n);
    VEVENT_WARN("velmora_local::scanner", "reconcile: SQLITE_BUSY waiting for write lock",
                {{"attempt", std::to_string(n)}, {"sleep_ms", std::to_string(delay.count())}});
    std::this_thread::sleep_for(delay);
    return n < 10;
}

WriteConnGuard::WriteConnGuard(core::GuardedLock<Database> lock, std::string label, WriteGuardTally* tally)
    : lock_(std::move(lock)),
      tally_(tally),
      label_(std::move(label)),
      since_(std::chrono::steady_clock::now()),
      timed_(tally != nullptr) {}

WriteConnGuard::WriteConnGuard(WriteConnGuard&& o) noexcept
    : lock_(std::move(o.lock_)),
      tally_(std::exchange(o.tally_, nullptr)),
      label_(std::move(o.label_)),
      since_(o.since_),
      timed_(o.timed_) {
    o.lock_.reset();
    o.timed_ = false;
}

WriteConnGuard WriteConnGuard::start(core::GuardedLock<Database> lock, std::string label,
                                     WriteGuardTally& tally) {
    tally.count(std::this_thread::get_id());
    set_write_lock_holder(label);
    return WriteConnGuard(std::move(lock), std::move(label), &tally);
}

WriteConnGuard WriteConnGuard::plain(core::GuardedLock<Database> lock) {
    return WriteConnGuard(std::move(lock), {}, nullptr);
}

WriteConnGuard::~WriteConnGuard() {
    if (!lock_) return;
    if (timed_) {
        const auto held = std::chrono::steady_clock::now() - since_;
        tally_->held_for(held);
        record_write_guard_held(
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(held).count()),
            label_);
        clear_write_lock_holder();
    }
    // The GuardedLock marks the connection poisoned when we unwind.
    lock_.reset();
}

}  // namespace velmora::engine::db
