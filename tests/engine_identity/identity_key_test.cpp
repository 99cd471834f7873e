// Identity keys, disc suffixes, compilation base titles and user-edited
// album routing, as tables.
#include "engine/identity/identity_key.hpp"

#include <gtest/gtest.h>

#include "engine/identity/album_edits.hpp"
#include "engine/identity/text_util.hpp"

namespace velmora::engine::identity {
namespace {

// Joins the expected fields with the separator between them and none at the end, so six fields
// give five separators and an empty last field leaves the key ending in one.
std::string key(std::vector<std::string> f) {
    std::string out;
    for (std::size_t i = 0; i < f.size(); ++i) out += (i ? std::string(1, kKeySeparator) : "") + f[i];
    return out;
}

TEST(IdentityKey, NormalizationAndKeys) {
    // The article goes only as a whole leading word with text after it: "Theatre" and a lone "The"
    // keep theirs, and "The The" loses just one. Fullwidth letters fold before that check, and a
    // no-break space becomes a plain one. The last input is two literals because "b" is a hex
    // digit and would otherwise join the escape before it.
    std::vector<std::pair<std::string, std::string>> norm = {{"  The   Beatles ", "beatles"},
                                                             {"THE WHO", "who"},
                                                             {"Theatre", "theatre"},
                                                             {"The", "the"},
                                                             {"The The", "the"},
                                                             {"\xEF\xBC\xB4he \xEF\xBC\xB7ho", "who"},
                                                             {"a\xC2\xA0"
                                                              "b",
                                                              "a b"}};
    for (const auto& [in, out] : norm) EXPECT_EQ(normalize_identity_text(in), out) << in;
    // The title's suffix wins over the disc argument 1 here, giving disc 2 and the bare title
    // "wall".
    EXPECT_EQ(compose_album_identity_key("The Wall (Disc 2)", 42, 1, false,
                                         identity_year_text("1979-11-30", std::nullopt, std::nullopt),
                                         std::nullopt),
              key({"wall", "42", "2", "pcm", "1979", ""}));
    // With disc argument 3 the argument wins, and the suffix stays in the title. A last field of
    // blanks counts as empty.
    EXPECT_EQ(compose_album_identity_key("Live (Disc 1)", 1, 3, true, "", "  "),
              key({"live (disc 1)", "1", "3", "dsd", "", ""}));
    // A missing artist is written as 0, and disc 0 becomes 1.
    EXPECT_EQ(compose_album_identity_key("X", std::nullopt, 0, false, "", "rg "),
              key({"x", "0", "1", "pcm", "", "rg"}));
    // The last suffix is the one parsed, and text after it is dropped, as "Bonus" is below. An
    // empty title before it or an unclosed bracket gives no result.
    EXPECT_EQ(parse_disc_suffix("Live (Disc 2) (Disc 3)"),
              std::make_optional(std::pair<std::string, std::int64_t>{"Live (Disc 2)", 3}));
    EXPECT_EQ(parse_disc_suffix("Live (Disc 2) Bonus"),
              std::make_optional(std::pair<std::string, std::int64_t>{"Live", 2}));
    EXPECT_FALSE(parse_disc_suffix(" (Disc 2)").has_value());
    EXPECT_FALSE(parse_disc_suffix("Live (Disc 2").has_value());
    // The sources are tried in order: a text that yields no year, such as "c. 1975" or fullwidth
    // digits, falls through to the next, and the number comes last. A leading zero is dropped.
    EXPECT_EQ(identity_year_text("0999-01-01", std::nullopt, std::nullopt), "999");
    EXPECT_EQ(identity_year_text("c. 1975", "1975", std::nullopt), "1975");
    EXPECT_EQ(identity_year_text("\xEF\xBC\x91\xEF\xBC\x99\xEF\xBC\x97\xEF\xBC\x95", "1980", 1), "1980");
    EXPECT_EQ(identity_year_text(std::nullopt, std::nullopt, 2001), "2001");
    for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{{"Hits, Vol. 1 (Disc 2)", "hits"},
                                                                           {"Hits VOL. 2", "hits"},
                                                                           {"Hits, Vol. 4", "hits, vol. 4"},
                                                                           {"Hits (Disc 1)", "hits"},
                                                                           {"Hits Vol. 1 Vol. 2", "hits"}})
        EXPECT_EQ(compilation_base_title(in), out) << in;
    // Disc 1 keeps the plain title. An exact suffix is not doubled, but the match is
    // case-sensitive, so "(disc 3)" gains a second one.
    EXPECT_EQ(disc_split_title("Album", 1), "Album");
    EXPECT_EQ(disc_split_title("Album", 3), "Album (Disc 3)");
    EXPECT_EQ(disc_split_title("Album (Disc 3)", 3), "Album (Disc 3)");
    EXPECT_EQ(disc_split_title("Album (disc 3)", 3), "Album (disc 3) (Disc 3)");
    EXPECT_EQ(parent_folder_key("/Music/X/a.flac"), std::optional<std::string>("/Music/X"));
}

}  // namespace
}  // namespace velmora::engine::identity
