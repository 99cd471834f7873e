#pragma once
// Catalog wipe markers: a requested wipe is a file in the catalog's folder
// ("wipe-pending.json") that survives engine and process restarts; the next
// engine open in either program claims it (renames it to
// "wipe-in-progress.json", the rename is the claim between processes),
// deletes the catalog files and the scope's caches, and records it in
// "wipe-done.json". Also the process's one in-flight reset slot, through
// which concurrent reset requests coalesce.
//
// Any thread. The slot is behind its own mutex; the files are coordinated
// only by the claim's rename and the claimer's liveness.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "app/library_sources_file.hpp"
#include "commands/records_results.hpp"
#include "commands/records_sources.hpp"
#include "core/error.hpp"
#include "library/catalog/local_core.hpp"

namespace velmora::library {
class BootSnapshotState;
}

namespace velmora::app {

// What the marker's execution needs of the engine that is opening.
class WipeEngine {
  public:
    virtual ~WipeEngine() = default;
    virtual std::filesystem::path catalog_db_path() = 0;
    // Drops this process's engine handle before the files go.
    virtual void release_engine() = 0;
    virtual void set_catalog_rebuilding() = 0;
};

struct WipeMarkerTimings {
    std::int64_t stale_after_ms = 604'800'000;  // 7 days
};

// Seconds since the epoch x 1000 plus sub-second ms; 0 before the epoch.
std::int64_t unix_time_ms() noexcept;
// Replaces `path` with `content` through a temporary file, flush and rename.
core::Status write_marker_file(const std::filesystem::path& path, std::string_view content);
// FullWipe, RemoveAll, RemoveSource { source_id: "X" }.
std::string scope_debug(const commands::WipeScope& scope);

class CatalogWipeMarkers final : public library::WipeMarkers {
  public:
    // `sources` takes the empty list of a remove-all wipe; `snapshot`, when
    // given, is the boot snapshot the held answers serve, dropped with the
    // catalog it shows.
    CatalogWipeMarkers(std::filesystem::path support_dir, LibrarySourcesFile& sources,
                       WipeMarkerTimings t = {}, library::BootSnapshotState* snapshot = nullptr);

    std::filesystem::path pending_path() const { return local_core_ / "wipe-pending.json"; }
    std::filesystem::path in_progress_path() const { return local_core_ / "wipe-in-progress.json"; }
    std::filesystem::path done_path() const { return local_core_ / "wipe-done.json"; }

    core::Result<commands::WipePendingMarker> write_wipe_marker(const commands::WipeScope& scope);
    struct ResetRequest {
        commands::WipeRequestResponse response;
        bool joined = false;
    };
    core::Result<ResetRequest> request_catalog_reset(const commands::WipeScope& scope);
    void take_catalog_reset_outcome();
    bool reset_in_flight();

    // True when a wipe ran, false when there was nothing to do.
    core::Result<bool> execute(WipeEngine& engine);

    // library::WipeMarkers
    core::Status execute_wipe_marker(library::LocalCore& core) override;
    bool wipe_marker_pending() override;

  private:
    struct InFlight {
        std::string request_id;
        commands::WipeRequestResponse response;
        commands::WipeScope scope;
    };
    core::Result<bool> run_claimed(commands::WipePendingMarker m, WipeEngine& engine);
    bool consumed(const commands::WipePendingMarker& m) const;
    void record_consumed(const commands::WipePendingMarker& m) const;
    bool claimer_live(const commands::WipePendingMarker& m) const;
    core::Status claim(commands::WipePendingMarker& m);

    std::filesystem::path support_;
    std::filesystem::path local_core_;
    LibrarySourcesFile& sources_;
    WipeMarkerTimings t_;
    library::BootSnapshotState* snapshot_;
    std::mutex slot_m_;
    std::optional<InFlight> slot_;
};

}  // namespace velmora::app
