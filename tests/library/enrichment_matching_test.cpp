// The enrichment jobs' name comparison, candidate choice and answer readers.
#include <gtest/gtest.h>

#include "library/enrichment/enrichment_matching.hpp"

namespace velmora::library::test {
namespace {

using core::Json;

// Pairs of raw and normalised text. Letters are lowercased beyond ASCII too ("Ärger" gives
// "ärger"), and punctuation is dropped without leaving a space, so "a-ha" gives "aha". A leading
// "The" goes only when a word follows it: "THE" alone stays "the". The no-break space in the Sigur
// Rós row has to come out as a plain space.
TEST(EnrichmentMatchingTest, NamesNormaliseAndScore) {
    struct N {
        const char* in;
        const char* out;
    } norms[] = {{"The Beatles", "beatles"},          {"R.E.M.", "rem"},
                 {"Guns N' Roses", "guns n roses"},   {"a-ha", "aha"},
                 {"  Sigur\u00a0Rós  ", "sigur rós"}, {"THE", "the"},
                 {"Ärger `Band`", "ärger band"},      {"...", ""}};
    for (const auto& n : norms) EXPECT_EQ(normalize_match_text(n.in), n.out) << n.in;
    // Equal normalised names score 100 and one name contained in the other scores 80, but "Abbey
    // Roads" contains "Abbey Road" and still gets 92, so containment is not a ceiling. An argument
    // that is empty from the start scores 0, while "..." becomes empty only by normalising and can
    // still reach 80 or 100.
    struct S {
        const char* a;
        const char* b;
        std::uint32_t score;
    } scores[] = {
        {"The Beatles", "beatles", 100},
        {"Abbey Road", "Abbey Road (Remastered)", 80},
        {"Abbey Road", "Abbey Roads", 92},
        {"Kid A", "Amnesiac", 0},
        {"", "x", 0},
        {"...", "!!!", 80},
        {"...", "--", 100},
    };
    for (const auto& s : scores) EXPECT_EQ(name_match_score(s.a, s.b), s.score) << s.a << " / " << s.b;
}

TEST(EnrichmentMatchingTest, TheBestCandidateWinsAndTiesGoToTheLaterOne) {
    // The rows mix the accepted answer shapes: "artist-credit" or "artist_credit", with the name
    // inside "artist" or beside it. In row 3 the inner name is blank, so the outer "the beatles"
    // has to be used.
    const Json releases = Json::parse(R"J([
        {"id": "1", "title": "Abbey Road", "artist-credit": [{"artist": {"name": "Beatles"}}]},
        {"id": "2", "title": "Abbey Road (Super Deluxe)", "artist-credit": [{"name": "The Beatles"}]},
        {"id": "3", "title": "abbey road", "artist_credit": [{"artist": {"name": " "}, "name": "the beatles"}]},
        {"id": "4", "title": "Let It Be", "artist-credit": [{"artist": {"name": "The Beatles"}}]}
    ])J");
    auto best = best_release_match("Abbey Road", "The Beatles", {releases.begin(), releases.end()});
    ASSERT_TRUE(best);
    EXPECT_EQ(best->score, 100u);
    // Rows 1 and 3 both score 100, so the order of the list decides and the later row replaces the
    // earlier one.
    EXPECT_EQ(best->candidate["id"], "3");
    // Title 80 (44) + artist 100 (45).
    auto second = best_release_match("Abbey Road", "The Beatles", {releases[1]});
    EXPECT_EQ(second->score, 89u);
    // With no acceptable candidate, or no candidates at all, the result is an empty optional and
    // not a low score.
    EXPECT_FALSE(best_release_match("Unknown", "Nobody", {releases.begin(), releases.end()}));
    EXPECT_FALSE(best_release_match("Abbey Road", "The Beatles", {}));

    const Json items = Json::parse(R"({"albums": {"items": [
        {"title": "OK Computer", "artists": [{"name": "Radiohead"}]},
        {"title": "OK Computer", "artist": {"name": "Radiohead"}, "artists": [{"name": "Nobody"}]}
    ]}})");
    auto list = streaming_album_items(items);
    ASSERT_EQ(list.size(), 2u);
    auto album = best_streaming_album_match("OK Computer", "Radiohead", list);
    ASSERT_TRUE(album);
    EXPECT_EQ(album->score, 100u);
    // Only the second item has "artist". It reaches 100 and wins the tie because that object is
    // preferred to "artists", which names Nobody here.
    EXPECT_TRUE(album->candidate.contains("artist"));

    // The numeric name must be passed over without an exception.
    const Json artists =
        Json::parse(R"({"artists": [{"name": "Sigur Ros"}, {"name": "sigur ros"}, {"name": 7}]})");
    auto artist = best_artist_match("Sigur Ros", mirror_result_list(&artists, "artists"));
    ASSERT_TRUE(artist);
    EXPECT_EQ(artist->candidate["name"], "sigur ros");
}

TEST(EnrichmentMatchingTest, AnswerReadersAndFieldTests) {
    // "a" is not a string and "b" is blank, so the reader skips both and returns "c" trimmed.
    const Json v = Json::parse(R"({"a": 1, "b": "  ", "c": " text ", "releases": "no", "results": [1, 2]})");
    EXPECT_EQ(first_trimmed_string(v, {"a", "b", "c"}), "text");
    EXPECT_EQ(first_trimmed_string(v, {"a", "b"}), std::nullopt);
    // "releases" holds a string here, so the two entries come from the "results" array instead.
    EXPECT_EQ(mirror_result_list(&v, "releases").size(), 2u);
    EXPECT_TRUE(mirror_result_list(nullptr, "releases").empty());
    // A top-level array is itself the list, whatever key is asked for.
    const Json arr = Json::array({1});
    EXPECT_EQ(mirror_result_list(&arr, "x").size(), 1u);

    for (auto [text, year] :
         std::initializer_list<std::pair<const char*, std::optional<std::int32_t>>>{{" 1999-01-02", 1999},
                                                                                    {"2024", 2024},
                                                                                    {"199", std::nullopt},
                                                                                    {"+1999", std::nullopt},
                                                                                    {"19a9", std::nullopt}}) {
        EXPECT_EQ(year_from_date(text), year) << text;
    }
    // Spaces around the text are ignored and hyphens may stand anywhere, but 32 hex digits are
    // needed. The last refused text is 36 characters long like a normal UUID, yet has 33 digits.
    EXPECT_TRUE(looks_like_uuid(" b10bbbfc-cf9e-42e0-be17-e2c3e1d2600d "));
    EXPECT_TRUE(looks_like_uuid("----b10bbbfccf9e42e0be17e2c3e1d2600d"));
    EXPECT_FALSE(looks_like_uuid("b10bbbfc-cf9e-42e0-be17-e2c3e1d2600g"));
    EXPECT_FALSE(looks_like_uuid("b10bbbfc-cf9e-42e0-be17e2c3e1d2600d0"));
    EXPECT_TRUE(is_musician_description("English rock BAND"));
    EXPECT_TRUE(is_musician_description("American DJ and record producer"));
    EXPECT_FALSE(is_musician_description("French painter"));

    // 2025-01-31T12:00:00[.fff[fff[fff]]]+00:00
    const std::string now = now_rfc3339();
    ASSERT_TRUE(now.ends_with("+00:00")) << now;
    EXPECT_EQ(now.substr(4, 1) + now.substr(7, 1) + now.substr(10, 1) + now.substr(13, 1) + now.substr(16, 1),
              "--T::");
    // 19 is the length of the date and time up to the seconds, 6 that of "+00:00". What remains is
    // the fraction with its dot, so milliseconds give 4.
    const std::size_t fraction = now.size() - 19 - 6;
    EXPECT_TRUE(fraction == 0 || fraction == 4 || fraction == 7 || fraction == 10) << now;
}

}  // namespace
}  // namespace velmora::library::test
