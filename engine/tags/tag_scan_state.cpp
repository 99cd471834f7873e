/*
 * Keeps what tag reading gathers during a scan for the jobs and batches that come after it. A
 * file's staged tags are reduced to a small snapshot, which can be looked up later by path, for
 * one folder's files or as a whole. Album-artist decisions are cached under a pair of folder and
 * key. Snapshots, decisions and the last batch time have separate mutexes, and no method here
 * holds two of them at once. Readers get copies, so a result stays usable after the lock is gone.
 */
#include "engine/tags/tag_scan_state.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "core/engine_event.hpp"

#include "core/text.hpp"
#include "engine/identity/va_names.hpp"
#include "engine/tags/text_util.hpp"

namespace velmora::engine::tags {

// For "Blue/01.flac" without an album tag this gives "Blue"; a bare "01.flac" has no parent folder
// and gives "Unknown Album".
std::string album_title_or_folder(const StagedTrackTags& r, const std::filesystem::path& path) {
    if (r.album) return *r.album;
    auto parent = path.parent_path();
    if (parent.has_filename()) {
        std::string name = parent.filename().string();
        if (is_valid_utf8(name)) return name;
    }
    return "Unknown Album";
}

void TagScanState::record_folder_tag_snapshot(const std::string& path, const StagedTrackTags& r) {
    FolderTagSnapshotEntry e;
    e.album_title = album_title_or_folder(r, path);
    for (const auto& a : r.artists) {
        if (core::trim_unicode(a).empty() || identity::is_various_artists_name(a)) continue;
        std::string t(core::trim_unicode(a));
        // Duplicates are compared after trimming and by exact text: " Ann" and "Ann" become one
        // entry, while "ann" stays a second one. First-seen order is kept.
        if (t.empty() || std::find(e.artists.begin(), e.artists.end(), t) != e.artists.end()) continue;
        e.artists.push_back(std::move(t));
    }
    if (r.album_artist) {
        auto t = core::trim_unicode(*r.album_artist);
        if (!t.empty()) e.album_artist = std::string(t);
    }
    e.is_compilation = r.is_compilation;
    // The entry is complete before the lock is taken, so text work never holds up other threads.
    std::lock_guard lk(snapshots_mutex_);
    snapshots_.put(path, e);
}

bool TagScanState::has_snapshot(const std::string& path) const {
    std::lock_guard lk(snapshots_mutex_);
    return snapshots_.contains(path);
}

std::map<std::string, FolderTagSnapshotEntry> TagScanState::snapshot_copy() const {
    std::lock_guard lk(snapshots_mutex_);
    return snapshots_.all();
}

std::map<std::string, FolderTagSnapshotEntry> TagScanState::snapshots_of(
    const std::vector<std::string>& paths) const {
    std::map<std::string, FolderTagSnapshotEntry> out;
    // One lock spans the loop, so the result shows a single moment. A path listed twice yields one
    // entry.
    std::lock_guard lk(snapshots_mutex_);
    for (const auto& p : paths)
        if (auto e = snapshots_.find(p)) out.emplace(p, std::move(*e));
    return out;
}

// Nothing returned means no decision is stored yet, which differs from a stored decision with an
// empty name.
std::optional<FolderAlbumArtist> TagScanState::cached_album_artist(const std::string& folder,
                                                                   const std::string& key) const {
    std::lock_guard lk(artist_cache_mutex_);
    auto it = artist_cache_.find({folder, key});
    if (it == artist_cache_.end()) return std::nullopt;
    return it->second;
}

void TagScanState::store_album_artist(const std::string& folder, const std::string& key,
                                      FolderAlbumArtist value) {
    std::lock_guard lk(artist_cache_mutex_);
    artist_cache_[{folder, key}] = std::move(value);
}

void TagScanState::clear_folder_tag_registries() {
    {
        std::lock_guard lk(snapshots_mutex_);
        snapshots_.clear();
    }
    std::lock_guard lk(artist_cache_mutex_);
    artist_cache_.clear();
}

void TagScanState::record_finalize_batch(std::uint32_t rows, std::uint64_t ms) {
    {
        std::lock_guard lk(finalize_mutex_);
        last_finalize_batch_ = std::chrono::steady_clock::now();
    }
    VEVENT_DEBUG("velmora_local::scan", fmt::format("[scan] finalize_batch rows={} ms={}", rows, ms));
}

std::optional<std::chrono::steady_clock::time_point> TagScanState::last_finalize_batch() const {
    std::lock_guard lk(finalize_mutex_);
    return last_finalize_batch_;
}

void TagScanState::reset_scan_timing_counters() noexcept {
    tag_read_time_ns.store(0);
    materialize_write_time_ns.store(0);
}

// Leaves the folder registries, the batch counter and the last batch time alone; the registries
// have their own clearing call.
void TagScanState::reset_for_scan() {
    warnings_.reset_tag_warning_session();
    reset_scan_timing_counters();
}

}  // namespace velmora::engine::tags
