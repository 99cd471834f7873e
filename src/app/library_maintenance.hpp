#pragma once
// The page's library maintenance commands: the library sources (list, add,
// remove, clear, set_library_paths), one source's rescan, scan cancel and
// force-retry, track and artist edits, album removal and deletion, the
// scan-skip list and retry, and the catalog reset (wipe markers, the reset
// thread and the rebuild scan); with the sources file's watcher, which
// starts a scan of new sources when the file changes.
//
// A member of the desktop library object, which outlives the dispatcher's
// calls. Command bodies run where the dispatcher puts them (plain bodies on
// the blocking pool); a reset's thread is kept here and joined by stop().
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/library_sources_watcher.hpp"
#include "commands/records_args.hpp"
#include "commands/records_library.hpp"
#include "commands/records_results.hpp"
#include "commands/registry.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "library/maintenance/catalog_reset.hpp"

namespace velmora::core {
class Runtime;
}
namespace velmora::commands {
class AppHandle;
}
namespace velmora::shell {
class AppStateLock;
}
namespace velmora::daemon {
class ServiceControl;
}

namespace velmora::app {

class DesktopLibrary;
class CatalogWipeMarkers;
class LibrarySourcesFile;

struct LibraryMaintenanceTimings {
    library::CatalogResetTimings reset{};
    SourcesWatcherTimings watcher{};
    // The artist edit's attempts on a locked catalog and their backoff.
    std::uint32_t artist_attempts = 10;
    std::chrono::milliseconds artist_backoff{50};
    std::chrono::milliseconds artist_backoff_cap{2000};
    // How long a reset waits for a restarted background service to publish
    // its lock file.
    std::chrono::milliseconds service_publish{10000};
};

class LibraryMaintenance {
  public:
    // `service` (kept by the caller; none in the background service itself)
    // restarts a background service that owns the engine during a reset.
    LibraryMaintenance(core::Runtime& runtime, DesktopLibrary& library, CatalogWipeMarkers& markers,
                       LibrarySourcesFile& sources, daemon::ServiceControl* service = nullptr,
                       LibraryMaintenanceTimings t = {});
    ~LibraryMaintenance();

    void bind_commands(commands::CommandBindings& bindings);
    // Watches the sources file: a change starts the boot catalog scan of
    // sources the catalog does not cover yet.
    void start_sources_watcher();
    const LibrarySourcesWatcher* sources_watcher() const noexcept { return watcher_.get(); }
    // Moves on with every reload of the sources file by the watcher.
    std::uint64_t sources_version() const noexcept { return watched_->version.load(); }
    // Ends the watcher and joins a running reset's thread.
    void stop();

    // Command bodies. Blocking unless said otherwise.
    core::Json list_sources();
    core::Result<core::Json> add_source(const commands::LocalLibrarySourceMutation& input);
    core::Result<core::Json> add_sources(const commands::LocalLibraryAddSourcesInput& input);
    core::Result<core::Json> remove_source(const std::string& id);
    core::Result<commands::SourceClearResult> clear_source(const std::string& source_id);
    core::Status set_library_paths(const std::vector<std::string>& paths, shell::AppStateLock& state);
    core::Result<core::Json> rescan_source(const std::string& id,
                                           const std::optional<std::string>& scan_path);
    // Never blocks: flags a running scan to stop, or clears what an
    // interrupted one left and tells the page.
    void cancel_local_library_scan();
    core::Json force_retry_source(const std::string& source_id);
    core::Result<core::Json> update_track(const commands::CallArgs& a);
    core::Result<core::Json> update_artist(const commands::CallArgs& a);
    core::Result<commands::AlbumRemoveResult> remove_album(const std::string& id);
    core::Result<commands::AlbumDeleteResult> delete_album(const std::string& id);
    // Starts a catalog reset (or joins the running one of the same scope).
    core::Result<commands::WipeRequestResponse> reset_catalog(bool remove_all, commands::AppHandle& page);

  private:
    struct ResetHost;
    struct AlbumRows;
    // The rows a scan wrote under a source while it was being removed.
    void clear_removed_source_rows(const std::string& id, const std::string& path);
    core::Result<AlbumRows> drop_album(const std::string& id, bool remove);
    void catalog_reset_thread(commands::AppHandle& page, const std::string& request_id,
                              const library::ResetScope& scope);
    // A wait of the reset thread or a retrying edit that stop() cuts short;
    // false once stopping.
    bool pause(std::chrono::milliseconds d);

    core::Runtime& runtime_;
    DesktopLibrary& library_;
    CatalogWipeMarkers& markers_;
    LibrarySourcesFile& sources_;
    daemon::ServiceControl* service_;
    LibraryMaintenanceTimings t_;
    std::shared_ptr<SharedSourceList> watched_ = std::make_shared<SharedSourceList>();
    std::unique_ptr<LibrarySourcesWatcher> watcher_;
    std::unique_ptr<ResetHost> reset_host_;
    std::mutex threads_m_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    std::vector<std::thread> reset_threads_;
};

}  // namespace velmora::app
