// The support bundle's reads and its budget, on real files.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>

#include "diagnostics/support_bundle.hpp"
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
