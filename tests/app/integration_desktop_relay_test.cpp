// The relay bridge as the desktop program wires it: a remote play_uri from a
// TLS WebSocket relay of the test's own reaches the local transport handler
// and plays on a real renderer in the test's network namespace, the answer
// goes back, and a command outside the allowlist is refused. The bridge's
// credentials gate reads the stored account.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "app/desktop_playback.hpp"
#include "app/desktop_relay.hpp"
#include "commands/app_handle.hpp"
#include "commands/invocation.hpp"
#include "commands/registry.hpp"
#include "core/runtime.hpp"
#include "exclusive_audio/verified_device_formats.hpp"
#include "library/sources/library_file_access.hpp"
#include "proxy/local_server.hpp"
#include "proxy/transport_beacons.hpp"
#include "relay/relay_bridge.hpp"
#include "shell/app_state_lock.hpp"
#include "support/audio_fixtures.hpp"
#include "support/checked_url.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"
#include "support/netns.hpp"
#include "support/netns_renderer/described_renderer.hpp"
#include "support/temp_env.hpp"
#include "support/wss_stub.hpp"
#include "upnp/avtransport.hpp"
#include "upnp/description_fetch.hpp"

namespace velmora::app {
namespace {
using namespace std::chrono_literals;

// The playback object needs a LibraryFileAccess, which in turn needs roots. An empty list is
// enough here because the track is played from an HTTP URL.
struct NoRoots final : library::LibraryRoots {
    core::Result<std::vector<std::string>> library_roots() override { return std::vector<std::string>{}; }
};

// Drops events sent to the page, since the test judges by the relay's answers and the renderer's
// own state. The inherited manage() still holds the app state.
class NullPage final : public commands::AppHandle {
  public:
    void emit(std::string_view, const core::Json&) override {}
    void emit_to(std::string_view, std::string_view, const core::Json&) override {}
};

// The temporary stream is destroyed at the end of the statement, so the file is flushed and closed
// before a caller reads it. A second call replaces the earlier account.
void write_auth_json(const velmora::test::TempEnv& env, const std::string& text) {
    std::ofstream(env.support() / "auth.json") << text;
}

TEST(DesktopRelay, TheCredentialsGateReadsTheStoredAccount) {
    velmora::test::TempEnv env;
    // Nothing has been written yet, so the gate fails on reading the file itself; just the start
    // of that text is compared.
    EXPECT_TRUE(relay_credentials_ready().error().text().starts_with("read auth.json"));
    // Each refused row has one fault. The first has a good token but a user_id of two blanks,
    // which counts as missing. In the second, "short" has five characters, hence len=5. An empty
    // expected text means the gate passes.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"refresh_token":"v1.abcdefghijkl","user_id":"  ","email":"a@b.c"})",
         "auth.json missing user_id"},
        {R"({"refresh_token":"short","user_id":"u1","email":"a@b.c"})",
         "invalid refresh token (len=5), daemon cannot authenticate"},
        {R"({"refresh_token":"v1.abcdefghijkl","user_id":"u1","email":"a@b.c"})", ""},
    };
    for (auto [file, error] : cases) {
        write_auth_json(env, file);
        auto ready = relay_credentials_ready();
        EXPECT_EQ(ready ? std::string() : ready.error().text(), error) << file;
    }
}

TEST(IntegrationDesktopRelay, ARemotePlayUriPlaysOnTheRendererAndAnOutsideCommandIsRefused) {
    VELMORA_NETNS_OR_SKIP(ns);
    velmora::test::TempEnv env;
    // The bridge below uses the same credentials gate as the test above, so a complete account
    // must be stored before it runs.
    write_auth_json(env, R"({"refresh_token":"v1.abcdefghijkl","user_id":"u1","email":"a@b.c"})");
    const auto zone =
        velmora::test::start_described_renderer(ns, {.friendly_name = "Relay Zone",
                                                     .uuid = "6f1c2a9e-0b7d-4c55-9e2a-velmorarelay1",
                                                     .port = 49510,
                                                     .realtime = true});
    ASSERT_TRUE(zone) << zone.error().message;
    // Sixty seconds of audio, so the track is still playing when the renderer is asked for its
    // state after both answers; the low rate and single channel keep the file small.
    const auto bytes = velmora::test::read_bytes(velmora::test::make_audio(
        env.root(), "tone", velmora::test::AudioSpec{.seconds = 60, .sample_rate = 8000, .channels = 1}));
    const std::string body(bytes.begin(), bytes.end());
    // Listens on the host's address inside the namespace, where the renderer can reach it. Port 0
    // lets the system choose, and url() gives the chosen port.
    velmora::test::HttpServer media(velmora::test::HttpServer::Options{ns.host_address(), 0});
    media.route("GET", "/tone.flac", [&](const velmora::test::HttpServerRequest& r) {
        return velmora::test::HttpServerResponse::file(r, body, "audio/flac");
    });

    core::Runtime runtime{"relay-app-test", 2, 4};
    NullPage page;
    shell::AppState s;
    s.renderer_state = std::make_shared<renderers::RendererState>();
    // Registered under its own id, which the relay's play_uri later sends as rendererId.
    s.renderer_state->lock_or_terminate()->renderers[zone->id] = *zone;
    auto state = std::make_shared<shell::AppStateLock>(std::move(s));
    page.manage(std::string(commands::kAppStateName), state);
    proxy::LocalServer server(runtime, proxy::ProxyServerConfig{});
    NoRoots roots;
    library::LibraryFileAccess files(roots);
    upnp::GetVolumeSupport get_volume;
    exclusive_audio::VerifiedFormatStore formats;
    auto playback = std::make_shared<DesktopPlayback>(page, state, server, get_volume, files, formats);
    proxy::TransportBeacons beacons{core::default_clock()};

    // Guards `answers`, which the relay's handler fills while the test thread polls the count.
    std::mutex mutex;
    std::vector<std::string> answers;
    auto answered = [&] {
        std::lock_guard lk(mutex);
        return answers.size();
    };
    // Plays the relay's side of the conversation: answers the bridge's opening message, takes its
    // registration, sends two commands without waiting between them, then collects the results.
    velmora::test::WssStub relay([&](velmora::test::WssStub::Conn& c) {
        auto init = core::parse_json(c.read().value_or("")).value();
        // Repeats the id of the bridge's own message, so the response can be matched to that
        // request.
        c.send(core::dump_compact(
            core::Json{{"type", "response"}, {"id", init["id"]}, {"payload", {{"success", true}}}}));
        (void)c.read();  // the registration
        c.send(core::dump_compact(core::Json{{"type", "transport_command"},
                                             {"command", "play_uri"},
                                             {"correlation_id", "c1"},
                                             {"args",
                                              {{"rendererId", zone->id},
                                               {"uri", media.url("/tone.flac")},
                                               {"title", "Tone"},
                                               {"formatId", 6}}}}));
        c.send(R"({"type":"transport_command","command":"scan_library","correlation_id":"c2"})");
        while (answered() < 2) {
            // Read without holding the mutex, since it may block for a long time and the test
            // thread needs the lock to poll. Messages other than results are dropped.
            auto t = c.read();
            if (!t) return;
            std::lock_guard lk(mutex);
            if (t->find("transport_result") != std::string::npos) answers.push_back(*t);
        }
        // Keeps the handler from returning after the second answer, so the connection stays up
        // until the bridge closes it.
        while (c.read()) {
        }
    });

    relay::RelayBridgePeers peers;
    // The lambda hands out the shared playback at the time of the call and captures the variable
    // by reference, so the bridge must be finished before `playback` is reset.
    peers.transport = desktop_relay_transport(beacons, [&] { return playback; });
    peers.resolve_access_token = []() -> boost::asio::awaitable<core::Result<std::string>> {
        co_return std::string("access-1");
    };
    peers.user_id = [] { return std::string("u1"); };
    peers.machine_id = [] { return std::string("m1"); };
    peers.relay_token = [] { return std::optional<std::string>("relay_1"); };
    peers.credentials_ready = relay_credentials_ready;
    peers.remove_auth_token = [] {};
    relay::RelayBridgeTimings timings;
    timings.dispatch.reply_wait = 120s;  // a loaded machine may take long to start the renderer
    relay::RelayBridge bridge(relay::RelaySettings{relay.base_url(), relay.ca_file().string()},
                              std::move(peers), timings);
    auto [sender, receiver] = relay::make_wake_channel();
    // The receiver moves into the closure and from there into run(), which is why the lambda is
    // mutable. The runtime belongs to this thread and ends after run() returns.
    std::jthread bridge_thread([&, receiver = std::move(receiver)]() mutable {
        core::Runtime rt("baton-bridge-rt", 2, 1);
        bridge.run(std::move(receiver), rt);
    });
    // Stopped before the thread is joined, also when an assertion ends the test.
    struct StopFirst {
        relay::RelayBridge& bridge;
        // Locals are destroyed in reverse order, so this runs before the jthread's destructor
        // joins. On the normal path stop() has then been called twice.
        ~StopFirst() { bridge.stop(); }
    } stop_first{bridge};

    // Longer than the bridge's 120 s reply wait, so a renderer that is slow to start is not cut
    // short by the test's own wait.
    ASSERT_TRUE(velmora::test::eventually([&] { return answered() == 2; }, 180s));
    std::unique_lock lk(mutex);
    EXPECT_EQ(answers[0], R"({"correlation_id":"c1","ok":true,"result":null,"type":"transport_result"})");
    // A refused command still gets a transport_result with its correlation id, so the sender is
    // not left waiting.
    EXPECT_EQ(
        answers[1],
        R"({"correlation_id":"c2","error":"unsupported local transport command: scan_library","ok":false,)"
        R"("type":"transport_result"})");
    lk.unlock();
    // The answer "ok" tells what the handler reported; the renderer itself is asked whether it
    // plays.
    EXPECT_EQ(upnp::upnp_get_transport_info(test::checked_url(zone->control_url)).value_or(""), "PLAYING");

    // The order matters: the relay's handler reads until the bridge disconnects, and the bridge
    // thread reaches `playback` through its lambda, so the bridge ends first and the playback is
    // released last.
    bridge.stop();
    bridge_thread.join();
    relay.stop();
    ASSERT_TRUE(upnp::soap_stop(test::checked_url(zone->control_url)));
    playback.reset();
}

}  // namespace
}  // namespace velmora::app
