#pragma once
// Catalog connections on the catalog file, and a plain governed read that
// runs a back end on a fresh read-only connection and runs it again, whole,
// after lock contention.
#include <chrono>
#include <filesystem>

#include "engine/db/lock_liveness.hpp"
#include "library/catalog/catalog_services.hpp"

namespace velmora::library {

class CatalogChangeCounters;

struct CatalogConnectionTimings {
    std::chrono::milliseconds write_busy_timeout{30'000};
    std::chrono::milliseconds read_busy_timeout{15'000};
    // Stale-lock rules and the read-only opener's wait for a peer's migration.
    engine::db::LockTimings migration_lock;
};

class FileCatalogConnector final : public CatalogConnector {
  public:
    // Write connections count their commits in `changes` when given.
    explicit FileCatalogConnector(std::filesystem::path db_path, CatalogConnectionTimings t = {},
                                  CatalogChangeCounters* changes = nullptr)
        : path_(std::move(db_path)), t_(t), changes_(changes) {}
    core::Result<Database> open_catalog_connection(bool read_only) override;
    const std::filesystem::path& path() const noexcept { return path_; }

  private:
    std::filesystem::path path_;
    CatalogConnectionTimings t_;
    CatalogChangeCounters* changes_;
};

// Read-write connection settings: busy time-out, WAL, foreign keys.
// Opens the catalog: breaks a stale migration lock, makes a read-only open
// wait while the peer process migrates, and applies the mode's settings.
core::Status apply_catalog_pragmas(Database& db, std::chrono::milliseconds busy_timeout);

// Another connection holds the lock: SQLite answered busy or locked.
bool is_lock_contention(const core::Error& error) noexcept;

struct CatalogReadTimings {
    std::chrono::milliseconds contention_pause{25};
    int max_attempts = 40;
};

class RetryingCatalogReads final : public CatalogReads {
  public:
    RetryingCatalogReads(CatalogConnector& connector, CatalogReadTimings t = {})
        : connector_(connector), t_(t) {}
    core::Status run_catalog_read(const std::function<core::Status(Database&)>& body,
                                  bool interactive) override;

  private:
    CatalogConnector& connector_;
    CatalogReadTimings t_;
};

}  // namespace velmora::library
