#pragma once
// Who else may have the catalog open: the background service (named by its
// "service.lock" in the support folder) and any process of ours with the
// catalog files open. Replacing or deleting the catalog first stops the
// service, then holds the migration lock and checks that nobody still has
// the files open; otherwise it is refused.
//
// Called from the engine-initialisation thread or a command's blocking
// worker; blocks for the stop's waits.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "engine/db/migration_lock.hpp"

namespace velmora::library {

struct PeerStopOutcome {
    std::uint64_t held_ms = 0;
    bool exited = true;
    bool forced = false;
};

class CatalogPeers {
  public:
    virtual ~CatalogPeers() = default;
    virtual std::optional<pid_t> read_service_lock_pid() = 0;
    // Stops the service that service.lock names; signals it only when it is
    // a live process of this user running our service executable.
    virtual PeerStopOutcome graceful_stop_service() = 0;
    // Processes (this one included) with one of the files open.
    virtual std::vector<pid_t> processes_with_open(const std::vector<std::filesystem::path>& files) = 0;
};

struct ServiceStopTimings {
    std::chrono::milliseconds poll{100};
    std::chrono::milliseconds polite_wait{10'000};
    std::chrono::milliseconds forced_wait{2'000};
};

class ServiceCatalogPeers final : public CatalogPeers {
  public:
    // service_executable_name: the file name our service runs as.
    ServiceCatalogPeers(std::filesystem::path support_dir,
                        std::string service_executable_name = "velmora-service",
                        ServiceStopTimings timings = {});
    std::optional<pid_t> read_service_lock_pid() override;
    PeerStopOutcome graceful_stop_service() override;
    std::vector<pid_t> processes_with_open(const std::vector<std::filesystem::path>& files) override;

    std::filesystem::path service_lock_path() const { return support_dir_ / "service.lock"; }
    bool is_our_service(pid_t pid) const;

  private:
    std::filesystem::path support_dir_;
    std::string exe_name_;
    ServiceStopTimings timings_;
};

struct ExclusiveCatalogTimings {
    engine::db::LockTimings peer_migration_wait{};  // wait for a peer's migration (120 s)
    std::chrono::milliseconds lock_probe_interval{50};
    int lock_probes = 100;
};

// The catalog file and its -wal and -shm companions.
std::vector<std::filesystem::path> catalog_file_set(const std::filesystem::path& db_path);

// Stops the peer service, waits for a peer migration to end and takes the
// migration lock. Errors: "wait for peer migrations before rebuild: {}",
// "timed out waiting for peer migration lock before catalog rebuild".
core::Result<engine::db::MigrationLock> take_exclusive_catalog(const std::filesystem::path& db_path,
                                                               CatalogPeers& peers,
                                                               const ExclusiveCatalogTimings& t);
// Refuses while any process (this one included) has the catalog files open.
core::Status require_catalog_closed(const std::filesystem::path& db_path, CatalogPeers& peers);

}  // namespace velmora::library
