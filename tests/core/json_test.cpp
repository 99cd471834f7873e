/*
 * Checks JSON parsing, typed decoding, record reading and writing against exact results and exact
 * error messages. Record tests go from text through parse_json to RecordReader, which takes a
 * record either as an object or as an array in field order; the named cases do so through
 * read_sample. Writer tests compare output byte for byte and, in places, parse it again to show
 * that nothing changed on the way. Json sorts its keys while OrderedJson keeps insertion order, so
 * the expected texts differ between the two. The tests share no state.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "core/json.hpp"

namespace velmora::core {
namespace {

// A record with every kind of field, read the way record readers do.
struct Sample {
    std::string id;
    std::uint32_t count = 0;
    std::optional<std::string> label;
    std::vector<std::string> tags;
};

Result<Sample> read_sample(const Json& v) {
    // The order matters: in the array form a value's position picks its field, so
    // ["a",1,"x",["t"]] gives id, count, label and tags in turn. The names also serve the object
    // form, where order is free.
    static constexpr std::string_view kFields[] = {"id", "count", "label", "tags"};
    auto rr = RecordReader::open(v, "struct Sample", kFields);
    // Each read returns a Result, and the first failure ends the function, so with several bad
    // fields the error is that of the one read first.
    if (!rr) return std::unexpected(rr.error());
    Sample s;
    auto id = rr->required<std::string>("id");
    if (!id) return std::unexpected(id.error());
    auto count = rr->required<std::uint32_t>("count");
    if (!count) return std::unexpected(count.error());
    auto label = rr->optional<std::string>("label");
    if (!label) return std::unexpected(label.error());
    // Missing tags fall back to the empty list instead of an error, and the array case with null
    // in fourth place reads without error too.
    auto tags = rr->value_or<std::vector<std::string>>("tags", {});
    if (!tags) return std::unexpected(tags.error());
    s.id = *id;
    s.count = *count;
    s.label = *label;
    s.tags = *tags;
    return s;
}

Result<Sample> read_text(std::string_view text) {
    auto v = parse_json(text);
    if (!v) return std::unexpected(v.error());
    return read_sample(*v);
}

// The last three members have defaults, so a case that reads fine with id "a", count 1 and no
// label needs only a name, a text and nullptr. Cases with an error never look at them.
struct ReaderCase {
    const char* name;
    const char* text;
    const char* error;  // nullptr: reads fine
    const char* id = "a";
    std::uint32_t count = 1;
    std::optional<std::string> label = std::nullopt;
};

// GoogleTest finds this by argument-dependent lookup and prints the JSON text for a case instead
// of its raw bytes.
void PrintTo(const ReaderCase& c, std::ostream* os) {
    *os << c.text;
}

class JsonRecordReader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(JsonRecordReader, FollowsTheReaderRules) {
    const auto& c = GetParam();
    auto r = read_text(c.text);
    // The whole message is compared, positions included, so a change of wording or column fails
    // here. The return keeps the value checks below from touching a Result that holds no value.
    if (c.error) {
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.error);
        return;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->id, c.id);
    EXPECT_EQ(r->count, c.count);
    EXPECT_EQ(r->label, c.label);
}

// Columns count from 1, and a duplicate is reported at the closing quote of the repeated key: in
// duplicate_refused the second "id" fills columns 21 to 24, hence column 24. At the end of input
// the column is the number of characters read, so 0 for the empty text. Numbers with a fraction,
// an exponent or more than 64 bits count as floating point, so 1e2 is refused for u32 although its
// value is whole. Case names become part of the test names, so they must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rules, JsonRecordReader,
    ::testing::Values(
        ReaderCase{"declared_order", R"({"id":"a","count":1,"label":"x"})", nullptr, "a", 1, "x"},
        ReaderCase{"any_order", R"({"label":"x","count":1,"id":"a"})", nullptr, "a", 1, "x"},
        ReaderCase{"unknown_skipped", R"({"id":"a","extra":{"deep":[1,{"z":null}]},"count":1})", nullptr},
        ReaderCase{"null_optional_absent", R"({"id":"a","count":1,"label":null})", nullptr},
        ReaderCase{"missing_optional_absent", R"({"id":"a","count":1})", nullptr},
        ReaderCase{"missing_required", R"({"id":"a"})", "missing field `count`"},
        ReaderCase{"duplicate_refused", R"({"id":"a","count":1,"id":"b"})",
                   "duplicate field `id` at line 1 column 24"},
        ReaderCase{"duplicate_optional_refused",
                   "{\"id\":\"a\",\"count\":1,\n\"label\":null,\"label\":\"x\"}",
                   "duplicate field `label` at line 2 column 20"},
        // Members the record skips may repeat, at any depth.
        ReaderCase{"duplicate_unknown_skipped", R"({"x":1,"id":"a","x":2,"count":1})", nullptr},
        ReaderCase{"duplicate_inside_skipped", "{\"id\":\"a\",\"count\":1,\n\"x\":{\"k\":1,\"k\":2}}",
                   nullptr},
        ReaderCase{"null_required_text", R"({"id":null,"count":1})",
                   "invalid type: null, expected a string for member `id`"},
        ReaderCase{"array_form", R"(["a",1,"x",["t"]])", nullptr, "a", 1, "x"},
        ReaderCase{"array_form_null_optional", R"(["a",1,null,null])", nullptr},
        ReaderCase{"array_short", R"(["a",1])", "invalid length 2, expected struct Sample with 4 elements"},
        ReaderCase{"array_long", R"(["a",1,null,[],5])",
                   "invalid length 5, expected fewer elements in array"},
        ReaderCase{"wrong_kind", R"("a")", "invalid type: string \"a\", expected struct Sample"},
        ReaderCase{"wrong_field_type", R"({"id":5,"count":1})",
                   "invalid type: integer `5`, expected a string for member `id`"},
        ReaderCase{"negative_unsigned", R"({"id":"a","count":-1})",
                   "invalid value: integer `-1`, expected u32 for member `count`"},
        ReaderCase{"unsigned_out_of_range", R"({"id":"a","count":4294967296})",
                   "invalid value: integer `4294967296`, expected u32 for member `count`"},
        ReaderCase{"fraction_for_integer", R"({"id":"a","count":1.5})",
                   "invalid type: floating point `1.5`, expected u32 for member `count`"},
        ReaderCase{"exponent_for_integer", R"({"id":"a","count":1e2})",
                   "invalid type: floating point `100.0`, expected u32 for member `count`"},
        ReaderCase{"beyond_64_bits", R"({"id":"a","count":18446744073709551616})",
                   "invalid type: floating point `18446744073709552000.0`, expected u32 for member `count`"},
        ReaderCase{
            "large_float_shows_shortest_digits", R"({"id":"a","count":1e23})",
            "invalid type: floating point `100000000000000000000000.0`, expected u32 for member `count`"},
        ReaderCase{"small_float_plain_decimal", R"({"id":"a","count":-1.5e-7})",
                   "invalid type: floating point `-0.00000015`, expected u32 for member `count`"},
        ReaderCase{"list_not_array", R"({"id":"a","count":1,"tags":"x"})",
                   "invalid type: string \"x\", expected a sequence for member `tags`"},
        ReaderCase{"list_element_wrong", R"({"id":"a","count":1,"tags":["x",true]})",
                   "invalid type: boolean `true`, expected a string for member `tags`"},
        ReaderCase{"trailing_characters", R"({"id":"a","count":1} x)",
                   "trailing characters at line 1 column 22"},
        ReaderCase{"eof", R"({"id":"a",)", "EOF while parsing a value at line 1 column 10"},
        ReaderCase{"empty", "", "EOF while parsing a value at line 1 column 0"},
        ReaderCase{"not_json", "hello", "expected value at line 1 column 1"},
        ReaderCase{"bad_literal", "nul", "EOF while parsing a value at line 1 column 3"},
        ReaderCase{"bad_key", R"({id:1})", "key must be a string at line 1 column 2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonDecode, IntegerRangesPerType) {
    struct Case {
        const char* text;
        // Whether the value on the left fits each type. The texts sit on both sides of the limits:
        // 127 fits all four, 128 drops only i8, and 9223372036854775808 (2 to the 63rd) fits only
        // u64.
        bool ok_i8, ok_u16, ok_i64, ok_u64;
    };
    const Case cases[] = {
        {"127", true, true, true, true},
        {"128", false, true, true, true},
        {"-128", true, false, true, false},
        {"-129", false, false, true, false},
        {"65536", false, false, true, true},
        {"9223372036854775807", false, false, true, true},
        {"9223372036854775808", false, false, false, true},
        {"-9223372036854775808", false, false, true, false},
        {"18446744073709551615", false, false, false, true},
    };
    for (const auto& c : cases) {
        // Parsing knows nothing of the target type and must accept each text here; the range is
        // checked later, when the one parsed value is decoded as four types.
        auto v = parse_json(c.text);
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(decode_json<std::int8_t>(*v).has_value(), c.ok_i8) << c.text;
        EXPECT_EQ(decode_json<std::uint16_t>(*v).has_value(), c.ok_u16) << c.text;
        EXPECT_EQ(decode_json<std::int64_t>(*v).has_value(), c.ok_i64) << c.text;
        EXPECT_EQ(decode_json<std::uint64_t>(*v).has_value(), c.ok_u64) << c.text;
    }
    EXPECT_EQ(decode_json<std::int8_t>(*parse_json("200")).error().message,
              "invalid value: integer `200`, expected i8");
    EXPECT_EQ(decode_json<std::int64_t>(*parse_json("9223372036854775808")).error().message,
              "invalid value: integer `9223372036854775808`, expected i64");
    EXPECT_EQ(decode_json<bool>(*parse_json("{}")).error().message, "invalid type: map, expected a boolean");
    EXPECT_EQ(decode_json<double>(*parse_json("[]")).error().message, "invalid type: sequence, expected f64");
    // An integer is accepted where a double is wanted, though a float is refused where an integer
    // is wanted.
    EXPECT_EQ(*decode_json<double>(*parse_json("3")), 3.0);
    // Negative zero is a float, not an integer.
    EXPECT_EQ(decode_json<std::int32_t>(*parse_json("-0")).error().message,
              "invalid type: floating point `-0.0`, expected i32");
}

TEST(JsonParse, StringsAndEscapes) {
    auto v = parse_json(R"(["a\"b\\c\/\n\t", "\u00e9\ud83c\udfb5", "é"])");
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ((*v)[0], "a\"b\\c/\n\t");
    EXPECT_EQ((*v)[1], "\xC3\xA9\xF0\x9F\x8E\xB5");
    EXPECT_EQ((*v)[2], "\xC3\xA9");
    EXPECT_FALSE(parse_json("\"\xC3\x28\""));  // broken UTF-8
    EXPECT_FALSE(parse_json(R"("\udc00")"));   // lone trailing surrogate
    EXPECT_FALSE(parse_json("\"a\nb\""));      // raw control character
    EXPECT_FALSE(parse_json("[1,]"));
    EXPECT_FALSE(parse_json("01"));
    // Well-formed as a number, but beyond the largest double (about 1.8e308), so it is an error
    // rather than infinity.
    EXPECT_FALSE(parse_json("1e999"));
    // The brackets balance, so only the nesting depth of 200 can make this fail.
    std::string deep(200, '[');
    EXPECT_FALSE(parse_json(deep + std::string(200, ']')));
}

TEST(JsonParse, RepeatedMembersKeepTheLastValueAndAreNoted) {
    auto v = parse_ordered_json(R"({"z":1,"a":2,"m":3,"a":4})");
    ASSERT_TRUE(v) << v.error().message;
    // The repeated "a" takes the last value, 4, but keeps its first place between "z" and "m".
    EXPECT_EQ(dump_compact(*v), R"({"z":1,"a":4,"m":3})");
    auto plain = parse_json("{\"b\":{\"k\":1,\n \"k\":[2]},\"a\":true}");
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ(dump_compact(*plain), R"({"a":true,"b":{"k":[2]}})");
    EXPECT_EQ(duplicate_member_error((*plain)["b"], "k"), "duplicate field `k` at line 2 column 4");
    EXPECT_EQ(duplicate_member_error(*plain, "b"), std::nullopt);
    EXPECT_EQ(duplicate_member_error((*plain)["b"], "x"), std::nullopt);
}

// Parsing an object must not look every earlier member up again: at a few
// MiB that is minutes, not milliseconds.
TEST(JsonParse, LargeObjectsParseInLinearTime) {
    std::string text = "{";
    // Comparing each key with all earlier ones would take about 600,000 × 599,999 / 2, or 180
    // billion comparisons.
    constexpr int kMembers = 600'000;
    for (int i = 0; i < kMembers; ++i) text += fmt::format("{}\"k{}\":{}", i ? "," : "", i, i);
    text += "}";
    auto ordered = parse_ordered_json(text);
    ASSERT_TRUE(ordered) << ordered.error().message;
    ASSERT_EQ(ordered->size(), static_cast<std::size_t>(kMembers));
    EXPECT_EQ(ordered->begin().key(), "k0");
    // The last member must be reachable by key as well, so an index built while parsing has to
    // cover the whole object.
    EXPECT_EQ((*ordered)["k599999"], 599999);
    auto plain = parse_json(text);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->size(), static_cast<std::size_t>(kMembers));
}

struct FloatCase {
    double value;
    const char* text;
};

TEST(JsonFloat, ShortestRoundTripWithFractionOrExponent) {
    // A fraction or exponent is present in each finite result, so 1.0 doesn't turn into the
    // integer 1 when read back. Plain decimals reach down to 1e-5 and up to 1e15 in these cases,
    // while 1e-7 and 1e16 take an exponent. JSON has no NaN or infinity, so those become null. The
    // reader's error messages use another form, with plain decimals even for -1.5e-7 and 1e23.
    const FloatCase cases[] = {
        {1.0, "1.0"},
        {44100.0, "44100.0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1e-7, "1e-7"},
        {1e-5, "0.00001"},
        {1.5e300, "1.5e300"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {123456.789, "123456.789"},
        {-2.5e-9, "-2.5e-9"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {0.30000000000000004, "0.30000000000000004"},
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_double(c.value), c.text) << c.text;
}

TEST(JsonFloat, EveryFormReadsBackTheSameValue) {
    // The fixed seed gives the same values on each run, so a failure can be repeated.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; ++i) {
        std::uint64_t bits = rng();
        double d;
        // Random bit patterns, rather than random numbers in a range, reach the whole span of
        // exponents, very small and very large values included.
        std::memcpy(&d, &bits, sizeof d);
        // Patterns with all exponent bits set are NaN or infinity, about 1 in 2048. They are
        // written as null and can't be read back as a number.
        if (!std::isfinite(d)) continue;
        std::string text = format_double(d);
        // Checked on its own because the comparison below wouldn't notice: an integer would
        // convert to the same double.
        EXPECT_TRUE(text.find_first_of(".e") != std::string::npos) << text;
        auto back = parse_json(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(back->get<double>(), d) << text;
    }
}

TEST(JsonDump, WritersUseTheFloatFormAndKeyOrder) {
    Json sorted = {{"zeta", 1.0}, {"alpha", 44100.0}, {"mid", std::nan("")}, {"s", "q\"\x01"}};
    EXPECT_EQ(dump_compact(sorted), R"({"alpha":44100.0,"mid":null,"s":"q\"\u0001","zeta":1.0})");

    OrderedJson ordered;
    ordered["zeta"] = 1e-7;
    // The integer 1 stays "1" next to the float 2.5; the fraction is added to floats only.
    ordered["alpha"] = OrderedJson::array({1, 2.5});
    ordered["empty"] = OrderedJson::object();
    ordered["none"] = OrderedJson::array();
    EXPECT_EQ(dump_compact(ordered), R"({"zeta":1e-7,"alpha":[1,2.5],"empty":{},"none":[]})");
    // Two spaces per level, a space after the colon, and empty containers kept closed on one line.
    EXPECT_EQ(
        dump_pretty(ordered),
        "{\n  \"zeta\": 1e-7,\n  \"alpha\": [\n    1,\n    2.5\n  ],\n  \"empty\": {},\n  \"none\": []\n}");
    // Broken UTF-8 in a value never produces invalid JSON text.
    Json broken = std::string("a\xFF");
    // The stray byte FF becomes U+FFFD, the replacement character, written as EF BF BD.
    EXPECT_EQ(dump_compact(broken), "\"a\xEF\xBF\xBD\"");
    EXPECT_TRUE(parse_json(dump_compact(broken)));
}

// Every byte that needs care, at every place of texts longer than a word:
// the writer's escapes land where the byte was, the rest stays as it was.
TEST(JsonDump, EscapesEachSpecialByteWhereverItStands) {
    struct Case {
        std::string byte, written;
    };
    // The NUL needs the (1, '\0') constructor, since a plain literal would end at it and give an
    // empty string. 1F is the last control character to be escaped; the space right after it and
    // 7F pass unchanged, as do whole multi-byte characters. A lone FF or a cut-off C3 is replaced.
    const Case cases[] = {{"\"", "\\\""},
                          {"\\", "\\\\"},
                          {"\n", "\\n"},
                          {"\t", "\\t"},
                          {std::string(1, '\0'), "\\u0000"},
                          {"\x01", "\\u0001"},
                          {"\x1f", "\\u001f"},
                          {"\x7f", "\x7f"},
                          {" ", " "},
                          {"\xC3\xA9", "\xC3\xA9"},
                          {"\xE2\x82\xAC", "\xE2\x82\xAC"},
                          {"\xFF", "\xEF\xBF\xBD"},
                          {"\xC3", "\xEF\xBF\xBD"}};
    for (const auto& c : cases)
        for (std::size_t length : {8u, 9u, 17u, 24u})
            for (std::size_t at = 0; at + c.byte.size() <= length; ++at) {
                // Both strings start as the same run of 'a', and each swaps the same bytes for its
                // own form. For a quote at 3 of 8, text is aaa"aaaa and want is aaa\"aaaa, one
                // byte longer. The loop bound keeps a multi-byte character whole at the end.
                std::string text(length, 'a'), want(length, 'a');
                text.replace(at, c.byte.size(), c.byte);
                want.replace(at, c.byte.size(), c.written);
                EXPECT_EQ(dump_compact(Json(text)), '"' + want + '"') << at << " of " << length;
            }
}

TEST(JsonDump, RoundTripsThroughTheReader) {
    // Already compact and with keys in sorted order, so the dump must equal it byte for byte. The
    // largest u64 and the smallest i64 would lose digits if they passed through a double.
    auto text =
        R"({"a":[1,-2,3.25,true,false,null,"x\u001fy"],"b":{"c":18446744073709551615,"d":-9223372036854775808}})";
    auto v = parse_json(text);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(dump_compact(*v), text);
    // The pretty form differs in white space, so it is parsed again and compared as a value.
    auto again = parse_json(dump_pretty(*v));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *v);
}

TEST(JsonRecordReaderUnnamed, ArrayFormFailsOnlyWhenARequiredValueIsMissing) {
    auto v = *parse_json(R"(["a"])");
    // Opened without a record name, a short array is accepted here and the lack shows only when a
    // field is read: optional gives nullopt, value_or its default, and required fails with the
    // length.
    auto rr = RecordReader::open(v, {"id", "port"});
    ASSERT_TRUE(rr);
    EXPECT_EQ(*rr->required<std::string>("id"), "a");
    EXPECT_EQ(*rr->optional<std::uint16_t>("port"), std::nullopt);
    EXPECT_EQ(rr->required<std::uint16_t>("port").error().message, "invalid length 1, expected 2 elements");
    EXPECT_EQ(*rr->value_or<std::uint16_t>("port", 8888), 8888);
}

TEST(JsonRecordReaderNamed, ShorterArrayAllowedDownToItsMinimum) {
    auto v = *parse_json(R"(["id","/music"])");
    // The last argument is the least number of array elements. Two of three are enough here, and
    // the missing scan_path reads as absent.
    auto rr = RecordReader::open(v, "struct ScanSource", {"id", "path", "scan_path"}, 2);
    ASSERT_TRUE(rr);
    EXPECT_TRUE(rr->positional());
    EXPECT_EQ(*rr->optional<std::string>("scan_path"), std::nullopt);
    auto one = *parse_json(R"(["id"])");
    // Below the minimum, open itself fails, and the message names the full count of 3, not the
    // minimum of 2.
    EXPECT_EQ(RecordReader::open(one, "struct ScanSource", {"id", "path", "scan_path"}, 2).error().message,
              "invalid length 1, expected struct ScanSource with 3 elements");
    auto single = *parse_json(R"([])");
    // Without a minimum the array needs all fields. With one field the message says "element", not
    // "elements".
    EXPECT_EQ(RecordReader::open(single, "struct ActiveSourceState", {"active_paths"}).error().message,
              "invalid length 0, expected struct ActiveSourceState with 1 element");
}

}  // namespace
}  // namespace velmora::core
