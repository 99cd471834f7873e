#pragma once
// How hard a scan presses: drain worker count, and the interactive-read
// signals that shrink write batches and pause between them while the page
// reads the catalog. Process-wide atomics and a set-once probe; any thread.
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
};

inline constexpr std::uint64_t kInteractiveBatchCap = 25;
inline constexpr std::uint32_t kNetworkParallelism = 16;
inline constexpr std::uint32_t kMaxParallelism = 16;

// Worker count for a scan over `roots` (1 to 16). VELMORA_SCAN_PARALLEL wins;
// else a network root gives 16; else `default_workers`.
std::uint32_t scan_parallelism(std::uint32_t default_workers, const std::vector<std::string>& roots);
std::uint32_t scan_parallelism(const db::LocalLibrary& lib, const std::vector<std::string>& roots);

// Opens (true) or closes (false) the interactive-read window; the previous
// deadline in Unix milliseconds (0: none).
std::uint64_t set_interactive_reads_active(bool active);
// Stores the probe once; later registrations are ignored.
void register_interactive_read_probe(std::function<bool()> probe);
bool interactive_read_pending();
bool interactive_read_active();
std::uint64_t interactive_batch_cap(std::uint64_t n);
// The pause to take now (400 ms under the probe, 150 ms in the window, else 0).
std::chrono::milliseconds scan_backoff_interval();
void scan_backoff_pause();

// Tests shorten the pauses and the window.
void set_pacing_timings(const PacingTimings& t);

}  // namespace velmora::engine::scanner
