#pragma once
// Library events to the page: catalog-changed (debounced while catalog work
// runs, coalesced for incremental materialization and the scan's end),
// catalog-ready, the engine's status events, and coalesced batches.
//
// One per program, owned by the engine adapter. The event handle is stored
// once at set-up and detached when the program shuts down (the page's
// handle goes before the engine's last work ends); a send holds a shared
// lock on the handle so the detach waits for sends in flight. Any thread may
// emit; sends happen outside every other lock of this class.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/event_sink.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "library/catalog/frontend_emit_coalesce.hpp"

namespace velmora::library {

class CatalogChangeCounters;

// 0 = not ready; non-zero = ready (1 read-write, 2 read-only overlay).
// Setting it wakes every waiter. Any thread; no other lock is involved.
class CatalogReadinessLatch {
  public:
    void set(int value);
    int value() const noexcept { return value_.load(); }
    // Blocks until the latch is non-zero or the timeout passes.
    bool wait_ready(std::chrono::milliseconds timeout);

  private:
    std::atomic<int> value_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
};

// Runs a function once after a delay; the program uses its task runtime's
// timers, tests a fake clock.
class DelayScheduler {
  public:
    virtual ~DelayScheduler() = default;
    virtual void schedule_after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
};

// Is catalog work going on: the writer counters and the engine write lock.
struct CatalogWork {
    bool writers_active = false;
    std::optional<std::chrono::milliseconds> write_lock_held;
};
class CatalogWorkSource {
  public:
    virtual ~CatalogWorkSource() = default;
    virtual CatalogWork catalog_work() = 0;
};

struct CatalogEventTimings {
    std::chrono::milliseconds debounce{5000};
    std::chrono::milliseconds busy_write_lock{2000};  // a longer hold counts as busy
};

// Called once when catalog readiness is announced: marks the boot snapshot
// live (its owner implements it).
class CatalogLiveListener {
  public:
    virtual ~CatalogLiveListener() = default;
    virtual void mark_catalog_live() = 0;
};

class CatalogEvents {
  public:
    CatalogEvents(CatalogReadinessLatch& latch, FrontendEmitCoalescer& coalescer, DelayScheduler& scheduler,
                  CatalogWorkSource& work, CatalogLiveListener* live = nullptr,
                  CatalogChangeCounters* changes = nullptr, CatalogEventTimings timings = {});

    // First call wins; later ones are dropped with a debug line.
    void set_event_handle(core::EventSink& sink);
    // From now on events are dropped; returns once no send uses the handle.
    void detach_event_handle();

    void notify_catalog_changed(std::string_view reason);
    void emit_catalog_changed(std::string_view reason);
    void emit_catalog_ready();
    // A batch on a given sink (a scan run's handle) or on the event handle.
    static void emit_local_core_events(core::EventSink& sink, const EmitBatch& batch);
    void emit_batch(const EmitBatch& batch);
    // Engine status events ("local_core_init_failed", ...).
    void emit(std::string_view event, const core::Json& payload);
    void emit_ordered(std::string_view event, const core::OrderedJson& payload);

  private:
    void coalesced_catalog_change(std::string_view reason, bool terminal);
    void emit_catalog_changed_debounced();

    CatalogReadinessLatch& latch_;
    FrontendEmitCoalescer& coalescer_;
    DelayScheduler& scheduler_;
    CatalogWorkSource& work_;
    CatalogEventTimings timings_;
    template <class F>
    void with_sink(F&& f);
    std::shared_mutex sink_mutex_;
    core::EventSink* sink_ = nullptr;
    bool detached_ = false;
    CatalogLiveListener* live_;
    CatalogChangeCounters* changes_;  // the local server's watch counts the notices
    core::Guarded<std::optional<std::string>> pending_;
    std::atomic<bool> task_scheduled_{false};
};

}  // namespace velmora::library
