/*
 * Brings names from the catalog and from outside answers to one plain form, scores how well they
 * agree and picks the best candidate. Candidate lists are taken out of an answer by
 * mirror_result_list or streaming_album_items; the best_* functions score their entries through
 * name_match_score, and best_of keeps the winner together with its score. A weak match is returned
 * too, so the score is what tells a caller how far to rely on it. JSON is checked for its type
 * before it is read, so a missing or oddly typed member counts as absent.
 */
#include "library/enrichment/enrichment_matching.hpp"

#include <array>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "core/text.hpp"
#include "engine/identity/text_util.hpp"

namespace velmora::library {

namespace {

std::string trimmed(std::string_view s) {
    return std::string(core::trim_unicode(s));
}

// The member's trimmed text when it is a string that is not blank.
std::optional<std::string> text_member(const core::Json& v, const char* key) {
    if (!v.is_object()) return std::nullopt;
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    std::string t = trimmed(it->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return t;
}

// The pointer leads into `v` and holds only while `v` lives unchanged. A member that is JSON null
// still gives a non-null pointer.
const core::Json* member(const core::Json& v, const char* key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

// Copies the elements, so the list outlives the answer it came from; a null pointer or a non-array
// gives an empty list.
std::vector<core::Json> elements(const core::Json* v) {
    if (!v || !v->is_array()) return {};
    return std::vector<core::Json>(v->begin(), v->end());
}

template <class Score>
std::optional<ScoredChoice> best_of(const std::vector<core::Json>& candidates, Score score) {
    std::optional<ScoredChoice> best;
    for (const auto& c : candidates) {
        const std::uint32_t s = score(c);
        // Ties go to the later candidate.
        if (!best || s >= best->score) best = ScoredChoice{s, c};
    }
    // A best score of 0 means that nothing agreed, which counts as no match, just like an empty
    // list.
    if (!best || best->score == 0) return std::nullopt;
    return best;
}

// Each term is rounded down on its own: title 92 and artist 80 give 50 + 36 = 86. A full title
// match with no artist agreement still reaches 55.
std::uint32_t combined(std::uint32_t title, std::uint32_t artist) {
    return 55 * title / 100 + 45 * artist / 100;
}

std::string title_of(const core::Json& c) {
    const core::Json* t = member(c, "title");
    return t && t->is_string() ? trimmed(t->get_ref<const std::string&>()) : std::string();
}

}  // namespace

std::string now_rfc3339() {
    const auto now = std::chrono::system_clock::now();
    // floor rounds towards the past, so the remainder is never negative and stays below one
    // second.
    const auto secs = std::chrono::floor<std::chrono::seconds>(now);
    // The fraction takes the shortest group of three digits that loses nothing: 120000000 ns
    // prints as .120 and 120500000 ns as .120500.
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
    const std::time_t t = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
    // gmtime_r fills the caller's own struct, so jobs on several threads do not share a static
    // buffer.
    gmtime_r(&t, &tm);
    std::string frac;
    if (nanos % 1'000'000'000 != 0) {
        if (nanos % 1'000'000 == 0)
            frac = fmt::format(".{:03}", nanos / 1'000'000);
        else if (nanos % 1'000 == 0)
            frac = fmt::format(".{:06}", nanos / 1'000);
        else
            frac = fmt::format(".{:09}", nanos);
    }
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

// The order of `keys` is the priority: a blank or non-string value falls through to the next key.
std::optional<std::string> first_trimmed_string(const core::Json& value,
                                                const std::vector<std::string>& keys) {
    for (const auto& k : keys)
        if (auto t = text_member(value, k.c_str())) return t;
    return std::nullopt;
}

// Reads just the four leading digits, so "1997-05-20" gives 1997 while "97" and "May 1997" give
// nothing.
std::optional<std::int32_t> year_from_date(std::string_view text) {
    const std::string_view t = core::trim_unicode(text);
    if (t.size() < 4) return std::nullopt;
    std::int32_t year = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
        year = year * 10 + (t[i] - '0');
    }
    return year;
}

bool looks_like_uuid(std::string_view text) {
    const std::string_view t = core::trim_unicode(text);
    if (t.size() != 36) return false;
    int hyphens = 0;
    for (char c : t) {
        if (c == '-')
            ++hyphens;
        else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return hyphens == 4;
}

// Finds the words anywhere in the lowered text, also inside longer ones: "bandleader" passes on
// "band". Entries in the table must be lower case or they can never match.
bool is_musician_description(std::string_view text) {
    static constexpr std::array<std::string_view, 17> kWords = {"musician",        "band",
                                                                "singer",          "composer",
                                                                "guitarist",       "drummer",
                                                                "pianist",         "orchestra",
                                                                "rapper",          "vocalist",
                                                                "songwriter",      "dj",
                                                                "record producer", "singer-songwriter",
                                                                "musical group",   "rock group",
                                                                "pop group"};
    const std::string lower = engine::identity::unicode_lower(text);
    for (auto w : kWords)
        if (lower.find(w) != std::string::npos) return true;
    return false;
}

std::vector<core::Json> mirror_result_list(const core::Json* value, std::string_view kind) {
    if (!value) return {};
    if (value->is_array()) return elements(value);
    if (!value->is_object()) return {};
    // A string_view need not end in a null character, so the key is copied to get a C string that
    // lives through the loop.
    const std::string wanted(kind);
    // The caller's kind is tried first, then the fixed names. The first array found is the answer
    // even when it is empty.
    for (const char* key : {wanted.c_str(), "artists", "releases", "release-groups", "results"}) {
        const core::Json* m = member(*value, key);
        if (m && m->is_array()) return elements(m);
    }
    return {};
}

// Takes "albums" either as the list itself or as an object that holds the list under "items".
std::vector<core::Json> streaming_album_items(const core::Json& value) {
    const core::Json* albums = member(value, "albums");
    if (albums && albums->is_array()) return elements(albums);
    if (albums) return elements(member(*albums, "items"));
    return {};
}

// Example: "The Go-Go's" becomes "gogos". Removed marks join their neighbours instead of leaving a
// blank, so "Jay-Z" gives "jayz", which differs from "jay z".
std::string normalize_match_text(std::string_view text) {
    std::string s = engine::identity::unicode_lower(text);
    if (s.size() > 3 && s.starts_with("the ")) s.erase(0, 4);
    std::string kept;
    kept.reserve(s.size());
    for (char c : s)
        if (c != '\'' && c != '-' && c != '.' && c != '`') kept.push_back(c);
    // Split on Unicode white space and join the pieces with one blank.
    std::string out;
    // A blank is written only between two finished pieces, so leading, trailing and repeated white
    // space leaves no trace.
    std::string piece;
    for (std::size_t i = 0; i < kept.size();) {
        char32_t cp = 0;
        const std::size_t n = core::utf8_decode(kept, i, cp);
        if (n != 0 && core::is_unicode_space(cp)) {
            if (!piece.empty()) {
                if (!out.empty()) out.push_back(' ');
                out += piece;
                piece.clear();
            }
            i += n;
            continue;
        }
        // A decoded length of 0 would stall the loop; that byte is copied as it stands and the
        // index moves on by one.
        const std::size_t len = n == 0 ? 1 : n;
        piece.append(kept, i, len);
        i += len;
    }
    // The last piece has no white space after it to flush it, so it is added here.
    if (!piece.empty()) {
        if (!out.empty()) out.push_back(' ');
        out += piece;
    }
    return out;
}

std::uint32_t name_match_score(std::string_view a, std::string_view b) {
    // Without this test two missing names would compare equal and score 100.
    if (a.empty() || b.empty()) return 0;
    const std::string na = normalize_match_text(a);
    const std::string nb = normalize_match_text(b);
    if (na == nb) return 100;
    const std::string& shorter = na.size() <= nb.size() ? na : nb;
    const std::string& longer = na.size() <= nb.size() ? nb : na;
    if (longer.find(shorter) == std::string::npos) return 0;
    // The ratio counts bytes of the normalised names. "abbey road" in "abbey road ii" is 10/13,
    // about 0.77, and scores 92; in "abbey road live" it is 10/15, about 0.67, and scores 80.
    const double r = static_cast<double>(shorter.size()) / static_cast<double>(longer.size());
    return r > 0.7 ? 92 : 80;
}

// The best entry decides, so a release credited to several artists matches on any one of them.
std::uint32_t artist_credit_score(const core::Json& release, std::string_view artist) {
    const core::Json* credits = member(release, "artist-credit");
    // The second spelling is tried only when the first key is absent, not when it holds something
    // other than an array.
    if (!credits) credits = member(release, "artist_credit");
    if (!credits || !credits->is_array()) return 0;
    std::uint32_t best = 0;
    for (const auto& entry : *credits) {
        std::string name;
        if (const core::Json* a = member(entry, "artist"); a && text_member(*a, "name"))
            name = *text_member(*a, "name");
        else if (auto own = text_member(entry, "name"))
            name = *own;
        // An entry can carry both the artist's own name and the name as credited; both are scored,
        // so either form can match. With neither, the empty name scores 0.
        best = std::max(best, name_match_score(artist, name));
        if (auto own = text_member(entry, "name")) best = std::max(best, name_match_score(artist, *own));
    }
    return best;
}

// A named single "artist" decides alone, even with a score of 0; the "artists" list is read only
// when that name is missing.
std::uint32_t streaming_artist_score(const core::Json& item, std::string_view artist) {
    if (const core::Json* a = member(item, "artist"))
        if (auto name = text_member(*a, "name")) return name_match_score(artist, *name);
    std::uint32_t best = 0;
    for (const auto& e : elements(member(item, "artists")))
        if (auto name = text_member(e, "name")) best = std::max(best, name_match_score(artist, *name));
    return best;
}

std::optional<ScoredChoice> best_release_match(std::string_view title, std::string_view artist,
                                               const std::vector<core::Json>& candidates) {
    return best_of(candidates, [&](const core::Json& c) {
        return combined(name_match_score(title, title_of(c)), artist_credit_score(c, artist));
    });
}

// Weighs title and artist as best_release_match does, so the two scores can be compared.
std::optional<ScoredChoice> best_streaming_album_match(std::string_view title, std::string_view artist,
                                                       const std::vector<core::Json>& items) {
    return best_of(items, [&](const core::Json& c) {
        return combined(name_match_score(title, title_of(c)), streaming_artist_score(c, artist));
    });
}

// The name alone decides, so a returned score is 80, 92 or 100; a candidate without a name scores
// 0 and cannot be chosen.
std::optional<ScoredChoice> best_artist_match(std::string_view artist,
                                              const std::vector<core::Json>& candidates) {
    return best_of(candidates, [&](const core::Json& c) {
        return name_match_score(artist, text_member(c, "name").value_or(""));
    });
}

}  // namespace velmora::library
