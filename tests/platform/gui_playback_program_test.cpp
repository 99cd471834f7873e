// The desktop program on a page of the test's, without the boot road, in a
// network namespace of the test's own with a real renderer beside it, found
// by the program's own discovery. A page that listens once per event name
// hears each transport event once; a renderer that dies mid-play is shown
// unreachable in the program's renderer list (the one it is sent) until it
// is back.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "desktop_program_test.hpp"
#include "gui_harness.hpp"
#include "support/audio_fixtures.hpp"
#include "support/http_server.hpp"
#include "support/netns.hpp"
#include "support/temp_env.hpp"

namespace velmora::test {
namespace {

class GuiPlaybackProgram : public DesktopProgramTest {
  protected:
    // What the page reported, in order.
    std::vector<std::string> reports() const {
        const std::string key = "probe_id=pb|";
        std::vector<std::string> out;
        std::istringstream in(log());
        for (std::string l; std::getline(in, l);)
            if (auto at = l.find(key); at != std::string::npos) out.push_back(l.substr(at + key.size()));
        return out;
    }
    bool reported(const std::string& what) const {
        const auto r = reports();
        return std::find(r.begin(), r.end(), what) != r.end();
    }
    std::size_t logged_count(const std::string& text) const {
        const std::string all = log();
        std::size_t n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }
    // The states the monitor reported, as it logged each change.
    std::vector<std::string> monitor_states() const {
        std::vector<std::string> out;
        std::istringstream in(log());
        const std::string arrow = " → ";
        for (std::string l; std::getline(in, l);)
            if (l.find("[TransportMonitor] ") != std::string::npos && l.find(" state: ") != std::string::npos)
                if (auto at = l.rfind(arrow); at != std::string::npos)
                    out.push_back(l.substr(at + arrow.size()));
        return out;
    }
    ChildProcess& start(NetnsHarness& ns, const std::string& script) {
        const fs::path page = env_.root() / "page.html";
        std::ofstream(page) << "<!DOCTYPE html><html><head><title>playback</title></head><body><script>\n"
                            << script << "\n</script></body></html>";
        return ns.run({"env", "VELMORA_TEST_NO_BOOT_ROAD=1", "VELMORA_TEST_PAGE_FILE=" + page.string(),
                       "VELMORA_TEST_PAGE_URL=https://app.velmora.example/", VELMORA_BIN});
    }
};

// The page plays a short track to the end, then a long one whose renderer
// the test kills and starts again.
const char* const kPage = R"JS(
(async function () {
  const api = window.__VELMORA__;
  function report(s) { return api.core.invoke('ipc_transport_probe', { probeId: 'pb|' + s }).catch(function () {}); }
  function pause(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
  let ended = 0, playing = 0;
  await api.event.listen('transport-state-changed', function (ev) {
    if (ev.payload.state === 'PLAYING') ++playing;
    report('state ' + ev.payload.state);
  });
  await api.event.listen('renderer-track-ended', function (ev) { ++ended; report('ended ' + ev.payload.source); });
  async function zone() {
    const list = await api.core.invoke('get_renderers', {});
    return list.find(function (r) { return r.name === 'Zone Program'; });
  }
  let r;
  while (!(r = await zone())) await pause(250);
  await report('found');
  function track(uri, secs) {
    return { rendererId: r.id, uri: uri, title: 'Tone', artist: 'Velmora', album: 'Tests', formatId: 6, durationSecs: secs };
  }
  await api.core.invoke('play_uri', track(window.SHORT_URI, 4));
  while (ended === 0) await pause(100);
  // Another end would come straight after the first.
  await pause(3000);
  await report('short done');
  await api.core.invoke('play_uri', track(window.LONG_URI, 120));
  while (playing < 2) await pause(100);
  // The renderer list the page is sent carries the health marks.
  let listed = null;
  await api.event.listen('renderers-updated', function (ev) {
    const z = ev.payload.find(function (e) { return e.id === r.id; });
    if (z) listed = z;
  });
  await report('long playing');
  async function marked(want) {
    while (!listed || listed.discovery_unstable !== want) await pause(100);
    return listed;
  }
  await report('unreachable ' + (await marked(true)).discovery_failure_kind);
  await marked(false);
  await report('reachable');
})();)JS";

TEST_F(GuiPlaybackProgram, APageHearsEachEventOnceAndSeesADeadRendererMarkedUntilItIsBack) {
    VELMORA_NETNS_OR_SKIP(ns);
    const RendererOptions options{.friendly_name = "Zone Program",
                                  .uuid = "6f1c2a9e-0b7d-4c55-9e2a-velmora149511",
                                  .port = 49511,
                                  .realtime = true};
    auto renderer = ns.start_gmediarender(options);
    ASSERT_TRUE(renderer) << renderer.error();
    HttpServer media(HttpServer::Options{ns.host_address(), 0});
    std::map<std::string, std::string> tones;
    for (const auto& [name, secs] : {std::pair{"short", 4.0}, std::pair{"long", 120.0}}) {
        const auto bytes = read_bytes(make_audio(env_.root(), name, AudioSpec{.seconds = secs}));
        tones[name].assign(bytes.begin(), bytes.end());
        media.route("GET", std::string("/") + name + ".flac",
                    [&tones, n = std::string(name)](const HttpServerRequest& r) {
                        return HttpServerResponse::file(r, tones[n], "audio/flac");
                    });
    }
    const std::string urls = "window.SHORT_URI='" + media.url("/short.flac") + "';window.LONG_URI='" +
                             media.url("/long.flac") + "';";
    ChildProcess& program = start(ns, urls + kPage);
    const auto failed = [&] { return read_text(program.log_path()) + "\n" + log(); };

    // One emit, one callback: the states the monitor reported, and one end.
    ASSERT_TRUE(eventually_polled([&] { return reported("short done"); }, kHang)) << failed();
    std::vector<std::string> heard;
    for (const auto& r : reports()) {
        if (r == "short done") break;
        if (r != "found") heard.push_back(r);
    }
    const auto states = monitor_states();
    ASSERT_FALSE(states.empty()) << failed();
    EXPECT_EQ(states.back(), "STOPPED") << failed();
    std::vector<std::string> want;
    for (const auto& s : states) want.push_back("state " + s);
    want.push_back("ended state");
    EXPECT_EQ(heard, want) << failed();
    EXPECT_EQ(logged_count("[TransportMonitor] emitted renderer-track-ended"), 1u) << failed();

    // Killed mid-play: the program's list marks it; back, the mark is lifted.
    ASSERT_TRUE(eventually_polled([&] { return reported("long playing"); }, kHang)) << failed();
    ::kill(renderer->process->pid(), SIGKILL);
    const auto marked = [&] {
        for (const auto& r : reports())
            if (r.starts_with("unreachable ")) return r;
        return std::string();
    };
    ASSERT_TRUE(eventually_polled([&] { return !marked().empty(); }, kHang)) << failed();
    // With the kind of failure the monitor met.
    EXPECT_NE(marked(), "unreachable null");
    EXPECT_NE(marked(), "unreachable undefined");
    auto again = ns.start_gmediarender(options);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(eventually_polled([&] { return reported("reachable"); }, kHang)) << failed();
}

}  // namespace
}  // namespace velmora::test
