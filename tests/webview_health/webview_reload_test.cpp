// Reload accounting: causes left before a navigation, the initial launch,
// the session total and the crash-recovery count.
#include "webview_health/webview_reload.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "core/json.hpp"
#include "support/captured_log.hpp"

namespace velmora::webview_health {
namespace {

// The diagnostic events "webview_reload" written since `from` (a byte offset).
std::vector<core::Json> reload_events(std::size_t from) {
    std::vector<core::Json> out;
    // The offset must not exceed the log's present size, or substr throws. A size taken earlier
    // from the same growing log meets this.
    std::istringstream in(test::captured_diagnostic_log().substr(from));
    for (std::string line; std::getline(in, line);) {
        // Passing false turns off parse exceptions. A line that is not valid JSON yields a
        // discarded value, which fails the is_object test and is skipped.
        auto j = core::Json::parse(line, nullptr, false);
        if (j.is_object() && j.contains("data") && j["data"].value("event", "") == "webview_reload")
            out.push_back(j);
    }
    return out;
}

TEST(WebviewReload, FirstNavigationIsTheLaunchAndALeftCauseWaitsForTheNext) {
    // Taken before the first navigation so that events written by earlier tests in the same
    // process are left out.
    const auto mark = test::captured_diagnostic_log().size();
    WebviewReload r;
    // Left before any navigation on purpose: the launch must neither use this cause nor discard
    // it.
    r.set_pending_reload_cause(ReloadCause::WatchdogRetry, "no_first_paint");
    r.note_navigation_started("https://app.velmora.example/?b=1");
    r.note_navigation_started("https://app.velmora.example/?b=2");
    r.note_navigation_started("https://app.velmora.example/next");

    const auto events = reload_events(mark);
    // The loop below indexes three events, so a wrong number has to stop the test here.
    ASSERT_EQ(events.size(), 3u);
    struct Row {
        const char* cause;
        int count;
        const char* detail;
    };
    // The count is the running session total, not a count per cause. A left cause brings its own
    // detail, so the second row shows no_first_paint and not the address ending in b=2, while the
    // other rows show the address.
    const Row rows[] = {{"initial_launch", 1, "https://app.velmora.example/?b=1"},
                        {"watchdog_retry", 2, "no_first_paint"},
                        {"shell_navigation", 3, "https://app.velmora.example/next"}};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i]["level"], "warn");
        EXPECT_EQ(events[i]["cat"], "render");
        EXPECT_EQ(events[i]["data"]["cause"], rows[i].cause);
        EXPECT_EQ(events[i]["data"]["session_count"], rows[i].count);
        EXPECT_EQ(events[i]["data"]["detail"], rows[i].detail);
        EXPECT_EQ(events[i]["msg"], std::string("[webview] reload cause=") + rows[i].cause +
                                        " count=" + std::to_string(rows[i].count) +
                                        " this session detail=" + rows[i].detail);
    }
    EXPECT_NE(test::captured_text_log().find(
                  "[webview] reload cause=watchdog_retry count=2 this session detail=no_first_paint"),
              std::string::npos);
    EXPECT_EQ(r.webview_reload_session_total(), 3u);
    const std::map<std::string, std::uint32_t> counts{
        {"initial_launch", 1}, {"shell_navigation", 1}, {"watchdog_retry", 1}};
    // Compares the whole map, so an extra cause fails the test as much as a wrong count does.
    EXPECT_EQ(r.webview_reload_cause_counts(), counts);
}

TEST(WebviewReload, OnlyTheLaterOfTwoLeftCausesIsRecorded) {
    WebviewReload r;
    // Takes the launch out of the way, so the next navigation is one that can use a left cause.
    r.note_navigation_started("https://app.velmora.example/");
    r.set_pending_reload_cause(ReloadCause::FrontendStale, "bundle-a");
    r.set_pending_reload_cause(ReloadCause::RendererCrash, "kind=renderer");
    r.note_navigation_started("https://app.velmora.example/");
    const auto counts = r.webview_reload_cause_counts();
    // Uses count because the overwritten cause should have no entry at all, and at would throw for
    // a missing key.
    EXPECT_EQ(counts.count("frontend_stale"), 0u);
    EXPECT_EQ(counts.at("renderer_crash"), 1u);
    // The slot is empty again: the next navigation is a plain shell navigation.
    r.note_navigation_started("https://app.velmora.example/");
    EXPECT_EQ(r.webview_reload_cause_counts().at("shell_navigation"), 1u);
}

TEST(WebviewReload, OnlyCrashAndRecoveryLoadsRaiseTheCrashRecoveryCount) {
    WebviewReload r;
    // The second value is the running crash-recovery count after that row, not the row's own
    // share. It goes 0, 0, 1, 2, then stays at 2 through CacheRecovery, ShellNavigation and
    // FrontendStale, and ends at 3 with the second RendererCrash.
    const std::pair<ReloadCause, std::uint32_t> rows[] = {
        {ReloadCause::InitialLaunch, 0}, {ReloadCause::WatchdogRetry, 0}, {ReloadCause::RendererCrash, 1},
        {ReloadCause::Recovery, 2},      {ReloadCause::CacheRecovery, 2}, {ReloadCause::ShellNavigation, 2},
        {ReloadCause::FrontendStale, 2}, {ReloadCause::RendererCrash, 3}};
    std::uint32_t total = 0;
    for (const auto& [cause, crash_count] : rows) {
        SCOPED_TRACE(std::string(reload_cause_name(cause)));
        // Records directly, with no navigation or left cause involved. The call returns the new
        // session total, which rises by one for every row whatever its cause, from 1 to 8.
        EXPECT_EQ(r.record_webview_reload(cause, "d"), ++total);
        EXPECT_EQ(r.crash_recovery_reload_count(), crash_count);
    }
    EXPECT_EQ(r.webview_reload_session_total(), total);
}

}  // namespace
}  // namespace velmora::webview_health
