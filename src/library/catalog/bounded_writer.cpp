/*
 * Admits one catalog writer at a time and keeps the shared state in step with it. A caller passes
 * the parked check, is queued as waiting and counted, blocks on the lock, then becomes active and
 * is recorded as holder. The returned guard owns the lock and hands its hold record to
 * release_catalog_writer when destroyed.
 */
#include "library/catalog/bounded_writer.hpp"

#include "core/log.hpp"
#include "engine/db/connection.hpp"

namespace velmora::library {

namespace {
constexpr const char* kTarget = "velmora_connector_core::local_library::bounded_writer";
}

CatalogWriterGuard::CatalogWriterGuard(CatalogWriter* owner, core::GuardedLock<int> lock,
                                       std::string operation)
    : owner_(owner),
      lock_(std::move(lock)),
      hold_{std::move(operation), std::chrono::steady_clock::now()},
      label_("catalog_writer:" + hold_.label) {}

CatalogWriterGuard::CatalogWriterGuard(CatalogWriterGuard&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)),
      lock_(std::move(o.lock_)),
      hold_(std::move(o.hold_)),
      label_(std::move(o.label_)) {
    // The moved-from optional would still be engaged; emptying it leaves this guard as the sole
    // lock owner.
    o.lock_.reset();
}

CatalogWriterGuard::~CatalogWriterGuard() {
    if (!owner_) return;
    // Runs with the lock still held, as does the clearing below, so neither can touch the next
    // holder's entries.
    release_catalog_writer(owner_->state_, hold_, std::chrono::steady_clock::now(), owner_->t_);
    engine::db::clear_write_lock_holder();
    lock_.reset();
}

core::Result<CatalogWriterGuard> CatalogWriter::acquire_catalog_writer(std::string_view operation) {
    const bool mutation = operation == kCatalogMutationLabel;
    // Refusal comes before queueing and counting, so a failed call leaves nothing to undo.
    if (parked_.load() && !mutation) return core::fail("parked for catalog reset");
    {
        std::lock_guard lk(state_.queue_mutex);
        state_.queue.push_back({std::string(operation), "waiting"});
    }
    (mutation ? state_.active_mutations : state_.active_others).fetch_add(1);
    bool poisoned = false;
    auto lock = lock_.lock_take_over(&poisoned);
    if (poisoned) was_poisoned_.store(true);
    if (was_poisoned_.load()) VLOG_WARN(kTarget, "[library] recovering poisoned catalog writer queue");
    {
        std::lock_guard lk(state_.queue_mutex);
        // Entries carry no caller identity, only a label: with two "scan" entries waiting, the
        // newer one is marked active, whichever caller got the lock.
        for (auto it = state_.queue.rbegin(); it != state_.queue.rend(); ++it)
            if (it->label == operation && it->state == "waiting") {
                it->state = "active";
                break;
            }
    }
    CatalogWriterGuard guard(this, std::move(lock), std::string(operation));
    {
        std::lock_guard lk(state_.holder_mutex);
        state_.current_holder = std::string(operation);
        // Takes the guard's own timestamp, so holder_since and the hold record agree.
        state_.holder_since = guard.acquired_at();
    }
    engine::db::set_write_lock_holder(guard.label());
    return guard;
}

}  // namespace velmora::library
