#pragma once
// The fast local-art pass: albums whose artwork is missing or only a remote
// cover address get the picture embedded in their first track or the
// sidecar cover beside it, up to 32 albums probed at once. Blocking: the
// caller's thread waits for each chunk of per-album threads.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/artwork/album_artwork.hpp"
#include "engine/artwork/repair.hpp"

namespace velmora::engine::artwork {

inline constexpr const char* kLocalPassTarget = "velmora_local::artwork";

enum class LocalArtOutcome : std::uint8_t {
    Attached = 0,
    // Already local art, no picture or sidecar, or the attach failed.
    NoLocalArt = 1,
    // No present track, or its file is gone.
    NoUsableTrack = 2,
};

struct FastLocalArtPassReport {
    std::uint64_t local_art_pass_duration = 0;  // ms
    std::uint32_t covers_from_local = 0;
    std::uint32_t covers_pending_cloud = 0;
    std::uint32_t candidates = 0;
    std::uint32_t skipped_no_local_art = 0;
    std::uint32_t skipped_missing_path = 0;
};

// Albums with a present track and no artwork row at all.
db::LibResult<std::uint32_t> count_albums_missing_artwork(const db::LocalLibrary& lib);
// Ascending ids of albums with a present track whose artwork is not an
// embedded or folder image; with `folder_ids`, only tracks of those folders count.
db::LibResult<std::vector<std::int64_t>> albums_without_local_artwork(
    const db::LocalLibrary& lib, const std::optional<std::vector<std::int64_t>>& folder_ids);
// Ascending ids of albums with a present track whose file lies directly in
// one of `dirs` (absolute paths, no trailing slash).
db::LibResult<std::vector<std::int64_t>> albums_in_directories(const db::LocalLibrary& lib,
                                                               std::span<const std::string> dirs);
db::LibResult<bool> apply_local_artwork_for_album(const AlbumArtwork& artwork, std::int64_t album_id);
LocalArtOutcome fast_local_art_pass_album(const AlbumArtwork& artwork, std::int64_t album_id);
// The same with the album's first present track already looked up (none: it has none).
LocalArtOutcome fast_local_art_pass_album(const AlbumArtwork& artwork, std::int64_t album_id,
                                          const std::optional<std::filesystem::path>& first_track);
// For each album, from its first present track as first_present_tracks
// gives it, whether that track was found without local art by a probe since
// the file and its folders last changed: the pass would find none for it again.
std::vector<bool> albums_known_without_local_art(const AlbumArtwork& artwork,
                                                 std::span<const AlbumFirstTrack> firsts);
// Whether a pass ends by counting the albums still without artwork, a
// count over the whole catalog: a caller that runs the pass in batches
// counts once itself, at its end.
enum class PendingCount { Count, Skip };
// Fails only when a worker thread cannot be started or the final count fails.
db::LibResult<FastLocalArtPassReport> run_fast_local_art_pass(const AlbumArtwork& artwork,
                                                              const std::vector<std::int64_t>& album_ids,
                                                              PendingCount pending = PendingCount::Count);

}  // namespace velmora::engine::artwork
