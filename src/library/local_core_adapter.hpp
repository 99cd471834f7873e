#pragma once
// The desktop program's library engine adapter: the engine handle with its
// collaborators (catalog write path, readiness latch, emit coalescer, library
// events, peer control), built in dependency order and destroyed in reverse.
// A member of the desktop application object.
#include <filesystem>
#include <memory>

#include "library/catalog_events.hpp"
#include "library/catalog_peers.hpp"
#include "library/catalog_write_path.hpp"
#include "library/catalog_writer.hpp"
#include "library/frontend_emit_coalesce.hpp"
#include "library/local_core.hpp"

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

// Catalog work: the catalog writer's counters and the engine's write lock.
class EngineCatalogWork final : public CatalogWorkSource {
  public:
    explicit EngineCatalogWork(CatalogWritePath& write_path) : write_path_(write_path) {}
    CatalogWork catalog_work() override;

  private:
    CatalogWritePath& write_path_;
};

class LocalCoreAdapter {
  public:
    LocalCoreAdapter(core::Runtime& runtime, std::filesystem::path support_dir, LocalCoreTimings timings = {});

    LocalCore& local_core() noexcept { return core_; }
    CatalogEvents& events() noexcept { return events_; }
    CatalogReadinessLatch& readiness() noexcept { return latch_; }
    CatalogWritePath& write_path() noexcept { return write_path_; }
    FrontendEmitCoalescer& coalescer() noexcept { return coalescer_; }

  private:
    CatalogWriterState writer_;
    BasicCatalogWritePath write_path_{writer_};
    CatalogReadinessLatch latch_;
    FrontendEmitCoalescer coalescer_;
    RuntimeDelayScheduler scheduler_;
    EngineCatalogWork work_{write_path_};
    CatalogEvents events_;
    ServiceCatalogPeers peers_;
    LocalCore core_;
};

}  // namespace velmora::library
