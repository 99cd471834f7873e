// The IPC verification harness end to end: the program of a testing build,
// switched into its verification mode, runs inside a network namespace of
// the test's own next to a real renderer (gmediarender), finds the renderer
// with its own discovery, and the harness it injects into a trusted page
// plays a generated file on it through the page's transport shim.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "gui_harness.hpp"
#include "support/audio_fixtures.hpp"
#include "support/netns.hpp"
#include "support/temp_env.hpp"

namespace velmora::test {
namespace {

class GuiIpcVerify : public ::testing::Test {
  protected:
    void SetUp() override {
#ifndef VELMORA_TESTING_BUILD
        GTEST_FAIL() << "the harness exists in testing builds only: build with VELMORA_TESTING_BUILD=ON";
#endif
        if (!TestDisplay::get().ok()) GTEST_SKIP() << "no X display (Xvfb missing)";
        eventually_polled([&] { return !find_window(TestDisplay::get().dpy(), "Velmora"); }, kHang);
    }
    fs::path log_path() const {
        return env_.root() / "data" / "Velmora" / "logs" / "VelmoraConnector_rCURRENT.log";
    }
    fs::path events_path() const {
        return env_.root() / "data" / "Velmora" / "velmora-diagnostic.jsonl";
    }
    // The harness's beacons as the program's diagnostic log filed them.
    std::vector<core::Json> beacons() const {
        std::vector<core::Json> out;
        std::istringstream in(read_text(events_path()));
        for (std::string line; std::getline(in, line);) {
            if (line.find("\"js:verify_ipc\"") == std::string::npos) continue;
            if (auto j = core::parse_json(line)) out.push_back(*j);
        }
        return out;
    }
    TempEnv env_;
};

// A failure report is cut short by whoever reads it, so the lines that tell
// where the run stopped come first: the harness's steps, the page's errors,
// the page's loads and the injections into it.
std::string where_it_stopped(const std::string& console) {
    static const std::vector<std::string_view> marks = {"[verify]",
                                                        "CONSOLE ERROR",
                                                        "[WebViewBoot] boot paint",
                                                        "injecting IPC verify",
                                                        "inject failed",
                                                        "spine shim eval failed",
                                                        "reload cause",
                                                        "ProcessFailed",
                                                        "web process"};
    std::string out = "--- where the harness stopped ---\n";
    std::istringstream in(console);
    for (std::string line; std::getline(in, line);) {
        if (line.find("3b_wedge_tick") != std::string::npos) continue;
        for (const auto mark : marks)
            if (line.find(mark) != std::string::npos) {
                out += line.substr(0, 300) + "\n";
                break;
            }
    }
    return out + "--- end ---\n";
}

TEST_F(GuiIpcVerify, PlaysAGeneratedFileOnARendererOfTheTestNamespaceThroughThePage) {
    VELMORA_NETNS_OR_SKIP(ns);
    RendererOptions opts;
    opts.friendly_name = "Verify Renderer";
    opts.port = 49520;
    // Played in real time, so the renderer stays on a track as a device does.
    opts.realtime = true;
    auto renderer = ns.start_gmediarender(opts);
    ASSERT_TRUE(renderer) << renderer.error();
    // The id the page knows the renderer by: the one discovery files it under.
    const std::string renderer_id = renderer->uuid;

    // The calibration file, in a library folder so the local-file gate lets it through.
    const fs::path music = env_.root() / "music";
    const fs::path calibration = make_audio(music, "calibration", AudioSpec{.seconds = 30});
    fs::create_directories(env_.support());
    std::ofstream(env_.support() / "library_sources.json") << core::dump_compact(
        core::Json{{"sources", {{{"id", "src-1"}, {"path", music.string()}, {"label", "Music"}}}}});
    const fs::path page = env_.root() / "page.html";
    // Like the web application, the page names its bundle.
    std::ofstream(page) << "<!DOCTYPE html><html><head><title>verify</title><script>"
                           "window.__VELMORA_WEB_BUNDLE_SHA__ = 'verify0001';</script></head>"
                           "<body><p>app</p></body></html>";

    // The program sees only the namespace: its discovery, its stream proxy
    // and the renderer's fetches stay there.
    ChildProcess& program =
        ns.run({"env", "VELMORA_TEST_NO_BOOT_ROAD=1", "VELMORA_TEST_PAGE_FILE=" + page.string(),
                "VELMORA_TEST_PAGE_URL=https://app.velmora.example/", "VELMORA_IPC_VERIFY=1",
                "VELMORA_VERIFY_SKIP_AUTH_SEED=1", "VELMORA_VERIFY_RENDERER_ID=" + renderer_id,
                "VELMORA_VERIFY_RENDERER_IP=" + ns.ns_address(),
                "VELMORA_VERIFY_RENDERER_NAME=" + opts.friendly_name,
                "VELMORA_VERIFY_CALIBRATION_FILE=" + calibration.string(),
                // The play phase starts this long after the program's start:
                // time for its discovery to find the renderer, also on two
                // busy cores (15 s was not; the production window is 65 s).
                "VELMORA_VERIFY_WEDGE_WINDOW_MS=40000", VELMORA_BIN});
    // A program that ended (a crash among them) ends the wait: it can no
    // longer finish the harness.
    const auto done = [&] {
        return read_text(program.log_path()).find("[verify] DONE all=") != std::string::npos ||
               !program.running();
    };
    // Beyond the harness's own limits, which a slow run may use in full: the
    // transport wait (120 s), the wedge window, four calls of up to 45 s
    // each and the playing wait (45 s).
    constexpr std::chrono::seconds kHarnessBound{420};
    ASSERT_TRUE(eventually_polled(done, kHarnessBound))
        << where_it_stopped(read_text(program.log_path())) << read_text(program.log_path())
        << read_text(log_path());
    const std::string console = read_text(program.log_path());
    ASSERT_TRUE(program.running()) << "the program ended before the harness did\n"
                                   << where_it_stopped(console) << console;
    EXPECT_NE(read_text(log_path()).find("[WebView] injecting IPC verify harness (VELMORA_IPC_VERIFY=1)"),
              std::string::npos);

    // Every step passed, in the specified order, on the console and in the diagnostic log.
    const std::vector<std::string> steps = {
        "1_local_transport_spine", "3_auth_seed",   "3b_wedge_wait",     "3c_wedge_elapsed", "2_play_uri",
        "4_transport_playing",     "5_pause_tier1", "6_advance_play_uri"};
    std::size_t at = 0;
    for (const auto& step : steps) {
        const auto found = console.find("[verify] " + step + ": PASS", at);
        EXPECT_NE(found, std::string::npos) << step << "\n" << console;
        if (found != std::string::npos) at = found;
    }
    EXPECT_NE(console.find("[verify] DONE play_phase ok2=true ok4=true ok5=true ok6=true"), std::string::npos)
        << console;
    EXPECT_NE(console.find("[verify] DONE all=true"), std::string::npos) << read_text(renderer->log_path);
    EXPECT_EQ(console.find(": FAIL "), std::string::npos) << console;
    // The diagnostic log is written beside the console: its last step can
    // land after the console's DONE line.
    std::vector<std::string> logged;
    eventually_polled(
        [&] {
            logged.clear();
            for (const auto& b : beacons())
                if (b.contains("data") && b["data"].value("step", "") != "3b_wedge_tick")
                    logged.push_back(b["data"].value("step", ""));
            return logged.size() >= steps.size();
        },
        std::chrono::seconds(30));
    for (const auto& b : beacons()) {
        ASSERT_TRUE(b.contains("data")) << b.dump();
        EXPECT_EQ(b["level"], "info") << b.dump();
    }
    EXPECT_EQ(logged, steps);

    // The renderer really played the calibration file through the stream proxy.
    const std::string renderer_log = read_text(renderer->log_path);
    EXPECT_NE(renderer_log.find("/stream/"), std::string::npos) << renderer_log;
    // Verification mode refuses a close, so a termination signal does not end
    // the program: no grace beyond the default before it is killed.
    program.stop();
}

}  // namespace
}  // namespace velmora::test
