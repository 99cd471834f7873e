/*
 * Reads tags straight from a file's bytes and keeps what it can when single pieces are damaged.
 * The WAV path walks the RIFF chunks, gathers ID3 chunks and INFO items, hands each ID3 chunk to
 * TagLib inside a small in-memory WAV, then lets the INFO values fill what ID3 left empty. The
 * other path walks ID3v2 frames by hand and closes gaps from an ID3v1 block at the end of the
 * file. Both hold no state between calls, and sizes taken from the file are capped before memory
 * is set aside for them.
 */
#include "engine/tags/id3_lenient.hpp"

#include <array>
#include <cstring>

#include <taglib/id3v2tag.h>
#include <taglib/tbytevectorstream.h>
#include <taglib/wavfile.h>

#include "core/engine_event.hpp"
#include "core/text.hpp"
#include "engine/scanner/audio_header.hpp"
#include "engine/tags/byte_reader.hpp"
#include "engine/tags/header_facts.hpp"
#include "engine/tags/tag_mapping.hpp"
#include "engine/tags/taglib_adapter.hpp"
#include "engine/tags/text_util.hpp"
#include "engine/tags/warn_session.hpp"

namespace velmora::engine::tags {

namespace {

constexpr const char* kTagsTarget = "velmora_local::scanner::tags";
// Most bytes taken from one ID3 tag or chunk; a longer one is cut here, and frames past the cut
// are lost.
constexpr std::size_t kMaxId3 = 4 * 1024 * 1024;

bool id_is(const std::uint8_t* p, const char* id) {
    return std::memcmp(p, id, 4) == 0;
}

// Encodings 0 and 3 share the UTF-8 reading, which gives the same result for plain ASCII; 1 and 2
// go to the UTF-16 scorer. The result may be empty, which the frame loop takes as no value.
std::string frame_text(std::span<const std::uint8_t> body, std::uint8_t enc) {
    std::string text;
    if (enc == 0 || enc == 3)
        text = utf8_lossy(body);
    else
        text = decode_utf16_best(body);
    return std::string(core::trim_unicode(trim_nul(text)));
}

std::optional<std::int64_t> year_of_first_four(std::string_view text) {
    // First four characters (not bytes).
    std::size_t bytes = 0;
    for (int n = 0; n < 4 && bytes < text.size(); ++n) {
        unsigned char c = static_cast<unsigned char>(text[bytes]);
        // The lead byte gives the character's length. A sequence cut short at the end can carry
        // the count past the text, hence the clamp below. "2004-05-01" gives "2004".
        bytes += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    }
    return core::parse_int_plus<std::int64_t>(text.substr(0, std::min(bytes, text.size())));
}

// Splits at slashes and NULs: "3/12" gives 3 and 12, "7" gives 7 and no total. Both outputs are
// cleared first, so a later frame replaces the whole pair of an earlier one.
void slash_pair(std::string_view text, std::optional<std::uint32_t>& num,
                std::optional<std::uint32_t>& total) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // Runs one step past the last character so that the final piece is pushed too.
    for (std::size_t i = 0; i <= text.size(); ++i)
        if (i == text.size() || text[i] == '/' || text[i] == '\0') {
            pieces.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    num.reset();
    total.reset();
    for (auto p : pieces)
        if ((num = core::parse_int_plus<std::uint32_t>(core::trim_unicode(p)))) break;
    // Starts at the second piece, so a lone number is never taken as a total.
    for (std::size_t i = 1; i < pieces.size(); ++i)
        if ((total = core::parse_int_plus<std::uint32_t>(core::trim_unicode(pieces[i])))) break;
}

// A minimal WAV around one embedded ID3 chunk, for the tag reader.
TagLib::ByteVector synthetic_wav(const std::vector<std::uint8_t>& id3) {
    std::vector<std::uint8_t> out;
    auto put32 = [&](std::uint64_t v) {
        // RIFF sizes are 32-bit little-endian; a larger value is held at the maximum instead of
        // wrapping to a small one.
        std::uint32_t x = v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
    };
    auto put16 = [&](std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    auto tag = [&](const char* t) { out.insert(out.end(), t, t + 4); };
    // 56 is 12 bytes of RIFF header, 24 of format chunk, 12 of data chunk and 8 of ID3 chunk
    // header. A 21-byte tag gets one pad byte: 78 in total, and 70 in the RIFF size field, which
    // leaves out its own first 8 bytes.
    std::uint64_t total = 56 + id3.size() + (id3.size() % 2);
    tag("RIFF");
    put32(total - 8);
    tag("WAVE");
    tag("fmt ");
    put32(16);
    // The format fields must agree with each other: PCM, 2 channels of 16 bits make 4 bytes a
    // frame, and 44100 frames make 176400 bytes a second. The data chunk below holds one silent
    // frame.
    put16(1);
    put16(2);
    put32(44100);
    put32(176400);
    put16(4);
    put16(16);
    tag("data");
    put32(4);
    put32(0);
    tag("ID3 ");
    put32(id3.size());
    out.insert(out.end(), id3.begin(), id3.end());
    // The pad byte keeps chunks on even offsets; it counts in the RIFF size but not in the chunk's
    // own size.
    if (id3.size() % 2) out.push_back(0);
    return TagLib::ByteVector(reinterpret_cast<const char*>(out.data()), static_cast<unsigned>(out.size()));
}

// A byte-order mark read as a character (U+FEFF, or U+FFFE in the other
// order) is no text: kept, it would win the score and stay in the title.
std::string strip_byte_order_marks(std::string s) {
    for (const char* bom : {"\xEF\xBB\xBF", "\xEF\xBF\xBE"}) {
        // The search resumes at the same position, because the erase moves the following text
        // there; marks in a row are all removed.
        for (auto p = s.find(bom); p != std::string::npos; p = s.find(bom, p)) s.erase(p, 3);
    }
    return s;
}

}  // namespace

bool is_text_decoding_error(std::string_view error_text) {
    // The message is lower-cased first, so the words in the list must stay in lower case to match.
    std::string l = ascii_lower(error_text);
    for (const char* w : {"byte order mark", "utf-16", "text decoding", "invalid characters"})
        if (l.find(w) != std::string::npos) return true;
    return false;
}

// Decodes the bytes under up to four guesses of start offset and byte order and keeps the reading
// with the most plausible characters. Empty input, or readings that all score zero, give an empty
// string.
std::string decode_utf16_best(std::span<const std::uint8_t> t) {
    struct Cand {
        std::size_t off;
        bool be;
    };
    // Order matters, since a tie keeps the earlier guess: the one the byte-order mark names comes
    // first. FF FE 41 00 reads as "A" from offset 2 and scores 1; big-endian from offset 0 it
    // gives U+4100, also 1, and loses. A repeated entry can't win for the same reason.
    std::array<Cand, 4> c{};
    if (t.size() >= 2 && t[0] == 0xFF && t[1] == 0xFE)
        c = {{{2, false}, {0, false}, {0, true}, {1, false}}};
    else if (t.size() >= 2 && t[0] == 0xFE && t[1] == 0xFF)
        c = {{{2, true}, {0, true}, {0, false}, {1, true}}};
    else if (!t.empty() && t[0] == 0xFF)
        c = {{{1, false}, {0, false}, {0, true}, {1, false}}};
    else
        c = {{{0, false}, {0, true}, {0, false}, {1, false}}};
    std::string best;
    long best_score = 0;
    for (const auto& cand : c) {
        if (cand.off >= t.size()) continue;
        std::string s = strip_byte_order_marks(utf16_lossy(t.subspan(cand.off), cand.be));
        long good = 0, bad = 0;
        for (std::size_t i = 0; i < s.size();) {
            unsigned char b = static_cast<unsigned char>(s[i]);
            // Lengths come from the lead byte alone, so the walk relies on utf16_lossy returning
            // well-formed UTF-8.
            std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
            char32_t cp = b < 0x80 ? b : 0;
            if (n == 2) cp = ((b & 0x1F) << 6) | (s[i + 1] & 0x3F);
            if (n == 3) cp = ((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
            // Any four-byte character counts as good, so its exact value is not worked out.
            if (n == 4) cp = 0x10000;
            if (cp == 0xFFFD) ++bad;
            if (cp == '\t' || (cp > 31 && !(cp >= 127 && cp <= 159))) ++good;
            i += n;
        }
        // A replacement character is counted as good and as bad, a net loss of 3: five letters and
        // one U+FFFD score 6 - 4 = 2. Control characters other than tab add nothing.
        long score = std::max(0L, good - 4 * bad);
        if (score > best_score) {
            best_score = score;
            best = std::move(s);
        }
    }
    return best;
}

// Returns true once a header with a nonzero size is found at the offset, even if no frame yields a
// value; on false the record is untouched. A repeated frame with text overwrites the earlier
// value, while an empty one leaves it.
bool parse_id3v2_frames_lenient(ByteFile& f, std::uint64_t offset, LenientId3Tags& r) {
    std::array<std::uint8_t, 10> h{};
    if (!f.seek(offset) || !f.read_exact(h)) return false;
    if (!(h[0] == 'I' && h[1] == 'D' && h[2] == '3')) return false;
    std::uint32_t size = syncsafe32(h.data() + 6);
    if (size == 0) return false;
    std::uint8_t major = h[3], flags = h[5];
    auto data = f.read_up_to(std::min<std::size_t>(size, kMaxId3));
    std::size_t pos = 0;
    if ((flags & 0x40) && data.size() >= 4) {
        // Version 2.4 counts the size field in the extended header's size, 2.3 does not: a 2.3
        // size of 6 skips 10 bytes. The clamp keeps a damaged size within the data.
        std::uint64_t ext =
            major == 4 ? syncsafe32(data.data()) : static_cast<std::uint64_t>(be32(data.data())) + 4;
        pos = static_cast<std::size_t>(std::min<std::uint64_t>(ext, data.size()));
    }
    while (data.size() >= pos + 10) {
        const std::uint8_t* fh = data.data() + pos;
        // Zero bytes where a frame id should be mean padding, so the frames end here.
        if (fh[0] == 0 && fh[1] == 0 && fh[2] == 0 && fh[3] == 0) break;
        // Version 2.4 sizes use 7 bits a byte: 00 00 02 01 is 257 there but 513 as a plain
        // big-endian number. The wrong reading would lose every later frame.
        std::uint32_t fsize = major >= 4 ? syncsafe32(fh + 4) : be32(fh + 4);
        // A frame needs at least its encoding byte; this check also covers the read of fh[10] and
        // keeps fsize - 1 below from wrapping.
        if (fsize == 0 || pos + 10 + static_cast<std::uint64_t>(fsize) > data.size()) break;
        std::string_view id(reinterpret_cast<const char*>(fh), 4);
        std::uint8_t enc = fh[10];
        // Moves on before the skips below, so that each continue lands on the next frame; fh still
        // points at this one.
        pos += 10 + fsize;
        if (enc > 3) continue;
        std::string text = frame_text(std::span<const std::uint8_t>(fh + 11, fsize - 1), enc);
        if (text.empty()) continue;
        if (id == "TIT2")
            r.title = text;
        else if (id == "TPE1")
            r.artist = text;
        else if (id == "TPE2")
            r.album_artist = text;
        else if (id == "TALB")
            r.album = text;
        else if (id == "TCON")
            r.genre = text;
        else if (id == "TRCK")
            slash_pair(text, r.track_number, r.track_total);
        else if (id == "TPOS")
            slash_pair(text, r.disc_number, r.disc_total);
        else if (id == "TYER" || id == "TDRC")
            r.year = year_of_first_four(text);
        else if (id == "TCMP")
            r.compilation = text == "1" || text == "yes" || text == "true" || text == "True";
    }
    return true;
}

// ID3v2 at the start of the file comes first, then one inside a FLAC, and ID3v1 only fills fields
// still empty.
std::optional<LenientId3Tags> read_id3_lenient(const std::filesystem::path& path) {
    ByteFile f(path);
    if (!f.ok()) return std::nullopt;
    LenientId3Tags r;
    bool found = parse_id3v2_frames_lenient(f, 0, r);
    if (!found) {
        std::array<std::uint8_t, 4> magic{};
        if (f.seek(0) && f.read_exact(magic) && id_is(magic.data(), "fLaC") && f.seek(0)) {
            std::uint64_t len = f.length();
            // Only the first 128 KiB are searched, and only the first "ID3" found is tried.
            auto window = f.read_up_to(static_cast<std::size_t>(std::min<std::uint64_t>(len, 131'072)));
            static const std::uint8_t kId3[] = {'I', 'D', '3'};
            auto it = std::search(window.begin(), window.end(), std::begin(kId3), std::end(kId3));
            if (it != window.end())
                found = parse_id3v2_frames_lenient(f, static_cast<std::uint64_t>(it - window.begin()), r);
        }
    }
    std::uint64_t len = f.length();
    if (len >= 128 && f.seek(len - 128)) {
        std::array<std::uint8_t, 128> v1{};
        if (f.read_exact(v1) && v1[0] == 'T' && v1[1] == 'A' && v1[2] == 'G') {
            auto field = [&](std::size_t at, std::size_t n) {
                std::string s = utf8_lossy(std::span<const std::uint8_t>(v1.data() + at, n));
                return std::string(core::trim_unicode(trim_nul(s)));
            };
            auto fill = [](std::optional<std::string>& dst, std::string v) {
                // Unlike the frame loop, never overwrites: ID3v1 fields hold at most 30 bytes, so
                // a longer ID3v2 title must win.
                if (!dst && !v.empty()) dst = std::move(v);
            };
            fill(r.title, field(3, 30));
            fill(r.artist, field(33, 30));
            fill(r.album, field(63, 30));
            if (!r.year) r.year = core::parse_int_plus<std::int64_t>(field(93, 4));
            // ID3v1.1 keeps the track in the comment's last byte, marked by a zero before it;
            // track 0 means none.
            if (v1[125] == 0 && v1[126] != 0 && !r.track_number) r.track_number = v1[126];
        }
    }
    // Without an ID3v2 tag, a year or track number alone is not enough for a record.
    if (!found && !r.title && !r.artist && !r.album) return std::nullopt;
    return r;
}

db::LibResult<StagedTrackTags> read_wav_tags_lenient(const std::filesystem::path& path,
                                                     TagWarningSession* warnings) {
    ByteFile f(path);
    if (!f.ok())
        return db::lib_fail(db::LibraryError::io(path, std::error_code(errno, std::generic_category())));
    std::array<std::uint8_t, 12> head{};
    if (!f.read_exact(head))
        return db::lib_fail(db::LibraryError::io(path, std::string("failed to fill whole buffer")));
    std::vector<std::vector<std::uint8_t>> id3_chunks;
    std::optional<std::string> inam, iart, iprd, ignr;
    std::optional<std::int64_t> year, track;
    // A file with other magic is no error: the walk is skipped, and the record comes from the file
    // facts and path alone.
    if (id_is(head.data(), "RIFF") && id_is(head.data() + 8, "WAVE")) {
        std::uint64_t len = f.length();
        std::uint64_t off = 12;
        bool stop = false;
        // Each round moves at least 8 bytes on, and saturating sums keep a huge chunk size from
        // wrapping back into the file, so the walk ends.
        while (!stop && sat_add(off, 8) <= len) {
            std::array<std::uint8_t, 8> ch{};
            if (!f.seek(off) || !f.read_exact(ch)) break;
            std::uint64_t size = le32(ch.data() + 4);
            std::uint64_t data_end = sat_add(sat_add(off, 8), size);
            if ((id_is(ch.data(), "ID3 ") || id_is(ch.data(), "id3 ")) && size > 0) {
                std::vector<std::uint8_t> buf(
                    static_cast<std::size_t>(std::min<std::uint64_t>(size, kMaxId3)));
                if (f.read_exact(buf)) id3_chunks.push_back(std::move(buf));
            } else if (id_is(ch.data(), "LIST")) {
                std::array<std::uint8_t, 4> type{};
                if (!f.read_exact(type)) break;
                if (id_is(type.data(), "INFO")) {
                    std::uint32_t malformed = 0;
                    // Items start after the 8-byte chunk header and the 4-byte list type. With the
                    // list at 36 the first item is at 48; a 5-byte value ends at 61 and the next
                    // item starts at 62, after the pad byte.
                    std::uint64_t item = sat_add(off, 12);
                    while (sat_add(item, 8) <= data_end) {
                        std::array<std::uint8_t, 8> ih{};
                        if (!f.seek(item) || !f.read_exact(ih)) break;
                        std::uint64_t isize = le32(ih.data() + 4);
                        std::uint64_t next = sat_add(sat_add(item, 8), isize);
                        if (isize % 2) next = sat_add(next, 1);
                        bool bad = false;
                        // An id must be four printable ASCII characters without spaces. A
                        // malformed item is stepped over by its own size, so the good ones after
                        // it are still read.
                        for (int i = 0; i < 4; ++i) bad = bad || ih[i] < 0x21 || ih[i] > 0x7E;
                        if (bad) {
                            if (malformed < UINT32_MAX) ++malformed;
                            item = next;
                            continue;
                        }
                        std::vector<std::uint8_t> val(
                            static_cast<std::size_t>(std::min<std::uint64_t>(isize, 4096)));
                        if (!f.read_exact(val)) break;
                        auto nul = std::find(val.begin(), val.end(), 0);
                        std::string value(core::trim_unicode(
                            utf8_lossy(std::span<const std::uint8_t>(val.data(), nul - val.begin()))));
                        std::string_view k(reinterpret_cast<const char*>(ih.data()), 4);
                        // The first non-empty value wins; later items with the same id are
                        // ignored.
                        auto take = [&](std::optional<std::string>& dst) {
                            if (!dst && !value.empty()) dst = value;
                        };
                        if (k == "INAM")
                            take(inam);
                        else if (k == "IART")
                            take(iart);
                        else if (k == "IPRD")
                            take(iprd);
                        else if (k == "IGNR")
                            take(ignr);
                        else if ((k == "ICRD" || k == "IYER") && !year) {
                            year = core::parse_int_plus<std::int64_t>(value);
                            // Tried only when the value doesn't parse as a plain number. If both
                            // fail, a later date item can still set the year.
                            if (!year) year = scanner::parse_year_digits(value);
                        } else if ((k == "IPRT" || k == "ITRK") && !track) {
                            track = core::parse_int_plus<std::int64_t>(value);
                        }
                        item = next;
                    }
                    // One warning for each list, with the count, rather than one for each item.
                    if (malformed > 0 && warnings)
                        warnings->record_tag_warning(
                            kWavInvalidRiffInfoKey, path.string(),
                            "skipped " + std::to_string(malformed) + " malformed RIFF INFO item(s)");
                }
            }
            off = data_end;
            if (size % 2) off = sat_add(off, 1);
        }
    }
    std::optional<TagLib::PropertyMap> combined;
    for (const auto& chunk : id3_chunks) {
        // Ten bytes are the ID3v2 header alone, so anything shorter can't hold a tag.
        if (chunk.size() <= 9 || !(chunk[0] == 'I' && chunk[1] == 'D' && chunk[2] == '3')) continue;
        try {
            TagLib::ByteVector bytes = synthetic_wav(chunk);
            TagLib::ByteVectorStream stream(bytes);
            // The stream is declared first because the file reads through it and must be destroyed
            // before it. The false skips audio properties, which would describe the synthetic WAV.
            TagLib::RIFF::WAV::File wav(&stream, false);
            if (!wav.isValid() || !wav.hasID3v2Tag()) {
                VEVENT_WARN(kTagsTarget, "wav: lenient ID3 chunk parse failed",
                            {{"error", "embedded ID3 chunk not readable"}});
                continue;
            }
            TagLib::PropertyMap props = wav.ID3v2Tag()->properties();
            if (!combined) {
                combined = props;
            } else {
                // A later chunk replaces the values of keys it shares with earlier ones and leaves
                // the others.
                for (const auto& [k, v] : props) (*combined)[k] = v;
            }
        } catch (...) {
            // An exception costs this chunk only; the other chunks and the INFO values still
            // count.
            VEVENT_WARN(kTagsTarget, "wav: lenient ID3 chunk parse panicked");
        }
    }
    StagedTrackTags r;
    if (combined) parse_tag_items(r, detail::items_from_properties(*combined), path, warnings);
    // INFO values come after the ID3 items and only fill gaps, so ID3 wins wherever both are
    // present.
    if (!r.title && inam) r.title = inam;
    if (r.artists.empty() && iart) r.artists = {*iart};
    if (!r.album && iprd) r.album = iprd;
    if (!r.track_number && track) r.track_number = track;
    if (!r.year && year) r.year = year;
    if (r.genres.empty() && ignr) r.genres = parse_genres(*ignr);
    // Runs after the INFO artist is in, so that one can stand in as album artist too; the flag
    // marks the value as derived, not read.
    if (!r.album_artist && !r.is_compilation && !r.artists.empty()) {
        r.album_artist = r.artists.front();
        r.album_artist_is_synthetic = true;
    }
    apply_file_facts(r, path);
    // Path fallbacks apply only when title, artists and album are all missing; a title alone is
    // enough to hold them back.
    if (!r.title && r.artists.empty() && !r.album) apply_path_fallbacks(r, path);
    return r;
}

}  // namespace velmora::engine::tags
