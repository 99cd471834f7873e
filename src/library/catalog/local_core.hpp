#pragma once
// The library engine handle: the one open catalog engine of the desktop
// program, opened lazily (normally by the warm start at boot), healed when
// its catalog's migration failed, served read-only while an upgrade is
// pending, or remembered as failed until a retry or reset.
//
// Owns the engine state slot behind one lock (a failed holder poisons it;
// it is never cleared). Initialisation runs inside that lock on the first
// caller's thread; concurrent callers wait and then see the same state.
// Handed-out engines stay usable after a release; the slot only drops its
// own reference. The engine (catalog connections and tag reading) closes
// when its last holder lets go.
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/guarded.hpp"
#include "engine/artwork/artwork_services.hpp"
#include "engine/db/local_library.hpp"
#include "engine/db/migrate.hpp"
#include "engine/identity/content_relink.hpp"
#include "engine/scanner/progress.hpp"
#include "engine/tags/tag_reading.hpp"
#include "library/catalog/catalog_peers.hpp"
#include "library/catalog/local_core_records.hpp"

namespace velmora::library {

class CatalogEvents;
class CatalogReadinessLatch;
class CatalogWritePath;

// The open engine: the catalog, the tag reading that works on it and the
// relink of moved files that its folder scans use. With the artwork
// services, walk-time artwork is attached to albums as their files are
// materialised. `progress` is its owner's scan progress, which outlives it.
// Its scans and jobs run their blocking calls on the lent I/O helper threads.
class LocalCoreEngine {
  public:
    LocalCoreEngine(engine::db::LocalLibrary library, engine::scanner::ScanProgress& progress,
                    engine::scanner::IoHelpers io, const engine::artwork::ArtworkServices* artwork = nullptr)
        : library_(std::move(library)),
          io_(std::move(io)),
          artwork_(artwork ? std::optional(artwork->for_library(library_)) : std::nullopt),
          walk_artwork_(artwork ? std::optional(artwork->walk_hooks()) : std::nullopt),
          tag_reading_(library_, progress, {}, artwork_ ? &*artwork_ : nullptr),
          content_relink_(progress) {}
    LocalCoreEngine(const LocalCoreEngine&) = delete;
    LocalCoreEngine& operator=(const LocalCoreEngine&) = delete;

    const engine::db::LocalLibrary& library() const noexcept { return library_; }
    const engine::scanner::IoHelpers& io_helpers() const noexcept { return io_; }
    engine::tags::TagReading& tag_reading() noexcept { return tag_reading_; }
    engine::identity::ContentRelink& content_relink() noexcept { return content_relink_; }
    // None without the artwork services.
    const engine::artwork::AlbumArtwork* artwork() const noexcept { return artwork_ ? &*artwork_ : nullptr; }
    // What the folder walks of this engine's scans probe artwork with; none
    // without the artwork services.
    const engine::scanner::WalkArtworkHooks* walk_artwork() const noexcept {
        return walk_artwork_ ? &*walk_artwork_ : nullptr;
    }
    bool read_only() const noexcept { return library_.read_only(); }

  private:
    engine::db::LocalLibrary library_;
    engine::scanner::IoHelpers io_;
    std::optional<engine::artwork::AlbumArtwork> artwork_;
    std::optional<engine::scanner::WalkArtworkHooks> walk_artwork_;
    engine::tags::TagReading tag_reading_;
    engine::identity::ContentRelink content_relink_;
};
using EngineHandle = std::shared_ptr<LocalCoreEngine>;

// A job handler of `engine` that keeps the engine alive as long as the
// handler: a job's helper task may outlive the scan that ran it.
template <class Handler, class... Args>
std::shared_ptr<engine::jobs::JobHandler> engine_job_handler(EngineHandle engine, Args&&... args) {
    struct Bound {
        EngineHandle engine;
        Handler handler;
        Bound(EngineHandle e, Args&&... a) : engine(std::move(e)), handler(std::forward<Args>(a)...) {}
    };
    auto bound = std::make_shared<Bound>(std::move(engine), std::forward<Args>(args)...);
    return std::shared_ptr<engine::jobs::JobHandler>(bound, &bound->handler);
}

class LocalCore;

// Catalog wipe markers, carried out by the library maintenance commands.
class WipeMarkers {
  public:
    virtual ~WipeMarkers() = default;
    // Runs inside engine initialisation; releases the engine through
    // LocalCore::release_local_core_in_init, never through the slot lock.
    virtual core::Status execute_wipe_marker(LocalCore& core) = 0;
    virtual bool wipe_marker_pending() = 0;
};

struct LocalCoreTimings {
    engine::db::LibraryTimings library{};
    ExclusiveCatalogTimings exclusive{};
};

enum class LocalCoreStateKind { Uninitialised, Ready, ReadOnlyOverlay, Failed };

struct LocalCoreInitOutcome {
    EngineHandle engine;
    std::optional<std::string> overlay_message;  // set: read-only overlay
};
using LocalCoreInitResult = std::expected<LocalCoreInitOutcome, LocalCoreInitFailure>;

inline constexpr const char* kRepairNotice =
    "Library repair in progress — your music files on disk are not affected.";

class LocalCore {
  public:
    struct Collaborators {
        CatalogWritePath& write_path;
        CatalogEvents& events;
        CatalogReadinessLatch& latch;
        CatalogPeers& peers;
        // Lent to every engine opened.
        engine::scanner::IoHelpers io;
        WipeMarkers* wipe = nullptr;  // none: no wipe marker is ever pending
        // Given to the catalog whenever it is opened.
        engine::db::LibraryServices services = {};
        // Lends the opened catalog's tag reading its walk-artwork applier.
        const engine::artwork::ArtworkServices* artwork = nullptr;
    };
    LocalCore(std::filesystem::path support_dir, Collaborators c, LocalCoreTimings timings = {});

    std::filesystem::path local_core_db_path() const;
    std::filesystem::path local_core_artwork_dir() const;
    std::filesystem::path local_core_sources_path() const;
    std::filesystem::path local_core_root() const;

    core::Result<EngineHandle> ensure_local_core();
    // Nothing: ready; a text: open read-only with that user message.
    core::Result<std::optional<std::string>> ensure_local_core_overlay();
    void release_local_core();
    // The release that runs inside initialisation (wipe marker, rebuild):
    // the slot is already uninitialised and its lock is held by this thread.
    void release_local_core_in_init();
    std::optional<std::string> engine_init_failure_hint();
    void warm_local_core_init();
    core::Status recover_local_core_init();
    core::Status reset_local_core_database();

    // Set while a catalog wipe rebuilds the library; reads and writes then
    // answer "Rebuilding library". Cleared by initialisation once no wipe is pending.
    bool library_rebuilding() const noexcept { return rebuilding_.load(); }
    void set_library_rebuilding(bool on) noexcept { rebuilding_.store(on); }
    bool wipe_marker_pending() { return wipe_ && wipe_->wipe_marker_pending(); }

    LocalCoreStateKind state_kind();
    // The user message of the overlay or the failure record, when in those states.
    std::optional<LocalCoreInitFailure> state_record();

    // The progress of the library scan: kept for the life of this object
    // (across engine re-opens) and lent to every engine, walk and reader.
    engine::scanner::ScanProgress& scan_progress() noexcept { return scan_progress_; }

  private:
    struct Uninit {};
    struct Ready {
        EngineHandle engine;
    };
    struct Overlay {
        LocalCoreInitFailure record;
        EngineHandle engine;
    };
    struct Failed {
        LocalCoreInitFailure record;
    };
    using Slot = std::variant<Uninit, Ready, Overlay, Failed>;

    engine::db::LibraryConfig open_options() const;
    LocalCoreInitResult init_local_core();
    LocalCoreInitResult init_steps(const std::filesystem::path& db);
    core::Status migrate_legacy_data(const std::filesystem::path& db);
    std::optional<LocalCoreInitResult> resume_or_rebuild_migration(const std::filesystem::path& db);
    // `failure` decides (its errno or SQLite code); `error` is its text, shown.
    std::optional<LocalCoreInitResult> serve_unwritable(const std::filesystem::path& db,
                                                        const engine::db::LibraryError& failure,
                                                        const std::string& error);
    LocalCoreInitResult settle(core::Result<engine::db::LocalLibrary> engine, const std::string& w,
                               bool log_heal);
    EngineHandle wrap_and_prune(engine::db::LocalLibrary lib);
    LocalCoreInitFailure failure(std::string error, std::string code = {}) const;
    core::Result<engine::db::LocalLibrary> rebuild(std::string_view reason);
    // Runs init on an uninitialised slot and stores the outcome.
    core::Result<EngineHandle> initialise_slot(Slot& slot, bool overlay_latch);
    void record_local_core_init_failed(const LocalCoreInitFailure& f);

    std::filesystem::path support_;
    CatalogWritePath& write_path_;
    CatalogEvents& events_;
    CatalogReadinessLatch& latch_;
    CatalogPeers& peers_;
    engine::scanner::IoHelpers io_;
    WipeMarkers* wipe_;
    engine::db::LibraryServices services_;
    const engine::artwork::ArtworkServices* artwork_;
    LocalCoreTimings timings_;
    engine::scanner::ScanProgress scan_progress_;
    core::Guarded<Slot> slot_;
    std::atomic<bool> rebuilding_{false};
};

// Deletes the file, then "<path>-wal" and "<path>-shm", each when present.
// Error: "failed deleting {}: {}".
core::Status delete_catalog_files(const std::filesystem::path& path);
core::Status copy_legacy_file(const std::filesystem::path& source, const std::filesystem::path& target);
core::Status copy_legacy_tree(const std::filesystem::path& source, const std::filesystem::path& target);
std::optional<engine::db::SchemaIntegrityReport> verify_catalog_schema(const std::filesystem::path& db);
// Whether tag reads of the folders are still outstanding: a first count above
// zero, else a second count above zero (a read queued meanwhile). A failed
// or negative count reads as none.
bool tag_reads_pending(const engine::db::LocalLibrary& engine, const std::vector<std::int64_t>& folder_ids,
                       std::int64_t expected);
bool tag_reads_pending_counted(const std::function<engine::db::LibResult<std::int64_t>()>& count,
                               std::int64_t expected);
// The text of a caught failure (an exception escaping a pass).
std::string failure_payload_message(std::exception_ptr payload);

}  // namespace velmora::library
