#pragma once
// The migration lock ("<catalog>.migrate.lock"): only one process migrates a
// catalog at a time. Held by the thread running LocalLibrary::create for the
// length of the open; released by destruction.
#include <expected>
#include <filesystem>
#include <system_error>

#include "engine/db/lock_liveness.hpp"

namespace velmora::engine::db {

std::filesystem::path migrate_lock_path(const std::filesystem::path& db_path);

class MigrationLock {
  public:
    static std::expected<MigrationLock, std::error_code> acquire(const std::filesystem::path& db_path,
                                                                 const LockTimings& t = {});
    static std::expected<bool, std::error_code> is_held(const std::filesystem::path& db_path,
                                                        const LockTimings& t = {});
    static std::expected<void, std::error_code> wait_released_for_read(const std::filesystem::path& db_path,
                                                                       const LockTimings& t = {});
    MigrationLock(MigrationLock&&) noexcept = default;
    MigrationLock& operator=(MigrationLock&&) = delete;
    ~MigrationLock() { release(); }

  private:
    MigrationLock(std::filesystem::path p, LockFileHandle h) : path_(std::move(p)), file_(std::move(h)) {}
    void release() noexcept;
    std::filesystem::path path_;
    LockFileHandle file_;
};

bool break_stale_migrate_lock(const std::filesystem::path& db_path, const LockTimings& t = {});
bool migration_holder_wedged(const std::filesystem::path& db_path, const std::filesystem::path& lock_path,
                             const LockTimings& t = {});

}  // namespace velmora::engine::db
