// The cloud-shell launch: the address, the one launch of a process, the
// fallback, and the HTTP cache clearing that follows each launch.
#include "webview_health/cloud_shell.hpp"

#include <gtest/gtest.h>

#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "webview_health/boot_state.hpp"
#include "webview_health_fakes.hpp"

namespace velmora::webview_health {
namespace {

using namespace std::chrono_literals;
using test::run_on;
using test::WebviewHost;

// Checks how the launch address is built, then runs launches through a fixture with a fake window
// host. A launch navigates the main window and then clears the HTTP cache on the runtime's
// threads, so the tests poll for the clear before they read the outcome. The launched flag in the
// shared boot flags ties the entry points together: while it is set the fallback does nothing, and
// an attempt that finds no main window leaves it unset again.
TEST(CloudShellAddress, OriginByOverrideThenEnvironment) {
    struct Row {
        std::optional<std::string> override_;
        std::string env;
        std::string origin;
    };
    // An override is trimmed of spaces and then of trailing slashes, and one with nothing left,
    // such as "///", counts as unset. Environment names match by exact case, so "Staging" gets the
    // production origin, as does an empty name.
    const Row rows[] = {
        {std::nullopt, "production", "https://app.velmora.example"},
        {std::nullopt, "staging", "https://staging.velmora.example"},
        {std::nullopt, "sandbox", "https://velmora-sandbox.pages.example"},
        {std::nullopt, "Staging", "https://app.velmora.example"},
        {std::nullopt, "", "https://app.velmora.example"},
        {std::string("   "), "staging", "https://staging.velmora.example"},
        {std::string("///"), "production", "https://app.velmora.example"},
        {std::string(" https://127.0.0.1:8443/// "), "staging", "https://127.0.0.1:8443"},
        {std::string("https://host/shell.html"), "production", "https://host/shell.html"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.override_.value_or("<unset>") + " / " + r.env);
        CloudShellSettings s;
        s.verify_override = r.override_;
        s.deployment_environment = r.env;
        EXPECT_EQ(cloud_shell_base_url(s), r.origin);
    }
    // A fixed time makes the query predictable. A slash goes before the query unless the address
    // already ends in one or in lowercase ".html", so "shell.HTML" is treated as a folder.
    const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1765000000));
    EXPECT_EQ(cloud_shell_url("https://app.velmora.example/", t),
              "https://app.velmora.example/?b=1765000000");
    EXPECT_EQ(cloud_shell_url("https://host/shell.html", t), "https://host/shell.html?b=1765000000");
    EXPECT_EQ(cloud_shell_url("https://host/shell.HTML", t), "https://host/shell.HTML/?b=1765000000");
    // A time before the epoch is clamped to 0 and not written as a negative number.
    EXPECT_EQ(cloud_shell_url("https://h", std::chrono::system_clock::time_point(-std::chrono::seconds(5))),
              "https://h/?b=0");
}

class Launch : public ::testing::Test {
  protected:
    // The shell holds references into the fixture through its callback, so it must not outlive the
    // test. The host is attached here, before any test can request a launch.
    std::unique_ptr<CloudShell> make(CloudShellTimings t = {}) {
        auto c = std::make_unique<CloudShell>(
            rt, flags, CloudShellSettings{},
            [this](const std::string& address) -> boost::asio::awaitable<void> {
                // The callback runs as a coroutine on the runtime, so the list is guarded by the
                // mutex.
                std::lock_guard lk(mutex);
                records.push_back(address);
                co_return;
            },
            t);
        c->attach(host);
        return c;
    }
    // Other host calls are dropped and the order of the rest is kept, which lets a test compare
    // navigation and clearing as one sequence.
    std::vector<std::string> navigations() {
        std::vector<std::string> out;
        for (const auto& c : host.snapshot())
            if (c.starts_with("navigate ") || c.starts_with("clear_website_data")) out.push_back(c);
        return out;
    }
    core::Runtime rt{"cloud-shell-test", 2, 1};
    BootFlags flags;
    WebviewHost host;
    std::mutex mutex;
    std::vector<std::string> records;
};

TEST_F(Launch, TheFirstRequestLaunchesOnceAndClearsTheHttpCacheAfterTheNavigation) {
    auto c = make();
    c->request_cloud_shell_launch("transport-ready");
    // The second request comes after the launch was claimed, so its reason must not appear in the
    // log at all.
    c->request_cloud_shell_launch("fallback-timeout");
    ASSERT_TRUE(velmora::test::eventually([&] { return host.clears.load() == 1; }));
    EXPECT_EQ(navigations(), (std::vector<std::string>{"navigate main", "clear_website_data 1"}));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].starts_with("https://app.velmora.example/?b=")) << records[0];
    // The log line is polled separately because the clear counter may rise before the line is
    // written.
    EXPECT_TRUE(velmora::test::eventually([] {
        return velmora::test::captured_text_log().find(
                   "[WebView] HTTP cache cleared (WebView2 disk cache; cookies/auth preserved)") !=
               std::string::npos;
    }));
    const auto log = velmora::test::captured_text_log();
    EXPECT_NE(log.find("[WebView] cloud shell ready (reason=transport-ready) url=" + records[0]),
              std::string::npos);
    EXPECT_EQ(log.find("reason=fallback-timeout"), std::string::npos);
    EXPECT_NE(velmora::test::captured_diagnostic_log().find("\"msg\":\"webview launch target\""),
              std::string::npos);
}

TEST_F(Launch, AMissingMainWindowReopensTheRequest) {
    auto c = make();
    host.window_present.store(false);
    c->request_cloud_shell_launch("transport-ready");
    ASSERT_TRUE(velmora::test::eventually([&] {
        return velmora::test::captured_text_log().find(
                   "[WebView] shell launch skipped — main window missing (reason=transport-ready)") !=
               std::string::npos;
    }));
    // The second request has to wait for this reset, since a flag that is still set would make it
    // a repeat and it would be ignored.
    ASSERT_TRUE(velmora::test::eventually([&] { return !flags.cloud_shell_launched.load(); }));
    host.window_present.store(true);
    c->request_cloud_shell_launch("fallback-timeout");
    ASSERT_TRUE(velmora::test::eventually([&] { return host.clears.load() == 1; }));
    // One record for two requests: the attempt without a window recorded no address.
    EXPECT_EQ(records.size(), 1u);
}

TEST_F(Launch, TheFallbackLaunchesOnlyWhenNothingElseDid) {
    CloudShellTimings t;
    // With no delay the task decides at once, and the same value appears as "0s" in the log line.
    t.fallback_delay = std::chrono::seconds(0);
    {
        auto c = make(t);
        // Setting the flag by hand stands for a launch made elsewhere, so the fallback must end
        // without recording an address.
        flags.cloud_shell_launched.store(true);
        run_on(rt, c->cloud_shell_fallback_task());
        EXPECT_TRUE(records.empty());
    }
    flags.cloud_shell_launched.store(false);
    auto c = make(t);
    run_on(rt, c->cloud_shell_fallback_task());
    ASSERT_TRUE(velmora::test::eventually([&] { return host.clears.load() == 1; }));
    EXPECT_NE(velmora::test::captured_text_log().find(
                  "[WebView] cloud shell launch fallback — transport-ready not signalled within 0s"),
              std::string::npos);
    EXPECT_NE(velmora::test::captured_text_log().find("(reason=fallback-timeout)"), std::string::npos);
}

TEST_F(Launch, ACacheClearThatNeverCompletesTimesOut) {
    CloudShellTimings t;
    t.cache_clear_wait = 50ms;
    auto c = make(t);
    host.clear_completes.store(false);
    // The result is an error text on failure and empty on success. The second call shows that a
    // timed-out clear does not block a later one on the same shell.
    EXPECT_EQ(run_on(rt, c->clear_http_cache_with_timeout()), "WebView2 cache clear timed out");
    host.clear_completes.store(true);
    EXPECT_EQ(run_on(rt, c->clear_http_cache_with_timeout()), std::nullopt);
}

TEST_F(Launch, AnInvalidAddressIsLoggedAndTheCacheStillCleared) {
    auto c = make();
    // This call goes straight to the launch, past the request. The bad address yields no
    // navigation, yet the clear still follows.
    c->launch_cloud_shell("main", "not a url");
    ASSERT_TRUE(velmora::test::eventually([&] { return host.clears.load() == 1; }));
    EXPECT_EQ(navigations(), std::vector<std::string>{"clear_website_data 1"});
    EXPECT_NE(velmora::test::captured_text_log().find("[WebView] invalid launch URL (not a url): "),
              std::string::npos);
}

}  // namespace
}  // namespace velmora::webview_health
