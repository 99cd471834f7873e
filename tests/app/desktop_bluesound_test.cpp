// The desktop program's device paths through the dispatcher as the page
// calls them: on a fake BluOS player on 127.0.0.1, play_uri and
// play_local_file start it (falling back when the first form does not play)
// and seek, pause, resume and volume reach it; on a fake RAAT device whose
// control port moved, the volume commands find the new port by SOOD.
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include "app/desktop_playback.hpp"
#include "app/page_call.hpp"
#include "commands/app_handle.hpp"
#include "commands/registry.hpp"
#include "core/runtime.hpp"
#include "library/sources/library_file_access.hpp"
#include "proxy/local_server.hpp"
#include "renderers/peer_policy.hpp"
#include "shell/app_state_lock.hpp"
#include "shell/dispatcher.hpp"
#include "support/audio_fixtures.hpp"
#include "support/checked_url.hpp"
#include "support/eventually.hpp"
#include "support/fake_bluos.hpp"
#include "support/fake_raat.hpp"
#include "support/temp_env.hpp"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;

struct ListRoots final : library::LibraryRoots {
    std::vector<std::string> roots;
    core::Result<std::vector<std::string>> library_roots() override { return roots; }
};

class PageApp final : public commands::AppHandle {
  public:
    void emit(std::string_view, const core::Json&) override {}
    void emit_to(std::string_view, std::string_view, const core::Json&) override {}
};

class DesktopBluesound : public ::testing::Test {
  protected:
    void SetUp() override {
        renderers::allow_loopback_peers_for_tests(true);
        shell::AppState s;
        s.renderer_state = std::make_shared<renderers::RendererState>();
        renderers::Renderer r;
        r.id = "bluesound-127-0-0-1";
        r.name = "Kitchen";
        r.ip = player.ip();
        r.transport_type = renderers::Family::Bluesound;
        r.location = velmora::test::record_url("http://" + player.ip() + ":" + std::to_string(player.port()));
        r.control_url = r.location;
        r.can_play = true;
        s.renderer_state->lock_or_terminate()->renderers[r.id] = r;
        renderers::Renderer study;
        study.id = "raat-study";
        study.name = "Study";
        study.ip = raat_device.address();
        study.transport_type = renderers::Family::Raat;
        study.is_roon_ready = true;
        study.can_play = true;
        study.raat_port = moved_from;
        s.renderer_state->lock_or_terminate()->renderers[study.id] = study;
        state = std::make_shared<shell::AppStateLock>(std::move(s));
        page.manage(std::string(commands::kAppStateName), state);
        page.manage(std::string(commands::kSourceHealthName), std::make_shared<int>(0));
        roots.roots = {music.string()};
        DeviceSettings devices;
        devices.bluos_port = player.port();
        devices.bluos.confirm_delays = {0ms, 5ms, 10ms, 20ms};
        devices.bluos.after_stop = 3ms;
        devices.bluos.after_queue = 2ms;
        devices.raat_search = {
            .sood_first = 150ms, .sood_second = 250ms, .sood_port = kSood, .probe_ports = {}};
        playback = std::make_shared<DesktopPlayback>(page, state, server, get_volume, file_gate,
                                                     verified_formats, nullptr, nullptr, devices);
        bind_playback_commands(bindings, [this] { return playback; });
        bind_transport_commands(bindings, [this] { return playback; });
    }
    void TearDown() override {
        server.stop();
        playback.reset();
        renderers::allow_loopback_peers_for_tests(false);
    }

    commands::Answer answer(std::string name, core::Json args) {
        auto fut = test::page_call(dispatcher, page, std::move(name), std::move(args));
        EXPECT_EQ(fut.wait_for(60s), std::future_status::ready);
        return fut.get();
    }
    core::Json track(std::string uri) const {
        return {{"rendererId", id}, {"uri", std::move(uri)}, {"title", "Song"},    {"artist", "Band"},
                {"album", "LP"},    {"formatId", 6},         {"durationSecs", 240}};
    }

    static constexpr std::uint16_t kSood = 19003;
    static std::uint16_t gone_port(const std::string& address) {
        velmora::test::FakeRaatDevice gone({.address = address});
        return gone.port();
    }

    // Each test process has an address of its own: the SOOD port is fixed,
    // and tests of this suite run side by side.
    const std::string raat_address = "127.62." + std::to_string(::getpid() % 250 + 1) + ".20";
    velmora::test::TempEnv env;
    velmora::test::FakeBluos player;
    velmora::test::FakeRaatDevice raat_device{
        {.address = raat_address}, [](const velmora::test::RaatRequest& r) {
            if (r.payload.find("return raat") != std::string::npos)
                return velmora::test::RaatAnswer::reply(R"({"value":27})");
            return velmora::test::RaatAnswer::reply(R"({"status":"Success"})");
        }};
    velmora::test::FakeRaatDevice raat_sood{
        {.address = raat_address, .sood_port = kSood, .sood_tcp_port = raat_device.port(), .tcp = false}};
    const std::uint16_t moved_from = gone_port(raat_address);
    const std::string id = "bluesound-127-0-0-1";
    std::filesystem::path music = env.root() / "music";
    core::Runtime runtime{"bluos-app-rt", 2, 4};
    PageApp page;
    commands::CommandBindings bindings;
    shell::Dispatcher dispatcher{runtime, bindings};
    std::shared_ptr<shell::AppStateLock> state;
    static proxy::ProxyServerConfig any_port() {
        proxy::ProxyServerConfig cfg;
        cfg.first_port = 0;
        cfg.last_port = 0;
        return cfg;
    }
    proxy::LocalServer server{runtime, any_port()};
    ListRoots roots;
    library::LibraryFileAccess file_gate{roots};
    upnp::GetVolumeSupport get_volume;
    exclusive_audio::VerifiedFormatStore verified_formats;
    std::shared_ptr<DesktopPlayback> playback;
};

TEST_F(DesktopBluesound, PlayUriPlaysAndTransportCommandsReachThePlayer) {
    auto args = track("http://cdn.example/a.flac?sig=1");
    args["startSeconds"] = 30;
    const auto played = answer("play_uri", args);
    ASSERT_TRUE(played.ok) << played.text();
    EXPECT_EQ(player.state(), "play");
    EXPECT_EQ(player.stream_url(), "http://cdn.example/a.flac?sig=1");
    EXPECT_EQ(player.commands(),
              (std::vector<std::string>{
                  "/Clear",
                  "/Play?url=http%3A%2F%2Fcdn.example%2Fa.flac%3Fsig%3D1&title=Song&artist=Band&"
                  "album=LP",
                  "/Play?seek=30"}));
    EXPECT_GE(player.position(), 30);

    struct Step {
        const char* command;
        core::Json extra;
        std::string sent;
        std::string state;
    };
    const Step steps[] = {
        {"pause", core::Json::object(), "/Pause", "pause"},
        {"play", core::Json::object(), "/Play", "play"},
        {"seek", {{"seconds", 65}}, "/Play?seek=65", "play"},
    };
    for (const auto& s : steps) {
        player.clear();
        auto a = s.extra;
        a["rendererId"] = id;
        const auto got = answer(s.command, a);
        ASSERT_TRUE(got.ok) << s.command << ": " << got.text();
        EXPECT_EQ(player.commands(), std::vector<std::string>{s.sent}) << s.command;
        EXPECT_EQ(player.state(), s.state) << s.command;
    }

    ASSERT_TRUE(answer("set_volume", {{"rendererId", id}, {"volume", 44}}).ok);
    ASSERT_TRUE(velmora::test::eventually([&] { return player.volume() == 44; }));
    const auto volume = answer("get_volume", {{"rendererId", id}});
    ASSERT_TRUE(volume.ok) << volume.text();
    EXPECT_EQ(volume.text(), "44");
}

TEST_F(DesktopBluesound, PlayUriFallsBackAndFailsWhenNothingPlays) {
    player.set_plays(velmora::test::BluosPlays::QueueOnly);
    ASSERT_TRUE(answer("play_uri", track("http://cdn.example/b.flac")).ok);
    EXPECT_EQ(player.state(), "play");
    EXPECT_EQ(player.count("/Add"), 1u);

    player.set_plays(velmora::test::BluosPlays::Never);
    player.clear();
    const auto refused = answer("play_uri", track("http://cdn.example/c.flac"));
    ASSERT_FALSE(refused.ok);
    EXPECT_NE(refused.text().find("Bluesound did not play"), std::string::npos) << refused.text();
}

TEST_F(DesktopBluesound, APlayerKnownOnlyByAddressIsFoundByTheClientsStatusReadAndPlays) {
    // No control URL and no transport: the playback resolve's Bluesound check
    // asks /Status on the configured port, not the usual 11000.
    const auto registry = state->lock()->renderer_state;
    renderers::Renderer den;
    den.id = "den-player";
    den.name = "Den";
    den.ip = player.ip();
    den.can_play = true;
    registry->lock_or_terminate()->renderers[den.id] = den;
    auto args = track("http://cdn.example/d.flac");
    args["rendererId"] = "den-player";
    const auto played = answer("play_uri", args);
    ASSERT_TRUE(played.ok) << played.text();
    EXPECT_EQ(player.state(), "play");
    EXPECT_EQ(player.stream_url(), "http://cdn.example/d.flac");
    EXPECT_EQ(registry->lock_or_terminate()->renderers.at("den-player").transport_type.text(), "bluesound");
}

TEST_F(DesktopBluesound, PlayLocalFileHandsThePlayerAProxyStream) {
    const auto file = velmora::test::make_audio(music, "tone", velmora::test::AudioSpec{});
    const auto played = answer("play_local_file", {{"filePath", file.string()},
                                                   {"rendererId", id},
                                                   {"title", "Tone"},
                                                   {"artist", "Velmora"},
                                                   {"album", "Tests"},
                                                   {"durationSecs", 3}});
    ASSERT_TRUE(played.ok) << played.text();
    const auto result = core::Json::parse(played.text());
    EXPECT_TRUE(result["success"].get<bool>()) << played.text();
    EXPECT_EQ(result["transport"], "Bluesound");
    EXPECT_EQ(player.state(), "play");
    EXPECT_EQ(player.stream_url(), result["proxyUrl"].get<std::string>());
}

TEST_F(DesktopBluesound, RaatVolumeFindsAMovedPortBySood) {
    const auto got = answer("get_volume", {{"rendererId", "raat-study"}});
    ASSERT_TRUE(got.ok) << got.text();
    EXPECT_EQ(got.text(), "27");
    EXPECT_EQ(raat_sood.sood_queries(), 2u);
    EXPECT_EQ(state->lock()->renderer_state->lock_or_terminate()->renderers.at("raat-study").raat_port,
              raat_device.port());

    ASSERT_TRUE(answer("set_volume", {{"rendererId", "raat-study"}, {"volume", 150}}).ok);
    ASSERT_TRUE(velmora::test::eventually([&] {
        for (const auto& r : raat_device.requests())
            if (r.payload.find("\"script\":\"raat.volume.set_volume(100)\"") != std::string::npos)
                return true;
        return false;
    }));
}

}  // namespace
}  // namespace velmora::app
