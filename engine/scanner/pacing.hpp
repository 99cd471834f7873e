#pragma once
// How hard a scan presses: drain worker count, and the interactive-read
// signals that shrink write batches and pause between them while the page
// reads the catalog.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velmora::engine::db {
class LocalLibrary;
}

namespace velmora::engine::scanner {

struct PacingTimings {
    std::chrono::milliseconds interactive_window{5000};
    std::chrono::milliseconds probe_pause{400};
    std::chrono::milliseconds window_pause{150};
    // How often a pause after a job looks whether the page reads in flight ended.
    std::chrono::milliseconds probe_poll{1};
};

inline constexpr std::uint64_t kInteractiveBatchCap = 25;
inline constexpr std::uint32_t kNetworkParallelism = 16;
inline constexpr std::uint32_t kMaxParallelism = 16;

// Worker count for a scan over `roots` (1 to 16). VELMORA_SCAN_PARALLEL wins;
// else a network root gives 16; else `default_workers`.
std::uint32_t scan_parallelism(std::uint32_t default_workers, const std::vector<std::string>& roots);
std::uint32_t scan_parallelism(const db::LocalLibrary& lib, const std::vector<std::string>& roots);

// The interactive-read signals of one library: the window the page opens
// while it reads, and the probe its reader pool answers (page reads in
// flight). Owned by the library object; lent by const reference to the walk,
// the drains and the passes, which read it between batches. Any thread: the
// window is two atomics, the probe is fixed at construction and must be cheap
// and never block.
class ScanPacing {
  public:
    explicit ScanPacing(std::function<bool()> probe = {}, PacingTimings t = {})
        : probe_(std::move(probe)), t_(t) {}
    ScanPacing(const ScanPacing&) = delete;
    ScanPacing& operator=(const ScanPacing&) = delete;

    // Opens (true) or closes (false) the interactive-read window; the previous
    // deadline in Unix milliseconds (0: none).
    std::uint64_t set_interactive_reads_active(bool active);
    bool interactive_read_pending() const;
    bool interactive_read_active() const;
    std::uint64_t interactive_batch_cap(std::uint64_t n) const;
    // The pause to take now (400 ms under the probe, 150 ms in the window, else 0).
    std::chrono::milliseconds scan_backoff_interval() const;
    // Sleeps the calling thread for the current interval.
    void scan_backoff_pause() const;
    // The pause of a drain or artwork worker after a job: none while nobody
    // reads; else `job_pause`, then, while page reads are in flight, until
    // they end (at most the probe pause), or the window pause.
    void pause_after_job(std::chrono::milliseconds job_pause) const;
    // Pauses that slept so far.
    std::uint64_t pauses_taken() const noexcept { return pauses_.load(); }

  private:
    bool window_open() const;
    bool probe_says_busy() const { return probe_ && probe_(); }

    std::function<bool()> probe_;
    PacingTimings t_;
    // The flag is lowered lazily by readers that find the deadline passed.
    mutable std::atomic<bool> flag_{false};
    std::atomic<std::uint64_t> deadline_{0};
    mutable std::atomic<std::uint64_t> pauses_{0};
};

// Pacing for scans no page reads beside (the background service, tools): never pauses.
const ScanPacing& unpaced() noexcept;

}  // namespace velmora::engine::scanner
