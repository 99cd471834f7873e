/*
 * Tells a write-lock holder that is making progress from one that is stuck. Both checks weigh two
 * shared sources: the current lock holder, with its label and hold time, and the heartbeat stamped
 * after a committed walk chunk. Times come from the steady clock, so a change of wall time cannot
 * fake a stale beat.
 */
#include "engine/scanner/stall_signals.hpp"

#include <fmt/format.h>

#include "core/engine_event.hpp"
#include "core/guarded.hpp"
#include "engine/db/connection.hpp"

namespace velmora::engine::scanner {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kHeartbeatMaxAge = std::chrono::seconds(60);
constexpr auto kStuckHold = std::chrono::seconds(30);

bool contains(std::string_view text, std::string_view needle) {
    return text.find(needle) != std::string_view::npos;
}

bool is_scan_stage_label(std::string_view label) {
    return contains(label, "parallel_drain") || contains(label, "materialize") ||
           contains(label, "walk_batch") || contains(label, "tags.cpp") || contains(label, "scanner/mod.cpp");
}

}  // namespace

void FinalizeHeartbeat::record(std::uint32_t rows, std::uint64_t ms) {
    // If the lock fails, the earlier beat stays and only the log line is written.
    if (auto lk = beat_.lock_or_error()) **lk = Clock::now();
    VEVENT_DEBUG("velmora_local::scan", fmt::format("[scan] finalize_batch rows={} ms={}", rows, ms), {});
}

// Nothing recorded yet and a failed lock both give nullopt, so callers cannot tell them apart.
std::optional<Clock::time_point> FinalizeHeartbeat::last() const {
    auto lk = beat_.lock_or_error();
    if (!lk) return std::nullopt;
    return **lk;
}

// False also covers "nobody holds the lock" and "no beat yet", so it does not prove a stall by
// itself.
bool write_holder_within_budget(const FinalizeHeartbeat& heartbeat, std::chrono::milliseconds budget) {
    auto holder = db::current_write_lock_holder();
    if (!holder || holder->held > budget) return false;
    auto beat = heartbeat.last();
    if (!beat || Clock::now() - *beat > kHeartbeatMaxAge) return false;
    return is_scan_stage_label(holder->label);
}

std::optional<StallReport> diagnose_stuck_write_holder(const FinalizeHeartbeat& heartbeat,
                                                       bool finalize_in_progress) {
    if (finalize_in_progress) {
        // Checked before the lock holder, so a stale finalize is reported even when nobody holds
        // the lock. Here held_ms is the beat's age: a last beat 75 s ago gives about 75000.
        // Without a beat, the holder check decides.
        if (auto beat = heartbeat.last(); beat && Clock::now() - *beat > kHeartbeatMaxAge)
            return StallReport{
                "finalize_batch_stale",
                static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *beat).count())};
    }
    auto holder = db::current_write_lock_holder();
    if (!holder || holder->held < kStuckHold ||
        write_holder_within_budget(heartbeat,
                                   std::chrono::duration_cast<std::chrono::milliseconds>(kStuckHold)))
        return std::nullopt;
    const auto& l = holder->label;
    bool finalize = contains(l, "parallel_drain") || contains(l, "materialize") || contains(l, "tags.cpp");
    return StallReport{finalize ? "finalize_batch_stale" : "write_guard_held",
                       static_cast<std::uint64_t>(holder->held.count())};
}

}  // namespace velmora::engine::scanner
