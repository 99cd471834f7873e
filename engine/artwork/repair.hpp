#pragma once
// The artwork repair passes run after a scan: split album rows take their
// parent's artist and local artwork, local artwork wins over an enrichment
// cover URL, and albums still without local art get it extracted, with a
// fingerprint in library_meta that lets an unchanged library skip the work.
//
// Each pass takes the read and write connections itself, one statement at a
// time, and never holds one across file-system work or extractions.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/artwork/album_artwork.hpp"
#include "engine/db/post_scan_passes.hpp"

namespace velmora::engine::artwork {

inline constexpr const char* kRepairTarget = "velmora_local::artwork::repair";
inline constexpr const char* kPostPathRepairKey = "artwork_post_path_repair_v1";
inline constexpr const char* kPostPathFingerprintKey = "artwork_post_path_repair_fingerprint_v1";
inline constexpr const char* kPostPathMtimeKey = "artwork_post_path_repair_mtime_fingerprint_v1";
inline constexpr const char* kPostPathLastExtractedKey = "artwork_post_path_repair_last_extracted_v1";

db::LibResult<std::optional<std::string>> get_library_meta(const db::LocalLibrary& lib, std::string_view key);
db::LibStatus set_library_meta(const db::LocalLibrary& lib, std::string_view key, std::string_view value);
db::LibResult<std::optional<std::filesystem::path>> first_present_track_path(const db::LocalLibrary& lib,
                                                                             std::int64_t album_id);

// Of each album, in the order given: its first present track's path as
// `first_present_track_path` gives it, and whether it has local artwork; one
// set query per few hundred albums.
struct AlbumFirstTrack {
    std::optional<std::filesystem::path> path;
    bool local_art = false;
};
db::LibResult<std::vector<AlbumFirstTrack>> first_present_tracks(const db::LocalLibrary& lib,
                                                                 std::span<const std::int64_t> album_ids);

// The file holds an embedded picture, or its folder a sidecar cover.
bool has_local_art_source(const AlbumArtwork& artwork, const std::filesystem::path& audio_file);
// A probe since the file's and its folders' last change found neither.
bool known_without_local_art(const AlbumArtwork& artwork, const std::filesystem::path& audio_file);

// How a whole-catalog post-path pass knows its candidates' first tracks.
enum class PostPathFiles {
    // From the files themselves: one changed since the catalog saw it counts.
    OnDisk,
    // As the catalog has them (after a scan, whose walk wrote every file that
    // changed): while the artwork generation stands where the last pass that
    // found nothing to extract left it, the pass is skipped unread.
    AsCatalogued,
};

class ArtworkRepair {
  public:
    explicit ArtworkRepair(const AlbumArtwork& artwork) : artwork_(artwork) {}

    db::LibResult<db::SplitRowRepairReport> repair_split_album_artwork() const;
    db::LibResult<db::CoverUrlRepairReport> clear_stale_cover_urls(const db::AlbumScope& scope) const;
    // Pauses between chunks while `reads_press` says a page read presses
    // (always, when empty). A scope limits it to those albums.
    db::LibResult<db::PostPathRepairReport> post_path_repair_artwork_pass(
        const std::function<bool()>& reads_press = {}, const db::AlbumScope& scope = std::nullopt,
        PostPathFiles files = PostPathFiles::OnDisk) const;
    db::LibResult<bool> clear_artist_photo_cover_url(std::int64_t album_id, const std::string& now) const;
    db::LibResult<std::string> candidate_mtime_fingerprint(const std::vector<std::int64_t>& ids) const;

  private:
    db::LibResult<db::PostPathRepairReport> post_path_pass_over_candidates(
        const std::function<bool()>& reads_press, const db::AlbumScope& scope) const;
    db::LibStatus store_pass_fingerprints(const db::LocalLibrary& lib,
                                          const std::vector<std::int64_t>& candidates,
                                          const std::vector<std::optional<std::filesystem::path>>& firsts,
                                          std::optional<std::int64_t> first_probe,
                                          const std::string& fingerprint,
                                          const db::PostPathRepairReport& rep) const;
    const AlbumArtwork& artwork_;
};

}  // namespace velmora::engine::artwork
