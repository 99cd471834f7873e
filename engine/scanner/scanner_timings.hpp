#pragma once
// Every time-out, budget and delay of the walk, its preparation and its
// batched writes. Defaults are the production values; tests pass short ones.
#include <chrono>
#include <cstdint>

namespace velmora::engine::scanner {

struct ScannerTimings {
    // Helper-thread calls of the walk (listing, entry metadata, identity).
    std::chrono::nanoseconds walk_io{std::chrono::seconds(60)};
    // Size probe of a walked file without metadata.
    std::chrono::nanoseconds entry_probe{std::chrono::seconds(60)};
    // One file's preparation, and each provider read inside it.
    std::chrono::nanoseconds prepare{std::chrono::seconds(120)};
    std::chrono::nanoseconds provider_read{std::chrono::seconds(120)};
    // Content hash of one file.
    std::chrono::nanoseconds hash{std::chrono::seconds(120)};
    // Each directory read of a directory-tree capture.
    std::chrono::nanoseconds dir_tree_io{std::chrono::seconds(60)};
    // Bounded wait for the write connection before a chunk.
    std::chrono::nanoseconds write_wait{std::chrono::seconds(15)};
    // Busy budget of one chunk and its retry sleeps.
    std::chrono::milliseconds busy_budget{60'000};
    std::chrono::milliseconds busy_sleep_base{50};
    std::chrono::milliseconds busy_sleep_cap{2000};
    // Commit busy handler: base doubled per attempt (shift capped at 6), cap,
    // and the attempt at which it gives up.
    std::chrono::milliseconds commit_busy_base{100};
    std::chrono::milliseconds commit_busy_cap{5000};
    int commit_busy_give_up_attempt = 8;
    // Walk heartbeat period.
    std::chrono::milliseconds heartbeat{5000};
    // Slow write-guard gauge threshold.
    std::chrono::milliseconds slow_write_guard{60'000};
    // Checkpoint throttle.
    std::chrono::milliseconds checkpoint_period{30'000};
    std::uint32_t checkpoint_every_batches = 5;
};

}  // namespace velmora::engine::scanner
