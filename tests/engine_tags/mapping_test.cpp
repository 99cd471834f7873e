// Field mapping rules, Various Artists names and the small parsers, as tables.
#include <gtest/gtest.h>

#include "engine/identity/va_names.hpp"
#include "engine/tags/dsd_metadata.hpp"
#include "engine/tags/id3_lenient.hpp"
#include "engine/tags/tag_mapping.hpp"
#include "engine/tags/warn_session.hpp"
#include "support/engine_events.hpp"

namespace velmora::engine::tags {
namespace {

using Strings = std::vector<std::string>;
using identity::compilation_hint_for_folder;
using identity::is_various_artists_name;

TEST(TagMapping, SplittersAndGenres) {
    // A slash splits even inside a name, so this gives three values, while the ampersand below is
    // no separator.
    EXPECT_EQ(split_tag_values("AC/DC; Queen"), (Strings{"AC", "DC", "Queen"}));
    EXPECT_EQ(split_tag_values("Simon & Garfunkel"), (Strings{"Simon & Garfunkel"}));
    EXPECT_EQ(split_tag_values("Artist A; Artist B, Artist C/Artist D").size(), 4u);
    // Blank pieces are dropped, so separators alone give an empty list and not empty strings.
    EXPECT_TRUE(split_tag_values("  ;  ").empty());
    // Rock and Pop as the only two pieces join into one genre in either order, yet "Pop, Rock,
    // Pop" has three pieces and stays two genres. Repeats go and the first occurrence keeps its
    // place.
    std::vector<std::pair<std::string, Strings>> genres = {
        {"Rock / Pop", {"Pop/Rock"}},
        {"Pop;Rock", {"Pop/Rock"}},
        {"Rock,Pop", {"Pop/Rock"}},
        {"Hip Hop/Rap", {"Hip Hop/Rap"}},
        {"Rap/Hip Hop", {"Hip Hop/Rap"}},
        {"Jazz, Jazz, Blues", {"Jazz", "Blues"}},
        {"A/B/C", {"A", "B", "C"}},
        {"Pop, Rock, Pop", {"Pop", "Rock"}},
        {"Drum & Bass/Jungle/Breakbeat", {"Drum & Bass", "Jungle", "Breakbeat"}},
        {"   ", {}},
    };
    for (const auto& [in, out] : genres) EXPECT_EQ(parse_genres(in), out) << in;
}

TEST(TagMapping, NumbersGainsFlags) {
    // An empty part before the slash is passed over, so "/12" gives 12. 4294967296 is one more
    // than 32 bits hold and must give nothing instead of wrapping to 0.
    std::vector<std::pair<std::string, std::optional<std::uint32_t>>> numbers = {
        {"3/12", 3},  {"/12", 12},           {"03", 3}, {"A1", std::nullopt}, {"4294967296", std::nullopt},
        {"07/12", 7}, {"one", std::nullopt}, {"+5", 5}};
    for (const auto& [in, out] : numbers) EXPECT_EQ(parse_tag_number_text(in), out) << in;
    EXPECT_EQ(parse_gain_value("-6.48 dB"), -6.48);
    EXPECT_EQ(parse_gain_value("0.988"), 0.988);
    EXPECT_EQ(parse_gain_value("+3 dB"), 3.0);
    // The number is taken as written, with no scaling. Text after it is ignored, but text before
    // it, as in the next case, means no value.
    EXPECT_EQ(parse_gain_value("-512"), -512.0);
    EXPECT_FALSE(parse_gain_value("dB -6").has_value());
    EXPECT_FALSE(parse_gain_value(std::nullopt).has_value());
    // Case and outer spaces don't matter, but the word must match whole: "t" counts and "y" does
    // not, though "Yes" does.
    for (const char* t : {"1", "t", "Yes", " TRUE "}) EXPECT_TRUE(parse_tag_flag(t)) << t;
    for (const char* t : {"y", "0", "", "2"}) EXPECT_FALSE(parse_tag_flag(t)) << t;
    EXPECT_EQ(parse_slash_number("07 / 12"), 7u);
    EXPECT_EQ(parse_slash_total(" 07 / 12 "), 12u);
    // A first part that is no number gives way to the second, whereas the total needs a slash and
    // is absent for a bare "3".
    EXPECT_EQ(parse_slash_number("x/3"), 3u);
    EXPECT_FALSE(parse_slash_number("-5").has_value());
    EXPECT_FALSE(parse_slash_total("3").has_value());
}

TEST(TagMapping, ItemsFillTheRecord) {
    // Keys that feed the same field are mixed on purpose: the result depends on which item wins,
    // not just on each being parsed.
    TagItems tag = {{"TITLE", "  Song  "},       {"ARTIST", "A; B"},
                    {"GENRE", "Rock,Pop"},       {"TRACKNUMBER", "07/12"},
                    {"TRACKTOTAL", "12"},        {"YEAR", "2003-04-01"},
                    {"ORIGINALDATE", "c. 1975"}, {"DATE", "May 1999"},
                    {"COMPILATION", "0"},        {"TCMP", "1"},
                    {"R128_TRACK_GAIN", "-512"}, {"REPLAYGAIN_TRACK_GAIN", "-6.48 dB"},
                    {"ALBUM", std::nullopt},     {"ALBUM", "Second"}};
    StagedTrackTags r;
    parse_tag_items(r, tag, "/x/y.flac", nullptr);
    EXPECT_EQ(r.title, std::optional<std::string>("Song"));
    EXPECT_EQ(r.artists, (Strings{"A", "B"}));
    EXPECT_EQ(r.genres, (Strings{"Pop/Rock"}));
    EXPECT_EQ(r.track_number, 7);
    EXPECT_EQ(r.track_total, 12);
    EXPECT_EQ(r.year, 1975);  // the year item has no plain number, the original date's digits win
    // COMPILATION says 0 and TCMP says 1: one set flag is enough, and the zero does not cancel it.
    EXPECT_TRUE(r.is_compilation);
    EXPECT_EQ(r.r128_track_gain, -512.0);
    EXPECT_EQ(r.replaygain_track_gain, -6.48);
    EXPECT_FALSE(r.album.has_value());  // the first ALBUM item is not text
}

TEST(TagMapping, PathFallbacks) {
    struct Case {
        std::string path;
        std::string title, album;
    };
    // A disc folder passes the album name to its parent, so "CD 1" gives "Album". The same "Album
    // (Disc 1)" keeps its own name directly under /Music but yields to "Artist" one level deeper.
    std::vector<Case> cases = {
        {"/m/Music/Artist/Album/CD 1/01 Track.flac", "01 Track", "Album"},
        {"/Music/x.flac", "x", "Music"},
        {"/Music/Album (Disc 1)/x.flac", "x", "Album (Disc 1)"},
        {"/m/Artist/Album (Disc 1)/x.flac", "x", "Artist"},
        {"/m/A/Disc 2/x.flac", "x", "A"},
    };
    for (const auto& c : cases) {
        StagedTrackTags r;
        apply_path_fallbacks(r, c.path);
        EXPECT_EQ(r.title, std::optional<std::string>(c.title)) << c.path;
        EXPECT_EQ(r.album, std::optional<std::string>(c.album)) << c.path;
        EXPECT_EQ(r.artists, Strings{"Unknown Artist"});
        EXPECT_EQ(r.album_artist, std::optional<std::string>("Unknown Artist"));
        EXPECT_TRUE(r.album_artist_is_synthetic);
        // A second pass must leave the whole record alone, the synthetic mark included, so
        // filled-in values are stable when the fallbacks run again.
        StagedTrackTags again = r;
        apply_path_fallbacks(again, c.path);
        EXPECT_EQ(again, r);
    }
    StagedTrackTags comp;
    comp.is_compilation = true;
    apply_path_fallbacks(comp, "/m/a/b.flac");
    EXPECT_FALSE(comp.album_artist.has_value());
    EXPECT_FALSE(comp.album_artist_is_synthetic);
}

TEST(VariousArtists, NamesAndHints) {
    // Case, outer spaces and a bracketed suffix are ignored. Below, a suffix without brackets or
    // "V.A" without its last dot is refused.
    for (const char* n : {"VA", "V/A", "v.a.", "Various", " Various Artists ", "Various Artists (Disc 1)",
                          "various artists [x]"})
        EXPECT_TRUE(is_various_artists_name(n)) << n;
    for (const char* n : {"Various Artists Vol", "V.A", "", "Various Artistsx"})
        EXPECT_FALSE(is_various_artists_name(n)) << n;
    struct Case {
        bool comp;
        std::optional<std::string> tag;
        Strings artists;
        std::string out;
    };
    // Without a tag the leading artist wins with two of four files, but one file each for A and B
    // is a tie and gives Various Artists. "VA" and blank artists don't vote, so they leave Unknown
    // Artist. A real album artist tag beats even the compilation flag, and a blank tag counts as
    // none.
    std::vector<Case> cases = {
        {false, std::nullopt, {"A", "A", "A", "B"}, "A"},
        {false, std::nullopt, {"A", "A", "B", "C"}, "A"},
        {false, std::nullopt, {"A", "B"}, "Various Artists"},
        {false, std::nullopt, {"VA", " "}, "Unknown Artist"},
        {false, std::nullopt, {}, "Unknown Artist"},
        {false, "V/A", {"A"}, "Various Artists"},
        {false, "   ", {"B"}, "B"},
        {true, std::nullopt, {"A"}, "Various Artists"},
        {true, " Real ", {"A"}, "Real"},
    };
    for (const auto& c : cases) EXPECT_EQ(compilation_hint_for_folder(c.comp, c.tag, c.artists), c.out);
}

TEST(TagWarnings, FirstLoggedThenCountedThenSummarised) {
    using velmora::test::Events;
    // The captured events are shared through static calls, so what earlier tests logged must go
    // before anything is counted.
    Events::clear();
    TagWarningSession s;
    s.flush_tag_warning_summary();
    EXPECT_TRUE(Events::matching("tag_warn_summary").empty());
    // Four warnings in two classes: the first of c1 and of c2 are logged in full, and the second
    // and third of c1 become the two suppressed events.
    s.record_tag_warning("c1", std::string("/a"), "d1");
    s.record_tag_warning("c1", std::string("/b"), "d2");
    s.record_tag_warning("c1", std::nullopt, "d3");
    s.record_tag_warning("c2", std::nullopt, "bridge");
    EXPECT_EQ(Events::matching("scan tag warn (first of session)").size(), 2u);
    auto suppressed = Events::matching("scan tag warn suppressed");
    ASSERT_EQ(suppressed.size(), 2u);
    // The count includes the warning that was logged in full, hence 3 and not 2.
    EXPECT_EQ(suppressed[1].message, "scan tag warn suppressed (count=3)");
    s.flush_tag_warning_summary();
    auto sum = Events::matching("tag_warn_summary");
    ASSERT_EQ(sum.size(), 2u);
    // Both lines are searched for because the order of the classes in the summary is not part of
    // the check.
    bool saw_c1 = false, saw_c2 = false;
    for (const auto& e : sum) {
        saw_c1 |= e.message == "[scan] tag_warn_summary class=c1 count=3 first_path=/a";
        saw_c2 |= e.message == "[scan] tag_warn_summary class=c2 count=1 first_path=";
    }
    EXPECT_TRUE(saw_c1 && saw_c2);
    // The flush started the counting afresh, so c1 is logged as a first again and the two earlier
    // firsts become three.
    s.record_tag_warning("c1", std::string("/c"), "again");
    EXPECT_EQ(Events::matching("scan tag warn (first of session)").size(), 3u);
    s.reset_tag_warning_session();
    EXPECT_FALSE(s.entry("c1").has_value());
    EXPECT_EQ(tag_warning_class("bad ID3v2 frame"), std::optional<std::string_view>("tag_reader_parse"));
    EXPECT_EQ(tag_warning_class("ilst atom"), std::optional<std::string_view>("tag_reader_parse"));
    // A message that fits no class gives nothing, which keeps it apart from real tag parse
    // trouble.
    EXPECT_FALSE(tag_warning_class("estimating MPEG duration").has_value());
}

TEST(LenientId3, Utf16ReadingsAreScored) {
    // Big-endian "ØØØ" behind a little-endian byte order mark: read as
    // little-endian it is three unpaired surrogates.
    std::vector<std::uint8_t> be_text = {0xFF, 0xFE, 0x00, 0xD8, 0x00, 0xD8, 0x00, 0xD8};
    EXPECT_EQ(decode_utf16_best(be_text), "ØØØ");
    std::vector<std::uint8_t> le_text = {0xFF, 0xFE, 'H', 0x00, 'i', 0x00};
    // Read as big-endian these bytes would be U+4800 and U+6900, both valid characters, so the
    // absence of broken surrogates alone cannot settle the order; the reading that agrees with the
    // mark must win here.
    EXPECT_EQ(decode_utf16_best(le_text), "Hi");
    EXPECT_TRUE(is_text_decoding_error("bad Byte Order Mark"));
    EXPECT_TRUE(is_text_decoding_error("UTF-16 error"));
    EXPECT_FALSE(is_text_decoding_error("no tag"));
}

}  // namespace
}  // namespace velmora::engine::tags
