/*
 * Drives the boot timing functions and reads back what they log: milestone marks, the four startup
 * durations, and the engine phases with their table. Those functions take no handle, so their
 * state is shared by the whole process, and the fixture resets it before each test. It then notes
 * a position in the in-process log, and a test compares just the messages added after that
 * position. Real timings differ from run to run, so they are replaced by N unless the test
 * supplied the numbers itself.
 */
#include "core/boot_timing.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/diagnostic_log.hpp"
#include "support/temp_env.hpp"

namespace velmora::test {
std::filesystem::path in_process_log();
std::uintmax_t log_mark();
std::vector<std::string> log_messages_since(std::uintmax_t mark);
}  // namespace velmora::test

namespace velmora::core {
namespace {

// env_ is built before SetUp and destroyed after TearDown, so both writer resets run while the
// temporary environment stands.
class BootTiming : public ::testing::Test {
  protected:
    void SetUp() override {
        (void)test::in_process_log();
        reset_diagnostic_log_writer();
        // A milestone stays marked until this reset. Without it, the wait in WaitingForFirstPaint
        // that must time out could find the paint already marked by an earlier test.
        test_hooks::reset_boot_timing();
        // Taken last, so messages() leaves out whatever was logged before the test body.
        mark_ = test::log_mark();
    }
    void TearDown() override { reset_diagnostic_log_writer(); }
    std::vector<std::string> messages() const { return test::log_messages_since(mark_); }
    test::TempEnv env_;
    std::uintmax_t mark_ = 0;
};

// Replaces every run of digits after "ms=" style keys with N, so lines compare
// without the actual timings.
std::string digits_to_n(std::string s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        // Digits count only directly after an equals sign, so "[boot_e4] phase=x ms=5300" becomes
        // "[boot_e4] phase=x ms=N" and the 4 in the tag stays. The i > 0 check guards the look
        // back at s[i - 1].
        if (std::isdigit(static_cast<unsigned char>(s[i])) && i > 0 && s[i - 1] == '=') {
            while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
            out += "N";
            continue;
        }
        out += s[i++];
    }
    return out;
}

TEST_F(BootTiming, MilestonesOnceAndSummaryOrder) {
    mark_milestone_webview_paint();
    // A repeated mark is ignored: the expected list below has a single line per milestone.
    mark_milestone_webview_paint();
    mark_milestone_albums_visible();
    mark_milestone_albums_visible();
    mark_milestone_service_ready();
    EXPECT_TRUE(milestone_marked(BootMilestone::AlbumsVisible));
    EXPECT_FALSE(milestone_marked(BootMilestone::WebviewLaunch));
    mark_milestone_webview_launch();  // last one: summary comes before its milestone line
    std::vector<std::string> got;
    for (auto& m : messages()) got.push_back(digits_to_n(m));
    EXPECT_EQ(
        got,
        (std::vector<std::string>{
            "[boot_phases] milestone=webview_paint ms=N",
            "[boot_phases] milestone=albums_visible ms=N",
            "[boot_phases] milestone=service_ready ms=N",
            "[boot_phases] service_ready_ms=N webview_launch_ms=N webview_paint_ms=N albums_visible_ms=N",
            "[boot_phases] milestone=webview_launch ms=N",
        }));
    // The JSON file differs from the message log: its first line is already the summary event,
    // with one data key per milestone.
    std::ifstream in(diagnostic_log_path());
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    auto v = parse_json(line);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ((*v)["msg"], "boot_phases");
    EXPECT_EQ((*v)["cat"], "system");
    ASSERT_TRUE((*v)["data"].is_object());
    EXPECT_EQ((*v)["data"].size(), 4u);
    EXPECT_TRUE((*v)["data"]["albums_visible_ms"].is_number_unsigned());
}

// The order is the reverse of the webview_launch case: the milestone's own line is m[3] and the
// summary m[4].
TEST_F(BootTiming, AlbumsVisibleLastWritesItsLineBeforeTheSummary) {
    mark_milestone_service_ready();
    mark_milestone_webview_launch();
    mark_milestone_webview_paint();
    mark_milestone_albums_visible();
    auto m = messages();
    ASSERT_EQ(m.size(), 5u);
    EXPECT_TRUE(m[3].starts_with("[boot_phases] milestone=albums_visible"));
    EXPECT_TRUE(m[4].starts_with("[boot_phases] service_ready_ms="));
}

TEST_F(BootTiming, WaitingForFirstPaint) {
    // Nothing is marked yet, so the wait runs out after 5 ms and returns false.
    EXPECT_FALSE(wait_for_milestone(BootMilestone::WebviewPaint, Millis(5)));
    std::thread marker([] {
        // The delay gives the main thread time to be waiting already when the mark arrives.
        std::this_thread::sleep_for(Millis(20));
        mark_milestone_webview_paint();
    });
    EXPECT_TRUE(wait_for_milestone(BootMilestone::WebviewPaint, Millis(120000)));  // a hang's bound
    marker.join();
    EXPECT_TRUE(wait_for_milestone(BootMilestone::WebviewPaint, Millis(0)));  // already marked
}

TEST_F(BootTiming, PhaseLineOnceWhenAllFourArrive) {
    record_boot_purge_ms(5);
    record_boot_backfill_ms(6);
    // Zero is a recorded value, not a missing one: the line below appears with health_ms=0.
    record_boot_health_ms(0);
    EXPECT_TRUE(messages().empty());
    record_boot_manifest_ms(42);
    // Comes after the line was written, so it neither changes purge_ms=5 nor causes a second line.
    record_boot_purge_ms(9);
    EXPECT_EQ(messages(),
              (std::vector<std::string>{"[boot-phase] purge_ms=5 backfill_ms=6 health_ms=0 manifest_ms=42"}));
}

TEST_F(BootTiming, EngineTableLinesAndPrint) {
    record_boot_e4_phase("migration_resume", "action=completed");
    record_boot_e4_phase("schema_verify", "");
    // The two numbers are a start offset and a duration. The phase line reports their sum, 5000 +
    // 300 = 5300, as ms, while the table keeps 300 and 5300 apart.
    record_boot_e4_engine_phase("scan.walk", 5000, 300, std::nullopt);
    record_boot_e4_span("post_open_folder_hygiene", 1200);
    print_boot_e4_table("warm_local_core_init");
    // The second print adds nothing: four records and one table make the five messages.
    print_boot_e4_table("warm_local_core_init");
    auto m = messages();
    ASSERT_EQ(m.size(), 5u);
    EXPECT_TRUE(m[0].ends_with(" detail=action=completed")) << m[0];
    EXPECT_EQ(digits_to_n(m[1]), "[boot_e4] phase=schema_verify ms=N");  // empty detail: no suffix
    EXPECT_EQ(m[2], "[boot_e4] phase=scan.walk ms=5300 duration_ms=300");
    // The table: instants add 0, names with dots use underscores, empty detail shown.
    auto table = digits_to_n(m[4]);
    EXPECT_EQ(
        table.substr(0, table.find(" post_open")),
        "[boot_e4] table=warm_local_core_init total_ms=N migration_resume_ms=N migration_resume_at_ms=N "
        "migration_resume_detail=action=completed schema_verify_ms=N schema_verify_at_ms=N "
        "schema_verify_detail= scan_walk_ms=N scan_walk_at_ms=N");
    // Uses the raw message, since digits_to_n would hide the numbers being checked.
    EXPECT_NE(m[4].find(" scan_walk_ms=300 scan_walk_at_ms=5300"), std::string::npos);
}

TEST_F(BootTiming, EmptyTableAndSpans) {
    { auto span = begin_boot_e4_span("post_open_folder_hygiene"); }
    // The span above ends with its scope; this one is finished by an explicit call, and the detail
    // appears on its line.
    auto explicit_span = start_boot_e4_span("source_canonicalize_path", std::string("n=1"));
    finish_boot_e4_span(explicit_span, std::string("n=2"));
    auto m = messages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(digits_to_n(m[0]), "[boot_e4] phase=post_open_folder_hygiene ms=N duration_ms=N");
    EXPECT_EQ(digits_to_n(m[1]), "[boot_e4] phase=source_canonicalize_path ms=N duration_ms=N detail=n=N");
    // Drops the recorded spans, so the table takes its empty form with phases=0.
    test_hooks::reset_boot_timing();
    auto mark = test::log_mark();
    print_boot_e4_table("x");
    EXPECT_EQ(test::log_messages_since(mark),
              (std::vector<std::string>{"[boot_e4] table=x phases=0 total_ms=0"}));
}

}  // namespace
}  // namespace velmora::core
