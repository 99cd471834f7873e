// The web view's environment reports over files the tests make: the
// distribution's os-release, a DRM class folder and the rendering switches;
// the host probe over a window host that answers now, late or not at all.
#include "webview_health/webview_env_telemetry.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "platform/fake_window_host.hpp"
#include "support/captured_log.hpp"
#include "support/temp_env.hpp"

namespace velmora::webview_health {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Creates the missing folders, then replaces the file's content. A relative path without a folder
// part wouldn't do, as its parent is empty.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// The diagnostic events written since `from` with message `msg`.
std::vector<core::Json> events(std::size_t from, const std::string& msg) {
    std::vector<core::Json> out;
    // `from` is the log's size noted before the step under test. Lines that don't parse are passed
    // over, and the message has to match as a whole, not just by its beginning.
    std::istringstream in(test::captured_diagnostic_log().substr(from));
    for (std::string l; std::getline(in, l);)
        if (auto j = core::parse_json(l); j && j->value("msg", "") == msg) out.push_back(*j);
    return out;
}

// A small host made of files in a temporary folder. Tests add or remove files and variables after
// construction and before the collection reads them. The closures from sources() capture `this`,
// so a Machine must stay in place and outlive whatever holds its sources.
struct Machine {
    test::TempEnv tmp;
    std::map<std::string, std::string> env;
    std::string engine = "2.44.3";
    EnvSources sources() {
        EnvSources s;
        s.os_release = tmp.root() / "os-release";
        s.drm = tmp.root() / "drm";
        s.modules = tmp.root() / "module";
        // An unset variable gives an empty optional, which differs from one set to "0" or to an
        // empty text. The reports rely on this to write null for unset.
        s.env = [this](const char* n) -> std::optional<std::string> {
            auto it = env.find(n);
            if (it == env.end()) return std::nullopt;
            return it->second;
        };
        // Read at the time of the call, so a test may change `engine` after construction.
        s.engine_version = [this] { return engine; };
        s.local_data_dir = [this] { return std::optional(tmp.root() / "data" / "app.velmora.desktop"); };
        return s;
    }
    Machine() {
        // Covers the forms a value can take in os-release: double quotes, single quotes and none,
        // with a comment line between them that has to be skipped.
        write(tmp.root() / "os-release",
              "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
              "VERSION='12 (bookworm)'\n# comment\nID=debian\n");
        // card1 is written before card0 and names another vendor, so picking the card by creation
        // order instead of by name would give 10DE:1C82 and fail the test.
        write(tmp.root() / "drm" / "card1" / "device" / "uevent", "DRIVER=nouveau\nPCI_ID=10DE:1C82\n");
        write(tmp.root() / "drm" / "card0" / "device" / "uevent", "DRIVER=i915\nPCI_ID=8086:46A6\n");
        // A connector also starts with "card0" but has no device folder with a uevent. It must not
        // be taken for a card.
        write(tmp.root() / "drm" / "card0-HDMI-A-1" / "status", "connected\n");
        // The render node's presence is what counts as having a GPU; the software rendering test
        // removes just this folder.
        write(tmp.root() / "drm" / "renderD128" / "dev", "226:128\n");
    }
};

TEST(WebviewEnvTelemetry, TheEnvironmentNamesTheSystemTheEngineAndTheFirstCard) {
    Machine m;
    // The driver name read from the card's uevent, i915, leads to the folder of the same name
    // under the modules, where the version is found. The line ending isn't part of the expected
    // value.
    write(m.tmp.root() / "module" / "i915" / "version", "1.6.0\n");
    auto env = collect_render_environment(m.sources());
    EXPECT_EQ(env, (core::Json{{"webview_engine", "WebKitGTK"},
                               {"os_build", "12"},
                               {"os_display_version", "12 (bookworm)"},
                               {"os_product_name", "Debian GNU/Linux 12 (bookworm)"},
                               {"webkitgtk_version", "2.44.3"},
                               {"gpu_adapter", "8086:46A6"},
                               {"gpu_driver", "i915"},
                               {"gpu_driver_version", "1.6.0"},
                               {"likely_software_rendering", false}}));
    // Written in byte order of the member names.
    const auto text = core::dump_compact(env);
    // Compares the first and the last name in byte order: "g" sorts before "w", although
    // webview_engine is listed first in the expected object above.
    EXPECT_LT(text.find("gpu_adapter"), text.find("webview_engine"));
}

TEST(WebviewEnvTelemetry, SoftwareRenderingIsLikelyBySwitchOrWithoutAGpu) {
    struct Case {
        std::map<std::string, std::string> env;
        bool remove_render_node;
        bool software;
    };
    // A switch counts by its value and not by being set: "TRUE" and "1" turn it on, "0" does not.
    // Disabling the DMABUF renderer alone isn't a sign of software rendering. The last row has no
    // switch at all and is likely software only because the render node is gone.
    for (const auto& c : std::vector<Case>{{{}, false, false},
                                           {{{"LIBGL_ALWAYS_SOFTWARE", "TRUE"}}, false, true},
                                           {{{"LIBGL_ALWAYS_SOFTWARE", "0"}}, false, false},
                                           {{{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}, false, true},
                                           {{{"WEBKIT_DISABLE_COMPOSITING_MODE", "0"}}, false, false},
                                           {{{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}}, false, false},
                                           {{}, true, true}}) {
        Machine m;
        m.env = c.env;
        // The card folders stay, so this row shows that a card without a render node isn't enough.
        if (c.remove_render_node) fs::remove_all(m.tmp.root() / "drm" / "renderD128");
        EXPECT_EQ(collect_render_environment(m.sources())["likely_software_rendering"], c.software)
            << core::Json(c.env).dump();
    }
}

TEST(WebviewEnvTelemetry, MergingReplacesSameNamedMembersAndLeavesNonObjectsAlone) {
    core::Json target{{"a", 1}, {"b", 2}};
    // The source wins for a shared name: b goes from 2 to 3, a is kept and c is added.
    merge_json_objects(target, core::Json{{"b", 3}, {"c", 4}});
    EXPECT_EQ(target, (core::Json{{"a", 1}, {"b", 3}, {"c", 4}}));
    core::Json text = "x";
    // Neither side may be a non-object: a text as the target keeps its value, and an array as the
    // source below leaves the three members as they were.
    merge_json_objects(text, core::Json{{"b", 3}});
    EXPECT_EQ(text, "x");
    merge_json_objects(target, core::Json::array({1}));
    EXPECT_EQ(target.size(), 3u);
}

// An empty version and "0.0.0" both mean that no runtime is installed. They differ in the report:
// empty is written as null, while "0.0.0" is passed on as it is.
TEST(WebviewEnvTelemetry, TheRuntimeHealthReportJudgesTheEngineVersion) {
    for (auto [version, installed] :
         {std::pair<std::string, bool>{"2.44.3", true}, {"", false}, {"0.0.0", false}}) {
        Machine m;
        m.engine = version;
        core::Runtime rt("env-test", 1, 1);
        // The window getter returns null, since this report is built from the sources alone and
        // has to work before a window exists.
        EnvTelemetry t(rt, m.sources(), [] { return nullptr; });
        const auto from = test::captured_diagnostic_log().size();
        t.report_webview2_runtime_health();
        auto e = events(from, "[WebViewBoot] webview2_runtime_health");
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0]["data"]["installed"], installed);
        EXPECT_EQ(e[0]["data"]["probe"], installed ? "registry_ok" : "runtime_missing");
        EXPECT_EQ(e[0]["data"]["version"], version.empty() ? core::Json(nullptr) : core::Json(version));
        EXPECT_EQ(e[0]["data"]["os"], "linux");
        // Size and position are both checked, so a trigger added, removed or moved in the list
        // shows up here.
        EXPECT_EQ(e[0]["data"]["navigation_never_started_triggers"].size(), 6u);
        EXPECT_EQ(e[0]["data"]["navigation_never_started_triggers"][3], "profile_directory_locked");
    }
}

// A window host whose web view answers with facts; its UI steps run when
// the test says.
struct ProbeHost final : test::FakeWindowHost {
    // False runs each UI step at once in the calling thread; true keeps the steps in `held` until
    // the test runs them, which plays a reply that comes too late.
    bool defer = false;
    std::mutex m;
    std::vector<std::function<void()>> held;
    core::Result<platform::webview::WebViewFacts> web_view_facts(std::string_view) override {
        return platform::webview::WebViewFacts{"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15",
                                               "/home/u/.local/share/app.velmora.desktop"};
    }
    // The step runs with the mutex held when it isn't deferred, so it must not call run_on_ui
    // again: the mutex isn't recursive and the thread would block on itself.
    void run_on_ui(std::function<void()> fn) override {
        std::lock_guard lk(m);
        if (defer)
            held.push_back(std::move(fn));
        else
            fn();
    }
};

TEST(WebviewEnvTelemetry, TheTaskReportsOnceAndProbesTheLiveWebView) {
    Machine m;
    m.env["LIBGL_ALWAYS_SOFTWARE"] = "1";
    core::Runtime rt("env-test", 2, 1);
    ProbeHost host;
    // The 60 s are a limit that isn't reached here, because the host answers within the call.
    EnvTelemetry t(rt, m.sources(), [&] { return &host; }, {.start_delay = 10ms, .probe_wait = 60s});
    const auto from = test::captured_diagnostic_log().size();
    asio::co_spawn(rt.io(), t.env_telemetry_task(), asio::use_future).get();
    // A second run of the same object must add nothing. The sizes of 1 below cover both runs
    // together.
    asio::co_spawn(rt.io(), t.env_telemetry_task(), asio::use_future).get();
    auto env = events(from, "render host environment");
    ASSERT_EQ(env.size(), 1u);
    EXPECT_EQ(env[0]["data"]["os"], "linux");
    EXPECT_EQ(env[0]["data"]["libgl_always_software_env"], "1");
    // Unset in this Machine, so the value is null and not an empty text.
    EXPECT_EQ(env[0]["data"]["webkit_disable_compositing_mode_env"], nullptr);
    EXPECT_EQ(env[0]["data"]["likely_software_rendering"], true);
    EXPECT_TRUE(env[0]["data"]["profile_path"].get<std::string>().ends_with("/data/app.velmora.desktop"));
    auto probe = events(from, "webview host runtime");
    ASSERT_EQ(probe.size(), 1u);
    // The profile name is the last part of the data folder's path.
    EXPECT_EQ(probe[0]["data"],
              (core::Json{{"engine", "linux"},
                          {"webview2_created", true},
                          {"user_agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15"},
                          {"profile_name", "app.velmora.desktop"}}));
}

TEST(WebviewEnvTelemetry, AProbeWithoutAWindowOrALateReplyWritesNoHostEvent) {
    Machine m;
    core::Runtime rt("env-test", 2, 1);
    ProbeHost host;
    // Without a window the probe gives up at once, even with the 60 s wait. The environment report
    // doesn't depend on it and is still written.
    host.window_present = false;
    {
        EnvTelemetry t(rt, m.sources(), [&] { return &host; }, {.start_delay = 1ms, .probe_wait = 60s});
        const auto from = test::captured_diagnostic_log().size();
        asio::co_spawn(rt.io(), t.env_telemetry_task(), asio::use_future).get();
        EXPECT_EQ(events(from, "render host environment").size(), 1u);
        EXPECT_TRUE(events(from, "webview host runtime").empty());
    }
    host.window_present = true;
    host.defer = true;
    // A new object, because one that has already reported stays silent. The wait is short this
    // time, as the deferred step will not answer within it.
    EnvTelemetry t(rt, m.sources(), [&] { return &host; }, {.start_delay = 1ms, .probe_wait = 20ms});
    const auto from = test::captured_diagnostic_log().size();
    asio::co_spawn(rt.io(), t.env_telemetry_task(), asio::use_future).get();
    // The step runs only now, after the wait has given up.
    for (auto& fn : host.held) fn();
    // The late step must find that nobody is waiting any more: it has to run without harm and
    // without writing the event.
    EXPECT_TRUE(events(from, "webview host runtime").empty());
    // Without web view facts the probe says so.
    test::FakeWindowHost bare;
    // The base fake supplies no facts, so the probe returns an object with the reason in it and
    // not an empty result.
    EXPECT_EQ(webview_host_probe(bare), (core::Json{{"engine", "linux"},
                                                    {"webview2_created", false},
                                                    {"webview2_create_error", "web view unavailable"}}));
}

}  // namespace
}  // namespace velmora::webview_health
