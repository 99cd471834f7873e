#pragma once
// The scan lock: one library scan per catalog across both programs. A file
// beside the catalog ("<catalog>.scan.lock") held open with an exclusive
// flock and naming the holder's pid. Owned by the scan orchestration's
// thread for the length of one scan run; released by destruction.
#include <expected>
#include <filesystem>
#include <system_error>

#include "engine/db/lock_liveness.hpp"

namespace velmora::engine::db {

std::filesystem::path scan_lock_path(const std::filesystem::path& db_path);

class ScanLock {
  public:
    static std::expected<ScanLock, std::error_code> acquire(const std::filesystem::path& db_path,
                                                            const LockTimings& t = {});
    ScanLock(ScanLock&&) noexcept = default;
    ScanLock& operator=(ScanLock&&) = delete;
    ~ScanLock() { release(); }
    const std::filesystem::path& path() const noexcept { return path_; }

  private:
    ScanLock(std::filesystem::path p, LockFileHandle h) : path_(std::move(p)), file_(std::move(h)) {}
    void release() noexcept;
    std::filesystem::path path_;
    LockFileHandle file_;
};

std::expected<bool, std::error_code> scan_lock_active(const std::filesystem::path& db_path,
                                                      const LockTimings& t = {});
bool break_stale_scan_lock(const std::filesystem::path& lock_path, const LockTimings& t = {});
bool clear_stale_scan_lock(const std::filesystem::path& db_path, const LockTimings& t = {});

}  // namespace velmora::engine::db
