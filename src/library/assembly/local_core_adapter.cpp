/*
 * Runs delays on the runtime's timers, reports whether catalog work is under way, and ties the
 * engine core to the catalog built around it. The adapter is complete only after
 * connect_catalog(); until then its engine calls answer with an error, with nothing, or do
 * nothing.
 */
#include "library/assembly/local_core_adapter.hpp"

#include <boost/asio/steady_timer.hpp>

#include <mutex>
#include <set>

#include "core/runtime.hpp"
#include "engine/db/connection.hpp"

namespace velmora::library {

// Shared by the scheduler and each timer handler, so a handler that runs after the scheduler has
// gone still finds a valid mutex and sees alive as false.
struct RuntimeDelayScheduler::State {
    std::mutex mutex;
    bool alive = true;
    std::set<std::shared_ptr<boost::asio::steady_timer>> timers;
};

RuntimeDelayScheduler::RuntimeDelayScheduler(core::Runtime& runtime)
    : runtime_(runtime), state_(std::make_shared<State>()) {}

// A callback in progress holds the mutex, so this waits for it to end. Cancelling alone would not
// stop a handler that is already queued with a success code; the cleared alive flag does.
RuntimeDelayScheduler::~RuntimeDelayScheduler() {
    std::lock_guard lk(state_->mutex);
    state_->alive = false;
    for (auto& t : state_->timers) t->cancel();
    state_->timers.clear();
}

void RuntimeDelayScheduler::schedule_after(std::chrono::milliseconds delay, std::function<void()> fn) {
    auto timer = std::make_shared<boost::asio::steady_timer>(runtime_.io(), delay);
    {
        std::lock_guard lk(state_->mutex);
        if (!state_->alive) return;
        state_->timers.insert(timer);
    }
    // The handler owns its timer, which keeps the timer alive until the wait ends. Because fn runs
    // with the mutex held, it must not call schedule_after() on the same scheduler.
    timer->async_wait([state = state_, timer, fn = std::move(fn)](const boost::system::error_code& ec) {
        std::lock_guard lk(state->mutex);
        state->timers.erase(timer);
        // Run under the lock: the scheduler's owner cannot go meanwhile.
        if (!ec && state->alive) fn();
    });
}

CatalogWork EngineCatalogWork::catalog_work() {
    CatalogWork w;
    w.writers_active = writer_.active_mutations.load() != 0 || writer_.active_others.load() != 0;
    // The queue is searched only when the counters show no active writer, and its mutex is held
    // for that search. One waiting entry is enough to count as active.
    if (!w.writers_active) {
        std::lock_guard lk(writer_.queue_mutex);
        for (const auto& e : writer_.queue)
            if (e.state == "waiting") w.writers_active = true;
    }
    if (auto holder = engine::db::current_write_lock_holder()) w.write_lock_held = holder->held;
    return w;
}

LocalCoreAdapter::LocalCoreAdapter(core::Runtime& runtime, std::filesystem::path support_dir,
                                   engine::scanner::IoHelpers io, engine::db::LibraryServices services,
                                   LocalCoreTimings timings, const engine::artwork::ArtworkServices* artwork,
                                   CatalogLiveListener* live)
    : runtime_(runtime),
      support_(std::move(support_dir)),
      io_(std::move(io)),
      services_(std::move(services)),
      artwork_(artwork),
      live_(live),
      timings_(timings),
      coalescer_([] { return std::chrono::steady_clock::now(); }),
      scheduler_(runtime),
      peers_(support_) {}

void LocalCoreAdapter::connect_catalog(CatalogWritePath& write_path, CatalogWriterState& writer,
                                       ReadGovernance* reads, WipeMarkers* wipe,
                                       CatalogChangeCounters* changes) {
    // A second call changes nothing. Below, the work source, the events and the core are created
    // in that order, since each is passed to the next.
    if (core_) return;
    reads_ = reads;
    work_.emplace(writer);
    events_.emplace(latch_, coalescer_, scheduler_, *work_, live_, changes);
    core_.emplace(
        support_,
        LocalCore::Collaborators{write_path, *events_, latch_, peers_, io_, wipe, services_, artwork_},
        timings_);
}

void LocalCoreAdapter::close_catalog_connections() {
    if (reads_) reads_->forget_catalog_read_path();
}

std::optional<std::string> LocalCoreAdapter::engine_open_failure() {
    if (!core_ || core_->state_kind() != LocalCoreStateKind::Failed) return std::nullopt;
    return core_->engine_init_failure_hint();
}

core::Result<std::optional<std::string>> LocalCoreAdapter::ensure_local_core_overlay() {
    if (!core_) return core::fail("library engine not connected");
    return core_->ensure_local_core_overlay();
}

void LocalCoreAdapter::emit_catalog_ready() {
    if (events_) events_->emit_catalog_ready();
}

std::filesystem::path LocalCoreAdapter::catalog_db_path() {
    return support_ / "local-core" / "velmora-local.sqlite";
}

}  // namespace velmora::library
