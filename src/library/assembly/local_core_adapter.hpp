#pragma once
// The desktop program's library engine adapter: the engine handle with its
// collaborators (readiness latch, emit coalescer, library events, peer
// control), and the engine's side of the catalog: the engine gate the
// catalog write path asks, and the readiness the read gates ask.
//
// Built first by the library object; the catalog is then built with this
// adapter as its engine gate and handed back through connect_catalog(),
// before anything else uses either. Destroyed in reverse.
#include <filesystem>
#include <memory>
#include <optional>

#include "engine/db/local_library.hpp"
#include "library/catalog/catalog_events.hpp"
#include "library/catalog/catalog_peers.hpp"
#include "library/catalog/catalog_services.hpp"
#include "library/catalog/catalog_writer.hpp"
#include "library/catalog/frontend_emit_coalesce.hpp"
#include "library/catalog/local_core.hpp"
#include "library/read/read_governance.hpp"

namespace velmora::core {
class Runtime;
}

namespace velmora::library {

class CatalogWritePath;

// Delays on the task runtime's timers. Pending delays are cancelled when the
// scheduler goes; a delay that is running then finishes first.
class RuntimeDelayScheduler final : public DelayScheduler {
  public:
    explicit RuntimeDelayScheduler(core::Runtime& runtime);
    ~RuntimeDelayScheduler() override;
    void schedule_after(std::chrono::milliseconds delay, std::function<void()> fn) override;

  private:
    struct State;
    core::Runtime& runtime_;
    std::shared_ptr<State> state_;
};

// Catalog work: the catalog writer's counters (waiting and holding) and the
// engine's write lock.
class EngineCatalogWork final : public CatalogWorkSource {
  public:
    explicit EngineCatalogWork(CatalogWriterState& writer) : writer_(writer) {}
    CatalogWork catalog_work() override;

  private:
    CatalogWriterState& writer_;
};

class LocalCoreAdapter final : public LibraryEngineGate, public CatalogReadiness {
  public:
    // `services` go to the catalog whenever it is opened; `artwork` (kept
    // by the caller) to the tag reading of each opened catalog; `io` to
    // each opened engine.
    LocalCoreAdapter(core::Runtime& runtime, std::filesystem::path support_dir, engine::scanner::IoHelpers io,
                     engine::db::LibraryServices services = {}, LocalCoreTimings timings = {},
                     const engine::artwork::ArtworkServices* artwork = nullptr,
                     CatalogLiveListener* live = nullptr);

    // Once, right after the catalog was built with this adapter as its gate.
    // `reads` keeps read connections open; a catalog reset closes them.
    // `wipe` (none: no marker is ever pending) runs first at every engine open.
    // `changes` counts the catalog-changed notices for the local server.
    void connect_catalog(CatalogWritePath& write_path, CatalogWriterState& writer,
                         ReadGovernance* reads = nullptr, WipeMarkers* wipe = nullptr,
                         CatalogChangeCounters* changes = nullptr);

    LocalCore& local_core() noexcept { return *core_; }
    CatalogEvents& events() noexcept { return *events_; }
    CatalogReadinessLatch& readiness() noexcept { return latch_; }
    FrontendEmitCoalescer& coalescer() noexcept { return coalescer_; }

    // LibraryEngineGate
    bool library_rebuild_active() override { return core_ && core_->library_rebuilding(); }
    bool wipe_marker_pending() override { return core_ && core_->wipe_marker_pending(); }
    std::optional<std::string> boot_catalog_busy() override { return std::nullopt; }
    core::Result<std::optional<std::string>> ensure_local_core_overlay() override;
    void emit_catalog_ready() override;
    void clear_catalog_ready() override { latch_.set(0); }
    void close_catalog_connections() override;

    // CatalogReadiness
    std::filesystem::path catalog_db_path() override;
    bool engine_initialised() override { return latch_.value() != 0; }
    std::optional<std::string> engine_open_failure() override;

  private:
    core::Runtime& runtime_;
    std::filesystem::path support_;
    engine::scanner::IoHelpers io_;
    engine::db::LibraryServices services_;
    const engine::artwork::ArtworkServices* artwork_;
    CatalogLiveListener* live_;
    ReadGovernance* reads_ = nullptr;
    LocalCoreTimings timings_;
    CatalogReadinessLatch latch_;
    FrontendEmitCoalescer coalescer_;
    RuntimeDelayScheduler scheduler_;
    ServiceCatalogPeers peers_;
    std::optional<EngineCatalogWork> work_;
    std::optional<CatalogEvents> events_;
    std::optional<LocalCore> core_;
};

}  // namespace velmora::library
