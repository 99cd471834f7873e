#pragma once
// Exclusive catalog rebuild: a catalog that cannot reach the current schema
// is replaced by a new, empty one built beside it; the old file is kept as a
// dated backup (the "fossil") with its -wal and -shm companions, so every
// committed row stays readable there. Runs on the engine-initialisation
// thread; blocks for the peer stop, the migration-lock wait and a full
// migration run.
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "engine/db/local_library.hpp"
#include "library/catalog/catalog_peers.hpp"

namespace velmora::library {

// Lets go of this process's engine before files move.
class EngineReleaser {
  public:
    virtual ~EngineReleaser() = default;
    virtual void release_for_rebuild() = 0;
};

struct CatalogRebuildDeps {
    CatalogPeers& peers;
    EngineReleaser& release;
    std::filesystem::path standard_db_path;  // whose own lock files are removed
    ExclusiveCatalogTimings timings{};
    std::function<core::SystemTime()> now = [] { return std::chrono::system_clock::now(); };
};

// "<stem>.rebuild.tmp.sqlite" beside the catalog.
std::filesystem::path rebuild_temp_path(const std::filesystem::path& db);
// "<stem>.fossil-<UTC %Y%m%dT%H%M%S>.sqlite.bak", with "-2", "-3", ... added
// to the stamp when that name (or a companion of it) is already taken.
std::filesystem::path unique_fossil_path(const std::filesystem::path& db, core::SystemTime now);

core::Result<engine::db::LocalLibrary> rebuild_catalog_with_fossil_backup(
    const std::filesystem::path& db, const engine::db::LibraryConfig& options, std::string_view reason,
    CatalogRebuildDeps& deps);

}  // namespace velmora::library
