/*
 * Serialises catalog writers behind one lock. Acquiring counts the caller, blocks for the lock and
 * publishes a label to the engine; the returned guard carries the lock, and its destructor undoes
 * all three. The depth counter is shared by waiters and holder.
 */
#include "library/bounded_writer.hpp"

#include "core/log.hpp"
#include "engine/db/connection.hpp"

namespace velmora::library {

namespace {
constexpr const char* kTarget = "velmora_connector_core::local_library::commands";
}

// The label reads the member, since the parameter is already moved from; this relies on operation_
// being declared before label_.
CatalogWriterGuard::CatalogWriterGuard(CatalogWriter* owner, core::GuardedLock<int> lock, std::string operation)
    : owner_(owner), lock_(std::move(lock)), operation_(std::move(operation)),
      label_("catalog_writer:" + operation_), acquired_at_(std::chrono::steady_clock::now()) {}

CatalogWriterGuard::CatalogWriterGuard(CatalogWriterGuard&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)), operation_(std::move(o.operation_)),
      label_(std::move(o.label_)), acquired_at_(o.acquired_at_) {
    // Moving an optional leaves the source engaged, so it is emptied explicitly; the null owner
    // makes its destructor do nothing.
    o.lock_.reset();
}

CatalogWriterGuard::~CatalogWriterGuard() {
    if (!owner_) return;
    owner_->depth_.fetch_sub(1);
    auto held_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                         acquired_at_)
                       .count();
    // Strictly greater: with the default 2000, a hold of 2000 ms stays silent and 2001 warns.
    if (held_ms > owner_->t_.slow_hold_warning.count())
        VLOG_WARN(kTarget, "[library] catalog writer held_ms={} label={}", held_ms, label_);
    // Cleared before unlocking, otherwise this could erase the label the next holder has just
    // published.
    engine::db::clear_write_lock_holder();
    lock_.reset();
}

core::Result<CatalogWriterGuard> CatalogWriter::acquire_catalog_writer(std::string_view operation) {
    // Counted before blocking, so waiters show in the depth.
    depth_.fetch_add(1);
    bool poisoned = false;
    auto lock = lock_.lock_take_over(&poisoned);
    if (poisoned) was_poisoned_.store(true);
    if (was_poisoned_.load()) VLOG_WARN(kTarget, "[library] recovering poisoned catalog writer queue");
    CatalogWriterGuard guard(this, std::move(lock), std::string(operation));
    engine::db::set_write_lock_holder(guard.label());
    return guard;
}

}  // namespace velmora::library
