/*
 * Checks the text log from the form of one line up to rotation, throttling and escaping. Some
 * tests call the formatting, filtering and ranking functions directly and compare tables of
 * results. The others write through one log that the whole test binary shares, started by the
 * first call that needs its path. Because earlier tests have already written to that file, these
 * take a LogMark first and look only at the bytes added after it. The time zone is also
 * process-wide state, so the test that changes it clears it again at its end.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <set>
#include <sstream>

#include "core/boot_timing.hpp"
#include "core/log.hpp"
#include "core/text_log.hpp"
#include "support/temp_env.hpp"

namespace velmora::test {
namespace fs = std::filesystem;

// The process's text log for in-process tests: started once, in a folder of
// its own, for the whole test binary.
fs::path in_process_log() {
    // The initialiser runs on the first call only, so logging is set up once however many tests
    // ask for the path.
    static fs::path path = [] {
        // mkdtemp writes the chosen name over the X's, so the template must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/velmora-logtest-XXXXXX";
        fs::path dir = ::mkdtemp(tmpl);
        core::init_logging(dir / "logs", core::kLogBaseName, core::LogRole::Gui, false);
        return core::current_text_log_path();
    }();
    return path;
}

// A mark is the file's size in bytes at this moment. Asking for one also starts the log if no test
// has done so yet.
std::uintmax_t log_mark() {
    return fs::file_size(in_process_log());
}

std::string log_text_since(std::uintmax_t mark) {
    std::ifstream in(in_process_log());
    in.seekg(static_cast<std::streamoff>(mark));
    std::stringstream ss;
    // With nothing after the mark this insertion sets the fail bit on ss, but str() still returns
    // an empty string.
    ss << in.rdbuf();
    return ss.str();
}

// Messages (after "file:line: ") of the lines written since the mark.
std::vector<std::string> log_messages_since(std::uintmax_t mark) {
    std::vector<std::string> out;
    std::istringstream in(log_text_since(mark));
    for (std::string l; std::getline(in, l);) {
        // The first "] [" ends the tag, and the next "] " ends the timestamp. From there the first
        // ": " ends "file:line", since the colons in "a::b" and "x.cpp:12" have no space after
        // them. On a direct append with no "] [", npos + 3 wraps round to 2, so the search still
        // starts near the front.
        auto body = l.find("] ", l.find("] [") + 3);
        auto colon = l.find(": ", body);
        // A line with no ": " is returned whole, tag included.
        out.push_back(colon == std::string::npos ? l : l.substr(colon + 2));
    }
    return out;
}

// Everything the text log received since the mark was taken.
class LogMark {
  public:
    // The position is fixed at construction, so the mark has to be made before the writes it
    // should show.
    LogMark() : offset_(log_mark()) {}
    // The file is read again on each call, so a later call also returns what was written in
    // between.
    std::string text() const { return log_text_since(offset_); }
    std::vector<std::string> messages() const { return log_messages_since(offset_); }

  private:
    std::uintmax_t offset_;
};

}  // namespace velmora::test

namespace velmora::core {
namespace {
namespace fs = std::filesystem;

// The expected tails fix the path rule: "/x/y/src/proxy/server.cpp" is cut to start at "src/",
// "../engine/db/x.cpp" loses its "../", and a bare "f.cpp" stays. An empty target or file prints
// as "<unnamed>".
TEST(LogFormat, LineFormTable) {
    struct Case {
        LogRecord rec;
        std::string expected_tail;  // after the timestamp
    };
    const Case cases[] = {
        {{LogLevel::Error, "velmora::proxy", "/x/y/src/proxy/server.cpp", 12, "[Proxy] boom"},
         "ERROR [velmora::proxy] src/proxy/server.cpp:12: [Proxy] boom\n"},
        {{LogLevel::Warn, "", "", 0, "m"}, "WARN [<unnamed>] <unnamed>:0: m\n"},
        {{LogLevel::Info, "velmora_connector_core::logging", "../engine/db/x.cpp", 249, "hi"},
         "INFO [velmora_connector_core::logging] engine/db/x.cpp:249: hi\n"},
        {{LogLevel::Debug, "t", "f.cpp", 1, "d"}, "DEBUG [t] f.cpp:1: d\n"},
        {{LogLevel::Trace, "t", "f.cpp", 2, "t"}, "TRACE [t] f.cpp:2: t\n"},
    };
    for (const auto& c : cases) {
        std::string line;
        ASSERT_TRUE(format_log_line(line, c.rec));
        std::string prefix = std::string(process_tag()) + " [";
        ASSERT_TRUE(line.starts_with(prefix)) << line;
        // 33 is the full width of the timestamp: 10 for the date, 15 for the time with
        // microseconds, 6 for the offset and 2 spaces. The record carries no time of its own, so
        // only the separators can be compared.
        auto ts = line.substr(prefix.size(), 33);
        // 2025-03-01 18:04:22.123456 +01:00
        EXPECT_EQ(ts[4], '-');
        EXPECT_EQ(ts[10], ' ');
        EXPECT_EQ(ts[19], '.');
        EXPECT_TRUE(ts[27] == '+' || ts[27] == '-') << ts;
        EXPECT_EQ(ts[30], ':');
        EXPECT_EQ(line.substr(prefix.size() + 33), "] " + c.expected_tail);
    }
}

TEST(LogFormat, TimestampCarriesMicrosecondsAndOffset) {
    ::setenv("TZ", "XXX-1", 1);  // UTC+1, no tz database needed
    ::tzset();
    // 2025-03-01 17:04:22.123456 UTC
    SystemTime t{std::chrono::microseconds(1740848662123456LL)};
    EXPECT_EQ(local_log_timestamp(t), "2025-03-01 18:04:22.123456 +01:00");
    // The milliseconds are cut from the microseconds: .123456 becomes .123.
    EXPECT_EQ(local_rfc3339_millis(t), "2025-03-01T18:04:22.123+01:00");
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // A whole second still prints three decimals, and UTC prints as "+00:00", not "Z".
    EXPECT_EQ(local_rfc3339_millis(SystemTime{std::chrono::seconds(1740848662)}),
              "2025-03-01T17:04:22.000+00:00");
    ::unsetenv("TZ");
    ::tzset();
}

TEST(LogFormat, LevelFilterOfTheTextLog) {
    auto f = LevelFilter::parse(kTextLogFilter);
    ASSERT_TRUE(f.has_value());
    struct Case {
        LogLevel level;
        std::string_view target;
        bool enabled;
    } const cases[] = {
        {LogLevel::Info, "velmora::proxy", true}, {LogLevel::Debug, "velmora::proxy", false},
        {LogLevel::Info, "taglib", false},        {LogLevel::Warn, "taglib", true},
        {LogLevel::Info, "avahi::browse", false}, {LogLevel::Error, "avahi::browse", true},
        {LogLevel::Info, "taglibx", true},        {LogLevel::Trace, "velmora_local::scan", false},
    };
    // "taglib" is held to warn and above while "taglibx" passes at info, so a target rule matches
    // whole "::" segments and not any shared prefix.
    for (const auto& c : cases) EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.target;
    // One unknown level name rejects the whole filter text, even though "info" before it is valid.
    EXPECT_FALSE(LevelFilter::parse("info,x=loud").has_value());
    // The most specific rule decides: "a::c" falls under a=debug, "a::b::c" under a::b=error,
    // which stops a warning, and "b" under the default warn.
    auto specific = LevelFilter::parse("warn,a=debug,a::b=error");
    ASSERT_TRUE(specific.has_value());
    EXPECT_TRUE(specific->enabled(LogLevel::Debug, "a::c"));
    EXPECT_FALSE(specific->enabled(LogLevel::Warn, "a::b::c"));
    EXPECT_FALSE(specific->enabled(LogLevel::Info, "b"));
}

TEST(LogFormat, FileRankTable) {
    using R = std::pair<std::uint32_t, std::uint32_t>;
    // The rank is a group and a number, compared in that order: the current file, the plain base
    // name, the numbered files, then everything else as {2, 0}. The number must fit 32 bits, so
    // 4294967295 is still a rotated file and 4294967296 is not.
    const std::pair<std::string_view, R> cases[] = {
        {"VelmoraConnector_rCURRENT.log", {0, 0}},    {"VelmoraConnector.log", {0, 1}},
        {"VelmoraConnector_r00007.log", {1, 7}},      {"VelmoraConnector_r+7.log", {1, 7}},
        {"VelmoraConnector_r-7.log", {2, 0}},         {"VelmoraConnector_r.log", {2, 0}},
        {"VelmoraConnector_r+.log", {2, 0}},          {"VelmoraConnector_r4294967295.log", {1, 4294967295u}},
        {"VelmoraConnector_r4294967296.log", {2, 0}}, {"other.log", {2, 0}},
    };
    for (const auto& [name, rank] : cases) EXPECT_EQ(log_file_rank(name), rank) << name;
}

// The files are created out of order, and the result must follow the rank, so r00002 comes before
// r00010 whatever order the folder yields.
TEST(LogFormat, ListsConnectorFilesInRotationOrder) {
    test::TempEnv env;
    fs::path dir = env.root() / "logs";
    fs::create_directories(dir);
    for (auto n :
         {"VelmoraConnector_r00010.log", "VelmoraConnector_r00002.log", "VelmoraConnector_r00000.log",
          "VelmoraConnector_rCURRENT.log", "VelmoraConnector.log", "VelmoraConnector.txt",
          "velmoraconnector_r00001.log", "notes.log", "VelmoraConnectorX.log"})
        std::ofstream(dir / n) << "x";
    std::vector<std::string> names;
    for (const auto& p : list_text_log_files(dir)) names.push_back(p.filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"VelmoraConnector_rCURRENT.log", "VelmoraConnector.log",
                                               "VelmoraConnector_r00000.log", "VelmoraConnector_r00002.log",
                                               "VelmoraConnector_r00010.log"}));
    // This check is looser than the listing above: it accepts VelmoraConnectorX.log, which the
    // listing leaves out. Both are case-sensitive.
    std::set<std::string> kept;
    for (const auto& e : fs::directory_iterator(dir))
        if (auto p = is_connector_log_file(e)) kept.insert(p->filename().string());
    EXPECT_TRUE(kept.contains("VelmoraConnector_r00000.log"));
    EXPECT_FALSE(kept.contains("VelmoraConnector.txt"));
    EXPECT_FALSE(kept.contains("velmoraconnector_r00001.log"));
    EXPECT_TRUE(kept.contains("VelmoraConnectorX.log"));  // base name prefix and .log suffix
    EXPECT_TRUE(list_text_log_files(dir / "missing").empty());
}

TEST(LogFormat, BitrateWarningIsThrottledPerPeriod) {
    auto path = test::in_process_log();
    report_suppressed_tag_reader_warnings();  // start a clean period
    // The mark comes after the first report, so a summary left over from earlier tests is not
    // counted here.
    test::LogMark mark;
    // The first of the four is written and the other three are only counted, which gives the "3
    // additional" in the summary.
    for (int i = 0; i < 4; ++i) VLOG_WARN(kTagReaderTarget, "MPEG: Using bitrate 320 kbps");
    VLOG_WARN(kTagReaderTarget, "other warning");
    report_suppressed_tag_reader_warnings();
    report_suppressed_tag_reader_warnings();  // nothing suppressed: no line
    // The report closed the period, so this warning is written again as the first of a new one.
    VLOG_WARN(kTagReaderTarget, "MPEG: Using bitrate 128 kbps");
    EXPECT_EQ(mark.messages(),
              (std::vector<std::string>{
                  "MPEG: Using bitrate 320 kbps", "other warning",
                  "[taglib] MPEG: Using bitrate — 3 additional identical warning(s) suppressed this session",
                  "MPEG: Using bitrate 128 kbps"}));
    (void)path;
}

// Whatever a record quotes, it stays one line: the writer escapes every
// control byte, so no text can start a line of its own or reach a terminal.
TEST(LogFormat, ARecordIsOneLineWhateverItsTextHolds) {
    (void)test::in_process_log();
    // The NUL case passes its length, 10, because a plain literal would end at the embedded zero.
    // The "csi" literal is split because "\x9b2" would be read as one escape. A cut sequence such
    // as e2 82 yields one U+FFFD, but c0 af yields two, as c0 can't begin a valid sequence.
    const std::pair<std::string, std::string> cases[] = {
        {"Evil\n[service:1] [2099-01-01] ERROR FORGED\x1b[2J",
         "Evil\\x0a[service:1] [2099-01-01] ERROR FORGED\\x1b[2J"},
        {"cr\rlf\r\ntab\tdel\x7f", "cr\\x0dlf\\x0d\\x0atab\\x09del\\x7f"},
        {std::string("nul\0bell\x07\x1f", 10), "nul\\x00bell\\x07\\x1f"},
        {"caf\xc3\xa9 \\x0a stays", "caf\xc3\xa9 \\x0a stays"},
        // C1 controls and bidi overrides: one escape a character.
        {"csi\xc2\x9b"
         "2J nel\xc2\x85 apc\xc2\x9f",
         "csi\\u009b2J nel\\u0085 apc\\u009f"},
        {"rlo\xe2\x80\xae lrm\xe2\x80\x8e rlm\xe2\x80\x8f lre\xe2\x80\xaa fsi\xe2\x81\xa8 pdi\xe2\x81\xa9",
         "rlo\\u202e lrm\\u200e rlm\\u200f lre\\u202a fsi\\u2068 pdi\\u2069"},
        // Their neighbours stand as they are.
        {"nbsp\xc2\xa0 zwj\xe2\x80\x8d nnbsp\xe2\x80\xaf iss\xe2\x81\xaa",
         "nbsp\xc2\xa0 zwj\xe2\x80\x8d nnbsp\xe2\x80\xaf iss\xe2\x81\xaa"},
        // Bytes that are not UTF-8: one U+FFFD for each broken sequence.
        {"bad\xff\xfe cut\xe2\x82 lone\x9b over\xc0\xaf",
         "bad\xef\xbf\xbd\xef\xbf\xbd cut\xef\xbf\xbd lone\xef\xbf\xbd over\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const auto& [in, out] : cases) {
        test::LogMark mark;
        VLOG_INFO("velmora::test", "[Test] {}", in);
        ASSERT_TRUE(append_to_current_log(in).has_value());
        const auto text = mark.text();
        // One newline comes from the logged record and one from the direct append, so a third
        // would mean that the text broke a line.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
        EXPECT_EQ(mark.messages().front(), "[Test] " + out) << text;
        EXPECT_TRUE(text.ends_with(std::string(process_tag()) + " " + out + "\n")) << text;
    }
    // The program's own text of several lines: one record per line.
    test::LogMark mark;
    // The text is split at each newline and the "\r" before it is dropped, while leading spaces
    // are kept.
    log_lines(LogLevel::Warn, "velmora::test", __FILE__, __LINE__, "first\r\n  #1 frame\nlast");
    EXPECT_EQ(mark.messages(), (std::vector<std::string>{"first", "  #1 frame", "last"}));
}

TEST(LogFormat, DirectAppendGoesToTheCurrentFileWithTheTag) {
    auto path = test::in_process_log();
    test::LogMark mark;
    ASSERT_TRUE(append_to_current_log("[beacon] hello").has_value());
    // A direct append has no timestamp, level or location, only the tag and a space.
    EXPECT_EQ(mark.text(), std::string(process_tag()) + " [beacon] hello\n");
    EXPECT_TRUE(std::string(process_tag()).starts_with("[gui:"));
    EXPECT_EQ(current_text_log_path(), path);
}

TEST(LogFormat, SharedFileFollowsAFileMovedAsideByAnotherWriter) {
    test::TempEnv env;
    fs::path p = env.root() / "shared.log";
    SharedLogFile a(p, env.root() / ".lock", nullptr, nullptr);
    ASSERT_TRUE(a.append("one\n").has_value());
    fs::rename(p, env.root() / "shared.old");  // what another process's rotation does
    // An open descriptor follows a renamed file, so the writer has to notice that the path no
    // longer names its file. Otherwise "two" would land in shared.old.
    ASSERT_TRUE(a.append("two\n").has_value());
    std::ifstream cur(p), old(env.root() / "shared.old");
    std::string c((std::istreambuf_iterator<char>(cur)), {}), o((std::istreambuf_iterator<char>(old)), {});
    EXPECT_EQ(o, "one\n");
    EXPECT_EQ(c, "two\n");
}

}  // namespace
}  // namespace velmora::core
