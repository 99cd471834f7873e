/*
 * Pins down the JSON text that staged tag records are stored as, and the table row that holds it.
 * One sample record exists twice, as text and as a struct; the encoder test compares the two, and
 * the decoder tests make variants by cutting or swapping pieces of the text. The longest test uses
 * the general JSON parser as a reference, so a text's outcome there is decided by comparison and
 * not by a written expectation. The last test goes through a catalog database and checks
 * replacement, timestamp form and removal.
 */
#include "engine/tags/staged_tags.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "core/json.hpp"

#include "tags_test_support.hpp"

namespace velmora::engine::tags {
namespace {

// Holds 32 members in the order the writer emits them. The array tests take their positions from
// this order, and the editing lambdas below search for exact pieces of it, so a changed spelling
// here must be carried into those pieces: a search that finds nothing gives npos, and erase or
// replace then throws out_of_range.
constexpr const char* kExample =
    R"({"title":"Intro","album":null,"album_artist":null,"artists":["Somebody"],"composers":[],"genres":[],)"
    R"("is_compilation":false,"track_number":3,"track_total":12,"disc_number":null,"disc_total":null,"year":null,)"
    R"("date":null,"original_date":null,"album_sort_title":null,"musicbrainz_recording_id":null,)"
    R"("musicbrainz_release_id":null,"musicbrainz_release_group_id":null,"replaygain_track_gain":-6.5,)"
    R"("replaygain_track_peak":null,"replaygain_album_gain":null,"replaygain_album_peak":null,"r128_track_gain":null,)"
    R"("duration_ms":null,"sample_rate":null,"bit_depth":null,"channels":null,"codec":null,"container":null,)"
    R"("is_dsd":false,"dsd_rate":null,"album_artist_is_synthetic":false})";

// Sets just the five fields that differ from a default record. The nulls, empty lists and false
// flags in kExample therefore depend on the struct's defaults.
StagedTrackTags example() {
    StagedTrackTags t;
    t.title = "Intro";
    t.artists = {"Somebody"};
    t.track_number = 3;
    t.track_total = 12;
    t.replaygain_track_gain = -6.5;
    return t;
}

TEST(StagedTags, WriterProducesTheStoredFormByteForByte) {
    EXPECT_EQ(encode_staged_track_tags(example()), kExample);
    // In a default record, unset optional values are written as null but lists as [], never null;
    // the decoder refuses null for a list, so the difference matters.
    std::string empty = encode_staged_track_tags(StagedTrackTags{});
    EXPECT_TRUE(
        empty.starts_with(R"({"title":null,"album":null,"album_artist":null,"artists":[],"composers":[])"));
    EXPECT_TRUE(empty.ends_with(R"("is_dsd":false,"dsd_rate":null,"album_artist_is_synthetic":false})"));
}

TEST(StagedTags, FloatsAndTextsKeepTheirForm) {
    StagedTrackTags t;
    t.replaygain_track_gain = 1e-7;
    t.replaygain_track_peak = 1.0;
    // JSON has no spelling for NaN or infinity, so both are expected as null. That loses the
    // value, which is why the decoded record is compared field by field further down and not as a
    // whole.
    t.replaygain_album_gain = std::nan("");
    t.replaygain_album_peak = HUGE_VAL;
    t.r128_track_gain = 1.5e16;
    t.title = "a\tb\"c\\d é/\x7f\x01";
    // An empty string must come back as a present, empty value, distinct from null.
    t.album = "";
    std::string s = encode_staged_track_tags(t);
    EXPECT_NE(
        s.find(R"("replaygain_track_gain":1e-7,"replaygain_track_peak":1.0,"replaygain_album_gain":null,)"
               R"("replaygain_album_peak":null,"r128_track_gain":1.5e16)"),
        std::string::npos)
        << s;
    // The expected text is in three pieces because a raw literal would keep \x7f as four
    // characters; the middle, ordinary literal supplies the single byte.
    EXPECT_NE(s.find(R"("title":"a\tb\"c\\d é/)"
                     "\x7f"
                     R"(\u0001")"),
              std::string::npos)
        << s;
    auto back = decode_staged_track_tags(s);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->title, t.title);
    EXPECT_EQ(back->album, std::optional<std::string>(""));
    EXPECT_EQ(back->replaygain_track_gain, 1e-7);
    EXPECT_FALSE(back->replaygain_album_gain.has_value());
}

TEST(StagedTags, ReaderAcceptsAndRefusesAsTheContractSays) {
    std::string full = kExample;
    // Each call starts again from the full text and removes one piece. The piece has to include
    // its comma, or the case would fail as bad JSON before reaching the missing field.
    auto without = [&](const std::string& piece) {
        std::string s = full;
        s.erase(s.find(piece), piece.size());
        return s;
    };
    auto replace = [&](const std::string& from, const std::string& to) {
        std::string s = full;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    struct Case {
        std::string text;
        std::string error;  // empty: decodes
    };
    // An unknown key is skipped even when its value is nested, whereas 1999.0 is refused for an
    // integer field although it is whole. Trailing blanks are fine, other trailing text is not.
    // The one-element array is taken as the positional form and fails on its length.
    std::vector<Case> cases = {
        {without(R"(,"album_artist_is_synthetic":false)"), "missing field `album_artist_is_synthetic`"},
        {without(R"("genres":[],)"), "missing field `genres`"},
        {without(R"("artists":["Somebody"],)"), "missing field `artists`"},
        {replace(R"("title":"Intro")", R"("comment":{"a":[1,2]},"title":"Intro")"), ""},
        {replace(R"("year":null)", R"("year":1999.0)"), "expected i64"},
        {replace(R"("channels":null)", R"("channels":"2")"), "invalid type"},
        {replace(R"("artists":["Somebody"])", R"("artists":null)"), "invalid type: null"},
        {replace(R"("title":"Intro")", R"("title":"Intro","title":"x")"), "duplicate field `title`"},
        {full + "  \n", ""},
        {full + "x", "trailing characters"},
        {"\"text\"", "expected struct StagedTrackTags"},
        {"[null]", "invalid length 1, expected struct StagedTrackTags with 32 elements"},
    };
    // Missing both artists and genres names artists first.
    std::string two = without(R"("artists":["Somebody"],)");
    // The lambda would start over from the full text, so the second cut is made directly on the
    // already shortened string.
    two.erase(two.find(R"("genres":[],)"), std::string(R"("genres":[],)").size());
    cases.push_back({two, "missing field `artists`"});
    for (const auto& c : cases) {
        auto r = decode_staged_track_tags(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.text << " -> " << (r ? "" : r.error().text());
        } else {
            ASSERT_FALSE(r) << c.text;
            // Matches a fragment, so the message may carry more text around it, such as a
            // position.
            EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
        }
    }
    // The reverse of the year case: a float field takes an integer literal.
    auto gain =
        decode_staged_track_tags(replace(R"("replaygain_track_gain":-6.5)", R"("replaygain_track_gain":-6)"));
    ASSERT_TRUE(gain);
    EXPECT_EQ(gain->replaygain_track_gain, -6.0);
    // Keys are case-sensitive, so "Title" counts as unknown. The record then has no title at all
    // and still decodes, which shows that a missing optional field reads as empty, unlike a
    // missing list.
    auto upper = decode_staged_track_tags(replace(R"("title":"Intro")", R"("Title":"x")"));
    ASSERT_TRUE(upper);
    EXPECT_FALSE(upper->title.has_value());
}

TEST(StagedTags, ArrayFormReadsLikeTheObjectForm) {
    // Elements of the array form are matched by position, so the parser used here must keep the
    // text's key order.
    auto ordered = core::parse_ordered_json(kExample);
    ASSERT_TRUE(ordered);
    core::Json arr = core::Json::array();
    // Dumping and parsing again carries each value over into a core::Json.
    for (const auto& [k, v] : ordered->items()) arr.push_back(core::Json::parse(v.dump()));
    auto r = decode_staged_track_tags(arr.dump());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, example());
    // Leaves 31 elements. The failure is reported as a wrong length and not as a missing field.
    arr.erase(arr.size() - 1);
    auto short_form = decode_staged_track_tags(arr.dump());
    ASSERT_FALSE(short_form);
    EXPECT_NE(
        short_form.error().text().find("invalid length 31, expected struct StagedTrackTags with 32 elements"),
        std::string::npos);
}

// The stored form the writer makes is read without a JSON value: each text
// must read as the JSON reader reads the same record in its array form, and
// a text the JSON reader refuses must be refused with the reader's words.
TEST(StagedTags, StoredTextsReadAsTheJsonReaderReadsThem) {
    const std::string full = kExample;
    auto with = [&](const std::string& from, const std::string& to) {
        std::string s = full;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    const std::string title = R"("title":"Intro")";
    const std::string number = R"("track_number":3)";
    const std::string gain = R"("replaygain_track_gain":-6.5)";
    const std::string artists = R"("artists":["Somebody"])";
    std::vector<std::string> texts = {full, encode_staged_track_tags(StagedTrackTags{})};
    // Covers escapes, a surrogate pair and lone halves, then raw bytes: valid two-, three- and
    // four-byte UTF-8, followed by a stray byte, an overlong form, an encoded surrogate, a cut
    // sequence and a value past U+10FFFF. The literal with 0x01 is split because b is a hex digit
    // and would otherwise join the escape.
    for (std::string v : {R"("a\"b\\c\/d\b\f\n\r\t\u0000\u001f\u00e9\u00C9\u20ac")",
                          R"("\ud83c\udfb5")",
                          R"("\ud83c")",
                          R"("\udfb5x")",
                          R"("\ud83cx")",
                          "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5\x7f\"",
                          "\"\xff\"",
                          "\"\xc0\xaf\"",
                          "\"\xed\xa0\x80\"",
                          "\"\xe2\x82\"",
                          "\"\xf4\x90\x80\x80\"",
                          "\"a\x01"
                          "b\"",
                          R"("\x")",
                          R"("\u00")",
                          R"("\u00g0")",
                          R"("")",
                          "null",
                          "1",
                          "[\"x\"]",
                          "\"unterminated"})
        texts.push_back(with(title, R"("title":)" + v));
    // Both ends of the signed 64-bit range appear with the neighbour just outside:
    // 9223372036854775807 fits, 9223372036854775808 does not.
    for (std::string v : {"0", "-1", "9223372036854775807", "-9223372036854775808", "9223372036854775808",
                          "-9223372036854775809", "18446744073709551616", "-0", "01", "1.0", "1e2", "-",
                          "null", "true", "\"3\""})
        texts.push_back(with(number, R"("track_number":)" + v));
    // 1e-400 is too small for a double and 1e400 too large; the long integers lie at and beyond
    // the unsigned 64-bit limit.
    for (std::string v : {"-6",
                          "0",
                          "-0",
                          "-0.0",
                          "1e-7",
                          "1E+5",
                          "2.5e-300",
                          "1e-400",
                          "1e400",
                          "18446744073709551615",
                          "99999999999999999999",
                          "0.1",
                          "123456789.123456789",
                          "5.",
                          ".5",
                          "-",
                          "1e",
                          "00.5",
                          "null",
                          "false"})
        texts.push_back(with(gain, R"("replaygain_track_gain":)" + v));
    for (std::string v : {R"(["a","b"])", "[]", R"(["a",])", "[null]", R"([ "a" ])", R"(["a""b"])", "[",
                          R"(["a\u0000"])", "null"})
        texts.push_back(with(artists, R"("artists":)" + v));
    for (std::string v : {"true", "1", "null", "tru"})
        texts.push_back(with(R"("is_compilation":false)", R"("is_compilation":)" + v));
    // Out of the writer's form: spaces, another key order, a key given twice.
    texts.push_back(with(title, R"("title" : "Intro")"));
    texts.push_back(with(R"("title":"Intro","album":null)", R"("album":null,"title":"Intro")"));
    texts.push_back(with(title, R"("title":"Intro","title":"x")"));
    texts.push_back(" " + full);
    texts.push_back(full + "\n");
    texts.push_back(full + ",");
    // Every cut of a text using most of the form.
    const std::string rich = with(title, R"("title":"a\"\u00e9\n)"
                                         "\xe2\x82\xac"
                                         R"(")");
    // Starts with the empty text and stops one byte short of the whole. Some cuts fall inside an
    // escape or between the bytes of the three-byte character.
    for (std::size_t n = 0; n < rich.size(); ++n) texts.push_back(rich.substr(0, n));

    const auto order = core::parse_ordered_json(kExample);  // the declared key order
    ASSERT_TRUE(order);
    std::size_t decoded = 0;
    for (const auto& text : texts) {
        auto r = decode_staged_track_tags(text);
        auto parsed = core::parse_ordered_json(text);
        if (!parsed) {
            // Refusal alone is not enough here: the message must equal the parser's own.
            ASSERT_FALSE(r) << text;
            EXPECT_EQ(r.error().text(), parsed.error().text()) << text;
            continue;
        }
        // Only the key given twice has a 33rd member here: the reader's note.
        if (parsed->size() != 32) {
            EXPECT_FALSE(r) << text;
            continue;
        }
        core::Json arr = core::Json::array();
        // Values are fetched by name in declared order, so the text with album ahead of title
        // still puts title first in the array.
        for (const auto& [k, unused] : order->items()) arr.push_back(core::Json::parse(parsed->at(k).dump()));
        auto want = decode_staged_track_tags(arr.dump());
        // For valid JSON with an unsuitable value, such as a title of 1, both forms must refuse,
        // but their messages are not compared.
        ASSERT_EQ(r.has_value(), want.has_value())
            << text << " -> " << (r ? "" : r.error().text()) << (want ? "" : want.error().text());
        if (!r) continue;
        ++decoded;
        EXPECT_EQ(*r, *want) << text;
        // Negative zero and the sign of an underflow are kept.
        if (r->replaygain_track_gain && want->replaygain_track_gain) {
            // Needs its own check because -0.0 == 0.0 holds, so the record comparison above cannot
            // notice a lost sign.
            EXPECT_EQ(std::signbit(*r->replaygain_track_gain), std::signbit(*want->replaygain_track_gain))
                << text;
        }
    }
    // Two refusals count as agreement, so without this floor the loop would also pass if the
    // decoder refused everything.
    EXPECT_GE(decoded, 30u);
}

TEST(StagedTags, StagingUpsertsOneRowPerFileAndGoesWithItsFile) {
    test::Catalog cat;
    auto file = cat.add_file(cat.music / "a.flac");
    // A second folder makes it visible that staging again replaces folder_id as well as the tags.
    auto other_folder = cat.add_folder(cat.env.root() / "other");
    {
        // The write connection lives only inside this block and is gone before the queries below
        // run.
        auto w = cat.lib->write_conn();
        ASSERT_TRUE(stage_track_tags(w.conn(), file, cat.folder_id, example()));
        StagedTrackTags second = example();
        second.title = "Second";
        ASSERT_TRUE(stage_track_tags(w.conn(), file, other_folder, second));
    }
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM staged_tags"), 1);
    EXPECT_EQ(cat.count("SELECT folder_id FROM staged_tags"), other_folder);
    auto json = cat.strings("SELECT tags_json FROM staged_tags");
    ASSERT_EQ(json.size(), 1u);
    EXPECT_EQ(decode_staged_track_tags(json[0])->title, std::optional<std::string>("Second"));
    // The timestamp must spell out a zero UTC offset as +00:00; a trailing Z would fail.
    auto created = cat.strings("SELECT created_at FROM staged_tags")[0];
    EXPECT_TRUE(created.ends_with("+00:00")) << created;
    // Only the files row is deleted by this statement, and the staged row must disappear with it.
    cat.exec("DELETE FROM files WHERE id = " + std::to_string(file));
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM staged_tags"), 0);
}

}  // namespace
}  // namespace velmora::engine::tags
