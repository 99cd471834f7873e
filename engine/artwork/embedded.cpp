/*
 * Pulls the picture out of an audio file and shapes it into a candidate within the harvest cap.
 * The DSD reader is asked first and a picture it finds settles the matter; other files go through
 * TagLib, whose pictures are tried in order until one fits. TagLib failures end up in the warning
 * session or the log and come back as an empty optional, so the caller sees a missing picture and
 * not an error.
 */
#include "engine/artwork/embedded.hpp"

#include <taglib/fileref.h>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/engine_event.hpp"
#include "engine/tags/dsd_metadata.hpp"
#include "engine/tags/embedded_pictures.hpp"
#include "engine/tags/warn_session.hpp"

namespace velmora::engine::artwork {

namespace {

// Brings the picture under the cap; none when that fails.
std::optional<ArtworkCandidate> finish(std::string mime, std::vector<std::uint8_t> bytes,
                                       const ImageLimits& limits) {
    // Taken before the move, which leaves bytes unusable for the comparison below.
    std::size_t before = bytes.size();
    auto fitted = downscale_to_harvest_cap(std::move(bytes), limits);
    if (!fitted) return std::nullopt;
    // Only a re-encode shrinks the data, and it writes JPEG: a 3,000,000-byte PNG becomes
    // image/jpeg, a 500,000-byte one keeps its own type.
    if (fitted->size() < before) mime = "image/jpeg";
    return ArtworkCandidate{"embedded", std::move(mime), std::move(*fitted)};
}

}  // namespace

std::optional<ArtworkCandidate> first_fitting_picture(std::vector<tags::EmbeddedPicture> pictures,
                                                      const ImageLimits& limits) {
    for (auto& p : pictures)
        if (auto c = finish(std::move(p.mime_type), std::move(p.data), limits)) return c;
    return std::nullopt;
}

db::LibResult<std::optional<ArtworkCandidate>> read_embedded_artwork(const std::filesystem::path& path,
                                                                     tags::TagWarningSession& warnings,
                                                                     const ImageLimits& limits) {
    std::string path_text = path.string();
    if (auto dsd = tags::read_dsd_embedded_picture(path)) {
        // A DSD picture over the byte limit ends the search with no candidate; TagLib is not tried
        // after it.
        if (dsd->data.size() <= limits.max_bytes) return finish(dsd->mime_type, std::move(dsd->data), limits);
        return std::optional<ArtworkCandidate>{};
    }
    std::unique_ptr<TagLib::FileRef> ref;
    try {
        // False skips the audio properties, which the pictures do not need.
        ref = std::make_unique<TagLib::FileRef>(path.c_str(), false);
    } catch (...) {
        // Recorded as the file's tag warning.
        warnings.record_tag_warning(kEmbeddedArtworkParseClass, path_text,
                                    "tag reader read panicked — file skipped");
        return std::optional<ArtworkCandidate>{};
    }
    // isNull comes first, since a null reference has no file to ask.
    if (ref->isNull() || !ref->file()->isValid()) {
        std::string error = ref->isNull() ? "unsupported or unreadable file" : "file could not be parsed";
        // Lower case lets .DSF match too; these files get a log line and no tag warning.
        std::string ext = core::ascii_lower(path.extension().string());
        if (ext == ".dsf" || ext == ".dff" || ext == ".dsd") {
            VEVENT_INFO(kArtworkTarget, "tag reader cannot probe DSD files — using folder art",
                        {{"path", path_text}, {"error", error}});
        } else {
            warnings.record_tag_warning(kEmbeddedArtworkParseClass, path_text,
                                        fmt::format("embedded artwork tag parse failed: {}", error));
        }
        return std::optional<ArtworkCandidate>{};
    }
    try {
        return first_fitting_picture(tags::embedded_pictures(ref->file(), limits.max_bytes), limits);
    } catch (...) {
        // Recorded as the file's tag warning.
        warnings.record_tag_warning(kEmbeddedArtworkParseClass, path_text,
                                    "embedded artwork picture iteration panicked — file skipped");
    }
    return std::optional<ArtworkCandidate>{};
}

// Without a DSD picture the full read decides, so the call can re-encode a picture and record a
// warning.
bool file_has_embedded_art(const std::filesystem::path& path, tags::TagWarningSession& warnings,
                           const ImageLimits& limits) {
    if (tags::read_dsd_embedded_picture(path)) return true;
    auto r = read_embedded_artwork(path, warnings, limits);
    return r && r->has_value();
}

}  // namespace velmora::engine::artwork
