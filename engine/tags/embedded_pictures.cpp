/*
 * Pulls cover images out of an open TagLib file, at most one for each tag it carries. The file's
 * concrete type decides which tags are looked at, and each tag becomes a list of pictures with
 * kind, MIME type and bytes. One picture is then chosen per list by its kind, and only a chosen
 * picture that has a MIME type and fits the size limit is copied out. The results keep the tag
 * order, and the same image held in two tags appears twice.
 */
#include "engine/tags/embedded_pictures.hpp"

#include <taglib/aifffile.h>
#include <taglib/attachedpictureframe.h>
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

namespace velmora::engine::tags {

namespace {

// One attached picture as the tag reader reports it; the bytes stay in the
// tag until the picture is chosen.
struct TagPicture {
    // The picture type number from the tag; 3 is the front cover and is preferred by
    // chosen_picture.
    int kind = 0;
    std::string mime;
    // TagLib shares a ByteVector's storage between copies, so listing a picture does not duplicate
    // its image.
    TagLib::ByteVector data;
};
using TagPictures = std::vector<TagPicture>;

// Keeps the tag's frame order, which decides between pictures of equal standing. A null tag gives
// an empty list.
TagPictures id3v2_pictures(TagLib::ID3v2::Tag* tag) {
    TagPictures out;
    if (!tag) return out;
    for (auto* f : tag->frameList("APIC")) {
        auto* apic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(f);
        // The frame list holds base-class pointers; a frame that is not an attached picture is
        // passed over.
        if (!apic) continue;
        out.push_back({int(apic->type()), apic->mimeType().to8Bit(true), apic->picture()});
    }
    return out;
}

// Serves both FLAC's own picture blocks and the pictures inside Xiph comments, since TagLib hands
// out the same type for both.
TagPictures flac_pictures(const TagLib::List<TagLib::FLAC::Picture*>& list) {
    TagPictures out;
    for (auto* p : list) out.push_back({int(p->type()), p->mimeType().to8Bit(true), p->data()});
    return out;
}

TagPictures mp4_pictures(TagLib::MP4::Tag* tag) {
    TagPictures out;
    if (!tag || !tag->contains("covr")) return out;
    for (const auto& art : tag->item("covr").toCoverArtList()) {
        // Empty for an unlisted format, in which case embedded_pictures drops the picture if it is
        // the one chosen.
        std::string mime = mp4_cover_mime(art);
        // MP4 cover atoms carry no picture kind: they are the front cover.
        out.push_back({3, mime, art.data()});
    }
    return out;
}

// The file's tags in the reader's order, each as its list of pictures.
std::vector<TagPictures> pictures_by_tag(TagLib::File* file) {
    // Stays empty for a file type not tested below. An empty picture list may still be added;
    // choose finds nothing in it.
    std::vector<TagPictures> tags;
    if (auto* f = dynamic_cast<TagLib::FLAC::File*>(file)) {
        // A FLAC file can give three lists: its own blocks, an ID3v2 tag and a Xiph comment. They
        // stay separate so that each can contribute a picture.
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

// Kinds never chosen as a cover, even when the tag holds nothing else. Numbers not listed, 0 and
// unknown ones included, are allowed.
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

// The returned pointer refers into pics and is valid only as long as that list is. The kinds are
// copied in the same order, so the chosen index fits both.
const TagPicture* choose(const TagPictures& pics) {
    std::vector<int> kinds;
    kinds.reserve(pics.size());
    for (const auto& p : pics) kinds.push_back(p.kind);
    auto at = chosen_picture(kinds);
    return at ? &pics[*at] : nullptr;
}

}  // namespace

// Two passes, so that a front cover wins wherever it stands: kinds 0, 3 give index 1, not 0.
// Without one, the first allowed kind is taken: 1, 4 gives index 1, while 1, 2 gives nothing.
std::optional<std::size_t> chosen_picture(std::span<const int> kinds) {
    for (std::size_t i = 0; i < kinds.size(); ++i)
        if (kinds[i] == 3) return i;
    for (std::size_t i = 0; i < kinds.size(); ++i)
        if (!excluded_kind(kinds[i])) return i;
    return std::nullopt;
}

std::string mp4_cover_mime(const TagLib::MP4::CoverArt& art) {
    switch (art.format()) {
        case TagLib::MP4::CoverArt::JPEG:
            return "image/jpeg";
        case TagLib::MP4::CoverArt::PNG:
            return "image/png";
        case TagLib::MP4::CoverArt::BMP:
            return "image/bmp";
        case TagLib::MP4::CoverArt::GIF:
            return "image/gif";
        default:
            return "";
    }
}

std::vector<EmbeddedPicture> embedded_pictures(TagLib::File* file, std::size_t max_bytes) {
    std::vector<EmbeddedPicture> out;
    if (!file) return out;
    for (const auto& tag : pictures_by_tag(file)) {
        const TagPicture* p = choose(tag);
        // A chosen picture that fails here ends the matter for its tag; no second choice is tried.
        // One of exactly max_bytes still passes.
        if (!p || p->mime.empty() || p->data.size() > max_bytes) continue;
        // One block copy: through TagLib's iterators it went byte by byte.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(p->data.data());
        // The copy owns its bytes, so the result stays valid after the TagLib file is closed.
        out.push_back({p->mime, std::vector<std::uint8_t>(bytes, bytes + p->data.size())});
    }
    return out;
}

}  // namespace velmora::engine::tags
