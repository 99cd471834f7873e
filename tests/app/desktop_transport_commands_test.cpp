// The desktop program's transport commands over a scripted renderer on
// 127.0.0.1: a pause's field report, the local HTTP route that runs the
// local transport handler; the pinned address list; plays waiting on silent
// renderers, from the page and on the local road, beside a stream and a
// quick command.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fstream>
#include <future>
#include <mutex>
#include <random>

#include "app/desktop_app.hpp"
#include "app/desktop_harness.hpp"
#include "app/desktop_playback.hpp"
#include "app/local_api.hpp"
#include "app/page_call.hpp"
#include "commands/app_handle.hpp"
#include "commands/invocation.hpp"
#include "commands/registry.hpp"
#include "core/clock.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "diagnostics/field_report.hpp"
#include "library/sources/library_file_access.hpp"
#include "proxy/local_api_handlers.hpp"
#include "proxy/local_server.hpp"
#include "proxy/sessions.hpp"
#include "proxy/tokens.hpp"
#include "proxy/transport_beacons.hpp"
#include "relay/relay_token.hpp"
#include "renderers/peer_policy.hpp"
#include "renderers/renderer_state.hpp"
#include "shell/app_state_lock.hpp"
#include "shell/dispatcher.hpp"
#include "shell/setup.hpp"
#include "support/captured_log.hpp"
#include "support/checked_url.hpp"
#include "support/eventually.hpp"
#include "support/fake_avtransport.hpp"
#include "support/http_server.hpp"
#include "support/silent_peer.hpp"
#include "support/temp_env.hpp"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;

using test::PageApp;

// The test's folder is the library: local-file plays pass the file gate.
struct EnvRoots final : library::LibraryRoots {
    explicit EnvRoots(std::string root) : root(std::move(root)) {}
    core::Result<std::vector<std::string>> library_roots() override { return std::vector<std::string>{root}; }
    std::string root;
};

class DesktopTransportCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        renderers::allow_loopback_peers_for_tests(true);
        shell::AppState s;
        s.renderer_state = std::make_shared<renderers::RendererState>();
        auto add = [&](const char* id, const char* type, std::string control_url) {
            renderers::Renderer r;
            r.id = id;
            r.name = std::string("Room ") + id;
            r.ip = "127.0.0.1";
            r.transport_type = renderers::TransportType::from_text(type);
            r.control_url = velmora::test::record_url(control_url);
            s.renderer_state->lock_or_terminate()->renderers[id] = r;
        };
        add("den", "upnp", dev.control_url());
        {
            auto t = s.renderer_state->lock_or_terminate();
            t->renderers["den"].volume_url = velmora::test::record_url(dev.volume_url());
            t->renderers["den"].avt_supports_set_next = true;
            t->renderers["den"].gapless_enabled = true;
        }
        add("attic", "upnp", "");  // no transport path: nothing can be sent to it
        cloud.route("POST", std::string(diagnostics::kFieldReportPath),
                    [](const velmora::test::HttpServerRequest&) {
                        return velmora::test::HttpServerResponse::json(200, "{}");
                    });
        s.field_reports = std::make_shared<diagnostics::FieldReportRegistry>(
            runtime, diagnostics::FieldReportSettings{.api_base_url = cloud.base_url()},
            diagnostics::FieldReportPeers{.renderers = [r = s.renderer_state] { return r; },
                                          .auth_token = [] { return std::optional<std::string>(); },
                                          .machine_id = [] { return std::string("machine-1"); },
                                          .now_ms = [] { return std::uint64_t{0}; }});
        reports = s.field_reports;
        state = std::make_shared<shell::AppStateLock>(std::move(s));
        page.manage(std::string(commands::kAppStateName), state);
        playback =
            std::make_shared<DesktopPlayback>(page, state, server, get_volume, file_gate, verified_formats);
        bind_transport_commands(bindings, [this] { return playback; });
    }
    void TearDown() override {
        server.stop();
        playback.reset();
        renderers::allow_loopback_peers_for_tests(false);
    }

    // Renderers "off-0".. whose transport is a peer that never answers.
    void add_silent_renderers(velmora::test::SilentPeer& silent, int count) {
        const auto registry = state->lock()->renderer_state;
        for (int i = 0; i < count; ++i) {
            renderers::Renderer r;
            r.id = "off-" + std::to_string(i);
            r.name = "Off " + std::to_string(i);
            r.ip = "127.0.0.1";
            r.transport_type = renderers::Family::Upnp;
            r.control_url = velmora::test::record_url(silent.url("/ctl/AVTransport"));
            registry->lock_or_terminate()->renderers[r.id] = r;
        }
    }

    // The server started, with a 4 MiB file of the test's folder registered
    // as a local-file stream on it.
    struct LocalStream {
        std::uint16_t port = 0;
        std::string file, bytes, path;  // path: the stream's URL path
    };
    LocalStream start_with_local_stream(std::uint8_t key, unsigned seed) {
        LocalStream out;
        auto sessions = std::make_shared<proxy::ProxySessions>();
        out.port = server.start(std::vector<std::uint8_t>(32, key), sessions,
                                std::make_shared<proxy::TunnelUrlSlot>());
        EXPECT_NE(out.port, 0);
        out.file = (env.root() / "track.flac").string();
        out.bytes.assign(4 << 20, '\0');
        std::mt19937 rng(seed);
        for (auto& b : out.bytes) b = static_cast<char>(rng());
        std::ofstream(out.file, std::ios::binary) << out.bytes;
        auto url = proxy::register_local_file_stream(*sessions, server.keys(), server.primary_lan(),
                                                     server.network_session_watch(), out.file, "", out.port,
                                                     proxy::StreamConsumer::Browser, std::nullopt);
        EXPECT_TRUE(url) << url.error().message;
        if (url) out.path = url->substr(url->find('/', url->find("//") + 2));
        return out;
    }
    // Every byte of the stream arrives.
    static void expect_stream_intact(const LocalStream& s) {
        core::HttpRequest get;
        get.url = "http://127.0.0.1:" + std::to_string(s.port) + s.path;
        get.decode_text = false;
        get.max_body = s.bytes.size() + 1;
        auto streamed = core::http_request(get);
        ASSERT_TRUE(streamed) << streamed.error().message;
        EXPECT_EQ(streamed->status, 200);
        EXPECT_TRUE(streamed->body == s.bytes);
    }
    // One command on the local road (the program's transport route, which
    // the relay's commands also take): the answer's status and body.
    std::function<std::pair<int, std::string>(std::string, core::Json)> local_road(std::uint16_t port) {
        return [port, token = server.keys().transport_session_token()](std::string command, core::Json args) {
            core::HttpRequest req;
            req.method = "POST";
            req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/transport/invoke";
            req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
            req.body = core::Json{{"command", command}, {"args", args}}.dump();
            req.timeout = 120s;
            auto r = core::http_request(req);
            return r ? std::pair{r->status, r->body} : std::pair{0, r.error().message};
        };
    }

    commands::Answer answer(std::string name, core::Json args) {
        auto fut = test::page_call(dispatcher, page, std::move(name), std::move(args));
        EXPECT_EQ(fut.wait_for(60s), std::future_status::ready);
        return fut.get();
    }

    velmora::test::TempEnv env;
    velmora::test::FakeAvTransport dev;
    velmora::test::HttpServer cloud;
    core::Runtime runtime{"transport-cmd-rt", 2, 4};
    std::shared_ptr<diagnostics::FieldReportRegistry> reports;
    PageApp page;
    commands::CommandBindings bindings;
    shell::Dispatcher dispatcher{runtime, bindings};
    std::shared_ptr<shell::AppStateLock> state;
    // The program's transport route over the real handler.
    core::Clock clock;
    proxy::TransportBeacons beacons{clock};
    PlaybackTransportDispatch dispatch{[this] { return playback; }};
    proxy::TransportInvokeRoute transport_route{dispatch, beacons};
    proxy::LocalServer server{runtime, test::any_port(),
                              proxy::LocalServerPeers{.routes = {.transport_invoke = &transport_route}}};
    EnvRoots roots{env.root().string()};
    library::LibraryFileAccess file_gate{roots};
    upnp::GetVolumeSupport get_volume;
    exclusive_audio::VerifiedFormatStore verified_formats;
    std::shared_ptr<DesktopPlayback> playback;
};

// A pause that took effect ends the renderer's listening session and sends
// its field report; a refused one leaves the session running.
TEST_F(DesktopTransportCommands, APauseThatTookEffectSendsTheRenderersFieldReport) {
    const auto den = state->lock_take_over()->renderer_state->lock_or_terminate()->renderers.at("den");
    reports->record_outcome(den, true, "");
    ASSERT_TRUE(reports->listening_session_armed("den"));
    dev.on_action("Pause", {"PAUSED_PLAYBACK"});
    dev.fail_next("Pause", 500, "501");
    EXPECT_FALSE(answer("pause", {{"rendererId", "den"}}).ok);
    EXPECT_TRUE(reports->listening_session_armed("den"));
    auto paused = answer("pause", {{"rendererId", "den"}});
    ASSERT_TRUE(paused.ok) << paused.text();
    EXPECT_FALSE(reports->listening_session_armed("den"));
    ASSERT_TRUE(velmora::test::eventually([&] { return cloud.request_count() == 1; }));
    const auto sent = core::parse_json(cloud.requests().at(0).body).value_or(core::Json());
    EXPECT_EQ(sent["renderer_udn"], "den");
    EXPECT_EQ(sent["playback_succeeded"], true);
    EXPECT_EQ(sent["failure_reason"], nullptr);
}

// The real handler's reply carries the failure's code beside its body (the
// transport bridge paces a renderer that is gone by it); the body the page
// reads stays as it was.
TEST_F(DesktopTransportCommands, ALocalTransportReplyCarriesTheFailuresCode) {
    std::promise<proxy::LocalTransportReply> p;
    const core::Json args{{"rendererId", "gone"}};
    boost::asio::co_spawn(
        runtime.io(),
        [&]() -> boost::asio::awaitable<void> {
            p.set_value(co_await dispatch.dispatch_local_transport_command("pause", args));
        },
        boost::asio::detached);
    auto f = p.get_future();
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    const auto reply = f.get();
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, (core::Json{{"error", "Renderer gone not found"}, {"ok", false}}));
    EXPECT_EQ(reply.code, renderers::kRendererNotFound);
}

// The program's route over the real handler: the bearer token admits a
// caller, whose bound commands reach the renderer; the allowlist answers
// everything else.
TEST_F(DesktopTransportCommands, LocalHttpRouteRunsTheHandlerForTokenHoldersOnly) {
    const std::vector<std::uint8_t> secret(32, 9);
    const auto port = server.start(secret, std::make_shared<proxy::ProxySessions>(),
                                   std::make_shared<proxy::TunnelUrlSlot>());
    ASSERT_NE(port, 0);
    const std::string token = server.keys().transport_session_token();
    ASSERT_FALSE(token.empty());
    auto post = [&](const core::Json& body, bool with_token) {
        core::HttpRequest req;
        req.method = "POST";
        req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/transport/invoke";
        req.headers = {{"Content-Type", "application/json"}};
        if (with_token) req.headers.emplace_back("Authorization", "Bearer " + token);
        req.body = body.dump();
        auto r = core::http_request(req);
        EXPECT_TRUE(r) << r.error().message;
        return r ? std::pair{r->status, r->body} : std::pair{0, std::string()};
    };
    const auto volume = post({{"command", "get_volume"}, {"args", {{"rendererId", "den"}}}}, true);
    EXPECT_EQ(volume, (std::pair{200, std::string(R"({"ok":true,"result":25})")}));
    const auto paused = post({{"command", "pause"}, {"args", {{"renderer_id", "den"}}}}, true);
    EXPECT_EQ(paused, (std::pair{200, std::string(R"({"ok":true,"result":null})")}));
    EXPECT_EQ(dev.bodies("Pause").size(), 1u);
    const auto cleared = post({{"command", "clear_next_uri"}, {"args", {{"rendererId", "den"}}}}, true);
    EXPECT_EQ(cleared, (std::pair{200, std::string(R"({"ok":true,"result":null})")}));
    const auto next = dev.bodies("SetNextAVTransportURI");
    ASSERT_EQ(next.size(), 1u);
    EXPECT_NE(next[0].find("<NextURI></NextURI>"), std::string::npos);
    const auto unknown = post({{"command", "rename_renderer"}, {"args", {{"rendererId", "den"}}}}, true);
    EXPECT_EQ(
        unknown,
        (std::pair{
            500,
            std::string(R"({"error":"unsupported local transport command: rename_renderer","ok":false})")}));
    const auto refused = post({{"command", "stop"}, {"args", {{"rendererId", "den"}}}}, false);
    EXPECT_EQ(refused.first, 401);
    EXPECT_TRUE(dev.bodies("Stop").empty());  // a caller without the token reached nothing
    playback.reset();                         // as before the setup step built playback
    EXPECT_EQ(post({{"command", "get_volume"}, {"args", {{"rendererId", "den"}}}}, true),
              (std::pair{500, std::string(R"({"error":"local transport not initialized","ok":false})")}));
}

// Eight plays waiting on renderers that never answer (a multizone start on
// renderers that are off) hold no thread a stream or another command needs:
// with all eight waiting, a local-file stream sends every byte and a quick
// transport command answers.
TEST_F(DesktopTransportCommands, PlaysWaitingOnSilentRenderersDelayNeitherAStreamNorAQuickCommand) {
    constexpr int kPlays = 8;
    velmora::test::SilentPeer silent;
    add_silent_renderers(silent, kPlays);
    bind_playback_commands(bindings, [this] { return playback; });
    const auto stream = start_with_local_stream(5, 3);
    ASSERT_FALSE(stream.path.empty());

    std::vector<std::future<commands::Answer>> plays;
    for (int i = 0; i < kPlays; ++i)
        plays.push_back(test::page_call(dispatcher, page, "play_uri",
                                        {{"rendererId", "off-" + std::to_string(i)},
                                         {"uri", "http://192.0.2.9/track" + std::to_string(i) + ".flac"},
                                         {"title", "T"},
                                         {"artist", "A"},
                                         {"album", "B"},
                                         {"formatId", 6},
                                         {"durationSecs", 60}}));
    // Every play has sent SetAVTransportURI and waits for the answer.
    ASSERT_TRUE(velmora::test::eventually([&] { return silent.take_connections() >= kPlays; }));

    expect_stream_intact(stream);
    const auto info = answer("get_transport_info", {{"rendererId", "den"}});
    EXPECT_TRUE(info.ok) << info.value.dump();
    for (auto& p : plays) EXPECT_NE(p.wait_for(0s), std::future_status::ready);

    silent.go_away();
    for (auto& p : plays) {
        ASSERT_EQ(p.wait_for(120s), std::future_status::ready);
        EXPECT_FALSE(p.get().ok);
    }
}

// Plays that arrive on the local road (the program's HTTP route, which the
// relay's commands also take) wait on renderers that never answer as
// coroutines: with eight waiting, play_uri and play_local_file alike, no call
// thread is held, a stream sends every byte and a quick command on the same
// route answers.
TEST_F(DesktopTransportCommands, LocalRoadPlaysWaitingOnSilentRenderersHoldNoThread) {
    constexpr int kPlays = 8;
    velmora::test::SilentPeer silent;
    add_silent_renderers(silent, kPlays);
    const auto stream = start_with_local_stream(7, 5);
    ASSERT_FALSE(stream.path.empty());
    const auto post = local_road(stream.port);

    std::vector<std::future<std::pair<int, std::string>>> plays;
    for (int i = 0; i < kPlays; ++i) {
        const std::string id = "off-" + std::to_string(i);
        const bool file_play = i % 2 == 1;
        core::Json args = file_play ? core::Json{{"filePath", stream.file}, {"rendererId", id}}
                                    : core::Json{{"rendererId", id}, {"uri", "http://192.0.2.9/t.flac"}};
        args["title"] = "T";
        args["durationSecs"] = 60;
        plays.push_back(
            std::async(std::launch::async, post, file_play ? "play_local_file" : "play_uri", args));
    }
    // Every play has sent SetAVTransportURI and waits for the answer.
    ASSERT_TRUE(velmora::test::eventually([&] { return silent.take_connections() >= kPlays; }));
    const auto& calls = playback->engine().loop().calls();
    EXPECT_TRUE(velmora::test::eventually([&] { return calls.busy_count() == 0; }));

    expect_stream_intact(stream);
    const auto info = post("get_transport_info", {{"rendererId", "den"}});
    EXPECT_EQ(info.first, 200) << info.second;
    // play_uri retries for longer than play_local_file's one attempt.
    for (int i = 0; i < kPlays; i += 2) EXPECT_NE(plays[i].wait_for(0s), std::future_status::ready);

    silent.go_away();
    for (int i = 0; i < kPlays; ++i) {
        ASSERT_EQ(plays[i].wait_for(120s), std::future_status::ready);
        const auto [status, body] = plays[i].get();
        const auto answer = core::parse_json(body).value_or(core::Json());
        if (i % 2 == 0) {  // a play that failed is an error
            EXPECT_EQ(status, 500) << body;
            EXPECT_EQ(answer["ok"], false) << body;
        } else {  // a local-file play answers its record, unsuccessful
            EXPECT_EQ(status, 200) << body;
            EXPECT_EQ(answer["result"]["success"], false) << body;
        }
    }
}

// A multizone start and a multizone stop on the local road, to renderers
// that never answer, wait as coroutines: while the start waits on its
// members, neither the playback loop's call threads nor the group's own pool
// hold a thread, a stream sends every byte and a quick command answers.
// Once the renderers are gone, the start answers each member's failure and
// the stop its success (stop failures are only logged).
TEST_F(DesktopTransportCommands, LocalRoadMultizonePlaysToSilentRenderersHoldNoThread) {
    constexpr int kMembers = 8;
    velmora::test::SilentPeer silent;
    add_silent_renderers(silent, kMembers);
    const auto stream = start_with_local_stream(11, 7);
    ASSERT_FALSE(stream.path.empty());
    const auto post = local_road(stream.port);
    core::Json members = core::Json::array();
    for (int i = 0; i < kMembers; ++i) members.push_back({{"renderer_id", "off-" + std::to_string(i)}});
    auto play =
        std::async(std::launch::async, post, "multizone_play",
                   core::Json{{"renderers", members}, {"uri", "http://192.0.2.9/t.flac"}, {"title", "T"}});
    // Every member has its SetAVTransportURI sent and waiting.
    ASSERT_TRUE(velmora::test::eventually([&] { return silent.take_connections() >= kMembers; }));
    auto stop = std::async(std::launch::async, post, "multizone_stop", core::Json::object());
    // The stop reaches every known renderer: den answers, each silent one waits.
    ASSERT_TRUE(velmora::test::eventually([&] { return dev.bodies("Stop").size() == 1; }));
    // Both pools found idle while the start is still unanswered (the start
    // holding a thread would keep one busy until it answered).
    const auto& calls = playback->engine().loop().calls();
    const auto& group_calls = playback->multizone_group().call_pool();
    EXPECT_TRUE(velmora::test::eventually([&] {
        const bool idle = calls.busy_count() == 0 && group_calls.busy_count() == 0;
        return idle && play.wait_for(0s) != std::future_status::ready;
    }));

    expect_stream_intact(stream);
    const auto info = post("get_transport_info", {{"rendererId", "den"}});
    EXPECT_EQ(info.first, 200) << info.second;

    silent.go_away();
    ASSERT_EQ(stop.wait_for(120s), std::future_status::ready);
    EXPECT_EQ(stop.get(), (std::pair{200, std::string(R"({"ok":true,"result":null})")}));
    ASSERT_EQ(play.wait_for(120s), std::future_status::ready);
    const auto [status, body] = play.get();
    EXPECT_EQ(status, 200) << body;
    const auto results = core::parse_json(body).value_or(core::Json())["result"];
    ASSERT_EQ(results.size(), std::size_t{kMembers}) << body;
    for (const auto& r : results) EXPECT_EQ(r["success"], false) << body;
}

// Only addresses and host names are stored: discovery probes each entry. A
// refused list leaves the stored one as it was.
TEST_F(DesktopTransportCommands, PinnedAddressesAreStoredAsSentWhenEachIsAnAddressOrHostName) {
    bind_pinned_address_commands(bindings);
    const core::Json kept = {"192.0.2.7", "player.local", "192.0.2.7", "Living-Room"};
    const auto stored = answer("set_pinned_ips", {{"ips", kept}});
    ASSERT_TRUE(stored.ok) << stored.text();
    EXPECT_EQ(answer("get_pinned_ips", core::Json::object()).text(), kept.dump());
    for (const char* bad : {"host;rm -rf ~", "../etc", "192.0.2.9:80", "", "10.0.0"}) {
        const auto refused = answer("set_pinned_ips", {{"ips", {"192.0.2.8", bad}}});
        EXPECT_FALSE(refused.ok) << bad;
        EXPECT_EQ(refused.text(), core::Json("invalid address: " + core::Json(bad).dump()).dump());
    }
    EXPECT_EQ(answer("get_pinned_ips", core::Json::object()).text(), kept.dump());
    ASSERT_TRUE(answer("set_pinned_ips", {{"ips", core::Json::array()}}).ok);
    EXPECT_EQ(answer("get_pinned_ips", core::Json::object()).text(), "[]");
}

// The playback commands reach the object the holder keeps: not ready before
// the setup step built it, nor after the stop step took it out.
TEST_F(DesktopTransportCommands, PlaybackCommandsReachTheHeldObjectOnlyWhileItIsHeld) {
    CurrentPlayback current;
    current.bind_commands(bindings);
    const core::Json den = {{"rendererId", "den"}};
    const std::string not_ready = core::Json("playback is not ready yet").dump();
    EXPECT_EQ(answer("clear_next_uri", den).text(), not_ready);
    current.with([&](std::shared_ptr<DesktopPlayback>& held) { held = playback; });
    const auto cleared = answer("clear_next_uri", den);
    EXPECT_TRUE(cleared.ok) << cleared.text();
    EXPECT_EQ(dev.bodies("SetNextAVTransportURI").size(), 1u);
    auto taken = current.with([](std::shared_ptr<DesktopPlayback>& held) { return std::move(held); });
    EXPECT_EQ(taken, playback);
    EXPECT_EQ(answer("clear_next_uri", den).text(), not_ready);
    EXPECT_EQ(dev.bodies("SetNextAVTransportURI").size(), 1u);
}

// The page's transport tiers read the live listener's port and session
// token, and this run's relay token and boot time, as the command answers them.
TEST_F(DesktopTransportCommands, IpcTransportConfigNamesTheLiveListenerAndThisRun) {
    relay::RelayToken relay_token;
    shell::SetupRecord setup;
    bind_ipc_transport_config_command(bindings, server, relay_token, setup);
    const auto idle = answer("get_ipc_transport_config", core::Json::object());
    ASSERT_TRUE(idle.ok) << idle.text();
    EXPECT_EQ(idle.value["port"], 0);
    EXPECT_EQ(idle.value["local_transport_enabled"], false);
    EXPECT_TRUE(idle.value["relay_token"].is_null());

    const auto port = server.start(std::vector<std::uint8_t>(32, 7), std::make_shared<proxy::ProxySessions>(),
                                   std::make_shared<proxy::TunnelUrlSlot>());
    ASSERT_NE(port, 0);
    relay_token.init_relay_token_at_process_start();
    setup.set_boot_time();
    const auto live = answer("get_ipc_transport_config", core::Json::object());
    ASSERT_TRUE(live.ok) << live.text();
    EXPECT_EQ(live.value["port"], port);
    EXPECT_EQ(live.value["token"], server.keys().transport_session_token());
    EXPECT_EQ(live.value["local_transport_enabled"], true);
    EXPECT_EQ(live.value["relay_token"], *relay_token.current_relay_token());
    EXPECT_EQ(live.value["app_boot_unix_ms"], setup.app_boot_unix_ms());
    EXPECT_NE(setup.app_boot_unix_ms(), 0u);
}

}  // namespace
}  // namespace velmora::app
