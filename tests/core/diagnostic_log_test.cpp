/*
 * Writes events through the diagnostic log functions and checks the resulting JSON Lines file byte
 * by byte or line by line. Covered are the form of a line, escaping, rotation to a second file,
 * recovery from a short append or a removed file, and the cases where an event is written once per
 * key or after a long silence. The writer and the key sets belong to the process, not to a test,
 * so the fixture resets the writer on both sides and the key test clears its own keys.
 */
#include "core/diagnostic_log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_env.hpp"

namespace velmora::core {
namespace {
namespace fs = std::filesystem;

// Reads the file afresh on each call, so it shows what is on disk at that moment. A file that
// can't be opened gives an empty list.
std::vector<std::string> diag_lines(const fs::path& p = diagnostic_log_path()) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

class DiagnosticLog : public ::testing::Test {
  protected:
    void SetUp() override { reset_diagnostic_log_writer(); }
    void TearDown() override { reset_diagnostic_log_writer(); }
    test::TempEnv env_;
};

// Keys are sorted at each level, whatever order they were given in: b, a comes out as a, b. That
// puts ts last, so all before the timestamp can be compared as a fixed prefix. No data leaves the
// key out, while a JSON null is written as "data":null.
TEST_F(DiagnosticLog, LineFormTable) {
    struct Case {
        std::optional<Json> data;
        std::string expected_prefix;
    } const cases[] = {
        {std::nullopt, R"({"cat":"system","level":"info","msg":"hello \"x\"","ts":")"},
        {Json(nullptr), R"({"cat":"system","data":null,"level":"info","msg":"hello \"x\"","ts":")"},
        {Json{{"b", 1}, {"a", Json{{"z", 1.0}, {"y", "é\n"}}}},
         R"({"cat":"system","data":{"a":{"y":"é\n","z":1.0},"b":1},"level":"info","msg":"hello \"x\"","ts":")"},
    };
    for (const auto& c : cases) write_diagnostic_event("info", "system", "hello \"x\"", c.data);
    auto lines = diag_lines();
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(lines[i].starts_with(cases[i].expected_prefix)) << lines[i];
        // ts: YYYY-MM-DDThh:mm:ss.mmm+hh:mm, never Z
        auto ts = lines[i].substr(cases[i].expected_prefix.size());
        // Date, T, time and milliseconds take 10 + 1 + 8 + 4 = 23 characters and the offset 6
        // more, which makes 29. The other 2 are the closing quote and brace.
        ASSERT_EQ(ts.size(), 29u + 2u) << ts;
        EXPECT_EQ(ts.substr(29), "\"}");
        EXPECT_EQ(ts[10], 'T');
        EXPECT_EQ(ts[19], '.');
        EXPECT_TRUE(ts[23] == '+' || ts[23] == '-');
    }
    // The file is exactly these lines, each ending in one line feed.
    std::ifstream in(diagnostic_log_path(), std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(std::count(raw.begin(), raw.end(), '\n'), 3);
    EXPECT_EQ(raw.find('\r'), std::string::npos);
}

// An event is one line with no raw control character, DEL, C1 controls
// and bidi overrides included (JSON lets them stand), and reads back as the
// text it was given.
TEST_F(DiagnosticLog, AnEventIsOneLineWithNoControlByte) {
    // The literal is split before "2J" because a hex escape takes in all hex digits that follow:
    // "\x9b2" would be read as one escape. The last three sequences are the UTF-8 forms of U+009B,
    // U+202E and U+2066.
    const std::string forged =
        "Evil\n[service:1] ERROR FORGED\x1b[2J\r\t\x7f\x01 csi\xc2\x9b"
        "2J rlo\xe2\x80\xae lri\xe2\x81\xa6";
    write_diagnostic_event("info", "discovery", forged, Json{{"name", forged}});
    write_panic_event(forged, std::nullopt, "t", "#0 a\n#1 b\x7f");
    std::ifstream in(diagnostic_log_path(), std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), {});
    // Two events give two line feeds, although the message, the payload and the backtrace contain
    // line feeds of their own; those must come out escaped.
    EXPECT_EQ(std::count(raw.begin(), raw.end(), '\n'), 2) << raw;
    for (char c : raw) {
        const auto u = static_cast<unsigned char>(c);
        EXPECT_TRUE(c == '\n' || (u >= 0x20 && u != 0x7f)) << "raw byte " << static_cast<int>(u);
    }
    // These characters consist of bytes above 0x7f, which the loop before lets through, so they
    // need a search of their own.
    for (std::string_view raw_char : {"\xc2\x9b", "\xe2\x80\xae", "\xe2\x81\xa6"})
        EXPECT_EQ(raw.find(raw_char), std::string::npos) << raw;
    EXPECT_NE(raw.find("csi\\u009b2J rlo\\u202e lri\\u2066"), std::string::npos) << raw;
    auto lines = diag_lines();
    ASSERT_EQ(lines.size(), 2u);
    auto event = parse_json(lines[0]);
    ASSERT_TRUE(event) << lines[0];
    // Escaping loses nothing: parsing gives back the exact input, control characters included.
    EXPECT_EQ((*event)["msg"], forged);
    EXPECT_EQ((*event)["data"]["name"], forged);
    auto panic = parse_json(lines[1]);
    ASSERT_TRUE(panic) << lines[1];
    EXPECT_EQ((*panic)["data"]["payload"], forged);
    EXPECT_EQ((*panic)["data"]["backtrace"], "#0 a\n#1 b\x7f");
}

TEST_F(DiagnosticLog, RotatesAtFiveMillionBytesKeepingOneGeneration) {
    auto main = diagnostic_log_path();
    auto rotated = rotated_diagnostic_log_path(main);
    EXPECT_EQ(rotated, main.parent_path() / "velmora-diagnostic.1.jsonl");
    fs::create_directories(main.parent_path());
    std::ofstream(rotated) << "previous generation\n";
    { std::ofstream(main) << ""; }
    // Sets the size directly instead of writing millions of bytes of events.
    fs::resize_file(main, 4'999'999);
    // The size is checked before the append, not after it. At 4,999,999 bytes the event still goes
    // into this file, and takes it past 5,000,000.
    write_diagnostic_event("info", "t", "under");
    EXPECT_GT(fs::file_size(main), 4'999'999u);  // no rotation below the limit
    // Cuts the file back to exactly the limit, where the next write rotates first.
    fs::resize_file(main, 5'000'000);
    write_diagnostic_event("info", "t", "over");
    // Exactly 5,000,000 bytes means that the older text is gone and that "over" went to the new
    // main file.
    EXPECT_EQ(fs::file_size(rotated), 5'000'000u);  // moved aside, replacing the older generation
    auto lines = diag_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"msg\":\"over\""), std::string::npos);
    EXPECT_EQ(diagnostic_log_files(), (std::vector<fs::path>{main, rotated}));
}

// An append the disk takes only part of (as a full disk does) is cut back:
// the file ends where it did, and the next event is a line of its own.
TEST_F(DiagnosticLog, AShortAppendIsCutBackToThePreviousEnd) {
    write_diagnostic_event("info", "t", "one");
    const auto end = fs::file_size(diagnostic_log_path());
    {
        // Leaves room for 40 more bytes, while the detail alone has 200, so the append can't
        // complete. The limit has to end with this block, because the line for "three" is also
        // longer than 40 bytes.
        test::FileSizeLimit full(end + 40);
        write_diagnostic_event("info", "t", "cut short by the disk", Json{{"detail", std::string(200, 'x')}});
        EXPECT_EQ(fs::file_size(diagnostic_log_path()), end);
    }
    write_diagnostic_event("info", "t", "three");
    const auto lines = diag_lines();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) EXPECT_TRUE(parse_json(line)) << line;
    EXPECT_NE(lines[0].find("\"one\""), std::string::npos);
    EXPECT_NE(lines[1].find("\"three\""), std::string::npos);
}

// Stem and extension are judged apart, so one unusable part leaves the other as it is: a bad stem
// with .log gives velmora-diagnostic.1.log. A name such as .jsonl is all stem to std::filesystem,
// hence .jsonl.1.jsonl.
TEST(DiagnosticLogPaths, RotatedNameFallsBackPartByPart) {
    const std::pair<fs::path, fs::path> cases[] = {
        {"/d/velmora-diagnostic.jsonl", "/d/velmora-diagnostic.1.jsonl"},
        {"/d/events.log", "/d/events.1.log"},
        {"/d/events", "/d/events.1.jsonl"},  // no extension: only it is replaced
        {"/d/.jsonl", "/d/.jsonl.1.jsonl"},
        {"/d/ev\xff.log", "/d/velmora-diagnostic.1.log"},  // stem not UTF-8
        {"/d/events.\xfe", "/d/events.1.jsonl"},           // extension not UTF-8
    };
    for (const auto& [main, rotated] : cases) EXPECT_EQ(rotated_diagnostic_log_path(main), rotated) << main;
}

TEST_F(DiagnosticLog, FilesListMainAloneWithoutRotatedFile) {
    // The main path is listed although this test has written nothing to it.
    EXPECT_EQ(diagnostic_log_files(), (std::vector<fs::path>{diagnostic_log_path()}));
    EXPECT_EQ(diagnostic_log_path(), roaming_data_dir() / "velmora-diagnostic.jsonl");
}

// On POSIX an open handle still accepts writes after its file is removed, and "two" would vanish
// with it. The writer has to notice the removal and create the file again.
TEST_F(DiagnosticLog, RecreatesAFileRemovedByAnotherProcess) {
    write_diagnostic_event("info", "t", "one");
    fs::remove(diagnostic_log_path());
    write_diagnostic_event("info", "t", "two");
    auto lines = diag_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"two\""), std::string::npos);
}

TEST_F(DiagnosticLog, EventPipeReconnectsAfterMoreThan45Seconds) {
    auto saved = default_clock().steady;
    SteadyTime now = std::chrono::steady_clock::now() + std::chrono::hours(1);  // past any earlier page line
    // The lambda reads now by reference, so each change to now below moves the clock that the
    // writer sees.
    replaceable_default_clock().steady = [&] { return now; };
    auto count = [&](std::string_view msg) {
        int n = 0;
        for (const auto& l : diag_lines()) n += l.find(msg) != std::string::npos;
        return n;
    };
    // The first page event counts as a reconnect, so the notice is written ahead of the event
    // itself.
    write_js_diagnostic_event("info", "boot", "page up", Json{{"k", 1}});
    auto first = diag_lines();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_NE(first[0].find(R"("data":{"buffered_playback_events":0,"machine_id":)"), std::string::npos)
        << first[0];
    // In the fmt pattern, {} takes the process id and the doubled brace after it prints one
    // closing brace.
    EXPECT_NE(first[0].find(
                  fmt::format(R"("session":{}}},"level":"warn","msg":"event_pipe_reconnected")", ::getpid())),
              std::string::npos)
        << first[0];
    EXPECT_NE(first[1].find(R"("cat":"js:boot")"), std::string::npos);
    // The gaps between page events are 10 s, 45 s and 45.5 s. Only the last is over the limit, so
    // with the first event there are 2 notices, and 4 events + 2 notices = 6 lines.
    now += std::chrono::seconds(10);
    write_js_diagnostic_event("info", "boot", "later");
    now += std::chrono::seconds(45);
    write_js_diagnostic_event("info", "boot", "exactly 45 s later");
    now += std::chrono::milliseconds(45'500);
    write_js_diagnostic_event("info", "boot", "45.5 s later");
    EXPECT_EQ(count("event_pipe_reconnected"), 2);
    EXPECT_EQ(diag_lines().size(), 6u);
    replaceable_default_clock().steady = saved;
}

TEST_F(DiagnosticLog, OncePerKeySets) {
    EXPECT_TRUE(log_discovery_diagnostic("dev-1", "seen"));
    EXPECT_FALSE(log_discovery_diagnostic("dev-1", "seen"));
    EXPECT_TRUE(log_discovery_diagnostic("dev-2", "seen"));
    // Keeps dev-2 and forgets dev-1, so dev-1 may log again while dev-2 stays silent.
    retain_discovery_diagnostic_keys({"dev-2"});
    EXPECT_TRUE(log_discovery_diagnostic("dev-1", "seen again"));
    EXPECT_FALSE(log_discovery_diagnostic("dev-2", "seen"));

    log_nas_back_online("nas-unknown");  // never reported: nothing
    EXPECT_TRUE(log_library_warning_once("nas-a", "NAS offline", Json{{"server", "nas-a"}}));
    EXPECT_FALSE(log_library_warning_once("nas-a", "NAS offline"));
    // Writes the notice and forgets the key. The second call therefore finds nothing to report,
    // and the next warning for nas-a is let through.
    log_nas_back_online("nas-a");
    log_nas_back_online("nas-a");
    EXPECT_TRUE(log_library_warning_once("nas-a", "NAS offline"));

    auto lines = diag_lines();
    std::vector<std::string> msgs;
    for (const auto& l : lines) {
        auto v = parse_json(l);
        ASSERT_TRUE(v.has_value());
        msgs.push_back((*v)["level"].get<std::string>() + "/" + (*v)["cat"].get<std::string>() + "/" +
                       (*v)["msg"].get<std::string>());
        if ((*v)["msg"] == "NAS back online: nas-a") {
            EXPECT_FALSE(v->contains("data"));
        }
    }
    EXPECT_EQ(msgs,
              (std::vector<std::string>{"info/discovery/seen", "info/discovery/seen",
                                        "info/discovery/seen again", "warn/library/NAS offline",
                                        "info/library/NAS back online: nas-a", "warn/library/NAS offline"}));
    // Discovery keys are process-wide; leave none behind for other tests.
    retain_discovery_diagnostic_keys({});
    // Forgets the nas-a key set by the last warning. The line it writes comes after the file was
    // read, so it isn't in msgs.
    log_nas_back_online("nas-a");
}

TEST_F(DiagnosticLog, PanicEventUsesItsOwnHandle) {
    // No ordinary event comes first, so the panic path has to create the file itself. A missing
    // location is written as null rather than left out.
    write_panic_event("boom", std::nullopt, "main", "#0 a\n#1 b");
    write_panic_event("boom", "src/x.cpp:1:2", "worker", "");
    auto lines = diag_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with(
        R"({"cat":"system","data":{"backtrace":"#0 a\n#1 b","location":null,"payload":"boom","thread":"main"},"level":"error","msg":"panic","ts":")"))
        << lines[0];
    EXPECT_NE(lines[1].find(R"("location":"src/x.cpp:1:2")"), std::string::npos);
}

}  // namespace
}  // namespace velmora::core
