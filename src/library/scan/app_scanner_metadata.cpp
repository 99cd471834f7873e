// One audio file to one scan-batch record: TagLib for tags, properties and
// pictures, the engine's DSD reader for DSF/DSDIFF.
#include <taglib/aifffile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <cmath>
#include <limits>
#include <system_error>

#include "core/ascii.hpp"
#include "core/diagnostic_log.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "engine/tags/dsd_metadata.hpp"
#include "engine/tags/embedded_pictures.hpp"
#include "library/covers/album_covers.hpp"
#include "library/scan/app_scanner.hpp"

namespace velmora::library {
namespace {

constexpr const char* kTarget = "velmora_connector_core::scanner";

// Common shape for pictures from all containers, so chosen_picture can rank them without knowing
// where they came from. A source with no picture roles uses type 0.
struct Picture {
    int type = 0;  // ID3v2 picture type numbering
    std::string mime;
    TagLib::ByteVector data;
};

// An empty MIME string from the tag becomes the generic binary type, so a Picture built here has a
// non-empty mime.
std::string mime_or_default(const TagLib::String& m) {
    const auto s = m.to8Bit(true);
    return s.empty() ? "application/octet-stream" : s;
}

// A null tag adds nothing, so callers can pass on TagLib's pointer unchecked. The cast is needed
// because frameList yields base Frame pointers, and a frame TagLib could not parse as a picture
// may be held as another class.
void add_id3_pictures(TagLib::ID3v2::Tag* tag, std::vector<Picture>& out) {
    if (!tag) return;
    for (auto* f : tag->frameList("APIC"))
        if (auto* p = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(f))
            out.push_back({static_cast<int>(p->type()), mime_or_default(p->mimeType()), p->picture()});
}

void add_xiph_pictures(TagLib::Ogg::XiphComment* tag, std::vector<Picture>& out) {
    if (!tag) return;
    for (auto* p : tag->pictureList())
        out.push_back({static_cast<int>(p->type()), mime_or_default(p->mimeType()), p->data()});
}

// Picks the reader by the concrete TagLib class, since pictures have no place in the base File
// interface used here. A file of another class gives an empty list. The false arguments ask TagLib
// not to create a missing tag, which is why the helpers accept null.
std::vector<Picture> pictures_of(TagLib::File* file) {
    std::vector<Picture> out;
    if (auto* f = dynamic_cast<TagLib::MPEG::File*>(file)) {
        add_id3_pictures(f->ID3v2Tag(false), out);
    } else if (auto* f = dynamic_cast<TagLib::FLAC::File*>(file)) {
        for (auto* p : f->pictureList())
            out.push_back({static_cast<int>(p->type()), mime_or_default(p->mimeType()), p->data()});
        // Native FLAC picture blocks win. The Xiph comment is read only when there are none, so a
        // cover present in both places is not listed twice.
        if (out.empty()) add_xiph_pictures(f->xiphComment(false), out);
    } else if (auto* f = dynamic_cast<TagLib::MP4::File*>(file)) {
        if (auto* tag = f->tag(); tag && tag->contains("covr")) {
            for (const auto& c : tag->item("covr").toCoverArtList()) {
                std::string mime = velmora::engine::tags::mp4_cover_mime(c);
                if (mime.empty()) mime = "application/octet-stream";
                // MP4 cover art carries no role, so it is entered as type 0. That passes the
                // second loop of chosen_picture, and the first covr item is the one chosen.
                out.push_back({0, mime, c.data()});
            }
        }
    } else if (auto* f = dynamic_cast<TagLib::Ogg::Vorbis::File*>(file)) {
        add_xiph_pictures(f->tag(), out);
    } else if (auto* f = dynamic_cast<TagLib::Ogg::Opus::File*>(file)) {
        add_xiph_pictures(f->tag(), out);
    } else if (auto* f = dynamic_cast<TagLib::RIFF::AIFF::File*>(file)) {
        add_id3_pictures(f->tag(), out);
    } else if (auto* f = dynamic_cast<TagLib::RIFF::WAV::File*>(file)) {
        add_id3_pictures(f->ID3v2Tag(), out);
    }
    return out;
}

// Order of preference: a front cover (3), then the first that is not a file icon (1 or 2), then
// whatever comes first. Types 1, 4, 3 give the 3; types 1, 4 give the 4; types 2, 1 give the 2.
// The result points into pics and is valid only while that vector lives unchanged; an empty list
// gives null.
const Picture* chosen_picture(const std::vector<Picture>& pics) {
    for (const auto& p : pics)
        if (p.type == 3) return &p;
    for (const auto& p : pics)
        if (p.type != 1 && p.type != 2) return &p;
    return pics.empty() ? nullptr : &pics.front();
}

// An empty tag field counts as absent, so the record holds no value rather than an empty string.
std::optional<std::string> opt_string(const TagLib::String& s) {
    if (s.isEmpty()) return std::nullopt;
    return core::utf8_lossy(s.to8Bit(true));
}

// A property may hold several values; only the first is used. A missing key, an empty list and an
// empty first value all give none.
std::optional<std::string> first_property(const TagLib::PropertyMap& props, const char* key) {
    auto it = props.find(key);
    if (it == props.end() || it->second.isEmpty()) return std::nullopt;
    return opt_string(it->second.front());
}

// Leading digits of "3" or "3/12".
std::optional<std::uint32_t> leading_number(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    std::uint64_t v = 0;
    std::size_t i = 0;
    // The limit test on v ends the loop before the 64-bit sum could wrap, however long the digit
    // run is. For "3/12" it stops at the slash with v = 3.
    for (; i < s->size() && (*s)[i] >= '0' && (*s)[i] <= '9' && v < 0xffffffffULL; ++i)
        v = v * 10 + ((*s)[i] - '0');
    // No leading digit gives none, as for "" or "/12". A value past 32 bits gives none too:
    // 4294967296 is reached at the tenth digit and refused here.
    if (i == 0 || v > 0xffffffffULL) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

std::optional<std::string> file_stem(const std::filesystem::path& p) {
    if (!p.has_stem()) return std::nullopt;
    return core::utf8_lossy(p.stem().string());
}

// Gives the extension in upper case without its dot: "song.flac" becomes "FLAC". No extension, a
// lone dot, or bytes that are not valid UTF-8 (the lossy copy then differs) give "UNKNOWN".
std::string format_of(const std::filesystem::path& p) {
    auto ext = p.extension().string();
    if (ext.size() <= 1 || core::utf8_lossy(ext) != ext) return "UNKNOWN";
    ext.erase(0, 1);
    // The cast to unsigned char matters: toupper is undefined for negative values other than EOF,
    // which a plain char may hold.
    for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return ext;
}

// Name for log texts only. A name that is empty or not valid UTF-8 is shown as "?" instead of
// being altered.
std::string file_name_text(const std::filesystem::path& p) {
    const auto n = p.filename().string();
    if (n.empty() || core::utf8_lossy(n) != n) return "?";
    return n;
}

std::optional<std::string> store(CoverCache& covers, const TagLib::ByteVector& data,
                                 const std::string& mime) {
    // Views TagLib's char buffer as bytes without copying, so data must stay alive for the whole
    // of the call.
    const auto* b = reinterpret_cast<const std::uint8_t*>(data.data());
    return covers.store_cover_bytes(std::span<const std::uint8_t>(b, data.size()), mime);
}

}  // namespace

// Has three outcomes. None means the size could not be read or a DSD header did not parse; a
// skeleton record (path, format, size, folder cover, title from the file name) means TagLib could
// not read the file; otherwise the record is filled from tags and properties. The two parse
// failures raise metadata_failures, an unreadable size does not.
std::optional<TrackFileMetadata> read_track_metadata(const std::filesystem::path& path,
                                                     const std::optional<FolderCoverFile>& cover,
                                                     std::atomic<std::uint32_t>& metadata_failures,
                                                     CoverCache& covers) {
    std::error_code ec;
    // The error_code overload keeps a file that vanished since it was listed from throwing.
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return std::nullopt;
    TrackFileMetadata rec;
    rec.file_path = core::utf8_lossy(path.string());
    rec.format = format_of(path);
    rec.file_size = size;
    if (cover) {
        rec.folder_cover_path = cover->path;
        rec.folder_cover_hash = cover->hash;
    }
    const std::string lower_format = core::ascii_lower(rec.format);

    // DSD files leave through this branch on every path, so they never reach TagLib below.
    if (lower_format == "dsf" || lower_format == "dff") {
        auto dsd = engine::tags::parse_dsd_header(path);
        if (!dsd) {
            ++metadata_failures;
            core::diag_warn(
                "library", "Metadata parse failed: " + file_name_text(path),
                core::Json{{"file", file_name_text(path)},
                           {"reason", "DSD container parse failed or DST compression not supported"},
                           {"format", rec.format}});
            return std::nullopt;
        }
        rec.title = dsd->title && !dsd->title->empty() ? dsd->title : file_stem(path);
        rec.artist = dsd->artist;
        rec.album = dsd->album;
        rec.track_num = dsd->track_number;
        rec.disc_num = dsd->disc_number;
        rec.sample_rate = dsd->sample_rate;
        rec.channels = dsd->channels;
        if (dsd->picture) {
            const auto& pic = *dsd->picture;
            rec.embedded_cover_hash = covers.store_cover_bytes(pic.data, pic.mime_type);
        }
        rec.has_cover_art = rec.embedded_cover_hash.has_value();
        // DSD is a one-bit format, so the depth is fixed rather than read.
        rec.bit_depth = 1;
        if (dsd->duration_secs) {
            // Rounds up, so 241.2 seconds become 242. The clamp comes before the cast because
            // converting a double outside the target's range is undefined.
            const double up = std::ceil(*dsd->duration_secs);
            rec.duration = static_cast<std::uint32_t>(std::clamp(up, 0.0, 4294967295.0));
        }
        return rec;
    }

    TagLib::FileRef ref(path.c_str(), true, TagLib::AudioProperties::Average);
    if (ref.isNull() || !ref.file() || !ref.file()->isValid()) {
        const std::string reason = "the file could not be opened or is not a supported audio file";
        VLOG_DEBUG(kTarget, "[Scanner] tag read failed for {} ({}) — emitting skeleton row", rec.file_path,
                   reason);
        ++metadata_failures;
        core::diag_warn(
            "library", "Metadata parse failed (skeleton): " + file_name_text(path),
            core::Json{{"file", file_name_text(path)}, {"reason", reason}, {"format", rec.format}});
        rec.title = file_stem(path);
        return rec;
    }
    TagLib::Tag* tag = ref.tag();
    // The file name stands in for the title only when there is no tag or an empty one. A tag with
    // other fields but no title leaves the title unset.
    const bool has_tag = tag && !tag->isEmpty();
    if (has_tag) {
        const auto props = ref.file()->properties();
        rec.title = opt_string(tag->title());
        rec.artist = opt_string(tag->artist());
        rec.album = opt_string(tag->album());
        rec.album_artist = first_property(props, "ALBUMARTIST");
        rec.genre = opt_string(tag->genre());
        // TagLib reports a missing year as 0. The DATE property is then tried, and its leading
        // digits count: "2021-05-03" gives 2021.
        if (tag->year() != 0)
            rec.year = static_cast<std::int32_t>(tag->year());
        else if (auto y = leading_number(first_property(props, "DATE")))
            rec.year = static_cast<std::int32_t>(*y);
        if (tag->track() != 0) rec.track_num = tag->track();
        rec.disc_num = leading_number(first_property(props, "DISCNUMBER"));
    } else {
        rec.title = file_stem(path);
    }
    if (auto* ap = ref.audioProperties()) {
        // Integer division drops the fraction: 241900 ms give 241. A length under one second gives
        // 0 and leaves the duration unset.
        const auto secs = ap->lengthInMilliseconds() / 1000;
        if (secs > 0) rec.duration = static_cast<std::uint32_t>(secs);
        if (ap->sampleRate() > 0) rec.sample_rate = static_cast<std::uint32_t>(ap->sampleRate());
        if (ap->channels() > 0) rec.channels = static_cast<std::uint16_t>(ap->channels());
        // The base AudioProperties has no sample depth, so each class that offers one is tried in
        // turn. Other formats keep bits at 0 and the record's depth stays unset.
        int bits = 0;
        if (auto* f = dynamic_cast<TagLib::FLAC::Properties*>(ap))
            bits = f->bitsPerSample();
        else if (auto* w = dynamic_cast<TagLib::RIFF::WAV::Properties*>(ap))
            bits = w->bitsPerSample();
        else if (auto* a = dynamic_cast<TagLib::RIFF::AIFF::Properties*>(ap))
            bits = a->bitsPerSample();
        else if (auto* m = dynamic_cast<TagLib::MP4::Properties*>(ap))
            bits = m->bitsPerSample();
        if (bits > 0) rec.bit_depth = static_cast<std::uint32_t>(bits);
    }
    const auto pics = pictures_of(ref.file());
    // Set from the pictures found, not from storing them: it stays true even if the cover cache
    // returns no hash. In the DSD branch it follows the stored hash instead.
    rec.has_cover_art = !pics.empty();
    if (const auto* pic = chosen_picture(pics)) rec.embedded_cover_hash = store(covers, pic->data, pic->mime);
    return rec;
}

}  // namespace velmora::library
