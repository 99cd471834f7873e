// Wire forms of the records exchanged with the page, the cloud and the state
// files: golden texts for writers, tables of inputs for readers.
#include <gtest/gtest.h>

#include "commands/records_args.hpp"
#include "commands/records_audio.hpp"
#include "commands/records_enrichment.hpp"
#include "commands/records_fleet.hpp"
#include "commands/records_library.hpp"
#include "commands/records_results.hpp"
#include "commands/records_scan.hpp"
#include "commands/records_sources.hpp"
#include "commands/records_state.hpp"
#include "commands/records_status.hpp"

namespace velmora::commands {
namespace {

// Expectations compare the complete compact text, so key order, null versus omitted keys and
// number formatting are all checked at once.
template <class J>
std::string compact(const J& j) {
    return core::dump_compact(j);
}

// Uses EXPECT because an ASSERT macro cannot be used in a function that returns a value. If the
// text is wrongly accepted, the empty string comes back instead of touching error(), and the
// caller's comparison fails as well.
template <class T>
std::string read_error(std::string_view text) {
    auto r = T::from_text(text);
    EXPECT_FALSE(r) << text;
    return r ? std::string() : r.error().text();
}

// The counterpart of read_error for records read from an already parsed value. The text must be
// valid JSON, because the parse result is dereferenced at once.
template <class T>
std::string arg_error(std::string_view text) {
    auto r = T::from_json(*core::parse_json(text));
    EXPECT_FALSE(r) << text;
    return r ? std::string() : r.error().text();
}

// --- Audio output and exclusive playback ---------------------------------

TEST(RecordsAudio, FormatsWriteFloatsWithAFractionAndDsdRateOnlyForDsd) {
    // The first list wins when it has entries. The DSD entry counts towards the 2 formats probed
    // but not towards the maximum rate, which stays at 44100 although 2822400 is in the list.
    auto formats = DeviceHardwareFormats::from_probes(
        {AudioFormatSpec{44100, 24, 2, "pcm", std::nullopt}, AudioFormatSpec{2822400, 1, 2, "dsd", "DSD64"}},
        {});
    // The last piece needs the `x` delimiter because its text contains a closing parenthesis
    // followed by a quote, which would end a plain raw string early.
    EXPECT_EQ(
        compact(formats.to_json()),
        R"({"formats":[{"sample_rate":44100.0,"bit_depth":24,"channels":2,"format_type":"pcm"},)"
        R"({"sample_rate":2822400.0,"bit_depth":1,"channels":2,"format_type":"dsd","dsd_rate":"DSD64"}],)"
        R"x("max_sample_rate":44100.0,"max_bit_depth":24,"source":"alsa_exclusive (2 formats probed)"})x");
}

TEST(RecordsAudio, FormatsFallBackToTheSharedModeListThenToOneDefault) {
    // With nothing in the first list the second one is used, and the source label gains a suffix
    // saying that the exclusive probe found nothing.
    auto shared =
        DeviceHardwareFormats::from_probes({}, {AudioFormatSpec{96000, 32, 2, "pcm", std::nullopt}});
    EXPECT_EQ(shared.source, std::string(kSharedModeProbeLabel) + " (alsa exclusive probe found nothing)");
    EXPECT_EQ(shared.max_sample_rate, 96000.0);
    // When both lists are empty one 48000 Hz, 16-bit stereo entry stands in, so `formats` is not
    // empty. The label then has no suffix, which tells this case from the one above.
    auto none = DeviceHardwareFormats::from_probes({}, {});
    EXPECT_EQ(compact(none.to_json()),
              R"({"formats":[{"sample_rate":48000.0,"bit_depth":16,"channels":2,"format_type":"pcm"}],)"
              R"("max_sample_rate":48000.0,"max_bit_depth":16,"source":")" +
                  std::string(kSharedModeProbeLabel) + R"("})");
}

TEST(RecordsAudio, IdleExclusiveStateLeavesInKeyOrderWithNullError) {
    EXPECT_EQ(compact(ExclusivePlaybackState{}.to_value()),
              R"({"bit_depth":0,"channels":0,"dsd_output_mode":"none","duration_secs":0.0,"ended":false,)"
              R"("is_buffering":false,"is_playing":false,"playback_started":false,"position_secs":0.0,)"
              R"("sample_rate":0,"source_dsd_rate_hz":0,"stream_error":null})");
    // JSON has no NaN, so a position that is not a number must leave as null and keep the text
    // parseable. Searching for the one member is enough, since the golden text above covers the
    // rest.
    ExclusivePlaybackState s;
    s.position_secs = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE(compact(s.to_value()).find(R"("position_secs":null)"), std::string::npos);
}

TEST(RecordsAudio, DeviceListAndFormatSpecText) {
    EXPECT_EQ(compact(audio_output_devices_json({})), "[]");
    // Empty manufacturer and uid strings are written as empty strings, neither dropped nor turned
    // into null.
    AudioOutputDevice d{"hw:1,0", "USB DAC", false, "usb", "", "", true};
    EXPECT_EQ(compact(d.to_json()),
              R"({"id":"hw:1,0","name":"USB DAC","is_default":false,"transport_type":"usb",)"
              R"("manufacturer":"","uid":"","is_likely_dac":true})");
    EXPECT_EQ((ExclusiveFormatSpec{44100, 24}.to_string()),
              "ExclusiveFormatSpec { sample_rate: 44100, bit_depth: 24 }");
    // The optional overload wraps the same text in `Some(...)` and gives `None` for no value, so
    // the two cases stay distinct in printed output.
    EXPECT_EQ(to_string(std::optional<ExclusiveFormatSpec>{}), "None");
    EXPECT_EQ(to_string(std::optional<ExclusiveFormatSpec>(ExclusiveFormatSpec{48000, 16})),
              "Some(ExclusiveFormatSpec { sample_rate: 48000, bit_depth: 16 })");
}

// --- Other front-end results ---------------------------------------------

TEST(RecordsResults, TextFormKeepsDeclaredOrderValueFormSortsKeys) {
    // The three empty optionals at the end vanish from the output, while the plain string
    // `proxyUrl` in the failed result below stays as a key even when empty.
    LocalFilePlayResult ok{
        true, "http://192.0.2.1:8888/s/1", "UPnP/AVTransport", std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(compact(ok.to_json()),
              R"({"success":true,"proxyUrl":"http://192.0.2.1:8888/s/1","transport":"UPnP/AVTransport"})");
    LocalFilePlayResult failed{false, "", "RAAT", StatusDetail{"error", "refused"}, "192.0.2.9", "no route"};
    EXPECT_EQ(compact(failed.to_json()),
              R"({"success":false,"proxyUrl":"","transport":"RAAT","setAvTransportUri":{"status":"error",)"
              R"("detail":"refused"},"streamHost":"192.0.2.9","error":"no route"})");
    // Sorting reaches nested objects too: `detail` comes before `status` inside
    // `setAvTransportUri`, the reverse of the to_json text above.
    EXPECT_EQ(
        compact(failed.to_value()),
        R"({"error":"no route","proxyUrl":"","setAvTransportUri":{"detail":"refused","status":"error"},)"
        R"("streamHost":"192.0.2.9","success":false,"transport":"RAAT"})");
    EXPECT_EQ(compact(StatusDetail{"ok", std::nullopt}.to_json()), R"({"status":"ok"})");
}

TEST(RecordsResults, NullsStayAsKeys) {
    // Unlike the play result above, this record keeps its `error` key with null on success, so
    // both rows have the same three keys.
    EXPECT_EQ(compact(renderer_command_results_json({{"r1", true, std::nullopt}, {"r2", false, "timeout"}})),
              R"([{"renderer_id":"r1","success":true,"error":null},)"
              R"({"renderer_id":"r2","success":false,"error":"timeout"}])");
    EXPECT_EQ(compact(renderer_command_results_json({})), "[]");
    // The initializer follows declaration order and the output is sorted, so the last value, 30,
    // comes out first as `backoff_remaining_secs`.
    EXPECT_EQ(compact(SourceStall{"s1", 2, std::nullopt, 30}.to_value()),
              R"({"backoff_remaining_secs":30,"message":null,"source_id":"s1","stall_count":2})");
    WipeRequestResponse w{"restarting_library", "id-1", "full_wipe",
                          "Library is restarting to complete reset"};
    EXPECT_EQ(compact(w.to_json()),
              R"({"status":"restarting_library","requestId":"id-1","scope":"full_wipe",)"
              R"("message":"Library is restarting to complete reset"})");
    EXPECT_EQ(compact(w.to_value()),
              R"({"message":"Library is restarting to complete reset","requestId":"id-1",)"
              R"("scope":"full_wipe","status":"restarting_library"})");
}

// --- Account, hand-off and update-integrity state files ------------------

TEST(RecordsState, WritersUseTheirFileForms) {
    // Credentials are written over several lines with a two-space indent and no final newline,
    // whereas the hand-off record below goes on a single line. The exact text is pinned for both.
    EXPECT_EQ((AuthCredentials{"rt", "u1", "a@example.org"}.to_text()),
              "{\n  \"refresh_token\": \"rt\",\n  \"user_id\": \"u1\",\n  \"email\": \"a@example.org\"\n}");
    EXPECT_EQ((HandoffRecord{"drain", 1700000000000, 4242, "update"}.to_text()),
              R"({"phase":"drain","started_ms":1700000000000,"initiator_pid":4242,"reason":"update"})");
    // An unset first-seen time is written as an explicit null. The reader test below also accepts
    // the key being absent.
    EXPECT_EQ((MismatchPersistState{std::nullopt, 0, 5}.to_text()),
              "{\n  \"mismatch_first_seen_ms\": null,\n  \"restarts_since_mismatch\": 0,\n"
              "  \"last_observed_boot_epoch_ms\": 5\n}");
    // The inner braces are the empty path list. It is written as `[]` on one line even in the
    // indented form.
    EXPECT_EQ((ActiveSourceState{{}}.to_text()), "{\n  \"active_paths\": []\n}");
}

TEST(RecordsState, ReadersAcceptBothFormsAndSkipUnknownMembers) {
    // Members may come in any order, and an unknown one is skipped together with its whole nested
    // value.
    auto auth =
        AuthCredentials::from_text(R"({"email":"e","extra":{"x":[1]},"user_id":"u","refresh_token":"r"})");
    ASSERT_TRUE(auth) << auth.error().text();
    EXPECT_EQ(*auth, (AuthCredentials{"r", "u", "e"}));
    // Blanks around the document and between elements are accepted. 4294967295 is the largest
    // value a u32 holds; the same member with one more is refused in the next test.
    auto handoff = HandoffRecord::from_text(R"(  ["respawn", 1, 4294967295, "update"]  )");
    ASSERT_TRUE(handoff) << handoff.error().text();
    EXPECT_EQ(handoff->initiator_pid, 4294967295u);
    auto mismatch =
        MismatchPersistState::from_text(R"({"restarts_since_mismatch":1,"last_observed_boot_epoch_ms":2})");
    ASSERT_TRUE(mismatch);
    EXPECT_FALSE(mismatch->mismatch_first_seen_ms);
}

TEST(RecordsState, ReaderErrorsNameTheProblemAndItsPosition) {
    // A missing member can be known only once the object ends, so the position is that of the
    // closing brace, column 35.
    EXPECT_EQ(read_error<AuthCredentials>(R"({"refresh_token":"r","user_id":"u"})"),
              "missing field `email` at line 1 column 35");
    // The second `phase` key ends at column 20, and the error is raised there, before its value is
    // read.
    EXPECT_EQ(read_error<HandoffRecord>(R"({"phase":"a","phase":"b"})"),
              "duplicate field `phase` at line 1 column 20");
    // The ten digits of 4294967296 fill columns 49 to 58, and the last digit is reported. The
    // number is one above the u32 range and must be refused, not wrapped to 0.
    EXPECT_EQ(read_error<HandoffRecord>(
                  R"({"phase":"drain","started_ms":1,"initiator_pid":4294967296,"reason":"u"})"),
              "invalid value: integer `4294967296`, expected u32 at line 1 column 58");
    // The first bad member in the text is the one named.
    EXPECT_EQ(read_error<AuthCredentials>(R"({"email":5,"refresh_token":true})"),
              "invalid type: integer `5`, expected a string at line 1 column 10");
    EXPECT_EQ(read_error<MismatchPersistState>(
                  "{\n  \"restarts_since_mismatch\": -1,\n  \"last_observed_boot_epoch_ms\": 2\n}"),
              "invalid value: integer `-1`, expected u32 at line 2 column 31");
    // A short array is noticed at its closing bracket, here column 9.
    EXPECT_EQ(read_error<AuthCredentials>(R"(["r","u"])"),
              "invalid length 2, expected struct AuthCredentials with 3 elements at line 1 column 9");
    EXPECT_EQ(read_error<ActiveSourceState>(R"("paths")"),
              R"(invalid type: string "paths", expected struct ActiveSourceState at line 1 column 7)");
    // The record is complete at column 19, but the text must end there apart from blanks, so the
    // `x` at column 21 makes the whole read fail.
    EXPECT_EQ(read_error<ActiveSourceState>(R"({"active_paths":[]} x)"),
              "trailing characters at line 1 column 21");
}

// --- Command argument records --------------------------------------------

TEST(RecordsArgs, KeyedAndPositionalFormsReadAlike) {
    // An explicit null gives an empty volume, just as a null in second place does in the array
    // form.
    auto keyed = MultizoneRenderer::from_json(*core::parse_json(R"({"renderer_id":"r","volume":null})"));
    ASSERT_TRUE(keyed);
    EXPECT_EQ(*keyed, (MultizoneRenderer{"r", std::nullopt}));
    auto max = MultizoneRenderer::from_json(*core::parse_json(R"(["r",4294967295])"));
    ASSERT_TRUE(max);
    EXPECT_EQ(max->volume, 4294967295u);
    // The optional last member may be left off the array. MultizoneRenderer is stricter: the audit
    // tests expect its one-element array to be refused.
    auto two = ScanSource::from_json(*core::parse_json(R"(["s1","/music"])"));
    ASSERT_TRUE(two);
    EXPECT_EQ(*two, (ScanSource{"s1", "/music", std::nullopt}));
    auto extra = ScanSource::from_json(*core::parse_json(R"({"id":"s","path":"/p","more":[1,2]})"));
    ASSERT_TRUE(extra);
    // An empty object equals the default-built record because no member is required in keyed form.
    // The empty array is refused in the next test, so the two forms differ here.
    auto list = LocalLibraryListParams::from_json(core::Json::object());
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, LocalLibraryListParams{});
    // A null `machineId` reads as absent and is then left out when written, so the answer holds
    // `path` alone.
    auto mutation =
        LocalLibrarySourceMutation::from_json(*core::parse_json(R"({"path":"/a","machineId":null})"));
    ASSERT_TRUE(mutation);
    EXPECT_EQ(compact(mutation->to_json()), R"({"path":"/a"})");
}

TEST(RecordsArgs, RefusalsUseTheRecordExpectations) {
    // Key names must match exactly. `rendererId` counts as an unknown member and is skipped, and
    // what gets reported is the required `renderer_id` that is still missing.
    EXPECT_EQ(arg_error<MultizoneRenderer>(R"({"rendererId":"r"})"), "missing field `renderer_id`");
    EXPECT_EQ(arg_error<MultizoneRenderer>(R"({"renderer_id":"r","volume":-1})"),
              "invalid value: integer `-1`, expected u32 for member `volume`");
    // A number written with a fraction is refused even when its value is whole, and the message
    // keeps the `.0` to show why.
    EXPECT_EQ(arg_error<MultizoneRenderer>(R"({"renderer_id":"r","volume":40.0})"),
              "invalid type: floating point `40.0`, expected u32 for member `volume`");
    // When the value is neither an object nor an array no member has been reached, so the message
    // names the record and has no member suffix.
    EXPECT_EQ(arg_error<MultizoneRenderer>(R"(true)"),
              "invalid type: boolean `true`, expected struct MultizoneRenderer");
    EXPECT_EQ(arg_error<ScanSource>(R"(["s1"])"),
              "invalid length 1, expected struct ScanSource with 3 elements");
    EXPECT_EQ(arg_error<ScanSource>(R"(["a","b","c","d"])"),
              "invalid length 4, expected fewer elements in array");
    EXPECT_EQ(arg_error<ScanSource>(R"({"id":1,"path":"/p"})"),
              "invalid type: integer `1`, expected a string for member `id`");
    // Both `id` and `path` are missing here; the one named is `id`, which comes first in the
    // record's order.
    EXPECT_EQ(arg_error<ScanSource>(R"({})"), "missing field `id`");
    EXPECT_EQ(arg_error<LocalLibraryListParams>(R"([])"),
              "invalid length 0, expected struct LocalLibraryListParams with 5 elements");
    EXPECT_EQ(arg_error<LocalLibraryAddSourcesInput>(R"({"sources":{}})"),
              "invalid type: map, expected a sequence for member `sources`");
    // The expectation says `1 element` in the singular, so the count wording depends on the number
    // of members.
    EXPECT_EQ(arg_error<LocalLibraryAddSourcesInput>(R"([])"),
              "invalid length 0, expected struct LocalLibraryAddSourcesInput with 1 element");
    EXPECT_EQ(arg_error<LocalLibrarySearchParams>(R"(["q","all"])"),
              "invalid length 2, expected struct LocalLibrarySearchParams with 4 elements");
}

// --- Library and folder results -------------------------------------------

TEST(RecordsLibrary, NullVersusOmitted) {
    // Here the absent parent, size and counts all stay as null keys. The 5 is the modification
    // time, the one optional of the entry that is set.
    DirectoryListing listing{
        "/music",
        std::nullopt,
        {{"a.flac", "/music/a.flac", false, std::nullopt, 5, std::nullopt, std::nullopt}}};
    EXPECT_EQ(
        compact(listing.to_json()),
        R"({"path":"/music","parent":null,"entries":[{"name":"a.flac","path":"/music/a.flac",)"
        R"("isDirectory":false,"sizeBytes":null,"modifiedUnix":5,"albumCount":null,"trackCount":null}]})");
    EXPECT_EQ(compact(DirectoryListing{"/e", "/", {}}.to_json()),
              R"({"path":"/e","parent":"/","entries":[]})");
    // Folder entries follow the opposite rule from directory listings: an unset `modified` is
    // dropped, so the first entry has four keys and the second five.
    EXPECT_EQ(
        compact(folder_entries_json({{"x", "/x", true, false, std::nullopt}, {"y", "/y", false, true, 9}})),
        R"([{"name":"x","path":"/x","is_dir":true,"has_music":false},)"
        R"({"name":"y","path":"/y","is_dir":false,"has_music":true,"modified":9}])");
    // An empty `fields_updated` list stays as `[]`, but an unset `cover_hash` loses its key. The
    // next case sets both to show the full form.
    EXPECT_EQ(compact(AlbumUpdateResult{7, {}, 3, std::nullopt}.to_json()),
              R"({"id":7,"fields_updated":[],"new_catalog_version":3})");
    EXPECT_EQ(compact(AlbumUpdateResult{7, {"title"}, 3, "h"}.to_json()),
              R"({"id":7,"fields_updated":["title"],"new_catalog_version":3,"cover_hash":"h"})");
    EXPECT_EQ(compact(EntityUpdateResult{1, {}, 2}.to_json()),
              R"({"id":1,"fields_updated":[],"new_catalog_version":2})");
    // With no cover the entire answer is a bare null, not an object with null members.
    EXPECT_EQ(compact(cover_art_json(std::nullopt)), "null");
}

TEST(RecordsLibrary, ValueBuiltRecordsSortTheirKeys) {
    // The stored status is empty, yet the answer says `online`, so a blank status is replaced on
    // the way out. `sourceType` is `local` although no string given here says so.
    LibrarySource stored{"s1",         "/m",         "Music",      "",          std::nullopt,
                         std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    // The braces make a view from a pointer and a count of one, so `stored` has to outlive the
    // call.
    EXPECT_EQ(compact(library_sources_answer({&stored, 1})),
              R"({"sources":[{"id":"s1","label":"Music","machineId":null,"path":"/m","sourceType":"local",)"
              R"("status":"online"}],"success":true})");
    EXPECT_EQ(compact(CatalogChange{"album", "alb-1", "update", 9, 1700}.to_value()),
              R"({"at":1700,"entityType":"album","id":"alb-1","op":"update","version":9})");
    // Six different numbers are used so that two swapped counters would show. Sorting puts the 4
    // for artists ahead of the 3 for files.
    EXPECT_EQ(
        compact(CatalogDeleteCounts{1, 2, 3, 4, 5, 6}.to_value()),
        R"({"albumsDeleted":1,"artistsDeleted":4,"artworkDeleted":5,"catalogVersion":6,"filesDeleted":3,)"
        R"("tracksDeleted":2})");
}

TEST(RecordsLibrary, CountsAndBase64) {
    // The same six counts in the same declaration order, but written unsorted and after the source
    // id, so 1 to 6 appear in sequence.
    EXPECT_EQ(compact(SourceClearResult{"s", 1, 2, 3, 4, 5, 6}.to_json()),
              R"({"sourceId":"s","albumsDeleted":1,"tracksDeleted":2,"filesDeleted":3,"artistsDeleted":4,)"
              R"("artworkDeleted":5,"catalogVersion":6})");
    EXPECT_EQ(compact(AlbumDeleteResult{"a", 1, 2, 3, 4}.to_json()),
              R"({"albumId":"a","tracksDeleted":1,"filesDeleted":2,"artworkPruned":3,"catalogVersion":4})");
    // This record has one counter more than AlbumDeleteResult, `scanJobsCleared`, placed before
    // the artwork count; the 3 therefore means something else in each.
    EXPECT_EQ(compact(AlbumRemoveResult{"a", 1, 2, 3, 4, 5}.to_json()),
              R"({"albumId":"a","tracksDeleted":1,"filesDeleted":2,"scanJobsCleared":3,"artworkPruned":4,)"
              R"("catalogVersion":5})");
    // The bytes are picked to reach both special characters of the standard base64 alphabet. FB FF
    // 00 splits into 62, 63, 60 and 0, giving `+/8A`; the single 61 left over becomes `YQ` with
    // two padding signs.
    const unsigned char bytes[] = {0xFB, 0xFF, 0x00, 0x61};
    EXPECT_EQ(compact(ArtworkBytes::from_bytes("image/png", bytes).to_json()),
              R"({"mime":"image/png","dataBase64":"+/8AYQ=="})");
    // Takes the first two bytes only, so the text ends with one padding sign. The argument order
    // differs from ArtworkBytes: bytes first, then the type.
    EXPECT_EQ(compact(CoverArtData::from_bytes({bytes, 2}, "image/jpeg").to_json()),
              R"({"data":"+/8=","mime_type":"image/jpeg"})");
}

// --- Library source, wipe-marker and boot-snapshot files ------------------

TEST(RecordsSources, LibrarySourcesRoundTripWithDefaults) {
    // Combines a null optional, a negative time, an unknown nested member and a missing `status`
    // in one source, to show that none of them stops the read.
    auto read = LibrarySources::from_text(
        R"({"sources":[{"id":"s1","path":"/m","label":"M","smb_server":null,"last_walk_folder_mtime":-5,"x":{"y":[]}}]})");
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->sources[0].status, "online");
    EXPECT_FALSE(read->sources[0].smb_server);
    // Writing does not reproduce the input: the default `status` is now spelled out, while the
    // null `smb_server` and the unknown `x` are gone.
    EXPECT_EQ(read->to_text(),
              "{\n  \"sources\": [\n    {\n      \"id\": \"s1\",\n      \"path\": \"/m\",\n      \"label\": "
              "\"M\",\n"
              "      \"status\": \"online\",\n      \"last_walk_folder_mtime\": -5\n    }\n  ]\n}");
    EXPECT_EQ((LibrarySources{}.to_text()), "{\n  \"sources\": []\n}");
    // Errors from this file name a member at most and give no line or column, unlike those of the
    // credentials file.
    EXPECT_EQ(read_error<LibrarySources>("{}"), "missing field `sources`");
    EXPECT_EQ(read_error<LibrarySources>(
                  R"({"sources":[{"id":"s","path":"/p","label":"l","last_walk_folder_mtime":1.5}]})"),
              "invalid type: floating point `1.5`, expected i64 for member `last_walk_folder_mtime`");
    EXPECT_EQ(read_error<LibrarySources>(R"({"sources":[{"path":"/p"}]})"), "missing field `id`");
}

TEST(RecordsSources, WipeMarkerScopesAndClaims) {
    // The scope is a nested object whose own `scope` key selects the kind, and `source_id` sits
    // beside it for a single-source removal. The two empty claim members are left out.
    WipePendingMarker m{WipeScope{WipeScope::RemoveSource{"s1"}}, 1700,
                        "6f1c1a9e-2b3c-4d5e-8f90-a1b2c3d4e5f6", std::nullopt, std::nullopt};
    EXPECT_EQ(compact(m.to_json()),
              R"({"scope":{"scope":"remove_source","source_id":"s1"},"requestedAtUnixMs":1700,)"
              R"("requestId":"6f1c1a9e-2b3c-4d5e-8f90-a1b2c3d4e5f6"})");
    // Reading back the file text must give an equal marker, including the source id held inside
    // the scope.
    auto back = WipePendingMarker::from_text(m.to_text());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m);
    // A `source_id` beside `remove_all` is ignored on reading and does not come back on writing,
    // while both claim members survive.
    auto all = WipePendingMarker::from_text(
        R"({"scope":{"scope":"remove_all","source_id":"x"},"requestedAtUnixMs":1,"requestId":"r","claimedPid":12,"claimedAtUnixMs":2})");
    ASSERT_TRUE(all);
    EXPECT_EQ(compact(all->to_json()),
              R"({"scope":{"scope":"remove_all"},"requestedAtUnixMs":1,"requestId":"r",)"
              R"("claimedPid":12,"claimedAtUnixMs":2})");
    // The scope must be an object even for kinds that carry no data, so the bare name is refused.
    EXPECT_EQ(read_error<WipePendingMarker>(R"({"scope":"full_wipe","requestedAtUnixMs":1,"requestId":"r"})"),
              R"(invalid type: string "full_wipe", expected a map for member `scope`)");
    EXPECT_EQ(
        read_error<WipePendingMarker>(R"({"scope":{"scope":"wipe"},"requestedAtUnixMs":1,"requestId":"r"})"),
        "unknown variant `wipe`, expected one of `full_wipe`, `remove_all`, `remove_source` for member "
        "`scope`");
    // The known kind `remove_source` still needs its `source_id`. The next case reports `scope` as
    // missing although the outer key is there, because it is the inner one that is absent.
    EXPECT_EQ(read_error<WipePendingMarker>(
                  R"({"scope":{"scope":"remove_source"},"requestedAtUnixMs":1,"requestId":"r"})"),
              "missing field `source_id`");
    EXPECT_EQ(read_error<WipePendingMarker>(R"({"scope":{},"requestedAtUnixMs":1,"requestId":"r"})"),
              "missing field `scope`");
    EXPECT_EQ(read_error<WipePendingMarker>(
                  R"({"scope":{"scope":"full_wipe"},"requestedAtUnixMs":1,"requestId":"r","claimedPid":-1})"),
              "invalid value: integer `-1`, expected u32 for member `claimedPid`");
}

TEST(RecordsSources, BootSnapshotTiles) {
    // The version is not set here and the text shows 1, so a new snapshot starts with version 1.
    CatalogBootSnapshot s;
    s.captured_at = "2025-01-31T18:04:05.123+00:00";
    s.album_count = 2;
    s.catalog_version = 41;
    s.albums.push_back(SnapshotAlbumTile::captured("alb-1", "T", "A", 1999, "abcd"));
    // Passing the placeholder hash sets `placeholder` to true and drops the hash from the output.
    // The unset year is dropped as well, whereas the empty title and artist stay as empty strings.
    s.albums.push_back(
        SnapshotAlbumTile::captured("album:7", "", "", std::nullopt, std::string(kPlaceholderThumbHash)));
    EXPECT_EQ(
        compact(s.to_json()),
        R"({"version":1,"captured_at":"2025-01-31T18:04:05.123+00:00","album_count":2,"catalog_version":41,)"
        R"("albums":[{"id":"alb-1","title":"T","artist_name":"A","year":1999,"cover_art_thumb_hash":"abcd",)"
        R"("placeholder":false},{"id":"album:7","title":"","artist_name":"","placeholder":true}]})");
    auto back = CatalogBootSnapshot::from_text(s.to_text());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
    // A null `year` reads as absent, and a missing `placeholder` becomes false. The audit tests
    // refuse an explicit null for `placeholder`.
    auto tile = SnapshotAlbumTile::from_json(
        *core::parse_json(R"({"id":"a","title":"t","artist_name":"n","year":null})"));
    ASSERT_TRUE(tile);
    EXPECT_FALSE(tile->placeholder);
    EXPECT_FALSE(tile->year);
    // The reader accepts version 2 and keeps the number, so a caller that cares about the version
    // has to compare it itself.
    auto v2 = CatalogBootSnapshot::from_text(
        R"({"version":2,"captured_at":"x","album_count":0,"catalog_version":0,"albums":[]})");
    ASSERT_TRUE(v2);
    EXPECT_EQ(v2->version, 2u);
}

// --- Enrichment and poll answers --------------------------------------------

TEST(RecordsEnrichment, ReadOnlyWhatTheyUse) {
    // The releases are kept as plain JSON without a fixed shape; their keys come out sorted, `a`
    // before `b`. A null `error` and an absent `results` both read as no value.
    auto mirror =
        MirrorSearchResponse::from_text(R"({"success":true,"error":null,"releases":[{"b":1,"a":2}]})");
    ASSERT_TRUE(mirror);
    EXPECT_EQ(mirror->success, true);
    EXPECT_FALSE(mirror->error);
    EXPECT_FALSE(mirror->results);
    EXPECT_EQ(compact(*mirror->releases), R"([{"a":2,"b":1}])");
    // An empty object is a valid answer, and `success` then has no value, which is different from
    // false.
    EXPECT_FALSE(MirrorSearchResponse::from_text("{}")->success.has_value());
    EXPECT_EQ(read_error<MirrorSearchResponse>(R"({"success":"yes"})"),
              R"(invalid type: string "yes", expected a boolean for member `success`)");
    // Members the record does not use, such as `titles`, are skipped whatever they hold. A used
    // member is still checked: the number given for `extract` below fails the read.
    auto wiki = WikiSummaryResponse::from_text(R"({"type":"standard","titles":{"x":{}},"extract":"E"})");
    ASSERT_TRUE(wiki);
    EXPECT_EQ(wiki->extract, "E");
    EXPECT_FALSE(wiki->description);
    EXPECT_FALSE(WikiSummaryResponse::from_text(R"({"extract":5})"));
    EXPECT_FALSE(WikiSummaryResponse::from_text(R"("text")"));
    // A null request means that nothing is pending and is not an error. Once an object is present
    // its members are required, as the missing `user_id` below shows.
    EXPECT_FALSE(PollResponse::from_text(R"({"pending_request":null})")->pending_request);
    auto poll = PollResponse::from_text(R"({"pending_request":{"request_id":"q","user_id":"u"}})");
    ASSERT_TRUE(poll);
    EXPECT_EQ(poll->pending_request->request_id, "q");
    EXPECT_EQ(read_error<PollResponse>(R"({"pending_request":{"request_id":"q"}})"),
              "missing field `user_id`");
}

// --- Fleet upload, scan and status records ---------------------------------

TEST(RecordsFleet, UploadBodyHasEveryKeyInOrder) {
    // The two empty optionals must stay as null keys in the body. The `jsonl` value ends in a real
    // newline, which leaves as the two characters `\n`, so the body remains on one line.
    FleetDiagnosticsUpload u{"m",     "0.1.0",      "0.1.0",      "0.1.0",  true,         false,
                             0,       "none",       "linux",      "x86_64", "192.0.2.10", 8888,
                             "daily", std::nullopt, std::nullopt, "{}\n"};
    EXPECT_EQ(
        u.to_text(),
        R"({"machine_id":"m","connector_version":"0.1.0","gui_version":"0.1.0","service_version":"0.1.0",)"
        R"("versions_match":true,"gui_service_version_mismatch":false,"heal_rung_used":0,"heal_outcome":"none",)"
        R"("platform":"linux","arch":"x86_64","primary_lan_ip":"192.0.2.10","proxy_port":8888,"trigger":"daily",)"
        R"("request_id":null,"user_id":null,"jsonl":"{}\n"})");
}

TEST(RecordsScan, FloatsAreThirtyTwoBitAndAbsentKeysFollowTheirRule) {
    // 33.3 has to be written from the 32-bit value; widened to a double first it would print as
    // about 33.2999992. An infinite estimate has no JSON form and becomes null.
    ScanProgress p{10, 4, 1, "", 33.3f, std::numeric_limits<float>::infinity(), "reading_metadata"};
    EXPECT_EQ(
        compact(to_json(p)),
        R"({"files_found":10,"files_processed":4,"albums_identified":1,"current_file":"","percent":33.3,)"
        R"("eta_seconds":null,"phase":"reading_metadata"})");
    // Three members are set and the unset tags are written as null, so every row of a batch has
    // the same keys; `has_cover_art` is a plain false.
    TrackFileMetadata t;
    t.file_path = "/m/a.wav";
    t.format = "wav";
    t.file_size = 44;
    EXPECT_EQ(
        compact(scan_batch_json({t})),
        R"([{"file_path":"/m/a.wav","title":null,"artist":null,"album":null,"album_artist":null,"year":null,)"
        R"("genre":null,"track_num":null,"disc_num":null,"duration":null,"sample_rate":null,"bit_depth":null,)"
        R"("channels":null,"format":"wav","file_size":44,"has_cover_art":false,"folder_cover_path":null}])");
    EXPECT_EQ(compact(scan_batch_json({})), "[]");
    // `orchestrator_degraded` and `walk_outcome` do not appear in a healthy summary, while zero
    // counts and the empty `skipped_sources` list do.
    ScanSummary healthy;
    healthy.duration_secs = 1.5f;
    EXPECT_EQ(
        compact(to_json(healthy)),
        R"({"total_tracks":0,"total_albums":0,"duration_secs":1.5,"walk_errors":0,"metadata_failures":0,)"
        R"("excluded_hidden":0,"excluded_dirs":0,"files_unchanged":0,"files_new_or_changed":0,)"
        R"("incremental_enabled":false,"skipped_sources":[]})");
    // Once set, both extra members follow `skipped_sources` and close the object, which the final
    // brace in the searched text makes sure of.
    healthy.orchestrator_degraded = true;
    healthy.walk_outcome = "stalled";
    EXPECT_NE(compact(to_json(healthy))
                  .find(R"("skipped_sources":[],"orchestrator_degraded":true,"walk_outcome":"stalled"})"),
              std::string::npos);
    EXPECT_EQ(compact(ScanWalkProgress{"idle", 1, 2, 3, 4, "", false}.to_json()),
              R"({"phase":"idle","entries_seen":1,"audio_files":2,"iso_skipped":3,"elapsed_secs":4,)"
              R"("current_path":"","scan_in_progress":false})");
}

TEST(RecordsStatus, DaemonAndSignInAndHealth) {
    // The three unknown values stay as null in both the declared order and the sorted form.
    DaemonStatus d{true, false, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(compact(d.to_json()),
              R"({"installed":true,"running":false,"pid":null,"tunnel_url":null,"last_seen":null})");
    EXPECT_EQ(compact(d.to_value()),
              R"({"installed":true,"last_seen":null,"pid":null,"running":false,"tunnel_url":null})");
    // `service_unreachable` is derived: it is true when the daemon is installed but not running,
    // and false when it is not installed at all. `seed_ipc_available` is true in both cases.
    EXPECT_EQ(
        compact(SignInServiceState::from_status(true, false).to_json()),
        R"({"daemon_installed":true,"daemon_running":false,"seed_ipc_available":true,"service_unreachable":true})");
    EXPECT_EQ(
        compact(SignInServiceState::from_status(false, false).to_json()),
        R"({"daemon_installed":false,"daemon_running":false,"seed_ipc_available":true,"service_unreachable":false})");
    EXPECT_EQ(compact(ProxyInfo{"192.0.2.4", 8889}.to_json()), R"({"host_ip":"192.0.2.4","port":8889})");
    EXPECT_EQ(compact(SourceHealthChange{"s", "online", std::nullopt, 0}.to_json()),
              R"({"source_id":"s","status":"online","reason":null,"since_seconds":0})");
    // A reason of kind Other carries its text and is written as an object keyed by the kind,
    // whereas PermissionIssue below is a bare string.
    OfflineReason other{OfflineReason::Kind::Other, "x"};
    EXPECT_EQ(compact(SourceHealthChange{"s", "offline", other, 12}.to_json()),
              R"({"source_id":"s","status":"offline","reason":{"Other":"x"},"since_seconds":12})");
    EXPECT_EQ(compact(OfflineReason{OfflineReason::Kind::PermissionIssue, ""}.to_value()),
              R"("PermissionIssue")");
    // The three strings set here are the ones without a null default in the output; unset
    // optionals stay as null keys, and flags and counts start at false and 0.
    DeviceFieldReport f;
    f.renderer_name = "Den";
    f.connector_version = "0.1.0";
    f.machine_id_hash = "h";
    EXPECT_EQ(
        compact(f.to_json()),
        R"({"renderer_name":"Den","renderer_manufacturer":null,"renderer_model":null,"renderer_udn":null,)"
        R"("transport_type":null,"discovery_method":null,"playback_attempted":false,"playback_succeeded":false,)"
        R"("failure_reason":null,"connector_version":"0.1.0","machine_id_hash":"h","playback_duration_ms":0,)"
        R"("consecutive_track_completions":0,"has_listening_evidence":false})");
}

TEST(RecordsStatus, StrategyTextForm) {
    // The text form is a JSON string including its quotes, which is why the 21 letters of
    // `FullMetadataDirectUrl` give a size of 23.
    EXPECT_EQ(strategy_text(PlaybackStrategy::BareUriProxied), R"("BareUriProxied")");
    EXPECT_EQ(strategy_text(PlaybackStrategy::FullMetadataDirectUrl).size(), 23u);
    // An empty `want` means that the text must be refused.
    struct Case {
        const char* text;
        std::optional<PlaybackStrategy> want;
    };
    // Outer blanks are fine, and a kind may also be the single key of an object as long as its
    // value is null. Refused are a name without quotes, a name in other letter case, a second
    // value after the first, and an object holding 1 instead of null.
    for (const auto& c :
         {Case{R"(  "OpenHomePlaylist" )", PlaybackStrategy::OpenHomePlaylist},
          Case{R"({"BluesoundHttp":null})", PlaybackStrategy::BluesoundHttp},
          Case{"BareUriProxied", std::nullopt}, Case{R"("bareuriproxied")", std::nullopt},
          Case{R"("BareUriProxied" "x")", std::nullopt}, Case{R"({"BluesoundHttp":1})", std::nullopt}}) {
        // The result is turned into an optional so that success and refusal go through one
        // comparison; error() is not read here.
        auto r = parse_strategy_text(c.text);
        EXPECT_EQ(r ? std::optional(*r) : std::nullopt, c.want) << c.text;
    }
    // The message lists the known names in a fixed order, so adding or reordering a strategy
    // changes this expected text.
    EXPECT_EQ(parse_strategy_text(R"("x")").error().text(),
              "unknown variant `x`, expected one of `FullMetadataProxied`, `FullMetadataDirectUrl`, "
              "`SimpleMetadataProxied`, `BareUriProxied`, `OpenHomePlaylist`, `BluesoundHttp`");
}

}  // namespace
}  // namespace velmora::commands
