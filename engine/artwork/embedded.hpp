#pragma once
// The cover picture inside an audio file: the DSD header's picture, else the
// tag reader's attached pictures, one chosen per tag (front cover first,
// then any picture that is not an icon, a people picture or a logo).
//
// Stateless apart from the warning session it reports into; blocking (file
// reads), so callers run it on an I/O helper thread with a limit.
#include <filesystem>
#include <optional>
#include <vector>

#include "engine/artwork/candidate.hpp"

namespace velmora::engine::tags {
class TagWarningSession;
struct EmbeddedPicture;
}  // namespace velmora::engine::tags

namespace velmora::engine::artwork {

inline constexpr const char* kEmbeddedArtworkParseClass = "embedded_artwork_parse";

db::LibResult<std::optional<ArtworkCandidate>> read_embedded_artwork(const std::filesystem::path& path,
                                                                     tags::TagWarningSession& warnings,
                                                                     const ImageLimits& limits = {});
// The first of a file's tag pictures (`tags::embedded_pictures`) that can be
// brought under the harvest cap, as an embedded candidate.
std::optional<ArtworkCandidate> first_fitting_picture(std::vector<tags::EmbeddedPicture> pictures,
                                                      const ImageLimits& limits = {});
bool file_has_embedded_art(const std::filesystem::path& path, tags::TagWarningSession& warnings,
                           const ImageLimits& limits = {});

}  // namespace velmora::engine::artwork
