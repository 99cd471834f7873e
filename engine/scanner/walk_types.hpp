#pragma once
// The values one folder walk carries from the walker through preparation to
// the batched writes. All of them belong to the scan's own thread.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace velmora::engine::scanner {

// What the walk-time artwork probe found for a file (stored in
// walk_file_artwork until materialisation gives the album its cover); the
// file's tag read makes it.
struct WalkArtworkProbe {
    std::optional<std::int64_t> existing_artwork_id;
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
    std::string source;
    std::string mime_type;
    std::string hash;
    std::optional<std::string> thumb_key;
    std::string artwork_file_path;
};

struct PreparedScanFile {
    std::filesystem::path resolved_path;
    std::string absolute_path;
    // absolute_path's key, made before the write lock is taken (empty: not made).
    std::string path_key;
    std::string modified_at;
    std::string relative_path;
    std::string file_name;
    std::string extension;
    std::optional<std::string> content_hash;
    std::int64_t size = 0;
    // The time of the file's folder as the walk listed it (empty: not known).
    std::string folder_modified_at;
};

// One more, stopping at the largest value.
constexpr std::uint32_t sat_inc(std::uint32_t v) noexcept {
    return v == UINT32_MAX ? v : v + 1;
}

struct WalkBatchState {
    std::uint64_t initial_limit = 100;
    std::uint64_t limit = 100;
    std::uint32_t consecutive_busy_splits = 0;
    std::uint32_t batches_committed = 0;

    explicit WalkBatchState(std::uint64_t start = 100) : initial_limit(start), limit(start) {}
    // The limit raised to 10 when below 11.
    std::uint64_t effective_limit() const noexcept { return limit < 11 ? 10 : limit; }
};

struct ScanRunCounts {
    std::int64_t files_found = 0;
    std::int64_t files_added = 0;
    std::int64_t files_updated = 0;
    std::int64_t files_skipped = 0;
    std::int64_t files_failed = 0;
    std::int64_t files_removed = 0;
    std::int64_t dirs_skipped = 0;
    bool operator==(const ScanRunCounts&) const = default;
};

using SeenPathKeys = std::unordered_set<std::string>;
using PendingBatch = std::deque<PreparedScanFile>;

// 0 ordinary scan; 1 content-hash relink; 2 forced tag re-read.
using ScanMode = std::uint8_t;

// A file's metadata as the walk read it.
struct WalkFileMeta {
    std::string modified_at;
    std::uint64_t size = 0;
};

}  // namespace velmora::engine::scanner
