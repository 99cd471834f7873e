#pragma once
// The desktop program's library engine adapter: the engine handle with its
// collaborators (catalog write path, readiness latch, emit coalescer, library
// events, peer control), built in dependency order and destroyed in reverse.
// A member of the desktop application object.
#include <filesystem>
#include <memory>

#include "library/bounded_writer.hpp"
#include "library/catalog_connection.hpp"
#include "library/catalog_events.hpp"
#include "library/catalog_peers.hpp"
#include "library/catalog_services.hpp"
#include "library/frontend_emit_coalesce.hpp"
#include "library/local_core.hpp"
#include "library/write_path.hpp"

namespace velmora::core {
class Runtime;
}

namespace velmora::library {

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

// The catalog write path's view of the engine: readiness, the upgrade
// overlay and the rebuilding state, answered by the engine handle.
class LocalCoreGate final : public LibraryEngineGate {
  public:
    // `core` may be constructed after the gate; it is used only on calls.
    LocalCoreGate(LocalCore& core, CatalogEvents& events, CatalogReadinessLatch& latch)
        : core_(core), events_(events), latch_(latch) {}
    bool library_rebuild_active() override { return core_.library_rebuilding(); }
    bool wipe_marker_pending() override { return core_.wipe_marker_pending(); }
    std::optional<std::string> boot_catalog_busy() override { return std::nullopt; }
    core::Result<std::optional<std::string>> ensure_local_core_overlay() override {
        return core_.ensure_local_core_overlay();
    }
    void emit_catalog_ready() override { events_.emit_catalog_ready(); }
    void clear_catalog_ready() override { latch_.set(0); }
    // Catalog connections are opened per use: none is pooled here.
    void close_catalog_connections() override {}

  private:
    LocalCore& core_;
    CatalogEvents& events_;
    CatalogReadinessLatch& latch_;
};

class LocalCoreAdapter {
  public:
    LocalCoreAdapter(core::Runtime& runtime, std::filesystem::path support_dir, LocalCoreTimings timings = {});

    LocalCore& local_core() noexcept { return core_; }
    CatalogEvents& events() noexcept { return events_; }
    CatalogReadinessLatch& readiness() noexcept { return latch_; }
    CatalogWritePath& write_path() noexcept { return write_path_; }
    CatalogWriter& writer() noexcept { return writer_; }
    FrontendEmitCoalescer& coalescer() noexcept { return coalescer_; }

  private:
    CatalogReadinessLatch latch_;
    FrontendEmitCoalescer coalescer_;
    RuntimeDelayScheduler scheduler_;
    CatalogWriter writer_;
    EngineCatalogWork work_{writer_.state()};
    CatalogEvents events_;
    ServiceCatalogPeers peers_;
    FileCatalogConnector connector_;
    LocalCoreGate gate_;
    CatalogWritePath write_path_;
    LocalCore core_;
};

}  // namespace velmora::library
