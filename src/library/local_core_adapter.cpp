/*
 * Runs delayed callbacks on the runtime's timers, reports the catalog work in progress and wires
 * the library engine to its collaborators. The scheduler shares its state with the timer handlers,
 * so a handler that runs after the scheduler is gone still finds the mutex and the alive flag.
 */
#include "library/local_core_adapter.hpp"

#include <boost/asio/steady_timer.hpp>

#include <mutex>
#include <set>

#include "core/runtime.hpp"
#include "engine/db/connection.hpp"

namespace velmora::library {

struct RuntimeDelayScheduler::State {
    std::mutex mutex;
    bool alive = true;
    std::set<std::shared_ptr<boost::asio::steady_timer>> timers;
};

RuntimeDelayScheduler::RuntimeDelayScheduler(core::Runtime& runtime)
    : runtime_(runtime), state_(std::make_shared<State>()) {}

RuntimeDelayScheduler::~RuntimeDelayScheduler() {
    // Waits here for a callback that is running. Clearing alive also stops a handler whose timer
    // had expired before the cancel.
    std::lock_guard lk(state_->mutex);
    state_->alive = false;
    for (auto& t : state_->timers) t->cancel();
    state_->timers.clear();
}

// fn must not call schedule_after on this same scheduler: it runs with the mutex held, and that
// mutex is not recursive.
void RuntimeDelayScheduler::schedule_after(std::chrono::milliseconds delay, std::function<void()> fn) {
    auto timer = std::make_shared<boost::asio::steady_timer>(runtime_.io(), delay);
    {
        std::lock_guard lk(state_->mutex);
        if (!state_->alive) return;
        state_->timers.insert(timer);
    }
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
    // The queue is searched only when neither counter shows a writer, which otherwise spares
    // taking its mutex.
    if (!w.writers_active) {
        std::lock_guard lk(writer_.queue_mutex);
        for (const auto& e : writer_.queue)
            if (e.state == "waiting") w.writers_active = true;
    }
    if (auto holder = engine::db::current_write_lock_holder()) w.write_lock_held = holder->held;
    return w;
}

// Members are built in declaration order: gate_ takes a reference to core_ before that is
// constructed, so nothing may call the gate until core_ exists.
LocalCoreAdapter::LocalCoreAdapter(core::Runtime& runtime, std::filesystem::path support_dir,
                                   LocalCoreTimings timings)
    : coalescer_([] { return std::chrono::steady_clock::now(); }),
      scheduler_(runtime),
      events_(latch_, coalescer_, scheduler_, work_),
      peers_(support_dir),
      connector_(support_dir / "local-core" / "velmora-local.sqlite"),
      gate_(core_, events_, latch_),
      write_path_(connector_, gate_),
      core_(support_dir, LocalCore::Collaborators{write_path_, events_, latch_, peers_, nullptr}, timings) {}

}  // namespace velmora::library
