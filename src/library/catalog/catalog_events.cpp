/*
 * Carries library events to the page through one sink, guarded by a shared lock for sends and an
 * exclusive one for attaching and detaching. Catalog-changed notices take one of three paths: scan
 * and materialization reasons go through the coalescer, others are sent at once when the catalog
 * is idle, or wait for a debounce timer when it is busy. The readiness latch lets threads block
 * until the catalog is announced.
 */
#include "library/catalog/catalog_events.hpp"

#include "core/boot_timing.hpp"
#include "core/log.hpp"
#include "library/catalog/catalog_generation_watch.hpp"

namespace velmora::library {
namespace {
constexpr const char* kTarget = "velmora_connector_core::local_core_adapter";
constexpr const char* kCatalogChanged = "local-core:catalog-changed";
constexpr const char* kScanProgress = "local-core:scan-progress";
}  // namespace

void CatalogReadinessLatch::set(int value) {
    {
        // Stored under the mutex so that a waiter cannot test the old value and then miss the
        // wake-up.
        std::lock_guard lk(mutex_);
        value_.store(value);
    }
    cv_.notify_all();
}

bool CatalogReadinessLatch::wait_ready(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mutex_);
    return cv_.wait_for(lk, timeout, [&] { return value_.load() != 0; });
}

CatalogEvents::CatalogEvents(CatalogReadinessLatch& latch, FrontendEmitCoalescer& coalescer,
                             DelayScheduler& scheduler, CatalogWorkSource& work, CatalogLiveListener* live,
                             CatalogChangeCounters* changes, CatalogEventTimings timings)
    : latch_(latch),
      coalescer_(coalescer),
      scheduler_(scheduler),
      work_(work),
      timings_(timings),
      live_(live),
      changes_(changes) {}

void CatalogEvents::set_event_handle(core::EventSink& sink) {
    std::unique_lock lk(sink_mutex_);
    // A detach is final: sink_ is null again afterwards, but detached_ still turns a new handle
    // away.
    if (sink_ || detached_) {
        lk.unlock();
        VLOG_DEBUG(kTarget, "[local-core] event handle already set — ignoring duplicate");
        return;
    }
    sink_ = &sink;
}

// The exclusive lock waits for the shared locks of running sends, so this must not be called from
// inside a send on the same thread.
void CatalogEvents::detach_event_handle() {
    std::unique_lock lk(sink_mutex_);
    sink_ = nullptr;
    detached_ = true;
}

// The shared lock is held for the whole call, which keeps the sink attached but lets several
// threads send at once. Without a sink, f is not run.
template <class F>
void CatalogEvents::with_sink(F&& f) {
    std::shared_lock lk(sink_mutex_);
    if (!sink_) return;
    try {
        f(*sink_);
    } catch (const std::exception&) {
        // A page that is gone: the event is dropped.
    }
}

void CatalogEvents::emit(std::string_view event, const core::Json& payload) {
    with_sink([&](core::EventSink& s) { s.emit(event, payload); });
}

void CatalogEvents::emit_ordered(std::string_view event, const core::OrderedJson& payload) {
    with_sink([&](core::EventSink& s) { s.emit_ordered(event, payload); });
}

void CatalogEvents::emit_local_core_events(core::EventSink& sink, const EmitBatch& batch) {
    for (const auto& e : batch) {
        try {
            sink.emit(e.kind == EmitSlotKind::IncrementalMaterialize ? kCatalogChanged : kScanProgress,
                      e.payload);
        } catch (const std::exception&) {
            // One failed send does not stop the rest of the batch.
        }
    }
}

// Failures are caught per event inside the call, so the catch in with_sink does not cut a batch
// short.
void CatalogEvents::emit_batch(const EmitBatch& batch) {
    with_sink([&](core::EventSink& s) { emit_local_core_events(s, batch); });
}

void CatalogEvents::coalesced_catalog_change(std::string_view reason, bool terminal) {
    auto batch = coalescer_.coalesce_frontend_emit(EmitSlotKind::IncrementalMaterialize,
                                                   core::Json{{"reason", std::string(reason)}}, terminal);
    emit_batch(batch);
}

void CatalogEvents::notify_catalog_changed(std::string_view reason) {
    // Kept answers move on now; only the page's event waits for the debounce.
    if (changes_) changes_->note_changed();
    if (reason == "scan_complete") return coalesced_catalog_change(reason, true);
    if (reason == "incremental_materialize") return coalesced_catalog_change(reason, false);
    // Busy means active writers or a write lock held for longer than the limit: with the default,
    // 2000 ms is still idle and 2001 ms is busy.
    const CatalogWork w = work_.catalog_work();
    const bool busy =
        w.writers_active || (w.write_lock_held && *w.write_lock_held > timings_.busy_write_lock);
    if (!busy) return emit_catalog_changed(reason);
    // The latest reason wins, and the window is not extended: with the default 5 s, busy notices
    // at 0, 1 and 4 s give one event at about 5 s with the last reason. The reason is stored
    // before the flag is tested, so either the waiting task takes it or a new task is scheduled.
    if (auto g = pending_.lock_or_error()) **g = std::string(reason);
    // The task keeps a bare this, so the object must outlive whatever it has scheduled.
    if (!task_scheduled_.exchange(true))
        scheduler_.schedule_after(timings_.debounce, [this] { emit_catalog_changed_debounced(); });
}

void CatalogEvents::emit_catalog_changed_debounced() {
    std::optional<std::string> reason;
    {
        auto g = pending_.lock_or_error();
        if (g) reason = std::exchange(**g, std::nullopt);
        // Cleared under the same lock as the take: a later request starts a new window.
        task_scheduled_.store(false);
    }
    // Empty when an earlier task took a reason just before its notifier tested the flag and
    // scheduled this one.
    if (!reason) return;
    emit_catalog_changed(*reason);
    VLOG_DEBUG(kTarget, "[local-core] catalog-changed debounced emit reason={}", *reason);
}

void CatalogEvents::emit_catalog_changed(std::string_view reason) {
    emit(kCatalogChanged, core::Json{{"reason", std::string(reason)}});
}

void CatalogEvents::emit_catalog_ready() {
    // The latch is set before the page hears of it, so a request made in answer to the event finds
    // the catalog ready.
    latch_.set(1);
    if (live_) live_->mark_catalog_live();
    emit("local-core:catalog-ready", core::Json::object());
    VLOG_INFO(kTarget, "[local-core] service catalog init ready");
    core::mark_milestone_service_ready();
}

}  // namespace velmora::library
