#pragma once
// A number that changes whenever the catalog's content may have changed: any
// commit by any connection (SQLite's data_version, read on a read-only
// connection of its own) and a catalog file replaced by a reset (the file's
// identity, which reopens the connection under a new epoch). The local API
// renders its catalog answers once per value.
//
// Blocking (a short read of the WAL index); any thread, one caller at a time
// under its mutex. Owned by the catalog API's reads.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

namespace velmora::engine::db {
class Database;
}

namespace velmora::library {

class CatalogGeneration {
  public:
    explicit CatalogGeneration(std::filesystem::path db_path);
    ~CatalogGeneration();

    // nullopt while the catalog cannot be read.
    std::optional<std::uint64_t> read();

  private:
    const std::filesystem::path path_;
    std::mutex mutex_;
    std::unique_ptr<engine::db::Database> conn_;
    std::uint64_t device_ = 0, inode_ = 0;
    std::uint64_t epoch_ = 0;
};

}  // namespace velmora::library
