/*
 * Reads the header of a DSF or DSDIFF file and turns it into one DsdMetadata. The first four bytes
 * pick the parser: the DSF one reads two fixed chunks and then follows an offset to an ID3v2 tag,
 * while the DSDIFF one walks nested chunks and collects what it meets before working out the
 * duration. Missing mandatory chunks give no result at all, but unreadable tags or optional chunks
 * only leave their fields empty. Both parsers seek by absolute offset, so neither depends on where
 * an earlier read left the file.
 */
#include "engine/tags/dsd_metadata.hpp"

#include <array>
#include <cstring>

#include "core/engine_event.hpp"
#include "core/text.hpp"
#include "engine/tags/byte_reader.hpp"
#include "engine/tags/text_util.hpp"

namespace velmora::engine::tags {

namespace {

// Compares exactly four bytes, so p must have that many; the trailing space in ids such as "DSD "
// counts.
bool id_is(const std::uint8_t* p, const char* id) {
    return std::memcmp(p, id, 4) == 0;
}

// Splits at slashes and NULs, keeping empty pieces: "3/12" gives "3" and "12", and empty text
// gives one empty piece. The pieces are views into text and must not outlive it.
std::vector<std::string_view> slash_pieces(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        // The end test comes first so that text[i] is not read past the end; the extra round at i
        // == size pushes the last piece.
        if (i == text.size() || text[i] == '/' || text[i] == '\0') {
            out.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

// Pieces that do not parse are passed over rather than ending the search.
std::optional<std::uint32_t> first_number(const std::vector<std::string_view>& pieces, std::size_t from) {
    for (std::size_t i = from; i < pieces.size(); ++i)
        if (auto v = core::parse_int_plus<std::uint32_t>(core::trim_unicode(pieces[i]))) return v;
    return std::nullopt;
}

// Walks the frame in order: encoding byte, NUL-ended MIME type, picture type byte, description
// with its terminator, then the image bytes to the end. A part that is cut off gives no picture.
std::optional<DsdPicture> parse_apic(std::span<const std::uint8_t> d) {
    if (d.size() <= 1) return std::nullopt;
    std::uint8_t enc = d[0];
    std::size_t mime_end = 1;
    while (mime_end < d.size() && d[mime_end] != 0) ++mime_end;
    if (mime_end >= d.size()) return std::nullopt;
    std::string_view mime_raw(reinterpret_cast<const char*>(d.data() + 1), mime_end - 1);
    if (!is_valid_utf8(mime_raw)) return std::nullopt;
    std::size_t pos = mime_end + 1;  // picture type byte
    if (pos >= d.size()) return std::nullopt;
    // May equal d.size(); then neither loop below runs and term_end stays 0.
    std::size_t desc = pos + 1;
    std::size_t term_end = 0;
    if (enc == 1 || enc == 2) {
        // Two-byte text ends in a zero pair aligned to the description's start. Stepping by two
        // matters: 41 00 00 01 holds two adjacent zeros, but they belong to different characters.
        for (std::size_t i = desc; i + 1 < d.size(); i += 2) {
            if (d[i] == 0 && d[i + 1] == 0) {
                term_end = i + 2;
                break;
            }
        }
    } else {
        for (std::size_t i = desc; i < d.size(); ++i) {
            if (d[i] == 0) {
                term_end = i + 1;
                break;
            }
        }
    }
    // Zero means no terminator was found, since a real one ends well past the start; a terminator
    // at the very end leaves no image bytes.
    if (term_end == 0 || term_end >= d.size()) return std::nullopt;
    std::string mime = ascii_lower(core::trim_unicode(mime_raw));
    if (mime == "jpg" || mime == "jpeg")
        mime = "image/jpeg";
    else if (mime == "png")
        mime = "image/png";
    else if (mime == "webp")
        mime = "image/webp";
    else if (!(mime.size() >= 6 && mime.starts_with("image/")))
        return std::nullopt;
    // The lower-cased text is used for the mapping; a kept "image/..." text
    // stays as it was written (trimmed).
    if (mime.starts_with("image/") && mime != "image/jpeg" && mime != "image/png" && mime != "image/webp")
        mime = std::string(core::trim_unicode(mime_raw));
    return DsdPicture{std::move(mime), std::vector<std::uint8_t>(d.begin() + term_end, d.end())};
}

// Returns empty fields when the tag header is unreadable or wrong, so parse_dsf still keeps the
// audio properties it has read.
DsdTagFields read_dsf_id3_tag(ByteFile& f, std::uint64_t offset, const std::filesystem::path& path) {
    DsdTagFields t;
    std::array<std::uint8_t, 10> h{};
    if (!f.seek(offset) || !f.read_exact(h) || !(h[0] == 'I' && h[1] == 'D' && h[2] == '3')) return t;
    // Seven bits per byte: 00 00 02 01 is 2 * 128 + 1 = 257. The size leaves out the ten header
    // bytes just read.
    std::uint32_t size = syncsafe32(h.data() + 6);
    if (size == 0) return t;
    std::uint8_t major = h[3], flags = h[5];
    std::size_t cap = dsf_tag_read_cap(path.string());
    // A tag larger than the cap is cut. Frames that lie whole within the cap are still used, and
    // the first one crossing it ends the loop below.
    auto body = f.read_up_to(std::min<std::size_t>(cap, size));
    std::size_t pos = 0;
    if ((flags & 0x40) && body.size() >= 4) {
        // In version 3 the extended header's size is a plain number that excludes its own four
        // bytes, so a stored 6 skips 10. Otherwise it is read as seven-bit bytes and taken as the
        // whole length.
        std::uint64_t ext =
            major == 3 ? static_cast<std::uint64_t>(be32(body.data())) + 4 : syncsafe32(body.data());
        // Clamping keeps pos inside the body, so an oversized extended header just leaves no
        // frames to read.
        pos = static_cast<std::size_t>(std::min<std::uint64_t>(ext, body.size()));
    }
    while (pos + 10 <= body.size()) {
        const std::uint8_t* fh = body.data() + pos;
        // From version 4 on, frame sizes use seven bits per byte: 00 00 01 00 means 128 there but
        // 256 in version 3.
        std::uint32_t fsize = major >= 4 ? syncsafe32(fh + 4) : be32(fh + 4);
        // Zero padding after the last frame reads as size 0 and stops the walk, as does a frame
        // that runs past the body.
        if (fsize == 0 || pos + 10 + static_cast<std::uint64_t>(fsize) > body.size()) break;
        std::span<const std::uint8_t> data(fh + 10, fsize);
        std::string_view id(reinterpret_cast<const char*>(fh), 4);
        if (id == "TIT2")
            t.title = decode_id3_text(data);
        else if (id == "TPE1")
            t.artist = decode_id3_text(data);
        else if (id == "TPE2")
            t.album_artist = decode_id3_text(data);
        else if (id == "TALB")
            t.album = decode_id3_text(data);
        else if (id == "TRCK" || id == "TPOS") {
            // Text that cannot be decoded leaves earlier numbers alone, while decoded text
            // replaces both number and total, even with nothing.
            if (auto text = decode_id3_text(data)) {
                auto& num = id == "TRCK" ? t.track_number : t.disc_number;
                auto& tot = id == "TRCK" ? t.track_total : t.disc_total;
                num = parse_slash_number(*text);
                tot = parse_slash_total(*text);
            }
        } else if (id == "TCMP") {
            if (auto text = decode_id3_text(data)) {
                auto v = ascii_lower(core::trim_unicode(*text));
                t.is_compilation = v == "1" || v == "t" || v == "yes" || v == "true";
            }
        } else if (id == "APIC" && !t.picture) {
            // The first picture that parses is kept; a failed one leaves the slot open for the
            // next APIC frame.
            t.picture = parse_apic(data);
        }
        // The check above holds fsize within the capped body, so this 32-bit sum cannot wrap.
        pos += 10 + fsize;
    }
    return t;
}

// Expects the file to stand at the sub-chunk's data and sub_size to be at least 4, or the
// subtraction below would wrap. The data is a four-byte big-endian count followed by the text.
std::optional<std::string> read_diin_text(ByteFile& f, std::uint64_t sub_size) {
    std::array<std::uint8_t, 4> cnt{};
    if (!f.read_exact(cnt)) return std::nullopt;
    std::uint64_t count = be32(cnt.data());
    std::uint64_t n = std::min<std::uint64_t>(count, sub_size - 4);
    // The count was already limited to the sub-chunk's own bytes. Longer text than 4096 bytes is
    // refused, not shortened, which also bounds the allocation.
    if (n >= 1 && n <= 4096) {
        std::vector<std::uint8_t> buf(static_cast<std::size_t>(n));
        if (!f.read_exact(buf)) return std::nullopt;
        std::string text(core::trim_unicode(utf8_lossy(buf)));
        return text.empty() ? std::nullopt : std::optional<std::string>(std::move(text));
    }
    return std::nullopt;
}

std::optional<DsdMetadata> parse_dsf(ByteFile& f, const std::filesystem::path& path) {
    std::array<std::uint8_t, 28> dsd{};
    if (!f.seek(0) || !f.read_exact(dsd) || !id_is(dsd.data(), "DSD ")) return std::nullopt;
    // The first chunk starts at offset 0, so its size is also the offset of the "fmt " chunk.
    std::uint64_t m = le64(dsd.data() + 4);
    std::uint64_t meta = le64(dsd.data() + 20);
    std::array<std::uint8_t, 44> fmt{};
    if (!f.seek(m) || !f.read_exact(fmt) || !id_is(fmt.data(), "fmt ")) return std::nullopt;
    DsdMetadata out;
    std::uint32_t channels = le32(fmt.data() + 24);
    std::uint32_t freq = le32(fmt.data() + 28);
    std::uint64_t samples = le64(fmt.data() + 36);
    out.sample_rate = freq;
    out.channels = static_cast<std::uint16_t>(channels & 0xFFFF);
    // The sample count is per channel, so channels do not enter: 28,224,000 samples at 2,822,400
    // Hz last 10 seconds.
    if (freq != 0) out.duration_secs = static_cast<double>(samples) / static_cast<double>(freq);
    // A metadata offset of 0 means the file carries no tag.
    if (meta != 0) {
        DsdTagFields t = read_dsf_id3_tag(f, meta, path);
        out.track_number = t.track_number;
        out.track_total = t.track_total;
        out.disc_number = t.disc_number;
        out.disc_total = t.disc_total;
        out.title = std::move(t.title);
        out.artist = std::move(t.artist);
        out.album_artist = std::move(t.album_artist);
        out.album = std::move(t.album);
        out.picture = std::move(t.picture);
        out.is_compilation = t.is_compilation;
    }
    return out;
}

// What the chunk walk has found so far. Fields stay empty until their chunk is read, and nothing
// is computed from them until the walk ends, so chunk order does not matter.
struct DffWalk {
    std::optional<std::uint32_t> rate;
    std::optional<std::uint16_t> channels;
    std::optional<std::array<std::uint8_t, 4>> compression;
    std::optional<std::uint64_t> dsd_bytes;
    std::optional<std::string> title, artist;
};

// Walks the sub-chunks of [start, end); a failed header read ends this walk.
template <class F>
void walk_sub_chunks(ByteFile& f, std::uint64_t start, std::uint64_t end, F&& on_chunk) {
    std::uint64_t off = start;
    while (sat_add(off, 12) <= end) {
        std::array<std::uint8_t, 12> h{};
        // Seeks afresh for each header because on_chunk may have moved the file position.
        if (!f.seek(off) || !f.read_exact(h)) return;
        std::uint64_t size = be64(h.data() + 4);
        on_chunk(h.data(), size, sat_add(off, 12));
        std::uint64_t next = sat_add(sat_add(off, 12), size);
        // Chunks are padded to even length: one of size 5 at offset 100 ends at 117, so the next
        // starts at 118.
        if (size % 2) next = sat_add(next, 1);
        // Saturated offsets stop growing at the largest value; without this check such a walk
        // might never end.
        if (next <= off) return;
        off = next;
    }
}

std::optional<DsdMetadata> parse_dff(ByteFile& f) {
    std::array<std::uint8_t, 16> head{};
    if (!f.seek(0) || !f.read_exact(head) || !id_is(head.data(), "FRM8") || !id_is(head.data() + 12, "DSD "))
        return std::nullopt;
    // The form size excludes its own 12-byte header, so a stored 1000 ends at 1012. The children
    // start at 16, after the form type.
    std::uint64_t form_end = sat_add(be64(head.data() + 4), 12);
    DffWalk w;
    walk_sub_chunks(f, 16, form_end, [&](const std::uint8_t* id, std::uint64_t size, std::uint64_t data) {
        if (id_is(id, "DSD ")) {
            // Only the size is kept; the audio itself is stepped over by the walk.
            w.dsd_bytes = size;
        } else if (id_is(id, "PROP")) {
            std::array<std::uint8_t, 4> type{};
            // Returning leaves just this chunk, and the outer walk goes on with the next one.
            if (size < 4 || !f.seek(data) || !f.read_exact(type) || !id_is(type.data(), "SND ")) return;
            std::uint64_t prop_end = sat_add(data, size);
            // The four bytes skipped are the property type checked above.
            walk_sub_chunks(f, data + 4, prop_end,
                            [&](const std::uint8_t* sid, std::uint64_t ssize, std::uint64_t sdata) {
                                std::array<std::uint8_t, 4> v{};
                                if (id_is(sid, "FS  ") && ssize >= 4) {
                                    if (f.seek(sdata) && f.read_exact(v)) w.rate = be32(v.data());
                                } else if (id_is(sid, "CHNL") && ssize >= 2) {
                                    if (f.seek(sdata) && f.read_exact(std::span(v.data(), 2)))
                                        w.channels = be16(v.data());
                                } else if (id_is(sid, "CMPR") && ssize >= 4) {
                                    if (f.seek(sdata) && f.read_exact(v)) w.compression = v;
                                }
                            });
        } else if (id_is(id, "DIIN")) {
            std::uint64_t diin_end = sat_add(data, size);
            walk_sub_chunks(f, data, diin_end,
                            [&](const std::uint8_t* sid, std::uint64_t ssize, std::uint64_t sdata) {
                                bool diar = id_is(sid, "DIAR"), diti = id_is(sid, "DITI");
                                // The size check protects the subtraction in read_diin_text, and
                                // the seek puts the file where that function starts reading.
                                if ((!diar && !diti) || ssize < 4 || !f.seek(sdata)) return;
                                if (auto text = read_diin_text(f, ssize))
                                    (diar ? w.artist : w.title) = std::move(text);
                            });
        }
    });
    DsdMetadata out;
    out.sample_rate = w.rate;
    out.channels = w.channels;
    out.title = std::move(w.title);
    out.artist = std::move(w.artist);
    // A compression id of "DSD " means plain audio, and a missing one is treated the same. For
    // compressed audio the byte count says nothing about playing time.
    if (w.compression && !id_is(w.compression->data(), "DSD ")) {
        VEVENT_DEBUG("velmora_connector_core::dsdiff",
                     "[dsdiff] DST compression: returning partial metadata, duration unavailable");
        return out;
    }
    // One bit per sample and channel: 705,600 bytes are 5,644,800 bits, which over 2 channels at
    // 2,822,400 Hz last 1 second. The zero checks prevent a division by zero.
    if (w.dsd_bytes && w.rate && w.channels && *w.rate != 0 && *w.channels != 0)
        out.duration_secs = static_cast<double>(*w.dsd_bytes) * 8.0 / static_cast<double>(*w.channels) /
                            static_cast<double>(*w.rate);
    return out;
}

}  // namespace

// Judges by the prefix of the text alone, so a network share mounted under an ordinary path gets
// the larger cap.
std::size_t dsf_tag_read_cap(std::string_view path_text) {
    std::string_view t = core::trim_unicode(path_text);
    bool network = t.starts_with("//") || t.starts_with("\\\\") ||
                   (t.size() >= 6 && (t.starts_with("smb://") || t.starts_with("afp://")));
    return network ? 524'288 : 4'194'304;
}

std::optional<std::string> decode_id3_text(std::span<const std::uint8_t> payload) {
    if (payload.empty()) return std::nullopt;
    std::uint8_t enc = payload[0];
    std::string text;
    if (enc == 0 || enc == 3) {
        text = utf8_lossy(payload.subspan(1));
    } else if (enc == 1 || enc == 2) {
        if (payload.size() <= 2) return std::nullopt;
        auto body = payload.subspan(1);
        // Big-endian holds unless the text opens with FF FE: 00 41 and FF FE 41 00 both give "A".
        // A byte order mark is cut off so that it does not end up in the text.
        bool be = true;
        if (body.size() >= 2 && body[0] == 0xFF && body[1] == 0xFE) {
            be = false;
            body = body.subspan(2);
        } else if (body.size() >= 2 && body[0] == 0xFE && body[1] == 0xFF) {
            body = body.subspan(2);
        }
        text = utf16_lossy(body, be);
    } else {
        return std::nullopt;
    }
    // Text that is empty once trimmed counts as absent. The view points into the local string,
    // hence the copy returned.
    std::string_view v = core::trim_unicode(trim_nul(text));
    if (v.empty()) return std::nullopt;
    return std::string(v);
}

// "3/12" gives 3. When the first piece does not parse, the number can come from after the slash.
std::optional<std::uint32_t> parse_slash_number(std::string_view text) {
    return first_number(slash_pieces(text), 0);
}

// "3/12" gives 12; "7" has a single piece and so no total.
std::optional<std::uint32_t> parse_slash_total(std::string_view text) {
    auto pieces = slash_pieces(text);
    if (pieces.size() < 2) return std::nullopt;
    return first_number(pieces, 1);
}

// Goes by the file's first bytes, not its extension. Both parsers seek back to 0 and read those
// bytes again.
std::optional<DsdMetadata> parse_dsd_header(const std::filesystem::path& path) {
    ByteFile f(path);
    if (!f.ok()) return std::nullopt;
    std::array<std::uint8_t, 4> magic{};
    if (!f.read_exact(magic)) return std::nullopt;
    if (id_is(magic.data(), "DSD ")) return parse_dsf(f, path);
    if (id_is(magic.data(), "FRM8")) return parse_dff(f);
    return std::nullopt;
}

// Runs the whole header parse for its picture. A DSDIFF file yields nothing here, as parse_dff
// sets no picture.
std::optional<DsdPicture> read_dsd_embedded_picture(const std::filesystem::path& path) {
    auto m = parse_dsd_header(path);
    if (!m) return std::nullopt;
    return std::move(m->picture);
}

}  // namespace velmora::engine::tags
