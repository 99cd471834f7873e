#pragma once
// The per-scan state of tag reading that lives across jobs and batches: the
// tag warning session, the folder tag snapshots that the read-tags job
// records for materialisation, the folder album-artist decisions, and the
// counters that the scan supervisor reads. One object per program, owned by
// its application object (through the library engine's owner) and handed by
// reference to the read-tags jobs and the materialiser.
//
// Any thread may use it: each map sits behind its own mutex, held only for one
// lookup, copy or insert; counters are atomics.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/tags/folder_tag_snapshots.hpp"
#include "engine/tags/staged_tags.hpp"
#include "engine/tags/warn_session.hpp"

namespace velmora::engine::tags {

struct FolderAlbumArtist {
    std::string name;
    bool is_compilation = false;
};

class TagScanState {
  public:
    TagWarningSession& warnings() noexcept { return warnings_; }

    void record_folder_tag_snapshot(const std::string& path, const StagedTrackTags& record);
    bool has_snapshot(const std::string& path) const;
    std::map<std::string, FolderTagSnapshotEntry> snapshot_copy() const;
    // The snapshots of `paths` only (those that have one): a folder's view
    // without copying every file's snapshot of the scan.
    std::map<std::string, FolderTagSnapshotEntry> snapshots_of(const std::vector<std::string>& paths) const;

    std::optional<FolderAlbumArtist> cached_album_artist(const std::string& folder,
                                                         const std::string& key) const;
    void store_album_artist(const std::string& folder, const std::string& key, FolderAlbumArtist value);

    // At the start of every folder scan (with the scanner's file registry).
    void clear_folder_tag_registries();
    // At scan start: the warning session and the timing counters.
    void reset_for_scan();

    // Scan timing counters of tag reading (nanoseconds).
    std::atomic<std::uint64_t> tag_read_time_ns{0};
    std::atomic<std::uint64_t> materialize_write_time_ns{0};
    void reset_scan_timing_counters() noexcept;

    // Committed materialisation batches over the life of the process.
    std::atomic<std::uint64_t> materialize_batch_counter{0};
    // Set while a folder's batches run (read by the stall check).
    std::atomic<bool> finalize_in_progress{false};
    // Notes a committed materialisation batch (the scan supervisor reads the
    // time of the last one).
    void record_finalize_batch(std::uint32_t rows, std::uint64_t ms);
    std::optional<std::chrono::steady_clock::time_point> last_finalize_batch() const;

  private:
    TagWarningSession warnings_;
    mutable std::mutex snapshots_mutex_;
    FolderTagSnapshots snapshots_;
    mutable std::mutex artist_cache_mutex_;
    std::map<std::pair<std::string, std::string>, FolderAlbumArtist> artist_cache_;
    mutable std::mutex finalize_mutex_;
    std::optional<std::chrono::steady_clock::time_point> last_finalize_batch_;
};

// The record's album, else the parent folder's name (valid UTF-8), else
// "Unknown Album".
std::string album_title_or_folder(const StagedTrackTags& record, const std::filesystem::path& path);

}  // namespace velmora::engine::tags
