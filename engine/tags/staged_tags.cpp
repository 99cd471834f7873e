/*
 * Converts a staged tag record to and from its JSON text and upserts that text into staged_tags,
 * one row per file. Encoder and both decoders walk the record through for_each_field, so they
 * share one list of names and one order. Decoding first tries CanonicalReader, which accepts just
 * the encoder's compact layout; on any mismatch the whole text goes through the general JSON
 * reader, whose result or error is then the answer. Writing goes through stage_encoded_track_tags,
 * which takes text already encoded; stage_track_tags encodes a single record and hands it on.
 */
#include "engine/tags/staged_tags.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/json_escape.hpp"
#include "core/utf8.hpp"
#include "engine/db/local_library.hpp"
#include "engine/db/path_key.hpp"
#include "engine/db/sqlite.hpp"
#include "engine/identity/text_util.hpp"

namespace velmora::engine::tags {

namespace {

// These names are the keys of the stored JSON, and their positions are the indexes used in
// for_each_field. Renaming or reordering one makes rows staged earlier miss the fast reader, and a
// renamed key no longer matches the old one in the general reader either.
constexpr std::array<std::string_view, 32> kFields = {
    "title",
    "album",
    "album_artist",
    "artists",
    "composers",
    "genres",
    "is_compilation",
    "track_number",
    "track_total",
    "disc_number",
    "disc_total",
    "year",
    "date",
    "original_date",
    "album_sort_title",
    "musicbrainz_recording_id",
    "musicbrainz_release_id",
    "musicbrainz_release_group_id",
    "replaygain_track_gain",
    "replaygain_track_peak",
    "replaygain_album_gain",
    "replaygain_album_peak",
    "r128_track_gain",
    "duration_ms",
    "sample_rate",
    "bit_depth",
    "channels",
    "codec",
    "container",
    "is_dsd",
    "dsd_rate",
    "album_artist_is_synthetic",
};

// Keys whose members are not optional. Any other key may be missing from the text and leaves its
// member empty, but without one of these the general decoder reports an error.
constexpr std::array<std::string_view, 6> kRequired = {
    "artists", "composers", "genres", "is_compilation", "is_dsd", "album_artist_is_synthetic"};

// Visits the 32 fields in declaration order with (name, member reference).
template <class R, class F>
void for_each_field(R& r, F&& f) {
    // R is deduced as const for the encoder and non-const for the decoders, so one list serves
    // both. Each index must stay paired with its member: a swap between two members of the same
    // type would still compile and would file values under the wrong key.
    f(kFields[0], r.title);
    f(kFields[1], r.album);
    f(kFields[2], r.album_artist);
    f(kFields[3], r.artists);
    f(kFields[4], r.composers);
    f(kFields[5], r.genres);
    f(kFields[6], r.is_compilation);
    f(kFields[7], r.track_number);
    f(kFields[8], r.track_total);
    f(kFields[9], r.disc_number);
    f(kFields[10], r.disc_total);
    f(kFields[11], r.year);
    f(kFields[12], r.date);
    f(kFields[13], r.original_date);
    f(kFields[14], r.album_sort_title);
    f(kFields[15], r.musicbrainz_recording_id);
    f(kFields[16], r.musicbrainz_release_id);
    f(kFields[17], r.musicbrainz_release_group_id);
    f(kFields[18], r.replaygain_track_gain);
    f(kFields[19], r.replaygain_track_peak);
    f(kFields[20], r.replaygain_album_gain);
    f(kFields[21], r.replaygain_album_peak);
    f(kFields[22], r.r128_track_gain);
    f(kFields[23], r.duration_ms);
    f(kFields[24], r.sample_rate);
    f(kFields[25], r.bit_depth);
    f(kFields[26], r.channels);
    f(kFields[27], r.codec);
    f(kFields[28], r.container);
    f(kFields[29], r.is_dsd);
    f(kFields[30], r.dsd_rate);
    f(kFields[31], r.album_artist_is_synthetic);
}

// Appends raw as a quoted JSON string. Invalid UTF-8 is repaired first, so the output is valid
// text whatever bytes the tag held; repaired is declared outside the branch because raw goes on
// viewing it through the loop.
void write_string(std::string& out, std::string_view raw) {
    std::string repaired;
    if (!identity::is_valid_utf8(raw)) {
        repaired = db::lossy_utf8(raw);
        raw = repaired;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (char c : raw) {
        auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (u < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[u >> 4]);
                    out.push_back(kHex[u & 0xF]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

void write_value(std::string& out, bool v) {
    out += v ? "true" : "false";
}
void write_value(std::string& out, const std::vector<std::string>& v) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out.push_back(',');
        write_string(out, v[i]);
    }
    out.push_back(']');
}
void write_value(std::string& out, const std::optional<std::string>& v) {
    if (v)
        write_string(out, *v);
    else
        out += "null";
}
void write_value(std::string& out, const std::optional<std::int64_t>& v) {
    if (v)
        out += std::to_string(*v);
    else
        out += "null";
}
void write_value(std::string& out, const std::optional<double>& v) {
    // format_double writes "null" for NaN and infinities.
    if (v)
        out += core::format_double(*v);
    else
        out += "null";
}

// Picks the JSON conversion by member type. The primary template has no body, so a record member
// of a new type stops the build until it gets a specialisation here.
template <class T>
struct Decoder;
template <>
struct Decoder<std::vector<std::string>> {
    static core::Result<std::vector<std::string>> run(const core::Json& v) {
        return core::decode_json<std::vector<std::string>>(v);
    }
};
template <>
struct Decoder<bool> {
    static core::Result<bool> run(const core::Json& v) { return core::decode_bool(v); }
};
template <>
struct Decoder<std::optional<std::string>> {
    static core::Result<std::optional<std::string>> run(const core::Json& v) {
        return core::decode_json<std::optional<std::string>>(v);
    }
};
template <>
struct Decoder<std::optional<std::int64_t>> {
    static core::Result<std::optional<std::int64_t>> run(const core::Json& v) {
        return core::decode_json<std::optional<std::int64_t>>(v);
    }
};
template <>
struct Decoder<std::optional<double>> {
    static core::Result<std::optional<double>> run(const core::Json& v) {
        return core::decode_json<std::optional<double>>(v);
    }
};

// The writer's own form read straight into a record: the 32 keys in
// declaration order, compact, each value of its member's type. Anything
// else, or a value the JSON reader would read another way or refuse (a
// surrogate escape, "-0", an integer past 64 bits, invalid UTF-8), leaves it
// to that reader, so that what is accepted, and every error, stays the same.
class CanonicalReader {
  public:
    // Keeps only a view, so the text must outlive the reader.
    explicit CanonicalReader(std::string_view text) : s_(text) {}

    // On false, out may be partly filled and has to be thrown away. Text left over after the
    // closing brace also counts as a mismatch.
    bool read(StagedTrackTags& out) {
        if (!take('{')) return false;
        bool ok = true;
        bool first = true;
        for_each_field(out, [&](std::string_view key, auto& member) {
            if (!ok) return;
            // The && chain consumes the text strictly left to right and stops at the first
            // mismatch; ok then turns the remaining visits into no-ops, since for_each_field
            // itself cannot be left early.
            ok = (first || take(',')) && take('"') && take_word(key) && take('"') && take(':') &&
                 value(member);
            first = false;
        });
        return ok && take('}') && pos_ == s_.size();
    }

  private:
    std::string_view s_;
    std::size_t pos_ = 0;

    // take and take_word move the position only on a match, so a caller can try one alternative
    // after another without rewinding.
    bool take(char c) {
        if (pos_ >= s_.size() || s_[pos_] != c) return false;
        ++pos_;
        return true;
    }
    bool take_word(std::string_view w) {
        if (s_.substr(pos_, w.size()) != w) return false;
        pos_ += w.size();
        return true;
    }
    bool at(char c) const { return pos_ < s_.size() && s_[pos_] == c; }

    bool value(bool& v) {
        if (take_word("true")) {
            v = true;
            return true;
        }
        v = false;
        return take_word("false");
    }
    bool value(std::optional<std::string>& v) {
        if (take_word("null")) {
            v.reset();
            return true;
        }
        v.emplace();
        return string(*v);
    }
    bool value(std::vector<std::string>& v) {
        v.clear();
        if (!take('[')) return false;
        if (take(']')) return true;
        do {
            // string() appends, hence the fresh empty element for each item. A comma must be
            // followed by another quoted string, so a list ending in a comma is refused.
            if (!string(v.emplace_back())) return false;
        } while (take(','));
        return take(']');
    }
    // The JSON reader's integer: digits without fraction or exponent.
    bool integer_text(std::string_view& text) {
        // On failure the position may already have moved past the sign and digits; a caller that
        // wants to try another reading must restore it itself.
        const std::size_t start = pos_;
        take('-');
        if (take('0')) {
        } else if (pos_ < s_.size() && s_[pos_] >= '1' && s_[pos_] <= '9') {
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        } else {
            return false;
        }
        // A digit here can only follow a leading zero, so "07" is refused, while "6.25" and "6e2"
        // are turned away as non-integers.
        if (at('.') || at('e') || at('E') || (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'))
            return false;
        text = s_.substr(start, pos_ - start);
        return text != "-0";
    }
    bool value(std::optional<std::int64_t>& v) {
        if (take_word("null")) {
            v.reset();
            return true;
        }
        std::string_view text;
        if (!integer_text(text)) return false;
        std::int64_t n = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), n);
        // A number that does not fit in 64 bits is refused here, which sends the whole record to
        // the JSON reader.
        if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return false;
        v = n;
        return true;
    }
    bool value(std::optional<double>& v) {
        if (take_word("null")) {
            v.reset();
            return true;
        }
        const std::size_t start = pos_;
        std::string_view text;
        if (integer_text(text)) {
            // Read as the JSON reader reads an integer, then widened.
            std::int64_t n = 0;
            auto r = std::from_chars(text.data(), text.data() + text.size(), n);
            if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return false;
            v = static_cast<double>(n);
            return true;
        }
        // Back to the start of the number, as integer_text has consumed part of it. For "-6.25" it
        // stopped at the point; the scan below then takes the sign, "6" and ".25", and from_chars
        // converts the full span.
        pos_ = start;
        take('-');
        if (!take('0')) {
            if (!(pos_ < s_.size() && s_[pos_] >= '1' && s_[pos_] <= '9')) return false;
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        }
        // Reports whether at least one digit was taken, so that "1." and "1e+" are refused.
        auto digits = [&] {
            const std::size_t from = pos_;
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
            return pos_ > from;
        };
        if (take('.') && !digits()) return false;
        if (take('e') || take('E')) {
            if (!take('+')) take('-');
            if (!digits()) return false;
        }
        const char* b = s_.data() + start;
        const char* e = s_.data() + pos_;
        double d = 0;
        auto r = std::from_chars(b, e, d);
        // The grammar was checked above because from_chars is looser than JSON: it would accept
        // "1." or "007". An out-of-range value such as 1e999 fails here.
        if (r.ec != std::errc() || r.ptr != e || !std::isfinite(d)) return false;
        v = d;
        return true;
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Appends to out run by run: plain bytes up to a quote, backslash or control byte are copied
    // in one piece, then the stopping byte is handled. The contents a\nb, with the escape written
    // out, give run "a", a newline byte, then run "b".
    bool string(std::string& out) {
        if (!take('"')) return false;
        for (;;) {
            const std::size_t from = pos_;
            while (pos_ < s_.size()) {
                // Without the unsigned cast, bytes from 0x80 up would be negative where char is
                // signed and would pass for control bytes.
                const auto c = static_cast<unsigned char>(s_[pos_]);
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++pos_;
            }
            const std::string_view run = s_.substr(from, pos_ - from);
            // Checking each run alone is enough: runs end only at ASCII bytes or at the end of the
            // text, so a valid multi-byte sequence is never cut in two.
            if (!core::is_valid_utf8(run)) return false;
            out.append(run);
            if (take('"')) return true;
            // A raw control byte or the end of the text stops the run too, and both are refused
            // here, as neither is a backslash.
            if (!take('\\') || pos_ >= s_.size()) return false;
            const char e = s_[pos_++];
            if (const auto byte = core::json_escaped_byte(e)) {
                out.push_back(*byte);
                continue;
            }
            switch (e) {
                case 'u': {
                    if (s_.size() - pos_ < 4) return false;
                    std::uint32_t cp = 0;
                    for (int i = 0; i < 4; ++i) {
                        const int h = hex(s_[pos_++]);
                        if (h < 0) return false;
                        // Builds the code point one hex digit at a time: 00e9 goes 0, 0, 14, then
                        // 14 * 16 + 9 = 233, which is appended as two UTF-8 bytes.
                        cp = cp * 16 + static_cast<std::uint32_t>(h);
                    }
                    // Surrogates, paired or not, are the JSON reader's.
                    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
                    core::append_utf8(out, static_cast<char32_t>(cp));
                    break;
                }
                default:
                    return false;
            }
        }
    }
};

// The general path, for text in any key order or spacing. A value of the wrong type is reported
// before a missing required key, because all members are decoded before the required ones are
// checked.
core::Result<StagedTrackTags> decode_through_json(std::string_view text) {
    auto parsed = core::parse_json(text);
    if (!parsed) return std::unexpected(parsed.error());
    const core::Json& v = *parsed;
    auto rr = core::RecordReader::open(v, "struct StagedTrackTags",
                                       std::span<const std::string_view>(kFields.data(), kFields.size()));
    if (!rr) return std::unexpected(rr.error());
    StagedTrackTags out;
    core::Status status;
    for_each_field(out, [&](std::string_view key, auto& member) {
        // Keeps the first error: once status has failed, later fields are skipped and cannot
        // overwrite it.
        if (!status) return;
        const core::Json* m = rr->find(key);
        // Absence is not judged here; the member keeps its default, and the loop over the required
        // keys decides whether that is an error.
        if (!m) return;
        using V = std::decay_t<decltype(member)>;
        auto r = Decoder<V>::run(*m);
        if (!r) {
            status = std::unexpected(r.error());
            return;
        }
        member = std::move(*r);
    });
    if (!status) return std::unexpected(status.error());
    for (std::string_view key : kFields) {
        bool required = false;
        for (auto k : kRequired) required = required || k == key;
        if (required && !rr->find(key)) return std::unexpected(rr->missing(key));
    }
    return out;
}

}  // namespace

// Written directly (not through a JSON value): one staged record per file
// read, so the encoder is on the scan's hot path.
std::string encode_staged_track_tags(const StagedTrackTags& t) {
    std::string out;
    // Room for a typical record up front, to spare regrowth; longer ones still grow the string.
    out.reserve(768);
    out.push_back('{');
    bool first = true;
    // Every field is written, empty ones as null or [], because CanonicalReader expects all keys
    // in this order. A record with only a title starts {"title":"A","album":null, and so on.
    for_each_field(t, [&](std::string_view key, const auto& v) {
        if (!first) out.push_back(',');
        first = false;
        out.push_back('"');
        out.append(key);
        out += "\":";
        write_value(out, v);
    });
    out.push_back('}');
    return out;
}

core::Result<StagedTrackTags> decode_staged_track_tags(std::string_view text) {
    StagedTrackTags out;
    // A failed fast read is not an error in itself. The general decoder starts again from the
    // beginning with a record of its own, so nothing half read leaks into the result.
    if (CanonicalReader(text).read(out)) return out;
    return decode_through_json(text);
}

db::LibStatus stage_track_tags(db::Database& conn, std::int64_t file_id, std::int64_t folder_id,
                               const StagedTrackTags& tags) {
    const std::string json = encode_staged_track_tags(tags);
    // json stays alive in this scope until the write returns, as its text is bound without a copy
    // further down.
    const EncodedStagedTags row{file_id, folder_id, json};
    return stage_encoded_track_tags(conn, std::span(&row, 1));
}

namespace {

// Builds the upsert for a given number of rows, four numbered parameters each: two rows give (?1,
// ?2, ?3, ?4), (?5, ?6, ?7, ?8). Staging a file again replaces its folder, text and timestamp
// instead of adding a second row.
std::string staged_upsert_sql(std::size_t rows) {
    std::string values;
    for (std::size_t i = 0; i < rows; ++i)
        values +=
            fmt::format("{}(?{}, ?{}, ?{}, ?{})", i ? ", " : "", 4 * i + 1, 4 * i + 2, 4 * i + 3, 4 * i + 4);
    return "INSERT INTO staged_tags (file_id, folder_id, tags_json, created_at) VALUES " + values +
           " ON CONFLICT(file_id) DO UPDATE SET folder_id = excluded.folder_id, tags_json = "
           "excluded.tags_json, created_at = excluded.created_at";
}

}  // namespace

db::LibStatus stage_encoded_track_tags(db::Database& conn, std::span<const EncodedStagedTags> rows) {
    static const db::RowGroupTexts kTexts(staged_upsert_sql);
    // One timestamp for all rows of the call. It is bound as borrowed text, so it has to live
    // until write has returned.
    const std::string now = db::now_timestamp_text();
    auto written = kTexts.write(
        conn, rows.size(), [&](db::CachedStatement& st, std::size_t k, std::size_t slot) -> db::SqlStatus {
            const auto& r = rows[k];
            // k picks the row in the span, slot its place within the current statement. Parameters
            // count from 1, so slot 0 starts at ?1 and slot 2 at ?9.
            const int at = static_cast<int>(4 * slot + 1);
            // The three binds run in order while the list is built, before any is checked; the
            // loop then returns the first failure.
            for (auto b : {st.bind(at, r.file_id), st.bind(at + 1, r.folder_id),
                           st.bind_text_borrowed(at + 2, r.json)})
                if (!b) return b;
            return st.bind_text_borrowed(at + 3, now);
        });
    if (!written) return db::sql_fail(written.error());
    return {};
}

}  // namespace velmora::engine::tags
