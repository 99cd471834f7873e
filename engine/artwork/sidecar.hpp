#pragma once
// Sidecar covers: image files beside the audio (folder.jpg, cover.png, ...),
// looked for in the album folder and then the disc folder. Only regular
// files that stay inside the folder once links are resolved are taken, only
// up to a read cap, and only when their bytes decode as a picture.
//
// Stateless; blocking (directory listing, file reads): callers run it on
// I/O helper threads.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/artwork/candidate.hpp"

namespace velmora::engine::tags {
class TagWarningSession;
}

namespace velmora::engine::artwork {

inline constexpr const char* kHarvestCapClass = "harvest_cap";

struct SidecarLimits {
    // Sidecars larger than this are not read at all.
    std::uintmax_t max_read_bytes = 32u * 1024 * 1024;
    ImageLimits image;
};

std::vector<std::filesystem::path> sidecar_cover_candidates(const std::filesystem::path& audio_file);
bool is_disc_folder_name(std::string_view name) noexcept;
std::optional<std::filesystem::path> pick_sidecar_image(const std::filesystem::path& folder);
// A folder-sourced candidate, none, or the I/O error at the image's path.
db::LibResult<std::optional<ArtworkCandidate>> harvest_sidecar_covers(const std::filesystem::path& audio_file,
                                                                      tags::TagWarningSession& warnings,
                                                                      const SidecarLimits& limits = {});
bool has_sidecar_cover(const std::filesystem::path& audio_file);

}  // namespace velmora::engine::artwork
