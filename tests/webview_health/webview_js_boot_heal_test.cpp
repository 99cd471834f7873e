// The script boot heal and the web view's cache clearing over a window host
// that clears on request (or fails, or never answers), with short boot
// windows.
#include "webview_health/webview_js_boot_heal.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "platform/fake_window_host.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"
#include "webview_health/webview_cache.hpp"

namespace velmora::webview_health {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// `answer` is a plain member and has to be set before a coroutine starts. The counters are atomic
// and the navigations locked, because the test polls them while the heal runs on another thread.
struct ClearingHost final : test::FakeWindowHost {
    enum class Answer { Cleared, Failed, Never } answer = Answer::Cleared;
    std::atomic<int> clears{0};
    std::atomic<std::uint32_t> kinds{0};
    std::mutex nav_m;
    std::vector<std::string> navigations;
    core::Status clear_website_data(std::uint32_t k, std::function<void(core::Status)> done) override {
        clears.fetch_add(1);
        kinds = k;
        // The callback comes before the return, and the return value is success in all three
        // cases: a failure is told through `done` alone. With Never nothing is called, and only
        // the cache's own wait can end the clear.
        if (answer == Answer::Cleared) done(core::Status{});
        if (answer == Answer::Failed) done(core::fail("data manager refused"));
        return {};
    }
    core::Status navigate(std::string_view, std::string url) override {
        std::lock_guard lk(nav_m);
        navigations.push_back(std::move(url));
        return {};
    }
    std::size_t navigation_count() {
        std::lock_guard lk(nav_m);
        return navigations.size();
    }
};

// The heal's stage events since `from`: "stage/attempt/js_boot_ok".
std::vector<std::string> stages(std::size_t from) {
    std::vector<std::string> out;
    std::istringstream in(test::captured_diagnostic_log().substr(from));
    for (std::string l; std::getline(in, l);) {
        auto j = core::parse_json(l);
        // Skips what isn't a stage event, so lines from other parts written in the same period
        // don't disturb the expected list.
        if (!j || !j->value("msg", "").starts_with("[WebViewBootHeal] stage=")) continue;
        const auto& d = (*j)["data"];
        out.push_back(d["stage"].get<std::string>() + "/" + std::to_string(d["attempt"].get<int>()) + "/" +
                      (d["js_boot_ok"].get<bool>() ? "ok" : "no"));
    }
    return out;
}

// Order matters: `heal` is built from `rt`, `reported` and `cache`, and so comes after them and is
// destroyed before them. The closures capture `this`, so a rig must not be moved.
struct HealRig {
    test::TempEnv tmp;
    core::Runtime rt{"heal-test", 2, 1};
    ClearingHost host;
    std::atomic<bool> reported{false};
    // The 200 ms limit how long a clear waits for an engine that doesn't answer.
    WebviewCache cache{
        [this] { return &host; },
        {.user_data_dir = [this] { return std::optional(tmp.root() / "webview"); },
         .pending_marker = [this] { return std::optional(tmp.root() / "pending_webview_cache_clear"); }},
        {.clear_wait = 200ms}};
    JsBootHeal heal{rt,
                    reported,
                    cache,
                    [this] { return &host; },
                    [] { return std::string("https://app.velmora.example/?b=1766050000"); },
                    {.js_boot_window = 30ms}};
    // The data folder has to exist, or a clear counts as having nothing to do and the host isn't
    // asked.
    HealRig() { fs::create_directories(tmp.root() / "webview"); }
};

// Each silent window lasts 30 ms. The first one ends in attempt 1: timeout, clear, reload. The
// second ends in attempt 2: timeout and giving up, with no further clear. That makes five events,
// one clear and one navigation.
TEST(WebviewJsBootHeal, TwoSilentBootWindowsClearAndReloadOnceThenGiveUp) {
    HealRig r;
    const auto from = test::captured_diagnostic_log().size();
    r.heal.arm_js_boot_heal();
    r.heal.arm_js_boot_heal();  // one watch
    // Arming returns at once, so the events are waited for. A second watch from the repeated call
    // would add its own events and break the exact list below.
    ASSERT_TRUE(test::eventually([&] { return stages(from).size() == 5; }));
    EXPECT_EQ(stages(from), (std::vector<std::string>{"js_boot_timeout/1/no", "cache_clear_start/1/no",
                                                      "cache_clear_reload/1/no", "js_boot_timeout/2/no",
                                                      "auto_heal_exhausted/2/no"}));
    EXPECT_EQ(r.host.clears.load(), 1);
    EXPECT_EQ(r.host.kinds.load(), webview_cache_kinds());
    ASSERT_EQ(r.host.navigation_count(), 1u);
    EXPECT_EQ(r.host.navigations[0], "https://app.velmora.example/?b=1766050000");
    const auto log = test::captured_text_log();
    EXPECT_NE(log.find("[WebViewBootHeal] stage=auto_heal_exhausted attempt=2 detail=manual Repair remains "
                       "available in Settings"),
              std::string::npos);
}

TEST(WebviewJsBootHeal, AReportedBundleEndsTheWatchQuietly) {
    HealRig r;
    const auto from = test::captured_diagnostic_log().size();
    // The two logs are separate texts with their own lengths, so each needs its own starting
    // point.
    const auto text_from = test::captured_text_log().size();
    // Set before the watch starts, so the first check already finds it and no clear is begun.
    r.reported = true;
    // The watch is run directly and waited for. An empty list of stages is then final and not just
    // early.
    asio::co_spawn(r.rt.io(), r.heal.js_boot_heal_watch(), asio::use_future).get();
    EXPECT_TRUE(stages(from).empty());
    EXPECT_EQ(r.host.clears.load(), 0);
    EXPECT_NE(
        test::captured_text_log().find("[WebViewBootHeal] JS boot OK \u2014 bundle SHA reported", text_from),
        std::string::npos);
}

TEST(WebviewJsBootHeal, NoMainWindowOrAFailedClearEndsTheHealWithoutAReload) {
    {
        HealRig r;
        r.host.window_present = false;
        const auto from = test::captured_diagnostic_log().size();
        asio::co_spawn(r.rt.io(), r.heal.js_boot_heal_watch(), asio::use_future).get();
        // The start of the clear is reported before the window is looked for, so that stage
        // appears although the host was not asked to clear anything.
        EXPECT_EQ(stages(from), (std::vector<std::string>{"js_boot_timeout/1/no", "cache_clear_start/1/no"}));
        EXPECT_EQ(r.host.clears.load(), 0);
    }
    // A refusal passes on the engine's own text. Silence ends after the 200 ms clear wait, which
    // the message gives as 0.2s.
    for (auto [answer, error] :
         {std::pair{ClearingHost::Answer::Failed, "data manager refused"},
          {ClearingHost::Answer::Never, "web view cache clear timed out after 0.2s"}}) {
        HealRig r;
        r.host.answer = answer;
        const auto from = test::captured_text_log().size();
        asio::co_spawn(r.rt.io(), r.heal.js_boot_heal_watch(), asio::use_future).get();
        EXPECT_NE(test::captured_text_log().find(
                      std::string("stage=cache_clear_failed attempt=1 detail=") + error, from),
                  std::string::npos);
        // Without a completed clear a reload would only bring the same cached content back, so
        // none may happen.
        EXPECT_EQ(r.host.navigation_count(), 0u);
    }
}

TEST(WebviewCache, ADeferredClearRunsOnceAndItsMarkerGoesWhateverTheOutcome) {
    for (auto answer : {ClearingHost::Answer::Cleared, ClearingHost::Answer::Failed}) {
        HealRig r;
        r.host.answer = answer;
        const fs::path marker = r.tmp.root() / "pending_webview_cache_clear";
        // The marker a relaunch leaves behind. Its presence is what asks for the clear.
        std::ofstream(marker) << "1";
        asio::co_spawn(r.rt.io(), r.cache.apply_pending_webview_cache_clear(), asio::use_future).get();
        EXPECT_EQ(r.host.clears.load(), 1);
        // Gone after a failure too, so a clear that keeps failing isn't tried again at each start.
        EXPECT_FALSE(fs::exists(marker));
        asio::co_spawn(r.rt.io(), r.cache.apply_pending_webview_cache_clear(), asio::use_future).get();
        EXPECT_EQ(r.host.clears.load(), 1);  // no marker, nothing to do
    }
    // No data folder yet: nothing to clear, the engine is not asked.
    HealRig r;
    // Removes what the rig's constructor made, to get the state before the engine's first run.
    fs::remove_all(r.tmp.root() / "webview");
    auto st = asio::co_spawn(r.rt.io(), r.cache.clear_webview_disk_cache(), asio::use_future).get();
    // Nothing to clear counts as success, so a first start isn't reported as a failed clear.
    EXPECT_TRUE(st);
    EXPECT_EQ(r.host.clears.load(), 0);
}

}  // namespace
}  // namespace velmora::webview_health
