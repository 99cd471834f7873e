#pragma once
// Signals from which a stalled scan is recognised: the finalize heartbeat of
// the last committed write chunk (owned by the scan's owner, recorded by its
// walks) and the diagnosis of a write-lock holder. The scan_loop_detected
// count lives with the scan's progress. Any thread; the heartbeat sits
// behind its own mutex.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/guarded.hpp"

namespace velmora::engine::scanner {

class FinalizeHeartbeat {
  public:
    void record(std::uint32_t rows, std::uint64_t ms);
    std::optional<std::chrono::steady_clock::time_point> last() const;

  private:
    mutable core::Guarded<std::optional<std::chrono::steady_clock::time_point>> beat_;
};

struct StallReport {
    std::string reason;  // "finalize_batch_stale" or "write_guard_held"
    std::uint64_t held_ms = 0;
};

bool write_holder_within_budget(const FinalizeHeartbeat& heartbeat, std::chrono::milliseconds budget);
// `finalize_in_progress`: materialisation's finalize step is running.
std::optional<StallReport> diagnose_stuck_write_holder(const FinalizeHeartbeat& heartbeat,
                                                       bool finalize_in_progress);

}  // namespace velmora::engine::scanner
