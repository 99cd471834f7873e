#pragma once
// The post-scan repair passes that the library facade runs. Their logic lives
// in the album identity and artwork code, which builds on this library, so it
// registers the passes here (the programs do so before the first scan) and the
// facade's entry points forward to them.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/db/library_error.hpp"
#include "engine/db/sqlite.hpp"

namespace velmora::engine::db {

class LocalLibrary;

// Albums a scoped pass looks at: none means the whole library, an empty list
// means nothing is done.
using AlbumScope = std::optional<std::vector<std::int64_t>>;

struct ArtworkSourceCounts {
    std::uint64_t embedded = 0;
    std::uint64_t folder = 0;
    std::uint64_t url_only = 0;
    std::uint64_t none = 0;
};

struct AlbumTrackCountChange {
    std::int64_t album_id = 0;
    std::string title;
    std::uint32_t tracks_before = 0;
    std::uint32_t tracks_after = 0;
};

struct FileDedupeReport {
    std::uint32_t files_removed = 0;
    std::uint32_t albums_recounted = 0;
    std::vector<AlbumTrackCountChange> track_count_changes;
    // (retired track id, surviving track id)
    std::vector<std::pair<std::int64_t, std::int64_t>> track_retirements;
};

struct AlbumDedupeReport {
    // (retired album stable id, surviving album stable id)
    std::vector<std::pair<std::string, std::string>> album_retirements;
    std::uint32_t albums_removed = 0;
};

struct SplitRowRepairReport {
    std::uint32_t repaired = 0;
    std::uint32_t artist_photo_covers_cleared = 0;
    std::uint32_t va_relabeled = 0;
};

struct CoverUrlRepairReport {
    std::uint32_t repaired = 0;
    std::uint32_t enrichment_overwrites_reverted = 0;
};

struct PostPathRepairReport {
    std::uint64_t duration_ms = 0;
    std::uint32_t candidates = 0;
    std::uint32_t extracted = 0;
    std::uint32_t skipped_no_local_art = 0;
    std::uint32_t skipped_missing_path = 0;
    bool skipped = false;
    // Skipped by the artwork generation, no candidate read.
    bool artwork_unchanged = false;
    // Pauses taken between chunks.
    std::uint32_t pauses = 0;
};

// Passes given a `Database&` run on the write connection while the facade
// holds the write lock; passes given the facade take connections themselves.
struct PostScanPasses {
    std::function<LibResult<ArtworkSourceCounts>(const LocalLibrary&)> artwork_source_counts;
    std::function<LibResult<FileDedupeReport>(const LocalLibrary&)> dedupe_files_by_path_key;
    std::function<LibResult<AlbumDedupeReport>(const LocalLibrary&)> dedupe_albums_by_identity;
    std::function<LibResult<SplitRowRepairReport>(const LocalLibrary&)> repair_split_album_artwork;
    std::function<LibResult<std::uint32_t>(Database&)> detect_compilations;
    // The same over the albums of the scope only (an album re-read's).
    std::function<LibResult<std::uint32_t>(Database&, const AlbumScope&)> detect_compilations_in;
    std::function<LibResult<std::uint32_t>(Database&, const AlbumScope&)> split_albums_by_disc;
    std::function<LibResult<std::uint32_t>(Database&)> normalize_aiff_extensions;
    std::function<LibResult<CoverUrlRepairReport>(const LocalLibrary&, const AlbumScope&)>
        clear_stale_cover_urls;
    // `reads_press`: whether a page read presses now (the pass then pauses
    // between its chunks); empty: it always pauses. A scope: its albums only.
    std::function<LibResult<PostPathRepairReport>(
        const LocalLibrary&, const std::function<bool()>& reads_press, const AlbumScope& scope)>
        post_path_repair_artwork_pass;
    std::function<LibResult<std::uint32_t>(Database&, const AlbumScope&)> repair_va_misfiled_albums;
};

}  // namespace velmora::engine::db
