#include "engine/artwork/embedded.hpp"

#include <taglib/aifffile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/engine_event.hpp"
#include "engine/tags/dsd_metadata.hpp"
#include "engine/tags/warn_session.hpp"

namespace velmora::engine::artwork {

namespace {

// One attached picture as the tag reader reports it; the bytes stay in the
// tag until the picture is chosen.
struct TagPicture {
    int kind = 0;
    std::string mime;
    TagLib::ByteVector data;
};
using TagPictures = std::vector<TagPicture>;

TagPictures id3v2_pictures(TagLib::ID3v2::Tag* tag) {
    TagPictures out;
    if (!tag) return out;
    for (auto* f : tag->frameList("APIC")) {
        auto* apic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(f);
        if (!apic) continue;
        out.push_back({int(apic->type()), apic->mimeType().to8Bit(true), apic->picture()});
    }
    return out;
}

TagPictures flac_pictures(const TagLib::List<TagLib::FLAC::Picture*>& list) {
    TagPictures out;
    for (auto* p : list) out.push_back({int(p->type()), p->mimeType().to8Bit(true), p->data()});
    return out;
}

TagPictures mp4_pictures(TagLib::MP4::Tag* tag) {
    TagPictures out;
    if (!tag || !tag->contains("covr")) return out;
    for (const auto& art : tag->item("covr").toCoverArtList()) {
        std::string mime;
        switch (art.format()) {
            case TagLib::MP4::CoverArt::JPEG:
                mime = "image/jpeg";
                break;
            case TagLib::MP4::CoverArt::PNG:
                mime = "image/png";
                break;
            case TagLib::MP4::CoverArt::BMP:
                mime = "image/bmp";
                break;
            case TagLib::MP4::CoverArt::GIF:
                mime = "image/gif";
                break;
            default:
                break;
        }
        // MP4 cover atoms carry no picture kind: they are the front cover.
        out.push_back({3, mime, art.data()});
    }
    return out;
}

// The file's tags in the reader's order, each as its list of pictures.
std::vector<TagPictures> pictures_by_tag(TagLib::File* file) {
    std::vector<TagPictures> tags;
    if (auto* f = dynamic_cast<TagLib::FLAC::File*>(file)) {
        tags.push_back(flac_pictures(f->pictureList()));
        if (f->hasID3v2Tag()) tags.push_back(id3v2_pictures(f->ID3v2Tag()));
        if (f->hasXiphComment()) tags.push_back(flac_pictures(f->xiphComment()->pictureList()));
    } else if (auto* f = dynamic_cast<TagLib::MPEG::File*>(file)) {
        if (f->hasID3v2Tag()) tags.push_back(id3v2_pictures(f->ID3v2Tag()));
    } else if (auto* f = dynamic_cast<TagLib::RIFF::AIFF::File*>(file)) {
        if (f->hasID3v2Tag()) tags.push_back(id3v2_pictures(f->tag()));
    } else if (auto* f = dynamic_cast<TagLib::RIFF::WAV::File*>(file)) {
        if (f->hasID3v2Tag()) tags.push_back(id3v2_pictures(f->ID3v2Tag()));
    } else if (auto* f = dynamic_cast<TagLib::MP4::File*>(file)) {
        tags.push_back(mp4_pictures(f->tag()));
    } else if (auto* f = dynamic_cast<TagLib::Ogg::Vorbis::File*>(file)) {
        tags.push_back(flac_pictures(f->tag()->pictureList()));
    } else if (auto* f = dynamic_cast<TagLib::Ogg::Opus::File*>(file)) {
        tags.push_back(flac_pictures(f->tag()->pictureList()));
    } else if (auto* f = dynamic_cast<TagLib::Ogg::FLAC::File*>(file)) {
        if (f->tag()) tags.push_back(flac_pictures(f->tag()->pictureList()));
    }
    return tags;
}

bool excluded_kind(int k) noexcept {
    switch (k) {
        case 1:
        case 2:
        case 7:
        case 8:
        case 9:
        case 10:
        case 11:
        case 12:
        case 19:
        case 20:
            return true;
        default:
            return false;
    }
}

const TagPicture* choose(const TagPictures& pics) {
    for (const auto& p : pics)
        if (p.kind == 3) return &p;
    for (const auto& p : pics)
        if (!excluded_kind(p.kind)) return &p;
    return nullptr;
}

// Brings the picture under the cap; none when that fails.
std::optional<ArtworkCandidate> finish(std::string mime, std::vector<std::uint8_t> bytes,
                                       const ImageLimits& limits) {
    std::size_t before = bytes.size();
    auto fitted = downscale_to_harvest_cap(std::move(bytes), limits);
    if (!fitted) return std::nullopt;
    if (fitted->size() < before) mime = "image/jpeg";
    return ArtworkCandidate{"embedded", std::move(mime), std::move(*fitted)};
}

}  // namespace

db::LibResult<std::optional<ArtworkCandidate>> read_embedded_artwork(const std::filesystem::path& path,
                                                                     tags::TagWarningSession& warnings,
                                                                     const ImageLimits& limits) {
    std::string path_text = path.string();
    if (auto dsd = tags::read_dsd_embedded_picture(path)) {
        if (dsd->data.size() <= limits.max_bytes) return finish(dsd->mime_type, std::move(dsd->data), limits);
        return std::optional<ArtworkCandidate>{};
    }
    std::unique_ptr<TagLib::FileRef> ref;
    try {
        ref = std::make_unique<TagLib::FileRef>(path.c_str(), false);
    } catch (...) {
        warnings.record_tag_warning(kEmbeddedArtworkParseClass, path_text,
                                    "tag reader read panicked — file skipped");
        return std::optional<ArtworkCandidate>{};
    }
    if (ref->isNull() || !ref->file()->isValid()) {
        std::string error = ref->isNull() ? "unsupported or unreadable file" : "file could not be parsed";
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
        for (const auto& tag : pictures_by_tag(ref->file())) {
            const TagPicture* p = choose(tag);
            if (!p || p->mime.empty()) continue;
            // Oversized pictures are never copied out of the tag.
            if (p->data.size() > limits.max_bytes) continue;
            std::vector<std::uint8_t> bytes(p->data.begin(), p->data.end());
            if (auto c = finish(p->mime, std::move(bytes), limits)) return c;
        }
    } catch (...) {
        warnings.record_tag_warning(kEmbeddedArtworkParseClass, path_text,
                                    "embedded artwork picture iteration panicked — file skipped");
    }
    return std::optional<ArtworkCandidate>{};
}

bool file_has_embedded_art(const std::filesystem::path& path, tags::TagWarningSession& warnings,
                           const ImageLimits& limits) {
    if (tags::read_dsd_embedded_picture(path)) return true;
    auto r = read_embedded_artwork(path, warnings, limits);
    return r && r->has_value();
}

}  // namespace velmora::engine::artwork
