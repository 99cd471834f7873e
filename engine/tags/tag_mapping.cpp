/*
 * Turns a reader's key/text items into the tag fields of a staged record, then fills gaps from the
 * file's path. Text flows through item_text into small parsers that return an absent value or an
 * empty list rather than fail on unusable input, and parse_tag_items assigns the results.
 * detail::add_derived_items has to run on the items before parse_tag_items, because a total
 * written as "3/12" in the number item is otherwise not seen. apply_path_fallbacks comes last: it
 * acts on the fields still missing and reads the artists and compilation flag set before it.
 */
#include "engine/tags/tag_mapping.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>

#include "core/text.hpp"
#include "engine/scanner/audio_header.hpp"
#include "engine/tags/text_util.hpp"
#include "engine/tags/warn_session.hpp"

namespace velmora::engine::tags {

namespace {

std::optional<std::string> text_field(const TagItems& tag, std::string_view k) {
    return trimmed_tag_text(item_text(tag, k));
}

// Each 32-bit unsigned value fits in the signed 64-bit field, so the conversion loses nothing.
std::optional<std::int64_t> widen(std::optional<std::uint32_t> v) {
    if (!v) return std::nullopt;
    return static_cast<std::int64_t>(*v);
}

bool ascii_ieq(std::string_view a, std::string_view b) {
    return ascii_lower(a) == ascii_lower(b);
}

// Expects a name already trimmed and lower-cased; the comparisons are exact. The prefixes need
// their trailing space: "cd 1" is skipped, "cd1" is not.
bool is_skipped_album_folder(std::string_view name_lower) {
    static constexpr std::string_view kGeneric[] = {"music",
                                                    "media",
                                                    "itunes",
                                                    "movies",
                                                    "tv shows",
                                                    "podcasts",
                                                    "downloads",
                                                    "audiobooks",
                                                    "itunes media",
                                                    "automatic downloads",
                                                    "mobile applications"};
    if (name_lower.starts_with("disc ") || name_lower.starts_with("cd ") || name_lower.starts_with("disk "))
        return true;
    // Catches a disc marker after an album name, so for "album (disc 2)" the search moves on to
    // the parent folder.
    if (name_lower.find("(disc ") != std::string_view::npos ||
        name_lower.find("(cd ") != std::string_view::npos)
        return true;
    for (auto g : kGeneric)
        if (name_lower == g) return true;
    return false;
}

}  // namespace

// The returned view points into the item's own string, so it is valid only while the items are
// neither changed nor destroyed.
std::optional<std::string_view> item_text(const TagItems& tag, std::string_view k) {
    for (const auto& item : tag) {
        if (item.key != k) continue;
        if (!item.text) return std::nullopt;
        return std::string_view(*item.text);
    }
    return std::nullopt;
}

// Blank text becomes absent, which lets the later fallbacks treat an empty tag like a missing one.
std::optional<std::string> trimmed_tag_text(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    auto t = core::trim_unicode(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Splits at each ';', '/' and ',' and drops blank pieces: "A; B / C" gives A, B, C. Order and
// repeats are kept.
std::vector<std::string> split_tag_values(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Runs one step past the last character so that the end of the text closes the final piece
    // like a separator.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ';' || text[i] == '/' || text[i] == ',') {
            auto part = core::trim_unicode(text.substr(start, i - start));
            if (!part.empty()) out.emplace_back(part);
            start = i + 1;
        }
    }
    return out;
}

// Keeps the first of equal values, in input order. Equality is on the trimmed bytes, so "Rock" and
// "rock" both stay.
std::vector<std::string> dedupe_tag_values(const std::vector<std::string>& values) {
    std::vector<std::string> out;
    for (const auto& v : values) {
        auto t = core::trim_unicode(v);
        if (t.empty()) continue;
        if (std::find(out.begin(), out.end(), t) != out.end()) continue;
        out.emplace_back(t);
    }
    return out;
}

// Works in two levels: ';' and ',' separate genres, while a '/' inside one piece may be part of a
// genre's name. "Soul/Funk; Jazz" gives "Funk/Soul" and "Jazz", and "A/B/C" gives three genres.
std::vector<std::string> parse_genres(std::string_view text) {
    std::string_view whole = core::trim_unicode(text);
    if (whole.empty()) return {};
    std::vector<std::string> genres;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= whole.size(); ++i) {
        if (i != whole.size() && whole[i] != ';' && whole[i] != ',') continue;
        std::string_view piece = core::trim_unicode(whole.substr(start, i - start));
        start = i + 1;
        if (piece.empty()) continue;
        if (piece.find('/') == std::string_view::npos) {
            genres.emplace_back(piece);
            continue;
        }
        std::vector<std::string> parts;
        std::size_t ps = 0;
        for (std::size_t j = 0; j <= piece.size(); ++j) {
            if (j != piece.size() && piece[j] != '/') continue;
            auto p = core::trim_unicode(piece.substr(ps, j - ps));
            ps = j + 1;
            if (!p.empty()) parts.emplace_back(p);
        }
        // Exactly two parts of at most 32 bytes each count as one combined genre; anything else
        // with a slash is split into separate genres.
        if (parts.size() == 2 && parts[0].size() <= 32 && parts[1].size() <= 32) {
            // Ordering the pair without regard to case gives "Rock/Pop" and "Pop/Rock" the same
            // text, and means the test below needs to check only one order.
            if (ascii_lower(parts[1]) < ascii_lower(parts[0])) std::swap(parts[0], parts[1]);
            if (ascii_ieq(parts[0], "pop") && ascii_ieq(parts[1], "rock"))
                genres.emplace_back("Pop/Rock");
            else
                genres.push_back(parts[0] + "/" + parts[1]);
        } else {
            for (auto& p : parts) genres.push_back(std::move(p));
        }
    }
    std::vector<std::string> trimmed;
    for (auto& g : genres) {
        auto t = core::trim_unicode(g);
        if (!t.empty()) trimmed.emplace_back(t);
    }
    // Covers the pair written as two genres: "Rock; Pop" becomes the single "Pop/Rock" that
    // "Rock/Pop" also gives.
    if (trimmed.size() == 2) {
        auto a = ascii_lower(trimmed[0]), b = ascii_lower(trimmed[1]);
        if ((a == "pop" && b == "rock") || (a == "rock" && b == "pop")) return {"Pop/Rock"};
    }
    return dedupe_tag_values(trimmed);
}

// Returns the first piece that parses, with '/' and NUL as separators. "3/12" gives 3; blank or
// unparsable pieces are passed over, so "/12" gives 12.
std::optional<std::uint32_t> parse_tag_number_text(std::string_view text) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i != text.size() && text[i] != '/' && text[i] != '\0') continue;
        auto piece = core::trim_unicode(text.substr(start, i - start));
        start = i + 1;
        if (piece.empty()) continue;
        if (auto v = core::parse_int_plus<std::uint32_t>(piece)) return v;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> read_tag_number(const TagItems& tag, std::string_view k) {
    auto t = item_text(tag, k);
    if (!t) return std::nullopt;
    return parse_tag_number_text(*t);
}

// Reads only the first whitespace-separated token, so "-6.50 dB" gives -6.5, while "-6.5dB" is
// rejected because the unit is stuck to the number. The scan below checks the shape before strtod
// converts, since strtod also accepts forms such as hexadecimal.
std::optional<double> parse_gain_value(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    auto tokens = split_ws(*text);
    if (tokens.empty()) return std::nullopt;
    std::string tok(tokens.front());
    std::string lower = ascii_lower(tok);
    std::string_view body = lower;
    bool neg = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        neg = body.front() == '-';
        body.remove_prefix(1);
    }
    if (body == "inf" || body == "infinity") return neg ? -HUGE_VAL : HUGE_VAL;
    if (body == "nan") return std::nan("");
    // Decimal only: digits, optional fraction, optional exponent.
    std::size_t i = 0, digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
    }
    // At least one digit is required on either side of the point: ".5" and "5." pass, "." and a
    // lone sign do not.
    if (digits == 0) return std::nullopt;
    if (i < body.size() && body[i] == 'e') {
        std::size_t j = i + 1;
        if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
        std::size_t ed = 0;
        while (j < body.size() && body[j] >= '0' && body[j] <= '9') ++j, ++ed;
        // An exponent marker without digits, as in "1e", rejects the whole token rather than
        // reading it as 1.
        if (ed == 0) return std::nullopt;
        i = j;
    }
    if (i != body.size()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(tok.c_str(), &end);
    if (end != tok.c_str() + tok.size()) return std::nullopt;
    return v;
}

// Any text other than these four, ignoring ASCII case and outer whitespace, is false; that
// includes "2" and "y".
bool parse_tag_flag(std::string_view text) {
    std::string t = ascii_lower(core::trim_unicode(text));
    return t == "1" || t == "t" || t == "yes" || t == "true";
}

void parse_tag_items(StagedTrackTags& r, const TagItems& tag, const std::filesystem::path& path,
                     TagWarningSession* warnings) {
    // Text reads are guarded one by one: a fault leaves only that field absent.
    auto guarded = [](auto&& f) {
        try {
            f();
        } catch (const std::exception&) {
        }
    };
    guarded([&] { r.title = text_field(tag, key::kTitle); });
    guarded([&] { r.album = text_field(tag, key::kAlbum); });
    guarded([&] { r.album_artist = text_field(tag, key::kAlbumArtist); });
    guarded([&] {
        auto t = item_text(tag, key::kArtist);
        r.artists = t ? split_tag_values(*t) : std::vector<std::string>{};
    });
    guarded([&] {
        auto t = item_text(tag, key::kComposer);
        r.composers = t ? split_tag_values(*t) : std::vector<std::string>{};
    });
    // Unlike the guarded reads, a throw from an unguarded line here skips the rest of this block.
    // Fields assigned earlier keep their values and the ones after it keep their defaults.
    try {
        auto g = item_text(tag, key::kGenre);
        r.genres = g ? parse_genres(*g) : std::vector<std::string>{};
        r.track_number = widen(read_tag_number(tag, key::kTrackNumber));
        r.track_total = widen(read_tag_number(tag, key::kTrackTotal));
        r.disc_number = widen(read_tag_number(tag, key::kDiscNumber));
        r.disc_total = widen(read_tag_number(tag, key::kDiscTotal));
        // The two dates must be read before the year, which falls back on them.
        guarded([&] { r.original_date = text_field(tag, key::kOriginalDate); });
        guarded([&] { r.album_sort_title = text_field(tag, key::kAlbumSort); });
        guarded([&] { r.date = text_field(tag, key::kDate); });
        r.year = widen(read_tag_number(tag, key::kYear));
        // An explicit year wins, then the original date, then the plain date.
        if (!r.year && r.original_date) r.year = scanner::parse_year_digits(*r.original_date);
        if (!r.year && r.date) r.year = scanner::parse_year_digits(*r.date);
        guarded([&] { r.musicbrainz_recording_id = text_field(tag, key::kMbReleaseTrackId); });
        guarded([&] { r.musicbrainz_release_id = text_field(tag, key::kMbAlbumId); });
        guarded([&] { r.musicbrainz_release_group_id = text_field(tag, key::kMbReleaseGroupId); });
        r.replaygain_track_gain = parse_gain_value(item_text(tag, key::kRgTrackGain));
        r.replaygain_track_peak = parse_gain_value(item_text(tag, key::kRgTrackPeak));
        r.replaygain_album_gain = parse_gain_value(item_text(tag, key::kRgAlbumGain));
        r.replaygain_album_peak = parse_gain_value(item_text(tag, key::kRgAlbumPeak));
        r.r128_track_gain = parse_gain_value(item_text(tag, key::kRawR128TrackGain));
        auto flag = item_text(tag, key::kCompilation);
        r.is_compilation = flag ? parse_tag_flag(*flag) : false;
        // The raw item can only turn the flag on: it is consulted when the generic one is absent
        // or false.
        if (!r.is_compilation)
            if (auto raw = item_text(tag, key::kRawTcmp)) r.is_compilation = parse_tag_flag(*raw);
    } catch (const std::exception&) {
        if (warnings)
            warnings->record_tag_warning(kTagReaderParseClass, path.string(),
                                         "tag field read panicked — partial metadata retained");
    }
}

void apply_path_fallbacks(StagedTrackTags& r, const std::filesystem::path& path) {
    if (!r.title) {
        std::string stem = path.stem().string();
        if (path.has_filename() && is_valid_utf8(stem)) r.title = stem;
    }
    if (!r.album) {
        std::optional<std::string> found;
        std::filesystem::path dir = path.parent_path();
        // Climbs from the file's folder past generic and disc folders, at most eight levels. For
        // "/music/Artist/Album/CD 1/x.flac" it skips "CD 1" and takes "Album". A root has no
        // filename, which ends the climb.
        for (int seen = 0; seen < 8 && dir.has_filename(); ++seen) {
            std::string name = dir.filename().string();
            // A name that is not valid UTF-8 ends the climb, so it never reaches the record as an
            // album.
            if (!is_valid_utf8(name)) break;
            std::string lower = ascii_lower(core::trim_unicode(name));
            if (!is_skipped_album_folder(lower)) {
                found = name;
                break;
            }
            dir = dir.parent_path();
        }
        // With no suitable ancestor, the file's own folder is used even if generic:
        // "/music/downloads/x.mp3" gets "downloads". The album stays absent if that folder has no
        // name or an invalid one.
        if (!found) {
            std::filesystem::path own = path.parent_path();
            if (own.has_filename() && is_valid_utf8(own.filename().string())) found = own.filename().string();
        }
        r.album = std::move(found);
    }
    // Must precede the album artist step, which takes the first artist and needs a non-empty list.
    if (r.artists.empty()) r.artists = {"Unknown Artist"};
    // A compilation without an album artist keeps it absent, since one track's artist would not
    // stand for the whole album. The synthetic flag marks a value copied from the artist instead
    // of read from a tag.
    if (!r.album_artist && !r.is_compilation) {
        r.album_artist = r.artists.front();
        r.album_artist_is_synthetic = true;
    }
}

namespace detail {

namespace {

bool has_key(const TagItems& items, std::string_view k) {
    for (const auto& i : items)
        if (i.key == k) return true;
    return false;
}

// An item already present under the target key wins, even one without text. Otherwise the first
// source item is copied, and the source stays in the list.
void add_alias(TagItems& items, std::string_view from, std::string_view to) {
    if (has_key(items, to)) return;
    for (const auto& i : items)
        if (i.key == from) {
            // Appending may reallocate the vector and invalidate the loop's reference, so the
            // function returns at once.
            items.push_back({std::string(to), i.text});
            return;
        }
}

// Takes everything after the first slash: "3/12" adds a total item with text "12", and the number
// item stays unchanged.
void add_total_from_slash(TagItems& items, std::string_view number_key, std::string_view total_key) {
    if (has_key(items, total_key)) return;
    auto t = item_text(items, number_key);
    if (!t) return;
    auto slash = t->find('/');
    if (slash == std::string_view::npos) return;
    // The text is copied into a new string before the append, because the view points into an item
    // that may move when the vector grows.
    items.push_back({std::string(total_key), std::string(t->substr(slash + 1))});
}

// The keys whose items are aliases of generic ones.
constexpr std::string_view kAliasKeys[] = {"TOTALTRACKS", "TOTALDISCS", "ORIGINALYEAR"};

// std::unique removes only adjacent repeats, so the sort has to come first.
std::vector<std::string_view> sorted_read_keys() {
    std::vector<std::string_view> names(std::begin(key::kAll), std::end(key::kAll));
    names.insert(names.end(), std::begin(kAliasKeys), std::end(kAliasKeys));
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

}  // namespace

// The list is built once, on the first call, and lives in a static, so the returned span stays
// valid after the call.
std::span<const std::string_view> read_key_names() {
    static const std::vector<std::string_view> names = sorted_read_keys();
    return names;
}

// Aliases go before slash totals, and neither replaces an existing key. With TOTALTRACKS "10" and
// TRACKNUMBER "3/12" the track total is therefore 10.
void add_derived_items(TagItems& items) {
    add_alias(items, "TOTALTRACKS", key::kTrackTotal);
    add_alias(items, "TOTALDISCS", key::kDiscTotal);
    add_alias(items, "ORIGINALYEAR", key::kOriginalDate);
    add_total_from_slash(items, key::kTrackNumber, key::kTrackTotal);
    add_total_from_slash(items, key::kDiscNumber, key::kDiscTotal);
}

}  // namespace detail

}  // namespace velmora::engine::tags
