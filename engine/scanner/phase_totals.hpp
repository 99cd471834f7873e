#pragma once
// Where a library scan spends its time: nanosecond totals per phase and the
// count of tag reads the generation fence threw away. One set per scan owner,
// reset when its run starts; the walk, the drain's workers and writer, and the
// run itself add to it from their own threads.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace velmora::engine::scanner {

// The totals in milliseconds (truncated), as the scan command reports them.
struct ScanPhaseTimings {
    std::uint64_t walk_ms = 0;
    std::uint64_t metadata_parse_ms = 0;
    std::uint64_t db_write_ms = 0;
    std::uint64_t enrich_ms = 0;
    std::uint64_t materialize_ms = 0;
    std::uint64_t mutex_wait_ms = 0;
    std::uint64_t quiescence_ms = 0;
    std::uint64_t retry_pass_ms = 0;
    std::uint64_t fence_abandoned_jobs = 0;
    bool operator==(const ScanPhaseTimings&) const = default;
};

class ScanPhaseTotals {
  public:
    std::atomic<std::uint64_t> walk_ns{0};
    std::atomic<std::uint64_t> metadata_parse_ns{0};
    std::atomic<std::uint64_t> db_write_ns{0};
    std::atomic<std::uint64_t> enrich_ns{0};
    std::atomic<std::uint64_t> materialize_ns{0};
    std::atomic<std::uint64_t> mutex_wait_ns{0};
    std::atomic<std::uint64_t> quiescence_ns{0};
    std::atomic<std::uint64_t> retry_pass_ns{0};
    std::atomic<std::uint64_t> fence_abandoned_jobs{0};

    static void add(std::atomic<std::uint64_t>& total, std::chrono::steady_clock::duration d) noexcept {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
        if (ns > 0) total.fetch_add(static_cast<std::uint64_t>(ns), std::memory_order_relaxed);
    }
    static void add_since(std::atomic<std::uint64_t>& total,
                          std::chrono::steady_clock::time_point since) noexcept {
        add(total, std::chrono::steady_clock::now() - since);
    }

    void reset() noexcept {
        for (auto* t : {&walk_ns, &metadata_parse_ns, &db_write_ns, &enrich_ns, &materialize_ns,
                        &mutex_wait_ns, &quiescence_ns, &retry_pass_ns, &fence_abandoned_jobs})
            t->store(0, std::memory_order_relaxed);
    }

    // Each total loaded on its own: a reader during a scan may see some
    // totals of a later step than others.
    ScanPhaseTimings snapshot() const noexcept {
        auto ms = [](const std::atomic<std::uint64_t>& t) {
            return t.load(std::memory_order_relaxed) / 1'000'000;
        };
        return {
            ms(walk_ns),       ms(metadata_parse_ns), ms(db_write_ns),
            ms(enrich_ns),     ms(materialize_ns),    ms(mutex_wait_ns),
            ms(quiescence_ns), ms(retry_pass_ns),     fence_abandoned_jobs.load(std::memory_order_relaxed)};
    }
};

// Adds the time from its construction to the end of its scope to one total
// (nothing without totals).
class ScopedPhaseTime {
  public:
    using Total = std::atomic<std::uint64_t> ScanPhaseTotals::*;
    ScopedPhaseTime(ScanPhaseTotals* totals, Total total) noexcept : totals_(totals), total_(total) {}
    ~ScopedPhaseTime() {
        if (totals_) ScanPhaseTotals::add_since(totals_->*total_, started_);
    }
    ScopedPhaseTime(const ScopedPhaseTime&) = delete;
    ScopedPhaseTime& operator=(const ScopedPhaseTime&) = delete;

  private:
    ScanPhaseTotals* totals_;
    Total total_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace velmora::engine::scanner
