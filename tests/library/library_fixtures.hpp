#pragma once
// Fakes for the library adapter tests: a recording page, a fake clock with a
// delay scheduler driven by it, and a settable catalog-work source.
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/event_sink.hpp"
#include "library/catalog/catalog_events.hpp"

namespace velmora::library::test {

struct SentEvent {
    std::string name;
    std::string payload;  // compact JSON text as the page would receive it
};

class RecordingSink final : public core::EventSink {
  public:
    void emit(std::string_view event, const core::Json& payload) override { add(event, payload.dump()); }
    void emit_to(std::string_view, std::string_view event, const core::Json& payload) override {
        add(event, payload.dump());
    }
    void emit_ordered(std::string_view event, const core::OrderedJson& payload) override {
        add(event, payload.dump());
    }
    std::vector<SentEvent> events() {
        std::lock_guard lk(m_);
        return events_;
    }
    std::vector<SentEvent> named(std::string_view name) {
        std::vector<SentEvent> out;
        for (auto& e : events())
            if (e.name == name) out.push_back(e);
        return out;
    }

  private:
    void add(std::string_view event, std::string payload) {
        std::lock_guard lk(m_);
        events_.push_back({std::string(event), std::move(payload)});
    }
    std::mutex m_;
    std::vector<SentEvent> events_;
};

// Time moves only when the test advances it; due delays run then, in order.
class FakeClock final : public DelayScheduler {
  public:
    core::SteadyTime now() const { return now_; }
    std::function<core::SteadyTime()> steady() {
        return [this] { return now_; };
    }
    void schedule_after(std::chrono::milliseconds delay, std::function<void()> fn) override {
        pending_.push_back({now_ + delay, std::move(fn)});
    }
    void advance(std::chrono::milliseconds d) {
        const auto until = now_ + d;
        while (true) {
            auto it = pending_.end();
            for (auto p = pending_.begin(); p != pending_.end(); ++p)
                if (p->first <= until && (it == pending_.end() || p->first < it->first)) it = p;
            if (it == pending_.end()) break;
            now_ = it->first;
            auto fn = std::move(it->second);
            pending_.erase(it);
            fn();
        }
        now_ = until;
    }
    std::size_t pending() const { return pending_.size(); }

  private:
    core::SteadyTime now_{std::chrono::hours(1)};
    std::vector<std::pair<core::SteadyTime, std::function<void()>>> pending_;
};

class SettableWork final : public CatalogWorkSource {
  public:
    CatalogWork catalog_work() override { return work; }
    CatalogWork work;
};

}  // namespace velmora::library::test

#include "library/catalog/catalog_connection.hpp"
#include "library/catalog/catalog_peers.hpp"
#include "library/catalog/local_core.hpp"
#include "library/catalog/write_path.hpp"
#include "support/temp_env.hpp"

namespace velmora::library::test {

// The catalog write path's engine gate over a LocalCore built after it.
struct CoreGate final : LibraryEngineGate {
    LocalCore& core;
    CatalogEvents& events;
    CatalogReadinessLatch& latch;
    CoreGate(LocalCore& c, CatalogEvents& e, CatalogReadinessLatch& l) : core(c), events(e), latch(l) {}
    bool library_rebuild_active() override { return core.library_rebuilding(); }
    bool wipe_marker_pending() override { return core.wipe_marker_pending(); }
    std::optional<std::string> boot_catalog_busy() override { return std::nullopt; }
    core::Result<std::optional<std::string>> ensure_local_core_overlay() override {
        return core.ensure_local_core_overlay();
    }
    void emit_catalog_ready() override { events.emit_catalog_ready(); }
    void clear_catalog_ready() override { latch.set(0); }
    void close_catalog_connections() override {}
};

// A whole engine adapter on real SQLite files under a temporary support
// folder, with a recording page and a fake clock.
struct CoreRig {
    // The engine's I/O helper threads, as the application object keeps them.
    engine::scanner::HelperThreads io{engine::scanner::kIoHelperThreadName,
                                      engine::scanner::IoHelperTimings{}.stop_wait};
    velmora::test::TempEnv env;
    // The support folder the engine runs in: the temporary one, or one that
    // another process of the test uses too.
    std::filesystem::path support_dir;
    FakeClock clock;
    SettableWork work;
    CatalogReadinessLatch latch;
    FrontendEmitCoalescer coalescer{clock.steady()};
    CatalogEvents events{latch, coalescer, clock, work};
    ServiceCatalogPeers peers{support_dir};
    FileCatalogConnector connector{support_dir / "local-core" / "velmora-local.sqlite"};
    CoreGate gate;
    CatalogWritePath write_path{connector, gate};
    RecordingSink page;
    LocalCore core;

    static LocalCoreTimings short_timings() {
        LocalCoreTimings t;
        t.exclusive.peer_migration_wait.wait = std::chrono::milliseconds(2000);
        t.exclusive.lock_probes = 20;
        return t;
    }
    explicit CoreRig(LocalCoreTimings t = short_timings(), engine::db::LibraryServices services = {},
                     const engine::artwork::ArtworkServices* artwork = nullptr)
        : CoreRig(std::nullopt, t, std::move(services), artwork) {}
    CoreRig(std::optional<std::filesystem::path> support, LocalCoreTimings t = short_timings(),
            engine::db::LibraryServices services = {},
            const engine::artwork::ArtworkServices* artwork = nullptr)
        : support_dir(support ? *support : env.support()),
          gate(core, events, latch),
          core(support_dir,
               LocalCore::Collaborators{write_path, events, latch, peers, io, nullptr, std::move(services),
                                        artwork},
               t) {
        events.set_event_handle(page);
    }
};

}  // namespace velmora::library::test
