#pragma once
// The bounded catalog writer: one holder at a time, entered under an
// operation name, counted in `writer_queue_depth` (waiters plus the holder,
// read without locking by the change debouncer and the enrichment worker)
// and published as the engine's current write-lock holder. Any thread may
// acquire; a guard is released on the thread that holds it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/guarded.hpp"

namespace velmora::library {

struct CatalogWriterTimings {
    std::chrono::milliseconds slow_hold_warning{2000};
};

class CatalogWriter;

// Proof of holding the writer; releases it when dropped.
class CatalogWriterGuard {
  public:
    CatalogWriterGuard(CatalogWriterGuard&&) noexcept;
    CatalogWriterGuard& operator=(CatalogWriterGuard&&) = delete;
    ~CatalogWriterGuard();
    const std::string& label() const noexcept { return label_; }
    const std::string& operation() const noexcept { return operation_; }
    std::chrono::steady_clock::time_point acquired_at() const noexcept { return acquired_at_; }

  private:
    friend class CatalogWriter;
    CatalogWriterGuard(CatalogWriter* owner, core::GuardedLock<int> lock, std::string operation);
    CatalogWriter* owner_;
    std::optional<core::GuardedLock<int>> lock_;
    std::string operation_;
    std::string label_;
    std::chrono::steady_clock::time_point acquired_at_;
};

class CatalogWriter {
  public:
    explicit CatalogWriter(CatalogWriterTimings t = {}) : t_(t) {}
    // Blocks until the writer is free; never times out.
    core::Result<CatalogWriterGuard> acquire_catalog_writer(std::string_view operation);
    std::uint64_t writer_queue_depth() const noexcept { return depth_.load(); }

  private:
    friend class CatalogWriterGuard;
    CatalogWriterTimings t_;
    core::Guarded<int> lock_{0};
    std::atomic<std::uint64_t> depth_{0};
    // Once a holder failed, every later acquisition says so.
    std::atomic<bool> was_poisoned_{false};
};

}  // namespace velmora::library
