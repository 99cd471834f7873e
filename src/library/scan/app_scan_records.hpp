#pragma once
// Records of the desktop program's folder scan (`scan_library`): its progress,
// the per-file track record and the run's summary, and where the scanner
// hands progress and batches. Their page form (JSON) is the commands' business.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::library {

struct AppScanProgress {
    std::uint32_t files_found = 0;
    std::uint32_t files_processed = 0;
    std::uint32_t albums_identified = 0;
    std::string current_file;
    float percent = 0;
    float eta_seconds = 0;
    std::string phase;  // "walking", "skipped", "walk_complete", "reading_metadata", "complete", "cancelled"
};

struct TrackFileMetadata {
    std::string file_path;
    std::optional<std::string> title;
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
    std::optional<std::string> folder_cover_path;
    std::optional<std::string> embedded_cover_hash;
    std::optional<std::string> folder_cover_hash;
    std::optional<std::string> source_root;
};

struct AppScanSummary {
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
    bool orchestrator_degraded = false;
    std::optional<std::string> degraded_exit_reason;
    std::optional<std::string> walk_outcome;
};

// Where a folder scan's progress and track batches go (the page, in the
// program). Called on the scanning thread; a throw loses that one event only.
class AppScanEvents {
  public:
    virtual ~AppScanEvents() = default;
    virtual void scan_progress(const AppScanProgress& progress) = 0;
    virtual void scan_batch(const std::vector<TrackFileMetadata>& batch) = 0;
};

}  // namespace velmora::library
