#pragma once
// The desktop program's library object, read side: the catalog (write path,
// back ends) and its read governance (reader pool, single-flight registry),
// with the collaborators they need, and the page's catalog read commands
// bound in the dispatcher. A member of the desktop application object.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "library/catalog_connection.hpp"
#include "library/library_catalog.hpp"
#include "library/read_commands.hpp"
#include "library/read_governance.hpp"

namespace velmora::core {
class Runtime;
}
namespace velmora::engine::db {
class LocalLibrary;
}
namespace velmora::commands {
class AppHandle;
}
namespace velmora::shell {
class SetupHost;
class AppStateLock;
}

namespace velmora::app {

// Starts the library engine (catalog migrations) on first use and keeps it
// open; the catalog is readable once that has succeeded.
class DesktopEngineGate final : public library::LibraryEngineGate, public library::CatalogReadiness {
  public:
    explicit DesktopEngineGate(std::filesystem::path support_dir);
    ~DesktopEngineGate() override;

    bool library_rebuild_active() override { return false; }
    bool wipe_marker_pending() override { return false; }
    std::optional<std::string> boot_catalog_busy() override { return std::nullopt; }
    core::Result<std::optional<std::string>> ensure_local_core_overlay() override;
    void emit_catalog_ready() override;
    void clear_catalog_ready() override { ready_ = false; }
    void close_catalog_connections() override {}

    std::filesystem::path catalog_db_path() override;
    bool engine_initialised() override { return ready_.load(); }
    // No boot snapshot is loaded by this program yet.
    bool boot_snapshot_has_tiles() override { return false; }

  private:
    std::filesystem::path support_;
    std::mutex m_;
    std::unique_ptr<engine::db::LocalLibrary> engine_;
    std::atomic<bool> ready_{false};
};

class DesktopLibrary {
  public:
    DesktopLibrary(core::Runtime& runtime, std::filesystem::path support_dir);
    ~DesktopLibrary();

    // Binds the catalog read commands; the bodies call into this object,
    // which outlives the dispatcher's calls (the application owns both).
    void bind_commands();

    // The boot library machinery: marks the warm-up, then on the runtime
    // warm-starts the engine on the blocking pool, opens the gate, announces
    // the boot phases and locates the calibration audio. Returns at once.
    void start_boot_library_machinery(shell::SetupHost& host, commands::AppHandle& app,
                                      std::shared_ptr<shell::AppStateLock> state);

    library::LibraryCatalog& catalog() noexcept { return *catalog_; }
    library::ReadGovernance& governance() noexcept { return governance_; }
    library::LibraryReadCommands& reads() noexcept { return *reads_; }

  private:
    struct Absent;
    core::Runtime& runtime_;
    std::unique_ptr<Absent> absent_;
    DesktopEngineGate gate_;
    library::FileCatalogConnector connector_;
    library::ReadGovernance governance_;
    std::optional<library::LibraryCatalog> catalog_;
    std::optional<library::LibraryReadCommands> reads_;
};

}  // namespace velmora::app
