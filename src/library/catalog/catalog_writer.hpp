#pragma once
// The release step of the bounded catalog writer.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora::library {

// The bounded catalog writer's shared bookkeeping (owned by the catalog
// writer; the release step below changes it). Counters are atomic; the queue
// and the holder note each have their own lock, never held together.
struct CatalogWriterQueueEntry {
    std::string label;
    std::string state;  // "waiting" or "active"
};
struct CatalogWriterState {
    std::atomic<std::int64_t> active_mutations{0};
    std::atomic<std::int64_t> active_others{0};
    std::mutex queue_mutex;
    std::vector<CatalogWriterQueueEntry> queue;
    std::mutex holder_mutex;
    std::optional<std::string> current_holder;
    // When the current holder was admitted.
    std::optional<std::chrono::steady_clock::time_point> holder_since;
};
struct CatalogWriterHold {
    std::string label;
    std::chrono::steady_clock::time_point admitted_at;
};
inline constexpr const char* kCatalogMutationLabel = "catalog_mutation";

struct CatalogWriterTimings {
    std::chrono::milliseconds long_hold{2000};  // longer holds are logged
};
// `released_at` is when the holder let go; the hold's length is measured to it.
void release_catalog_writer(CatalogWriterState& state, const CatalogWriterHold& hold,
                            std::chrono::steady_clock::time_point released_at,
                            const CatalogWriterTimings& t = {});

}  // namespace velmora::library
