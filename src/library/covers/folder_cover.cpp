/*
 * Looks for a cover on disk and returns the first usable one as bytes plus media type.
 * read_cover_from_album_folder goes from sidecar files to artwork sub-folders to audio files,
 * where read_embedded_cover picks the DSD reader or TagLib by extension. primary_picture finds out
 * which concrete TagLib file class it has and looks in that format's picture field. An unreadable,
 * empty or unsupported candidate counts as a miss, so the search moves on.
 */
#include "library/covers/folder_cover.hpp"

#include <taglib/aifffile.h>
#include <taglib/asffile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/oggfile.h>
#include <taglib/rifffile.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <array>
#include <fstream>
#include <iterator>
#include <string_view>

#include "core/log.hpp"
#include "engine/tags/dsd_metadata.hpp"

namespace velmora::library {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "velmora_connector_core::cover_cache";

// The order is the priority: with both folder.png and cover.jpg present, folder.png wins. The
// capitalised names matter on case-sensitive file systems and come last, so a lower-case file is
// preferred.
constexpr std::array<std::string_view, 18> kSidecars = {
    "folder.jpg", "folder.png", "cover.jpg",    "cover.png",    "front.jpg", "front.png",
    "album.jpg",  "album.png",  "albumart.jpg", "albumart.png", "thumb.jpg", "thumb.png",
    "Folder.jpg", "Folder.png", "Cover.jpg",    "Cover.png",    "Front.jpg", "Front.png"};
constexpr std::array<std::string_view, 6> kArtDirs = {"artwork", "Artwork", "art", "Art", "scans", "Scans"};
constexpr std::array<std::string_view, 10> kTagged = {"mp3", "aac", "m4a",  "wav",  "aif",
                                                      "ogg", "wma", "flac", "alac", "aiff"};

// Gives the extension without its dot and with ASCII letters lowered: "Cover.JPG" gives "jpg", and
// a name without an extension gives an empty string.
std::string lower_ext(const fs::path& p) {
    std::string e = p.extension().string();
    if (!e.empty()) e.erase(0, 1);
    for (auto& c : e)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return e;
}

std::optional<FolderCover> read_sidecar(const fs::path& p) {
    std::error_code ec;
    // The error_code overload turns a file system error into a miss instead of an exception; a
    // directory named like a cover is passed over too.
    if (!fs::is_regular_file(p, ec)) return std::nullopt;
    const std::string ext = lower_ext(p);
    std::string mime;
    if (ext == "jpg" || ext == "jpeg")
        mime = "image/jpeg";
    else if (ext == "png")
        mime = "image/png";
    else if (ext == "webp")
        mime = "image/webp";
    else
        return std::nullopt;
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An empty file is a miss, which lets the next name in the list be tried.
    if (in.bad() || data.empty()) return std::nullopt;
    return FolderCover{std::move(data), std::move(mime)};
}

// A picture taken from a tag. The flag is all that is kept of its type: read_embedded_cover
// reports image/png when it is set and image/jpeg otherwise.
struct Picture {
    TagLib::ByteVector data;
    bool png = false;
};

bool png_mime(const TagLib::String& mime) {
    return mime.upper() == "IMAGE/PNG" || mime.upper() == "PNG";
}

std::optional<Picture> first_id3(TagLib::ID3v2::Tag* tag) {
    if (!tag) return std::nullopt;
    // The cast skips APIC entries that TagLib did not parse as a picture frame. The first one that
    // casts wins, whatever picture type (front, back, artist) it declares.
    for (auto* f : tag->frameList("APIC"))
        if (auto* apic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(f))
            return Picture{apic->picture(), png_mime(apic->mimeType())};
    return std::nullopt;
}

std::optional<Picture> first_flac(const TagLib::List<TagLib::FLAC::Picture*>& list) {
    if (list.isEmpty()) return std::nullopt;
    return Picture{list.front()->data(), png_mime(list.front()->mimeType())};
}

// The first picture of the file type's primary tag.
std::optional<Picture> primary_picture(TagLib::File* file) {
    // FLAC has its own picture blocks, which are asked first; the Xiph comment is the second
    // choice for files that store the picture there.
    if (auto* f = dynamic_cast<TagLib::FLAC::File*>(file)) {
        if (auto p = first_flac(f->pictureList())) return p;
        if (f->hasXiphComment()) return first_flac(f->xiphComment()->pictureList());
        return std::nullopt;
    }
    // TagLib can hand out a tag object for a file that has no such tag on disk, so the has-tag
    // test decides, and first_id3 takes null as no picture.
    if (auto* f = dynamic_cast<TagLib::MPEG::File*>(file))
        return first_id3(f->hasID3v2Tag() ? f->ID3v2Tag() : nullptr);
    if (auto* f = dynamic_cast<TagLib::RIFF::AIFF::File*>(file))
        return first_id3(f->hasID3v2Tag() ? f->tag() : nullptr);
    if (auto* f = dynamic_cast<TagLib::RIFF::WAV::File*>(file))
        return first_id3(f->hasID3v2Tag() ? f->ID3v2Tag() : nullptr);
    if (auto* f = dynamic_cast<TagLib::MP4::File*>(file)) {
        auto* tag = f->tag();
        if (!tag || !tag->contains("covr")) return std::nullopt;
        auto list = tag->item("covr").toCoverArtList();
        if (list.isEmpty()) return std::nullopt;
        // MP4 cover entries carry a format code instead of a MIME string, so the PNG flag comes
        // from that code.
        return Picture{list.front().data(), list.front().format() == TagLib::MP4::CoverArt::PNG};
    }
    if (auto* f = dynamic_cast<TagLib::ASF::File*>(file)) {
        auto* tag = f->tag();
        if (!tag || !tag->contains("WM/Picture")) return std::nullopt;
        auto list = tag->attribute("WM/Picture");
        if (list.isEmpty()) return std::nullopt;
        auto pic = list.front().toPicture();
        return Picture{pic.picture(), png_mime(pic.mimeType())};
    }
    // Ogg::File is the shared base of TagLib's Ogg formats, so one branch serves them; the second
    // cast confirms that the tag is a Xiph comment.
    if (auto* f = dynamic_cast<TagLib::Ogg::File*>(file))
        if (auto* x = dynamic_cast<TagLib::Ogg::XiphComment*>(f->tag())) return first_flac(x->pictureList());
    return std::nullopt;
}

}  // namespace

std::optional<FolderCover> read_embedded_cover(const fs::path& p) {
    const std::string ext = lower_ext(p);
    if (ext == "dsf" || ext == "dff" || ext == "dsd") {
        auto pic = engine::tags::read_dsd_embedded_picture(p);
        if (!pic || pic->data.empty()) return std::nullopt;
        VLOG_DEBUG(kTarget, "[CoverCache] extracted DSD embedded art from: {}", p.string());
        return FolderCover{std::move(pic->data), pic->mime_type};
    }
    // False skips reading the audio properties, which a picture lookup does not need.
    TagLib::FileRef ref(p.c_str(), false);
    if (ref.isNull() || !ref.file() || !ref.file()->isValid()) {
        VLOG_DEBUG(kTarget, "[CoverCache] tag read failed for {}: file could not be read or parsed",
                   p.string());
        return std::nullopt;
    }
    auto pic = primary_picture(ref.file());
    // An empty first picture makes the file a miss; later pictures in the same file are not tried.
    if (!pic || pic->data.isEmpty()) return std::nullopt;
    VLOG_DEBUG(kTarget, "[CoverCache] extracted embedded art from: {}", p.string());
    return FolderCover{std::vector<std::uint8_t>(pic->data.begin(), pic->data.end()),
                       pic->png ? "image/png" : "image/jpeg"};
}

namespace {

// Extension test that keeps the folder search from handing other files, such as a .txt or .cue, to
// the tag readers.
bool audio_for_art(const fs::path& p) {
    const std::string ext = lower_ext(p);
    if (ext == "dsf" || ext == "dff" || ext == "dsd") return true;
    for (auto e : kTagged)
        if (ext == e) return true;
    return false;
}

}  // namespace

std::optional<FolderCover> read_cover_from_album_folder(const fs::path& album_path) {
    std::error_code ec;
    if (!fs::is_directory(album_path, ec)) {
        VLOG_DEBUG(kTarget, "[CoverCache] read_cover_art_from_path: not a directory: {}",
                   album_path.string());
        return std::nullopt;
    }
    for (auto name : kSidecars) {
        const fs::path p = album_path / name;
        if (auto c = read_sidecar(p)) {
            VLOG_DEBUG(kTarget, "[CoverCache] found sidecar: {}", p.string());
            return c;
        }
    }
    // Each sub-folder is tried with the full name list before the next one, so artwork/thumb.png
    // beats scans/folder.jpg.
    for (auto dir : kArtDirs) {
        if (!fs::is_directory(album_path / dir, ec)) continue;
        for (auto name : kSidecars) {
            const fs::path p = album_path / dir / name;
            if (auto c = read_sidecar(p)) {
                VLOG_DEBUG(kTarget, "[CoverCache] found sidecar in subdir: {}", p.string());
                return c;
            }
        }
    }
    // Directory order is unspecified, so when tracks hold different pictures, which one is
    // returned is not fixed. Sub-folders are not entered here.
    fs::directory_iterator it(album_path, ec);
    if (ec) return std::nullopt;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        // A read error part-way ends the search as a miss instead of throwing, hence the
        // error_code form of increment.
        if (ec) break;
        std::error_code fe;
        if (!it->is_regular_file(fe) || !audio_for_art(it->path())) continue;
        if (auto c = read_embedded_cover(it->path())) return c;
    }
    VLOG_DEBUG(kTarget, "[CoverCache] no cover found in: {}", album_path.string());
    return std::nullopt;
}

std::optional<FolderCover> read_folder_sidecar(const fs::path& folder) {
    for (auto name : kSidecars)
        if (auto c = read_sidecar(folder / name)) return c;
    return std::nullopt;
}

}  // namespace velmora::library
