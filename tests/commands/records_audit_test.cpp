// Reader precedence and refusals of the records, as tables: which error a
// malformed record gets when several things are wrong, and where a state
// file's reader places it.
#include <gtest/gtest.h>

#include "commands/records_args.hpp"
#include "commands/records_sources.hpp"
#include "commands/records_state.hpp"

namespace velmora::commands {
namespace {

// The error is compared as a whole string, so wording, backquotes and any position in it are part
// of the expectation.
struct Row {
    const char* input;
    const char* error;
};

// Feeds parsed values to from_json, so these messages can name a member but carry no line or
// column. An ASSERT failure leaves this helper alone: the rest of that table is skipped, and the
// calling test goes on to its next table.
template <class T>
void expect_refusals(std::initializer_list<Row> rows) {
    for (const auto& row : rows) {
        auto v = core::parse_json(row.input);
        // Shows that the text itself is valid JSON before `*v` is used, so a refusal below comes
        // from the record's reader and not from the parser.
        ASSERT_TRUE(v) << row.input;
        auto r = T::from_json(*v);
        ASSERT_FALSE(r) << row.input;
        EXPECT_EQ(r.error().text(), row.error) << row.input;
    }
}

// Hands the raw text to from_text, which parses and reads in one call and can therefore say where
// in the text it stopped.
template <class T>
void expect_text_refusals(std::initializer_list<Row> rows) {
    for (const auto& row : rows) {
        auto r = T::from_text(row.input);
        ASSERT_FALSE(r) << row.input;
        EXPECT_EQ(r.error().text(), row.error) << row.input;
    }
}

// Keyed form: a bad value is refused before a missing required key is
// noticed. Positional form: elements are read in order, so a bad element
// comes before the array's length error.
TEST(RecordsAudit, ArgumentRecordsReportBadValuesBeforeMissingOnes) {
    // With `{"volume":-1}` two things are wrong, and the negative number wins over the absent
    // `renderer_id`. In `["r",-1,2]` the second element is likewise refused before the surplus
    // third is counted.
    expect_refusals<MultizoneRenderer>({
        {R"({"volume":-1})", "invalid value: integer `-1`, expected u32 for member `volume`"},
        {R"({"volume":7})", "missing field `renderer_id`"},
        {R"(["r"])", "invalid length 1, expected struct MultizoneRenderer with 2 elements"},
        {R"([5])", "invalid type: integer `5`, expected a string for member `renderer_id`"},
        {R"(["r",1,2])", "invalid length 3, expected fewer elements in array"},
        {R"(["r",-1,2])", "invalid value: integer `-1`, expected u32 for member `volume`"},
    });
    // The message speaks of 3 elements, but `scan_path` may be left off the end of an array, so
    // length 1 is the case refused here. A null in third place is accepted, which lets the last
    // row get as far as its length error.
    expect_refusals<ScanSource>({
        {R"({"path":5})", "invalid type: integer `5`, expected a string for member `path`"},
        {R"({"scan_path":[]})", "invalid type: sequence, expected a string for member `scan_path`"},
        {R"({"path":"/p"})", "missing field `id`"},
        {R"({"id":"s"})", "missing field `path`"},
        {R"([5])", "invalid type: integer `5`, expected a string for member `id`"},
        {R"(["s"])", "invalid length 1, expected struct ScanSource with 3 elements"},
        {R"(["s","/p",null,1])", "invalid length 4, expected fewer elements in array"},
    });
    // The array `["q","all",1.5]` is also one element short, but the fraction at index 2 is met
    // first. With a valid 1 there, the short length is what remains to report.
    expect_refusals<LocalLibrarySearchParams>({
        {R"({"limit":"5"})", R"(invalid type: string "5", expected u32 for member `limit`)"},
        {R"(["q","all",1.5])", "invalid type: floating point `1.5`, expected u32 for member `limit`"},
        {R"(["q","all",1])", "invalid length 3, expected struct LocalLibrarySearchParams with 4 elements"},
    });
    // Both arrays hold six values for five members. The boolean in first place hides that until it
    // is replaced by 1.
    expect_refusals<LocalLibraryListParams>({
        {R"([true,2,"s","f","x",6])", "invalid type: boolean `true`, expected u32 for member `offset`"},
        {R"([1,2,"s","f","x",6])", "invalid length 6, expected fewer elements in array"},
    });
    // A nested error names the innermost member known: a bad `label` is reported as `label`, while
    // a source array of the wrong length has no member of its own and takes `sources`. A missing
    // field gets no member suffix.
    expect_refusals<LocalLibraryAddSourcesInput>({
        {R"({"sources":[{"path":"/a"},{"label":"x"}]})", "missing field `path`"},
        {R"([[{"path":"/a"},["i"]]])",
         "invalid length 1, expected struct LocalLibrarySourceMutation with 4 elements for member `sources`"},
        {R"({"sources":[{"label":5}]})", "invalid type: integer `5`, expected a string for member `label`"},
    });
}

TEST(RecordsAudit, ArgumentRecordsStillReadTheirGoodForms) {
    // Null in the `volume` position reads as no volume, so the array has its full two elements
    // without giving a number.
    auto renderer = MultizoneRenderer::from_json(*core::parse_json(R"(["r",null])"));
    ASSERT_TRUE(renderer) << renderer.error().text();
    // The extra parentheses keep the preprocessor from splitting the macro arguments at the commas
    // inside the braces.
    EXPECT_EQ(*renderer, (MultizoneRenderer{"r", std::nullopt}));
    auto source = ScanSource::from_json(*core::parse_json(R"(["s","/p","/q"])"));
    ASSERT_TRUE(source) << source.error().text();
    EXPECT_EQ(*source, (ScanSource{"s", "/p", "/q"}));
    // One list may mix both source forms. The first is positional, with path at index 1 and
    // machine id at index 3, and nulls hold the places of the members left out.
    auto input = LocalLibraryAddSourcesInput::from_json(
        *core::parse_json(R"({"sources":[[null,"/a",null,"m"],{"path":"/b","label":"B"}]})"));
    ASSERT_TRUE(input) << input.error().text();
    EXPECT_EQ(input->sources.size(), 2u);
    EXPECT_EQ(input->sources[0].machine_id, "m");
    EXPECT_EQ(input->sources[1].label, "B");
}

// `status` and `placeholder` may be missing (they take their defaults), but a
// null there is a value of the wrong type.
TEST(RecordsAudit, DefaultedLibraryMembersRefuseNull) {
    expect_refusals<LibrarySource>({
        {R"({"id":"s","path":"/p","label":"l","status":null})",
         "invalid type: null, expected a string for member `status`"},
        {R"({"id":"s","path":"/p","label":"l","status":1})",
         "invalid type: integer `1`, expected a string for member `status`"},
    });
    expect_refusals<SnapshotAlbumTile>({
        {R"({"id":"a","title":"t","artist_name":"n","placeholder":null})",
         "invalid type: null, expected a boolean for member `placeholder`"},
    });
    // Leaving `status` out is the accepted way to get the default; the null refused above is not
    // treated as absence.
    auto source = LibrarySource::from_json(*core::parse_json(R"({"id":"s","path":"/p","label":"l"})"));
    ASSERT_TRUE(source);
    EXPECT_EQ(source->status, "online");
}

// A wrong list or object is noticed before its opening bracket, a wrong list
// element at that element, and an array with too many values at the first
// extra value.
TEST(RecordsAudit, StateFileErrorsArePlacedWhereAStreamingReaderStops) {
    // In the first row the colon after `user_id` is column 31 and the brace is 32, so 31 is
    // reported; one blank before the bracket in the second row moves that to 32. The surplus `"x"`
    // starts at column 14, and two blanks move the surplus `{}` to 16.
    expect_text_refusals<AuthCredentials>({
        {R"({"refresh_token":"r","user_id":{"a":1},"email":"e"})",
         "invalid type: map, expected a string at line 1 column 31"},
        {R"({"refresh_token":"r","user_id": [1],"email":"e"})",
         "invalid type: sequence, expected a string at line 1 column 32"},
        {R"(["r","u","e","x"])", "trailing characters at line 1 column 14"},
        {R"(["r","u","e",  {}])", "trailing characters at line 1 column 16"},
        {R"(["r",2,"e","x"])", "invalid type: integer `2`, expected a string at line 1 column 6"},
    });
    expect_text_refusals<ActiveSourceState>({
        {R"({"active_paths":["a",1]})", "invalid type: integer `1`, expected a string at line 1 column 22"},
        {"{\n  \"active_paths\": [\n    \"a\",\n    [\"b\"]\n  ]\n}",
         "invalid type: sequence, expected a string at line 4 column 4"},
        {R"({"active_paths":{}})", "invalid type: map, expected a sequence at line 1 column 16"},
        {R"({"active_paths":"a"})", R"(invalid type: string "a", expected a sequence at line 1 column 19)"},
    });
    // The number `-1` fills columns 10 and 11, and the error is placed at its last digit, before
    // the surplus fifth value is reached.
    expect_text_refusals<HandoffRecord>({
        {R"(["drain",-1,2,"update",5])", "invalid value: integer `-1`, expected u64 at line 1 column 11"},
        {R"(["drain",1,2,"update",5])", "trailing characters at line 1 column 23"},
    });
}

}  // namespace
}  // namespace velmora::commands
