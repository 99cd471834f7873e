#pragma once
// The bounded catalog writer: one holder at a time, entered under an
// operation name, listed in the writer queue ("waiting", then "active"),
// counted in `writer_queue_depth` (waiters plus the holder, read without
// locking by the change debouncer and the enrichment worker) and published
// as the engine's current write-lock holder. Any thread may acquire; a guard
// is released (release_catalog_writer) on the thread that holds it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/guarded.hpp"
#include "library/catalog/catalog_writer.hpp"

namespace velmora::library {

class CatalogWriter;

// Proof of holding the writer; releases it when dropped.
class CatalogWriterGuard {
  public:
    CatalogWriterGuard(CatalogWriterGuard&&) noexcept;
    CatalogWriterGuard& operator=(CatalogWriterGuard&&) = delete;
    ~CatalogWriterGuard();
    // "catalog_writer:{operation}"
    const std::string& label() const noexcept { return label_; }
    const std::string& operation() const noexcept { return hold_.label; }
    std::chrono::steady_clock::time_point acquired_at() const noexcept { return hold_.admitted_at; }

  private:
    friend class CatalogWriter;
    CatalogWriterGuard(CatalogWriter* owner, core::GuardedLock<int> lock, std::string operation);
    CatalogWriter* owner_;
    std::optional<core::GuardedLock<int>> lock_;
    CatalogWriterHold hold_;
    std::string label_;
};

class CatalogWriter {
  public:
    explicit CatalogWriter(CatalogWriterTimings t = {}) : t_(t) {}
    // Blocks until the writer is free; never times out.
    core::Result<CatalogWriterGuard> acquire_catalog_writer(std::string_view operation);
    std::uint64_t writer_queue_depth() const noexcept {
        return static_cast<std::uint64_t>(state_.active_mutations.load() + state_.active_others.load());
    }
    CatalogWriterState& state() noexcept { return state_; }
    // While parked for a catalog reset, only `catalog_mutation` is admitted.
    // No flow of the library raises it yet; a reset that needs writers held
    // off can.
    void set_catalog_reset_parked(bool parked) noexcept { parked_.store(parked); }
    bool catalog_reset_parked() const noexcept { return parked_.load(); }

  private:
    friend class CatalogWriterGuard;
    CatalogWriterTimings t_;
    CatalogWriterState state_;
    core::Guarded<int> lock_{0};
    // Once a holder failed, every later acquisition says so.
    std::atomic<bool> was_poisoned_{false};
    std::atomic<bool> parked_{false};
};

}  // namespace velmora::library
