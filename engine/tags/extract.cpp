/*
 * Turns one audio file into a staged record of tags and technical facts, with the tags' pictures
 * when a size cap is given. read_track opens the file through prepare_tag_read_path unless the
 * caller hands in an opened one, and read_track_on then picks a road: DSD, lenient RIFF, FLAC
 * blocks or TagLib. Exceptions thrown inside the roads that use TagLib or the FLAC blocks become
 * error values whose code is worked out from the exception's text. That code, not the text, then
 * decides whether a lenient reader gets a second try. The roads share the TagReadFile, which must
 * outlive the read because it owns the descriptor.
 */
#include "engine/tags/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/apetag.h>
#include <taglib/asffile.h>
#include <taglib/flacfile.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/mp4file.h>
#include <taglib/mpcfile.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/trueaudiofile.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xiphcomment.h>

#include "core/engine_event.hpp"
#include "engine/db/local_library.hpp"
#include "engine/db/path_key.hpp"
#include "engine/tags/byte_reader.hpp"
#include "engine/tags/dsd_metadata.hpp"
#include "engine/tags/embedded_pictures.hpp"
#include "engine/tags/file_read_stream.hpp"
#include "engine/tags/flac_blocks.hpp"
#include "engine/tags/header_facts.hpp"
#include "engine/tags/id3_lenient.hpp"
#include "engine/tags/tag_mapping.hpp"
#include "engine/tags/taglib_adapter.hpp"
#include "engine/tags/text_util.hpp"

namespace velmora::engine::tags {

namespace {

constexpr const char* kTagsTarget = "velmora_local::scanner::tags";
constexpr std::int64_t kI64Max = 9'223'372'036'854'775'807LL;

// Gives the refusals for missing audio one message and one code, so callers can match the code
// whichever format was read.
db::LibraryError no_audio_frames(const std::filesystem::path& path) {
    return tag_read_error(path, kNoAudioFrames, std::string(kNoAudioFramesCode));
}

// A TagLib file over its own read stream; the file goes first, as it reads
// the stream until it is destroyed.
struct OpenedFile {
    std::unique_ptr<FileReadStream> stream;
    std::unique_ptr<TagLib::File> file;
};

// The TagLib file type for an extension; nothing for one it does not read.
std::unique_ptr<TagLib::File> file_by_extension(TagLib::IOStream* s, const std::string& ext, bool props) {
    auto style = TagLib::AudioProperties::Average;
    // MPEG, FLAC and TrueAudio files can carry ID3v2 tags, so their constructors take the frame
    // factory that the other types have no use for.
    auto* frames = TagLib::ID3v2::FrameFactory::instance();
    if (ext == "mp3" || ext == "mp2") return std::make_unique<TagLib::MPEG::File>(s, frames, props, style);
    if (ext == "flac") return std::make_unique<TagLib::FLAC::File>(s, frames, props, style);
    if (ext == "ogg" || ext == "oga") return std::make_unique<TagLib::Ogg::Vorbis::File>(s, props, style);
    if (ext == "opus") return std::make_unique<TagLib::Ogg::Opus::File>(s, props, style);
    if (ext == "spx") return std::make_unique<TagLib::Ogg::Speex::File>(s, props, style);
    if (ext == "m4a" || ext == "m4b" || ext == "mp4" || ext == "aac" || ext == "alac")
        return std::make_unique<TagLib::MP4::File>(s, props, style);
    if (ext == "wav") return std::make_unique<TagLib::RIFF::WAV::File>(s, props, style);
    if (ext == "aif" || ext == "aiff" || ext == "aifc")
        return std::make_unique<TagLib::RIFF::AIFF::File>(s, props, style);
    if (ext == "ape") return std::make_unique<TagLib::APE::File>(s, props, style);
    if (ext == "wv") return std::make_unique<TagLib::WavPack::File>(s, props, style);
    if (ext == "mpc") return std::make_unique<TagLib::MPC::File>(s, props, style);
    if (ext == "tta") return std::make_unique<TagLib::TrueAudio::File>(s, frames, props, style);
    if (ext == "wma" || ext == "asf") return std::make_unique<TagLib::ASF::File>(s, props, style);
    // The null travels back in OpenedFile and becomes the "unsupported file format" error in
    // read_with_taglib, so it must be tested before the file is used.
    return nullptr;
}

// Builds the stream first because the TagLib file keeps a raw pointer to it. Returning the pair by
// value is fine: moving a unique_ptr does not move the object it points to. `ext` must already be
// lower case, as the lookup compares exact strings.
OpenedFile open_by_extension(const TagReadFile& f, const std::string& ext, bool props) {
    OpenedFile out;
    out.stream =
        std::make_unique<FileReadStream>(f.path(), f.descriptor(), static_cast<long>(f.status().size));
    out.file = file_by_extension(out.stream.get(), ext, props);
    return out;
}

// TagLib's common AudioProperties has no bit depth, so each concrete type that has one is tried in
// turn. MP3, Vorbis, Opus, Speex and MPC files match none of them and give none, as does a file
// opened without reading properties. A type that matches may still report 0, which the caller
// filters through positive().
std::optional<int> bits_per_sample(TagLib::File* f) {
    TagLib::AudioProperties* ap = f->audioProperties();
    if (!ap) return std::nullopt;
    if (auto* p = dynamic_cast<TagLib::FLAC::Properties*>(ap)) return p->bitsPerSample();
    if (auto* p = dynamic_cast<TagLib::MP4::Properties*>(ap)) return p->bitsPerSample();
    if (auto* p = dynamic_cast<TagLib::WavPack::Properties*>(ap)) return p->bitsPerSample();
    if (auto* p = dynamic_cast<TagLib::APE::Properties*>(ap)) return p->bitsPerSample();
    if (auto* p = dynamic_cast<TagLib::RIFF::AIFF::Properties*>(ap)) return p->bitsPerSample();
    if (auto* p = dynamic_cast<TagLib::RIFF::WAV::Properties*>(ap)) return p->bitsPerSample();
    if (auto* p = dynamic_cast<TagLib::TrueAudio::Properties*>(ap)) return p->bitsPerSample();
    if (auto* p = dynamic_cast<TagLib::ASF::Properties*>(ap)) return p->bitsPerSample();
    return std::nullopt;
}

// TagLib reports an unknown number as 0, which must not be stored as a fact: 44100 stays 44100,
// while 0 or -1 becomes none.
std::optional<std::int64_t> positive(long long v) {
    if (v <= 0) return std::nullopt;
    return static_cast<std::int64_t>(v);
}

// Copies just the facts the probe found, so a zero leaves the field as it was: with a rate of
// 48000 and a bit depth of 0, the rate is set and bit_depth is untouched. The length is unsigned
// 64-bit and is capped at kI64Max first, since a larger value would turn negative in the cast.
void store_probe(StagedTrackTags& r, const std::optional<HeaderFacts>& h) {
    if (!h) return;
    if (h->duration_ms > 0)
        r.duration_ms = static_cast<std::int64_t>(std::min<std::uint64_t>(h->duration_ms, kI64Max));
    if (h->sample_rate > 0) r.sample_rate = static_cast<std::int64_t>(h->sample_rate);
    if (h->bit_depth > 0) r.bit_depth = static_cast<std::int64_t>(h->bit_depth);
    if (h->channels > 0) r.channels = static_cast<std::int64_t>(h->channels);
}

// Unlike store_probe, writes zeros too: once the probe answers, the four fields hold exactly what
// it said, and a length of 0 is stored as 0 rather than none. The lenient ID3 road uses it for
// FLAC and AIFF.
void store_all(StagedTrackTags& r, const std::optional<HeaderFacts>& h) {
    if (!h) return;
    r.duration_ms = static_cast<std::int64_t>(std::min<std::uint64_t>(h->duration_ms, kI64Max));
    r.sample_rate = static_cast<std::int64_t>(h->sample_rate);
    r.bit_depth = static_cast<std::int64_t>(h->bit_depth);
    r.channels = static_cast<std::int64_t>(h->channels);
}

// The WAV pre-check: an INFO item id with a byte outside 0x21..0x7E.
bool has_malformed_riff_info(const TagReadFile& file) {
    // The descriptor still belongs to `file`, which closes it. A file that cannot be read here
    // counts as not malformed, which leaves the TagLib road to report the real error.
    ByteFile f(ByteFile::Borrowed{file.descriptor()});
    if (!f.ok()) return false;
    std::array<std::uint8_t, 12> head{};
    if (!f.read_exact(head) || std::memcmp(head.data(), "RIFF", 4) != 0 ||
        std::memcmp(head.data() + 8, "WAVE", 4) != 0)
        return false;
    // The chunks start after the 12-byte RIFF header. Each step moves at least the 8 bytes of a
    // chunk header, so the walk ends even when chunks have size 0.
    std::uint64_t len = f.length(), off = 12;
    while (sat_add(off, 8) <= len) {
        std::array<std::uint8_t, 8> ch{};
        if (!f.seek(off) || !f.read_exact(ch)) return false;
        std::uint64_t size = le32(ch.data() + 4);
        std::uint64_t end = sat_add(sat_add(off, 8), size);
        if (std::memcmp(ch.data(), "LIST", 4) == 0) {
            std::array<std::uint8_t, 4> type{};
            if (!f.read_exact(type)) return false;
            if (std::memcmp(type.data(), "INFO", 4) == 0) {
                // Items begin after the LIST header (8 bytes) and its type (4 bytes): for a LIST
                // at offset 36, the first item is at 48.
                std::uint64_t item = sat_add(off, 12);
                // Bounded by the end the LIST claims, not by the file's length. A LIST that claims
                // too much ends in a failed read, which gives false.
                while (sat_add(item, 8) <= end) {
                    std::array<std::uint8_t, 8> ih{};
                    if (!f.seek(item) || !f.read_exact(ih)) return false;
                    // A space (0x20) counts as malformed as well. Such ids appear, for example,
                    // when a writer leaves out the pad byte after an odd-sized item: the walk then
                    // lands one byte late, and "IART" with size 6 is read as "ART" followed by
                    // 0x06.
                    for (int i = 0; i < 4; ++i)
                        if (ih[i] < 0x21 || ih[i] > 0x7E) return true;
                    std::uint64_t isize = le32(ih.data() + 4);
                    item = sat_add(sat_add(item, 8), isize);
                    // RIFF pads odd-sized data to an even offset, and the size does not count the
                    // pad byte: an item at 48 with size 5 is followed by one at 48 + 8 + 5 + 1 =
                    // 62.
                    if (isize % 2) item = sat_add(item, 1);
                }
            }
        }
        off = end;
        // Top-level chunks are padded the same way: a chunk at 12 with size 16 leads to 36, and
        // one with size 17 to 38.
        if (size % 2) off = sat_add(off, 1);
    }
    return false;
}

// Builds the record from the DSD header alone, without TagLib. The header is read through the
// prepared name, while errors carry the path as the caller gave it. The failure has no code, so
// nothing downstream can match it to a lenient reader.
db::LibResult<StagedTrackTags> dsd_route(const std::filesystem::path& path, const TagReadFile& prepared) {
    auto m = parse_dsd_header(prepared.path());
    if (!m) return std::unexpected(tag_read_error(path, kDsdUnreadable));
    StagedTrackTags r;
    // Keeps a missing number missing; a plain cast of a default would turn it into 0.
    auto widen = [](std::optional<std::uint32_t> v) -> std::optional<std::int64_t> {
        if (!v) return std::nullopt;
        return static_cast<std::int64_t>(*v);
    };
    r.track_number = widen(m->track_number);
    r.track_total = widen(m->track_total);
    r.disc_number = widen(m->disc_number);
    r.disc_total = widen(m->disc_total);
    r.title = m->title;
    r.album = m->album;
    r.album_artist = m->album_artist;
    r.is_compilation = m->is_compilation;
    if (m->artist) r.artists = {*m->artist};
    if (m->duration_secs) {
        // Seconds become whole milliseconds: 180.0004 s gives 180000. Casting a NaN or an
        // out-of-range double to an integer is undefined in C++, so those cases are settled first.
        // The upper limit, as a double, is the largest one below 2^63, so whatever exceeds it
        // cannot fit. The lowest value is written as -kI64Max - 1 because its positive counterpart
        // does not fit the type.
        double ms = std::round(*m->duration_secs * 1000.0);
        if (std::isnan(ms))
            r.duration_ms = 0;
        else if (ms > 9.223372036854775e18)
            r.duration_ms = kI64Max;
        else if (ms < -9.223372036854775e18)
            r.duration_ms = -kI64Max - 1;
        else
            r.duration_ms = static_cast<std::int64_t>(ms);
    }
    r.sample_rate = widen(m->sample_rate);
    // For DSD the sample rate is the one-bit rate itself, so both fields hold the same number, and
    // the bit depth below is always 1.
    r.dsd_rate = r.sample_rate;
    if (m->channels) r.channels = *m->channels;
    r.bit_depth = 1;
    r.is_dsd = true;
    r.container = canonical_audio_extension(path);
    r.codec = r.container;
    return r;
}

// The last resort for a file whose text TagLib could not take. It returns no error: when the
// lenient reader finds nothing, the record still gets its container, codec and whatever facts the
// probes give. It works from the path, not from the descriptor of the failed read.
StagedTrackTags lenient_id3_route(const std::filesystem::path& path) {
    StagedTrackTags r;
    if (auto l = read_id3_lenient(path)) {
        auto widen = [](std::optional<std::uint32_t> v) -> std::optional<std::int64_t> {
            if (!v) return std::nullopt;
            return static_cast<std::int64_t>(*v);
        };
        r.title = l->title;
        r.album = l->album;
        r.album_artist = l->album_artist;
        r.track_number = widen(l->track_number);
        r.track_total = widen(l->track_total);
        r.disc_number = widen(l->disc_number);
        r.disc_total = widen(l->disc_total);
        r.year = l->year;
        // The text becomes a single list entry and is not split into several artists here; the
        // genre is treated alike.
        if (l->artist) r.artists = {*l->artist};
        if (l->genre) r.genres = {*l->genre};
        r.is_compilation = l->compilation;
    }
    auto ext = lower_extension(path.string()).value_or("");
    if (ext == "mp3") {
        // One frame header gives rate and channels but no length, so this branch leaves
        // duration_ms unset.
        if (auto h = probe_mp3_frame_header(path)) {
            r.sample_rate = static_cast<std::int64_t>(h->sample_rate);
            r.channels = static_cast<std::int64_t>(h->channels);
        }
    } else if (ext == "flac") {
        store_all(r, probe_flac_streaminfo(path));
    } else if (ext == "aif" || ext == "aiff") {
        store_all(r, probe_aiff_header(path));
    } else if (ext == "wav") {
        // A WAV comes here after a text decoding failure; one with invalid characters goes to the
        // lenient RIFF reader instead.
        apply_file_facts(r, path);
    }
    r.container = canonical_audio_extension(path);
    r.codec = r.container;
    // The path is consulted just when title, artist and album are all missing. A file with an
    // album alone keeps its empty title, so names guessed from the path are not mixed with real
    // tags.
    if (!r.title && r.artists.empty() && !r.album) apply_path_fallbacks(r, path);
    return r;
}

// The fields of a FLAC file's Vorbis comment when the file's properties are
// exactly those (TagLib answers with the first of its tags that is not
// empty, and the comment comes first): read in place, where the property map
// would copy and upper-case every key again. None otherwise.
const TagLib::SimplePropertyMap* flac_comment_fields(TagLib::File* file) {
    auto* flac = dynamic_cast<TagLib::FLAC::File*>(file);
    if (!flac) return nullptr;
    // `false` asks TagLib not to create a comment when the file has none, so null is a normal
    // answer.
    TagLib::Ogg::XiphComment* comment = flac->xiphComment(false);
    const TagLib::Tag* first = comment;
    if (!first || first->isEmpty()) return nullptr;
    // Points into the comment owned by `file`, so it is valid only while that file exists.
    return &comment->fieldListMap();
}

// The file's tag fields onto `r`. An MP3 may carry its real tags in APEv2 or
// ID3v1 behind an ID3v2 tag that holds only an encoder note: the first tag
// that names a title, artist or album is the one read.
void read_tag_items(StagedTrackTags& r, TagLib::File* file, const std::filesystem::path& path,
                    TagWarningSession* warnings) {
    if (const auto* fields = flac_comment_fields(file)) {
        parse_tag_items(r, detail::items_from_properties(*fields), path, warnings);
        return;
    }
    // For an MP3 this is the first non-empty tag's properties, which may name nothing useful.
    // Example: an ID3v2 tag with just an encoder field hides an APE tag with ARTIST, and the APE
    // properties then replace it. When no tag names a title, artist or album, the first result is
    // kept.
    TagLib::PropertyMap props_map = file->properties();
    if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(file)) {
        auto names_something = [](const TagLib::PropertyMap& m) {
            return m.contains("TITLE") || m.contains("ARTIST") || m.contains("ALBUM");
        };
        if (!names_something(props_map)) {
            // APE is asked before ID3v1, whose text fields hold at most 30 characters and would
            // cut long titles short.
            if (auto* ape = mpeg->APETag(); ape && names_something(ape->properties()))
                props_map = ape->properties();
            else if (auto* v1 = mpeg->ID3v1Tag(); v1 && names_something(v1->properties()))
                props_map = v1->properties();
        }
    }
    if (!props_map.isEmpty()) parse_tag_items(r, detail::items_from_properties(props_map), path, warnings);
}

// Call it only inside a catch block: it takes the exception from std::current_exception, and
// outside one it would report an unknown payload. The code comes from the payload alone, without
// the prefix added to the message, and it is what read_track_on later uses to choose a lenient
// reader.
db::LibraryError panicked(const std::filesystem::path& path) {
    const std::string payload = panic_payload_text(std::current_exception());
    return tag_read_error(path, std::string(kTagReaderName) + " read panicked: " + payload,
                          tag_reader_text_code(payload));
}

// A plain FLAC file read from its metadata blocks alone, with what the
// TagLib road below gives for it (TagLib answers with the comment's fields,
// and our STREAMINFO probe gives the facts). None for any file that road
// would read otherwise: TagLib then reads it.
std::optional<db::LibResult<StagedTrackTags>> read_flac_blocks_road(
    const std::filesystem::path& path, const TagReadFile& prepared, TagWarningSession* warnings,
    std::optional<std::size_t> picture_cap, std::optional<std::vector<EmbeddedPicture>>& pictures) {
    // A file that could not be opened is left to the TagLib road, which has the error for it.
    if (prepared.descriptor() < 0) return std::nullopt;
    std::optional<FlacBlocks> blocks;
    try {
        blocks = read_flac_blocks(prepared.descriptor(), prepared.status().size, picture_cap);
    } catch (...) {
        // This is a filled optional holding an error, unlike nullopt: the caller takes it as the
        // final answer of this road and does not try TagLib.
        return std::unexpected(panicked(path));
    }
    // Nothing has been written to `pictures` or reported to `warnings` yet, so TagLib can start
    // afresh.
    if (!blocks) return std::nullopt;
    StagedTrackTags r;
    try {
        parse_tag_items(r, blocks->items, path, warnings);
    } catch (...) {
        return std::unexpected(panicked(path));
    }
    // Moved after the tags have parsed, so a failed parse hands out no pictures. Without a cap
    // `pictures` stays none, which means unread.
    if (picture_cap) pictures = std::move(blocks->pictures);
    store_probe(r, blocks->facts);
    r.container = canonical_audio_extension(path);
    r.codec = r.container;
    return r;
}

// With a picture cap, the pictures of the file's tags are taken from the same
// open; a failure there leaves them unread without failing the tag read.
db::LibResult<StagedTrackTags> read_with_taglib(const std::filesystem::path& path,
                                                const TagReadFile& prepared, TagWarningSession* warnings,
                                                std::optional<std::size_t> picture_cap,
                                                std::optional<std::vector<EmbeddedPicture>>& pictures) {
    std::string ext = lower_extension(path.native()).value_or("");
    // Formats with a header probe of their own take their facts from it, so TagLib is spared
    // reading stream properties; its audioProperties() may then be null.
    bool probe = has_header_probe(path);
    // MP3 durations come from TagLib's stream properties: the frame probe
    // reads no length.
    bool props = !probe || ext == "mp3";
    OpenedFile opened;
    // TagLib parses the file in the constructor, so bad content can already throw here, before a
    // method is called.
    try {
        opened = open_by_extension(prepared, ext, props);
    } catch (...) {
        // Passed on as the file's tag read error.
        return std::unexpected(panicked(path));
    }
    TagLib::File* file = opened.file.get();
    if (!file)
        return std::unexpected(
            tag_read_error(path, "unsupported file format", std::string(jobs::kUnreadableContentCode)));
    // The header probes read the stream's own open of the file.
    const int fd = opened.stream->descriptor();
    // Tested before isValid(), so that a file that would not open is not reported as having bad
    // content.
    if (!file->isOpen()) return std::unexpected(tag_read_error(path, "file could not be opened"));
    if (!file->isValid()) {
        // Bytes that merely carry the name: with no audio facts in the
        // header either, an AIFF is no track.
        if ((ext == "aif" || ext == "aiff") && !probe_aiff_header(fd))
            return std::unexpected(no_audio_frames(path));
        // The code matters more than the text: kWavStructureCode makes read_track_on retry the
        // file with the lenient RIFF reader.
        if (ext == "wav")
            return std::unexpected(
                tag_read_error(path, "wav: invalid RIFF/WAVE structure", std::string(kWavStructureCode)));
        return std::unexpected(tag_read_error(path, "invalid or unsupported " + ext + " file",
                                              std::string(jobs::kUnreadableContentCode)));
    }
    StagedTrackTags r;
    try {
        read_tag_items(r, file, path, warnings);
        TagLib::AudioProperties* ap = file->audioProperties();
        // For formats without a probe TagLib is the source of the facts. Each number passes
        // through positive(), so an unknown one ends as none.
        if (!probe && ap) {
            r.sample_rate = positive(ap->sampleRate());
            r.channels = positive(ap->channels());
            if (auto b = bits_per_sample(file)) r.bit_depth = positive(*b);
            r.duration_ms = positive(ap->lengthInMilliseconds());
        }
        if (ext == "mp3") {
            // Fills gaps only: a rate or channel count already in the record is not replaced by
            // the one from the first frame.
            if (!r.sample_rate || !r.channels) {
                if (auto h = probe_mp3_frame_header(fd)) {
                    if (!r.sample_rate) r.sample_rate = static_cast<std::int64_t>(h->sample_rate);
                    if (!r.channels) r.channels = static_cast<std::int64_t>(h->channels);
                }
            }
            // A length of 0 becomes none, which the check below then counts as missing. An MP3
            // with a readable frame but no length still passes that check, because its rate is
            // known.
            if (ap) r.duration_ms = positive(ap->lengthInMilliseconds());
        }
        // TagLib opens nearly any bytes named like an audio file: with no
        // frame, no length and no rate there is nothing to play.
        if ((ext == "mp3" || !probe) && !r.sample_rate && !r.duration_ms &&
            (!ap || (ap->sampleRate() <= 0 && ap->lengthInMilliseconds() <= 0)))
            return std::unexpected(no_audio_frames(path));
    } catch (...) {
        // Passed on as the file's tag read error.
        return std::unexpected(panicked(path));
    }
    if (picture_cap) {
        try {
            // Has to run while `opened` is alive, as the pictures are copied out of the tags that
            // `file` owns.
            pictures = embedded_pictures(file, *picture_cap);
        } catch (...) {
            VEVENT_DEBUG(kTagsTarget, "embedded picture read panicked — tags kept without pictures",
                         {{"path", db::display_path(path)}});
            // None tells the caller that the pictures were not read, which differs from an empty
            // list.
            pictures.reset();
        }
    }
    if (ext == "flac") {
        // A FLAC without a usable STREAMINFO keeps its tags and simply lacks the facts, since
        // store_probe ignores a missing result.
        store_probe(r, probe_flac_streaminfo(fd));
    } else if (ext == "aif" || ext == "aiff" || ext == "wav") {
        auto facts = ext == "wav" ? probe_wav_header(fd) : probe_aiff_header(fd);
        // Stricter than FLAC: without header facts an AIFF or WAV is refused, and the tags already
        // read are dropped with it.
        if (!facts) return std::unexpected(no_audio_frames(path));
        store_probe(r, facts);
    }
    r.container = canonical_audio_extension(path);
    r.codec = r.container;
    return r;
}

}  // namespace

db::LibraryError tag_read_error(const std::filesystem::path& path, std::string message) {
    return {db::LibraryError::TagRead{path, std::move(message)}};
}

db::LibraryError tag_read_error(const std::filesystem::path& path, std::string message, std::string code) {
    return {db::LibraryError::TagRead{path, std::move(message), std::move(code)}};
}

// The order of the tests is part of the result, since a text may match several. "wav: invalid
// characters" gets the invalid-characters code, and "malformed RIFF INFO" gets the WAV structure
// code although "malformed" is also in the last list. A text that matches nothing gives an empty
// code, and the failure then reaches the caller without a lenient retry.
std::string tag_reader_text_code(std::string_view reader_text) {
    const std::string lower = ascii_lower(reader_text);
    // Both lenient readers take a text with invalid characters: the RIFF
    // reader for a WAV file, the ID3 reader for any other.
    if (lower.find("invalid characters") != std::string::npos) return std::string(kTagInvalidCharactersCode);
    if (is_text_decoding_error(reader_text)) return std::string(kTagTextDecodingCode);
    if (lower.find("riff info") != std::string::npos || lower.find("wav:") != std::string::npos)
        return std::string(kWavStructureCode);
    for (std::string_view n : {"invalid year", "tag_reader_parse", "malformed", "invalid tag",
                               "failed to parse", "tag parse", "parse error"})
        if (lower.find(n) != std::string::npos) return std::string(db::kTagParseCode);
    return {};
}

// Rethrowing is the way to learn the type inside an exception_ptr. The text is copied into the
// returned string, so it outlives the exception. A null pointer throws nothing and falls through
// to the fixed text.
std::string panic_payload_text(const std::exception_ptr& e) {
    try {
        if (e) std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s;
    } catch (...) {
        // A payload of another type is reported by the fixed text below.
    }
    return "unknown panic payload";
}

TagReadFile::~TagReadFile() {
    if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so its destructor closes nothing and the descriptor has one owner.
TagReadFile::TagReadFile(TagReadFile&& o) noexcept
    : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)), status_(o.status_) {}

TagReadFile& TagReadFile::operator=(TagReadFile&& o) noexcept {
    // Without this test a self-move would close the descriptor and then keep its dead number.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(o.path_);
        fd_ = std::exchange(o.fd_, -1);
        status_ = o.status_;
    }
    return *this;
}

db::LibResult<TagReadFile> prepare_tag_read_path(const std::filesystem::path& path) {
    // The path as given, opened once and checked by that open's status: the
    // read reads this descriptor, so resolving the name to its canonical
    // form (a /proc lookup and a second open) or a stat of the name before
    // the open bought nothing. Without O_NONBLOCK the open of a FIFO (or of
    // some devices) would wait for a writer; on a regular file the flag
    // changes nothing.
    try {
        // The file is opened by the converted name, but errors report `path` as the caller gave
        // it.
        std::filesystem::path native(db::to_native_separators(path.native()));
        auto io_error = [&](int e) {
            return db::lib_fail(db::LibraryError::io(path, std::error_code(e, std::generic_category())));
        };
        auto not_regular = [&] {
            return std::unexpected(tag_read_error(path, "path is not a regular file"));
        };
        struct stat st {};
        // O_CLOEXEC keeps the descriptor out of programs started meanwhile, and O_NOCTTY stops a
        // terminal device from becoming the process's controlling terminal.
        const int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) {
            // What the name is decides the error, as before the open: gone,
            // not a file, or a file that cannot be opened (its read then
            // fails as an unopened file).
            if (::stat(native.c_str(), &st) != 0) return io_error(errno);
            if (!S_ISREG(st.st_mode)) return not_regular();
            return TagReadFile(std::move(native), -1, scanner::FileStatus::of(st));
        }
        const bool known = ::fstat(fd, &st) == 0;
        // Saved before the close below, which may overwrite errno.
        const int fstat_errno = errno;
        // The open alone proves little: a directory also opens with O_RDONLY, so the type is taken
        // from the descriptor's own status.
        if (known && S_ISREG(st.st_mode))
            return TagReadFile(std::move(native), fd, scanner::FileStatus::of(st));
        ::close(fd);
        if (!known) return io_error(fstat_errno);
        return not_regular();
    } catch (...) {
        std::string text = panic_payload_text(std::current_exception());
        VEVENT_WARN(kTagsTarget, "tag read path preparation panicked",
                    {{"path", db::display_path(path)}, {"error_type", "panic"}, {"detail", text}});
        return std::unexpected(
            tag_read_error(path, "path preparation panicked: " + text, tag_reader_text_code(text)));
    }
}

// Asks for no pictures by passing no cap, so the result's picture field is none and only the tags
// are handed on.
db::LibResult<StagedTrackTags> extract_track_metadata(const std::filesystem::path& path,
                                                      TagWarningSession* warnings) {
    auto r = read_track(path, warnings, std::nullopt);
    if (!r) return std::unexpected(r.error());
    return std::move(r->tags);
}

namespace {

db::LibResult<TagRead> read_track_on(const std::filesystem::path& path, TagWarningSession* warnings,
                                     std::optional<std::size_t> picture_cap, const TagReadFile* prepared,
                                     bool flac_blocks) {
    // Wraps the result of a road that reads no pictures, leaving that field none; an error passes
    // through unchanged.
    auto plain = [](db::LibResult<StagedTrackTags> r) -> db::LibResult<TagRead> {
        if (!r) return std::unexpected(r.error());
        return TagRead{std::move(*r), std::nullopt};
    };
    // Declared at function level because `prepared` may point into it until the last reader is
    // done. A file handed in by the caller is only borrowed and stays open afterwards.
    std::optional<TagReadFile> opened;
    if (!prepared) {
        auto r = prepare_tag_read_path(path);
        if (!r) return std::unexpected(r.error());
        prepared = &opened.emplace(std::move(*r));
    }
    if (is_dsd_extension(path)) return plain(dsd_route(path, *prepared));
    // The lenient RIFF reader takes tags only: a WAV without audio facts is not a track.
    auto wav_lenient = [&]() -> db::LibResult<StagedTrackTags> {
        if (!probe_wav_header(path)) return std::unexpected(no_audio_frames(path));
        return read_wav_tags_lenient(path, warnings);
    };
    // This check runs before TagLib sees the file, so a WAV with a bad INFO id goes straight to
    // the lenient reader and yields no pictures.
    if (has_wav_extension(path) && has_malformed_riff_info(*prepared)) return plain(wav_lenient());
    std::optional<std::vector<EmbeddedPicture>> pictures;
    db::LibResult<StagedTrackTags> result = [&]() -> db::LibResult<StagedTrackTags> {
        // An answer from the FLAC road, success or error, is final here; none falls through to
        // TagLib. An error still goes through the code checks below.
        if (flac_blocks && lower_extension(path.native()) == "flac")
            if (auto direct = read_flac_blocks_road(path, *prepared, warnings, picture_cap, pictures))
                return std::move(*direct);
        return read_with_taglib(path, *prepared, warnings, picture_cap, pictures);
    }();
    if (result) return TagRead{std::move(*result), std::move(pictures)};

    const std::string t = result.error().text();
    const std::string code = result.error().code();
    const std::string shown = db::display_path(path);
    const bool invalid_characters = code == kTagInvalidCharactersCode;
    // For a WAV both codes lead to the RIFF reader, so this test must come before the next one,
    // which would send invalid characters to the ID3 reader.
    if (has_wav_extension(path) && (code == kWavStructureCode || invalid_characters)) {
        VEVENT_DEBUG(kTagsTarget,
                     std::string("wav: ") + kTagReaderName +
                         " tag read failed — falling back to lenient RIFF INFO parser",
                     {{"path", shown}, {"error", t}});
        return plain(wav_lenient());
    }
    // Takes text decoding failures of every extension, WAV included, and invalid characters from
    // files that are not WAV. The ID3 road returns a record even when it finds no tags, so this
    // failure ends as a success.
    if (code == kTagTextDecodingCode || invalid_characters) {
        VEVENT_DEBUG(
            kTagsTarget,
            std::string(kTagReaderName) + " tag read failed — falling back to per-frame ID3 lenient parser",
            {{"path", shown}, {"error", t}});
        return plain(lenient_id3_route(path));
    }
    VEVENT_DEBUG(kTagsTarget, std::string(kTagReaderName) + " tag read failed",
                 {{"path", shown}, {"error", t}});
    return std::unexpected(result.error());
}

}  // namespace

db::LibResult<TagRead> read_track(const std::filesystem::path& path, TagWarningSession* warnings,
                                  std::optional<std::size_t> picture_cap, const TagReadFile* prepared) {
    return read_track_on(path, warnings, picture_cap, prepared, true);
}

// Opens the file itself, as it passes no prepared one. Apart from skipping the FLAC block road it
// takes the same steps as read_track, so results for a FLAC file can be compared directly.
db::LibResult<TagRead> read_track_through_taglib(const std::filesystem::path& path,
                                                 TagWarningSession* warnings,
                                                 std::optional<std::size_t> picture_cap) {
    return read_track_on(path, warnings, picture_cap, nullptr, false);
}

}  // namespace velmora::engine::tags
