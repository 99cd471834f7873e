#pragma once
// Records of the desktop program's folder scan: the `scan-progress` and
// `scan-batch` event payloads, the `scan_library` summary and the engine's
// walk counters. Written directly, keys in declared order. `float` fields
// are 32-bit values written in their own shortest form (33.3, not
// 33.29999923706055), null when not finite.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace velmora::commands {

// The JSON number for a 32-bit float: its shortest text read back as a double.
core::OrderedJson float32_json(float v);

struct ScanProgress {
    std::uint32_t files_found = 0;
    std::uint32_t files_processed = 0;
    std::uint32_t albums_identified = 0;
    std::string current_file;
    float percent = 0;
    float eta_seconds = 0;
    std::string phase;  // "walking", "skipped", "walk_complete", "reading_metadata", "complete", "cancelled"

    core::OrderedJson to_json() const;
};

struct TrackFileMetadata {
    std::string file_path;
    std::optional<std::string> title;  // null when absent, as are the next ones
    std::optional<std::string> artist;
    std::optional<std::string> album;
    std::optional<std::string> album_artist;
    std::optional<std::int32_t> year;
    std::optional<std::string> genre;
    std::optional<std::uint32_t> track_num;
    std::optional<std::uint32_t> disc_num;
    std::optional<std::uint32_t> duration;
    std::optional<std::uint32_t> sample_rate;
    std::optional<std::uint32_t> bit_depth;
    std::optional<std::uint16_t> channels;
    std::string format;
    std::uint64_t file_size = 0;
    bool has_cover_art = false;
    std::optional<std::string> folder_cover_path;    // null when absent
    std::optional<std::string> embedded_cover_hash;  // left out when absent
    std::optional<std::string> folder_cover_hash;    // left out when absent
    std::optional<std::string> source_root;          // left out when absent

    core::OrderedJson to_json() const;
};
// The `scan-batch` payload.
core::OrderedJson scan_batch_json(const std::vector<TrackFileMetadata>& batch);

struct ScanSummary {
    std::uint32_t total_tracks = 0;
    std::uint32_t total_albums = 0;
    float duration_secs = 0;
    std::uint32_t walk_errors = 0;
    std::uint32_t metadata_failures = 0;
    std::uint32_t excluded_hidden = 0;
    std::uint32_t excluded_dirs = 0;
    std::uint32_t files_unchanged = 0;
    std::uint32_t files_new_or_changed = 0;
    bool incremental_enabled = false;
    std::vector<std::string> skipped_sources;
    bool orchestrator_degraded = false;               // written only when true
    std::optional<std::string> degraded_exit_reason;  // left out when absent
    std::optional<std::string> walk_outcome;          // left out when absent

    core::OrderedJson to_json() const;
};

struct ScanWalkProgress {
    std::string phase;
    std::uint64_t entries_seen = 0;
    std::uint64_t audio_files = 0;
    std::uint64_t iso_skipped = 0;
    std::uint64_t elapsed_secs = 0;
    std::string current_path;
    bool scan_in_progress = false;

    core::OrderedJson to_json() const;
};

}  // namespace velmora::commands
