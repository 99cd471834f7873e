// The support bundle's reads and its budget, on real files.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>

#include <fmt/format.h>

#include "core/build_info.hpp"
#include "diagnostics/log_export.hpp"
#include "diagnostics/support_bundle.hpp"
#include "remote/identity.hpp"
#include "support/temp_env.hpp"

namespace velmora::diagnostics {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono;

void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A local "%Y-%m-%d %H:%M:%S" stamp `ago` before now.
std::string local_stamp(seconds ago) {
    auto t = system_clock::to_time_t(system_clock::now() - ago);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

TEST(SupportBundle, RecencyOfLines) {
    const auto cutoff = recency_cutoff(system_clock::now());
    struct Case {
        std::string line;
        bool recent;
    };
    const Case cases[] = {
        {R"({"ts":"2001-01-01T00:00:00Z","msg":"old"})", false},
        {R"({"ts":"2999-01-01T00:00:00.5+02:00","msg":"future"})", true},
        {R"({"ts":"1960-01-01T00:00:00Z"})", true},  // before the epoch
        {local_stamp(hours(100)) + " [gui:1] old", false},
        {local_stamp(hours(1)) + " [gui:1] fresh", true},
        {"[gui:1] no stamp first " + local_stamp(hours(100)), true},
        {"short", true},
        {"2020-13-45 99:99:99 not a time", true},
    };
    for (const auto& c : cases) EXPECT_EQ(line_is_recent(c.line, cutoff), c.recent) << c.line;
}

TEST(SupportBundle, LogWindowMarksTruncation) {
    velmora::test::TempEnv env;
    const auto p = env.root() / "log.jsonl";
    const std::string fresh = local_stamp(seconds(5)) + " [gui:1] a\n";
    const std::string old = local_stamp(hours(80)) + " [gui:1] b\n";
    struct Case {
        std::string text;
        std::uint64_t window;
        std::string rendered;
    };
    const Case cases[] = {
        {fresh + fresh, 1 << 20, fresh + fresh.substr(0, fresh.size() - 1)},
        {old + fresh, 1 << 20,
         "TRUNCATED: last " + std::to_string(fresh.size() - 1) + " of " +
             std::to_string(old.size() + fresh.size()) + " bytes\n" + fresh.substr(0, fresh.size() - 1)},
        // The window starts mid-line: the cut line is dropped.
        {fresh + fresh, fresh.size() + 3,
         "TRUNCATED: last " + std::to_string(fresh.size() - 1) + " of " + std::to_string(2 * fresh.size()) +
             " bytes\n" + fresh.substr(0, fresh.size() - 1)},
        {"", 100, ""},
    };
    for (const auto& c : cases) {
        write(p, c.text);
        EXPECT_EQ(render_log_tail(read_log_window(p, c.window)), c.rendered) << c.text;
    }
    EXPECT_EQ(render_log_tail(read_log_window(env.root() / "none")),
              "(skipped: file not found: " + (env.root() / "none").string() + ")");
}

TEST(SupportBundle, ReverseScanJoinsLinesCutByChunks) {
    velmora::test::TempEnv env;
    const auto p = env.root() / "VelmoraConnector_rCURRENT.log";
    std::string text, expected;
    for (int i = 0; i < 40; ++i) {
        std::string line = "[gui:7] line " + std::to_string(i) + " é " + std::string(i % 13, 'x');
        std::string other = "[service:8] skip " + std::to_string(i);
        text += line + "\n" + other + "\n";
        expected += (i ? "\n" : "") + line;
    }
    write(p, text);
    for (std::uint64_t chunk : {5u, 16u, 17u, 64u, 65'536u}) {
        auto tail = reverse_tagged_scan(p, "[gui:", kTailWindow, chunk);
        EXPECT_EQ(tail.content, expected) << "chunk " << chunk;
        EXPECT_EQ(tail.kept_bytes, expected.size() + 1);
        EXPECT_FALSE(tail.truncated);
    }
    write(p, "[service:1] only\n");
    EXPECT_EQ(reverse_tagged_scan(p, "[gui:").content, "(no lines matching [gui: in log file)");
}

// An active log that ends in a crash's run of NUL bytes: the run is one
// line longer than the window, passed over without carrying it, and the
// lines before it are still read.
TEST(SupportBundle, AReverseScanPassesOverALongRunWithoutANewline) {
    velmora::test::TempEnv env;
    const auto p = env.root() / "VelmoraConnector_rCURRENT.log";
    {
        std::ofstream out(p, std::ios::binary);
        out << "[gui:1] before\n[service:2] other\n[gui:3] last words ";
        const std::string zeros(1 << 20, '\0');
        for (int i = 0; i < 32; ++i) out << zeros;
    }
    auto tail = reverse_tagged_scan(p, "[gui:");
    EXPECT_EQ(tail.content, "[gui:1] before");
    EXPECT_TRUE(tail.truncated);
    EXPECT_EQ(tail.kept_bytes, std::string("[gui:1] before").size() + 1);
    EXPECT_EQ(tail.file_size, fs::file_size(p));
}

BundleSources sources_in(velmora::test::TempEnv& env) {
    BundleSources src;
    src.support_dir = env.support();
    src.logs_dir = env.root() / "logs";
    src.diagnostic_log = src.logs_dir / "velmora-diagnostic.jsonl";
    src.diagnostic_logs = {src.diagnostic_log};
    src.machine_id = "machine";
    src.scan_state = [] { return std::string("{}"); };
    return src;
}

std::string section_of(const std::string& text, const std::string& name) {
    const auto b = text.find("=== BEGIN " + name + " ===\n");
    const auto e = text.find("\n=== END " + name + " ===");
    if (b == std::string::npos || e == std::string::npos) return "<missing>";
    return text.substr(b + name.size() + 15, e - b - name.size() - 15);
}

// Links in the support and logs folders point out of them: none is read,
// each is noted as excluded; a plain file of the user's is read.
TEST(SupportBundle, LinksOutOfTheSupportFolderAreNotRead) {
    velmora::test::TempEnv env;
    auto src = sources_in(env);
    const auto secret = env.root() / "elsewhere" / "credentials";
    write(secret, "password-of-another-file\n[gui:1] secret line\n{\"cat\":\"x\",\"msg\":\"secret\"}\n");
    fs::create_directories(src.support_dir);
    fs::create_directories(src.logs_dir);
    fs::create_symlink(secret, src.support_dir / "auto_update_enabled");
    fs::create_symlink(secret, src.support_dir / "library_sources.json");
    fs::create_symlink(secret, src.logs_dir / "VelmoraConnector_rCURRENT.log");
    fs::create_symlink(secret, src.diagnostic_log);
    write(src.support_dir / "daemon_installed", "true");

    const auto b = build_support_bundle(SupportBundleInput{}, src);
    EXPECT_EQ(b.text.find("secret"), std::string::npos) << b.text;
    EXPECT_EQ(b.text.find("password-of-another-file"), std::string::npos);
    for (std::string_view name : {"auto_update_enabled", "library_sources.json"}) {
        const auto note =
            fmt::format("config {}: excluded at {} (symbolic link)", name, (src.support_dir / name).string());
        EXPECT_NE(std::find(b.notes.begin(), b.notes.end(), note), b.notes.end()) << note;
    }
    EXPECT_EQ(section_of(b.text, "GUI LOG TAIL"), "(skipped: excluded (symbolic link))");
    EXPECT_EQ(section_of(b.text, "CURATED DIAGNOSTIC JSONL TAIL"), "(skipped: excluded (symbolic link))");
    EXPECT_EQ(section_of(b.text, "CONFIG SANITIZED"), "--- daemon_installed ---\ntrue");

    // The page's log snippet passes the linked logs over as well.
    auto snippet = gather_support_log_snippet(kSnippetDefaultBytes, src);
    ASSERT_TRUE(snippet) << snippet.error().text();
    EXPECT_EQ(*snippet, "");
}

// The header states this build's facts, as the page's connector info does.
TEST(SupportBundle, TheHeaderStatesTheBuildsOwnFacts) {
    velmora::test::TempEnv env;
    SupportBundleInput in;
    in.heal_outcome = "banner";
    in.heal_rung_used = 5;
    const auto header = section_of(build_support_bundle(in, sources_in(env)).text, "HEADER");
    const auto info = remote::connector_info();
    for (const std::string& line : std::vector<std::string>{
             "heal_rung_used: 5", "heal_outcome: banner", "os: " + info["platform"].get<std::string>(),
             "arch: " + info["arch"].get<std::string>(),
             "build_timestamp: " + info["build_timestamp"].get<std::string>(),
             "git_sha: " + std::string(core::build_revision())})
        EXPECT_NE(("\n" + header + "\n").find("\n" + line + "\n"), std::string::npos) << line << "\n"
                                                                                      << header;
    EXPECT_EQ(info["platform"], "linux");
    EXPECT_NE(core::build_revision(), "03e1b25");
    EXPECT_EQ(core::build_revision().size(), 7u);
}

// A device list holds names as the devices gave them: the controls that
// JSON lets stand (C1, bidi overrides) are escaped as in the logs, and
// bytes that are not UTF-8 stand as U+FFFD; lines stay lines.
TEST(SupportBundle, TheDeviceListCarriesNoDisplayControl) {
    velmora::test::TempEnv env;
    SupportBundleInput in;
    in.renderer_snapshot =
        "[\n  {\"name\": \"csi\xc2\x9b"
        "2J rlo\xe2\x80\xae pdi\xe2\x81\xa9 bad\xff \xc3\xa9\"}\n]";
    EXPECT_EQ(section_of(build_support_bundle(in, sources_in(env)).text, "RENDERER DEVICE LIST"),
              "[\n  {\"name\": \"csi\\u009b2J rlo\\u202e pdi\\u2069 bad\xef\xbf\xbd \xc3\xa9\"}\n]");
}

TEST(SupportBundle, BudgetCutsOnCharacterBoundaries) {
    velmora::test::TempEnv env;
    BundleSources src;
    src.support_dir = env.support();
    src.logs_dir = env.root() / "logs";
    src.diagnostic_log = env.root() / "diag.jsonl";
    src.machine_id = "machine";
    src.scan_state = [] { return std::string(R"({"daemon_installed":false})"); };
    SupportBundleInput in;
    in.gui_version = "1.2.3";
    in.renderer_snapshot = "  ";
    const auto full = build_support_bundle(in, src);
    ASSERT_EQ(full.section_bytes.size(), 10u);
    EXPECT_NE(full.text.find("(no renderer snapshot available)"), std::string::npos);
    EXPECT_NE(full.text.find("(no connector log file)"), std::string::npos);
    EXPECT_EQ(full.file_name.substr(0, 38), "velmora-diagnostics-" + machine_id_hash("machine") + "-");

    // The first four sections exactly fill the cap; the fifth gets 0 bytes.
    std::size_t four = 0;
    for (int i = 0; i < 4; ++i) four += full.section_bytes[i].second;
    src.total_cap = four;
    auto cut = build_support_bundle(in, src);
    ASSERT_EQ(cut.section_bytes.size(), 5u);
    EXPECT_EQ(cut.section_bytes[4], (std::pair<std::string, std::size_t>{"SERVICE LOG TAIL", 0}));
    EXPECT_EQ(cut.text.size(), four);
    EXPECT_TRUE(
        cut.notes.back().starts_with("section SERVICE LOG TAIL: truncated at export total cap (0 of "));

    // A cut inside "é" moves back to its first byte.
    in.gui_version = "é";
    const auto with_note = frame_section("HEADER", "", "TRUNCATED: export total cap 20971520 bytes").size() -
                           std::string("\n=== END HEADER ===\n\n").size();
    const std::string prefix = "export_time_utc: 2000-01-01T00:00:00Z\ngui_version: ";
    src.total_cap = with_note + prefix.size() + 1;  // one byte into "é"
    auto mid = build_support_bundle(in, src);
    ASSERT_EQ(mid.section_bytes.size(), 1u);
    EXPECT_EQ(mid.section_bytes[0].second, with_note + prefix.size());
    EXPECT_TRUE(mid.text.ends_with("gui_version: "));
}

}  // namespace
}  // namespace velmora::diagnostics
