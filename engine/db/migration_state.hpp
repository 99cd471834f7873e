#pragma once
// The migration state file ".migrate.state.json" beside the catalog: the
// record of the migration run in progress (or of the last one that failed).
// Written by the migrating thread and its heartbeat thread; every writer
// holds one process-wide mutex for its load-modify-store.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "core/error.hpp"

namespace velmora::engine::db {

enum class MigrationStatus { InProgress, Completed, Aborted, TimedOut };

struct MigrationState {
    MigrationStatus status = MigrationStatus::InProgress;
    std::string phase;
    std::string version;
    std::uint32_t pid = 0;
    std::string started_at;
    std::string heartbeat_at;
    std::uint32_t attempt = 1;
    std::uint64_t watchdog_timeout_secs = 0;
    std::optional<std::string> abort_reason;
    std::optional<std::uint64_t> db_bytes;

    static std::optional<MigrationState> load(const std::filesystem::path& db_path);
    static std::optional<MigrationState> parse(std::string_view text);
    // Written atomically: a failed store leaves the file as it was.
    core::Status store(const std::filesystem::path& db_path) const;
    std::string to_json_text() const;
};

std::filesystem::path migrate_state_path(const std::filesystem::path& db_path);

// 900 s + 300 s per whole GiB (at least one); 1200 s when the size is unknown.
std::uint64_t migration_watchdog_budget_secs(std::optional<std::uint64_t> db_bytes);
std::optional<std::uint64_t> catalog_file_size(const std::filesystem::path& db_path);

MigrationState record_migration_run_started(const std::filesystem::path& db_path);
void record_migration_phase(const std::filesystem::path& db_path, std::string_view version,
                            std::string_view phase);
void record_migration_aborted(const std::filesystem::path& db_path, std::string_view reason);
void record_migration_timed_out(const std::filesystem::path& db_path, std::string_view version,
                                std::string_view phase);
void record_migration_completed(const std::filesystem::path& db_path);
void write_migration_heartbeat(const std::filesystem::path& db_path);

struct MigrationResume {
    enum Kind { Proceed, Resume, Exhausted } kind = Proceed;
    std::string version;
    std::uint32_t attempt = 0;
    std::string reason;
};

MigrationResume assess_migration_resume(const std::filesystem::path& db_path,
                                        std::chrono::seconds wedged_age = std::chrono::seconds(600));
std::string migration_repair_notice_text(const MigrationState& s);
std::optional<std::string> migration_repair_notice(const std::filesystem::path& db_path);

// Heartbeat younger than `max_age`, parseable and not in the future.
bool heartbeat_is_fresh(const std::string& heartbeat_at, std::chrono::seconds max_age);

}  // namespace velmora::engine::db
