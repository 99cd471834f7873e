/*
 * Builds and compares the text key that tells album rows apart, and answers the database questions
 * that go with it. A key is made by splitting a disc suffix off the title, picking a year from the
 * pressing fields and joining six fields in a fixed order; the comparison splits keys back by that
 * same order. Keys are stored in albums.identity_key, so a change to the folding, the order or a
 * default makes new keys differ from stored ones. The title helpers add and remove the " (Disc N)"
 * text that the key code parses.
 */
#include "engine/identity/identity_key.hpp"

#include <array>
#include <vector>

#include "core/text.hpp"
#include "engine/db/stable_ids.hpp"
#include "engine/identity/text_util.hpp"

namespace velmora::engine::identity {

namespace {

constexpr std::string_view kDiscMarker = " (Disc ";

// Last " (Disc N)" of t with a non-empty base and a number; (base, n).
std::optional<std::pair<std::string, std::int64_t>> last_disc_suffix(std::string_view t) {
    // The match is case-sensitive, and text after the closing bracket is ignored: "Live (Disc 2)
    // Extra" gives ("Live", 2).
    auto at = t.rfind(kDiscMarker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view base = core::trim_unicode(t.substr(0, at));
    if (base.empty()) return std::nullopt;
    std::string_view rest = t.substr(at + kDiscMarker.size());
    auto close = rest.find(')');
    if (close == std::string_view::npos) return std::nullopt;
    auto n = core::parse_int_plus<std::int64_t>(core::trim_unicode(rest.substr(0, close)));
    if (!n) return std::nullopt;
    return std::make_pair(std::string(base), *n);
}

bool ends_with_ascii_ci(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    return ascii_lower(s.substr(s.size() - suffix.size())) == ascii_lower(suffix);
}

}  // namespace

// The same folding as the stable-identifier fingerprints.
std::string normalize_identity_text(std::string_view text) {
    return db::normalize_fingerprint_text(text);
}

// Disc 1 is refused, so "Live (Disc 1)" keeps its whole title in the key.
std::optional<std::pair<std::string, std::int64_t>> parse_disc_suffix(std::string_view title) {
    auto s = last_disc_suffix(core::trim_unicode(title));
    if (!s || s->second < 2) return std::nullopt;
    return s;
}

std::optional<std::int64_t> year_prefix(std::string_view text) {
    std::string_view t = core::trim_unicode(text);
    // Four characters, all ASCII.
    if (t.size() < 4) return std::nullopt;
    // Checking for ASCII makes four bytes equal four characters, so the cut below cannot split a
    // UTF-8 sequence. "1997-05-20" gives 1997.
    for (std::size_t i = 0; i < 4; ++i)
        if (static_cast<unsigned char>(t[i]) >= 0x80) return std::nullopt;
    return core::parse_int_plus<std::int64_t>(t.substr(0, 4));
}

// A date that is present but has no readable year falls through to the next source: release_date
// "unknown" with date "1984" gives "1984". With no source left the text is empty.
std::string identity_year_text(std::optional<std::string_view> release_date,
                               std::optional<std::string_view> date, std::optional<std::int64_t> year) {
    std::optional<std::int64_t> y;
    if (release_date) y = year_prefix(*release_date);
    if (!y && date) y = year_prefix(*date);
    if (!y) y = year;
    return y ? std::to_string(*y) : std::string();
}

// Example: "The Wall (Disc 2)", artist 7, disc number 1, PCM, year "1979" and no release group
// give the fields wall, 7, 2, pcm, 1979 and an empty one.
std::string compose_album_identity_key(std::string_view title, std::optional<std::int64_t> album_artist_id,
                                       std::optional<std::int64_t> disc_number, bool is_dsd,
                                       std::string_view year_text,
                                       std::optional<std::string_view> release_group) {
    std::string_view t = core::trim_unicode(title);
    std::string source(t);
    std::optional<std::int64_t> disc = disc_number;
    // The disc in the title overrides the disc_number argument.
    if (auto s = parse_disc_suffix(t)) {
        source = s->first;
        disc = s->second;
    }
    // A missing, zero or negative disc becomes 1, so an untagged album and its first disc share a
    // key.
    std::int64_t d = (disc && *disc >= 1) ? *disc : 1;
    std::string key = normalize_identity_text(source);
    key += kKeySeparator;
    key += album_artist_id ? std::to_string(*album_artist_id) : "0";
    key += kKeySeparator;
    key += std::to_string(d);
    key += kKeySeparator;
    key += is_dsd ? "dsd" : "pcm";
    key += kKeySeparator;
    key += core::trim_unicode(year_text);
    // Written even without a release group, because readers of the key reject one that does not
    // split into six fields.
    key += kKeySeparator;
    if (release_group) key += core::trim_unicode(*release_group);
    return key;
}

std::string album_identity_key(std::string_view title, std::optional<std::int64_t> album_artist_id,
                               std::optional<std::int64_t> disc_number, bool is_dsd,
                               const AlbumPressingFields& p) {
    // The views point into p, which outlives the call below.
    auto opt = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
        if (!s) return std::nullopt;
        return std::string_view(*s);
    };
    return compose_album_identity_key(title, album_artist_id, disc_number, is_dsd,
                                      identity_year_text(opt(p.release_date), opt(p.date), p.year),
                                      opt(p.musicbrainz_release_group_id));
}

// Example: "Gold, Vol. 2 (Disc 3)" loses the disc suffix, then ", Vol. 2", and comes back as
// "gold". Volumes above 3 are left in the title.
std::string compilation_base_title(std::string_view title) {
    std::string t(core::trim_unicode(title));
    for (;;) {
        auto s = last_disc_suffix(t);
        // Unlike parse_disc_suffix this also strips disc 1. Each pass shortens t, so stacked
        // suffixes come off one by one and the loop ends.
        if (!s || s->second < 1) break;
        t = s->first;
    }
    std::string s(core::trim_unicode(t));
    static constexpr std::array<std::string_view, 12> kVolumes = {
        ", Vol. 1", ", Volume 1", " Vol. 1",  " Volume 1",  ", Vol. 2", ", Volume 2",
        " Vol. 2",  " Volume 2",  ", Vol. 3", ", Volume 3", " Vol. 3",  " Volume 3"};
    // Starts over after each cut, so "Hits Volume 1, Vol. 2" is reduced to "Hits". The comma forms
    // precede the plain ones in the table; the comma removal catches spacings such as a comma with
    // two spaces, where just the plain form matches.
    for (bool cut = true; cut;) {
        cut = false;
        for (auto v : kVolumes) {
            if (!ends_with_ascii_ci(s, v)) continue;
            s.resize(s.size() - v.size());
            s = std::string(core::trim_unicode(s));
            while (!s.empty() && s.back() == ',') s.pop_back();
            s = std::string(core::trim_unicode(s));
            cut = true;
            break;
        }
    }
    return normalize_identity_text(s);
}

namespace {

// The fields are views into key and are valid only as long as its text is.
std::vector<std::string_view> key_fields(std::string_view key) {
    std::vector<std::string_view> out;
    for (std::size_t at = 0;;) {
        const auto sep = key.find(kKeySeparator, at);
        out.push_back(key.substr(at, sep == std::string_view::npos ? std::string_view::npos : sep - at));
        if (sep == std::string_view::npos) return out;
        at = sep + 1;
    }
}

}  // namespace

// A key without exactly six fields matches nothing, not even an identical one. The loop starts at
// 1 because the title in field 0 is compared last, and only when any_title is false.
bool same_key_but_disc(std::string_view a, std::string_view b, bool any_title) {
    const auto x = key_fields(a), y = key_fields(b);
    constexpr std::size_t kFields = 6, kDisc = 2;
    if (x.size() != kFields || y.size() != kFields) return false;
    for (std::size_t i = 1; i < kFields; ++i)
        if (i != kDisc && x[i] != y[i]) return false;
    return any_title || x[0] == y[0];
}

// Rows whose tracks are all absent do not count as holders, so a leftover empty album does not
// block a key.
db::SqlResult<bool> key_held_elsewhere(db::Database& conn, std::string_view key, std::int64_t album_id) {
    auto v = conn.query_int(
        "SELECT EXISTS (SELECT 1 FROM albums a WHERE a.identity_key = ?1 AND a.id <> ?2 AND EXISTS (SELECT 1 "
        "FROM tracks t WHERE t.album_id = a.id AND t.status = 'present'))",
        {std::string(key), album_id});
    if (!v) return std::unexpected(v.error());
    return *v != 0;
}

// Applying it twice with one disc changes nothing: "Live" and 3 give "Live (Disc 3)", which is
// then returned as it is. Disc 1 and below add no suffix, matching what parse_disc_suffix refuses.
std::string disc_split_title(std::string_view title, std::int64_t disc) {
    if (disc <= 1) return std::string(title);
    std::string suffix = std::string(kDiscMarker) + std::to_string(disc) + ")";
    if (title.ends_with(suffix)) return std::string(title);
    return std::string(title) + suffix;
}

db::SqlResult<AlbumPressingFields> load_album_pressing_fields(db::Database& conn, std::int64_t album_id) {
    auto st = conn.prepare_cached(
        "SELECT release_date, date, year, musicbrainz_release_group_id FROM albums WHERE id = ?1");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, album_id); !b) return std::unexpected(b.error());
    // Column order in the SELECT must follow the member order of AlbumPressingFields, since the
    // values are placed by position.
    auto fields = one_row(*st, [](auto& row) {
        return AlbumPressingFields{row.opt_text(0), row.opt_text(1), row.opt_int64(2), row.opt_text(3)};
    });
    if (!fields) return std::unexpected(fields.error());
    // An unknown album id is an error here, not a set of empty fields, which would otherwise look
    // like an album without pressing data.
    if (!*fields) return std::unexpected(db::SqliteError{0, db::kNoRowsText});
    return std::move(**fields);
}

// A NULL is_dsd counts as not DSD, and tracks that are not present are ignored.
db::SqlResult<bool> album_has_present_dsd_tracks(db::Database& conn, std::int64_t album_id) {
    auto v = conn.query_int(
        "SELECT EXISTS(SELECT 1 FROM tracks WHERE album_id = ?1 AND status = 'present' AND COALESCE(is_dsd, "
        "0) = 1)",
        {album_id});
    if (!v) return std::unexpected(v.error());
    return *v != 0;
}

// Uses the same conditions as the single-album check, so both must change together. Tracks without
// an album are left out because a NULL is no album id.
db::SqlResult<std::unordered_set<std::int64_t>> albums_with_present_dsd_tracks(db::Database& conn) {
    auto ids = db::query_int_column(conn,
                                    "SELECT DISTINCT album_id FROM tracks WHERE album_id IS NOT NULL AND "
                                    "status = 'present' AND COALESCE(is_dsd, 0) = 1");
    if (!ids) return std::unexpected(ids.error());
    return std::unordered_set<std::int64_t>(ids->begin(), ids->end());
}

}  // namespace velmora::engine::identity
