// Multi-room group playback end to end, in the test's network namespace:
// three gmediarender instances and a scripted renderer that starts 2.5 s
// late play one generated calibration file through the program's stream
// proxy, twice; their latencies are measured from the positions they report.
// Each member fetches its own calibration stream; the scripted renderer never
// fetches one, so no offset is borne out by stream requests and the track
// starts on every member at once (one proxy session for all members): the
// identical members start no further apart than with a plain simultaneous
// Play. Starts are read from each member's own position clock. The
// requested volumes reach each member; multizone_stop stops every one. What
// the renderers were handed is read from their own logs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <shared_mutex>

#include "app/desktop_harness.hpp"
#include "app/desktop_playback.hpp"
#include "app/page_call.hpp"
#include "commands/registry.hpp"
#include "core/runtime.hpp"
#include "library/sources/library_file_access.hpp"
#include "multizone/sync_profiles.hpp"
#include "proxy/local_server.hpp"
#include "shell/app_state_lock.hpp"
#include "shell/dispatcher.hpp"
#include "support/audio_fixtures.hpp"
#include "support/captured_log.hpp"
#include "support/checked_url.hpp"
#include "support/eventually.hpp"
#include "support/fake_avtransport.hpp"
#include "support/http_server.hpp"
#include "support/netns.hpp"
#include "support/netns_renderer/described_renderer.hpp"
#include "support/netns_renderer/position_clock.hpp"
#include "support/netns_renderer/renderer_log.hpp"
#include "support/temp_env.hpp"
#include "support/text_files.hpp"
#include "upnp/avtransport.hpp"
#include "upnp/description_fetch.hpp"
#include "upnp/rendering_control.hpp"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// Runs `start` while each member's position clock is watched; every
// member's start of the track (the calibration track is not it).
template <class Start>
std::vector<velmora::test::ClockStart> starts_by_clock(const std::vector<renderers::Renderer>& zones,
                                                       Start start) {
    const auto the_track = [](const upnp::PositionInfo& p) {
        return p.title.value_or("") != "Velmora Calibration" &&
               (p.track_duration_ms == 0 || p.track_duration_ms > 20000);
    };
    std::vector<std::future<std::optional<velmora::test::ClockStart>>> watches;
    for (const auto& z : zones)
        watches.push_back(std::async(std::launch::async, [&z, the_track] {
            return velmora::test::playback_start_by_clock(renderers::url_text(z.control_url), 180s,
                                                          the_track);
        }));
    start();
    std::vector<velmora::test::ClockStart> out;
    for (auto& w : watches) {
        const auto at = w.get();
        EXPECT_TRUE(at.has_value());
        if (at) out.push_back(*at);
    }
    return out;
}

using velmora::test::transport_events;

class IntegrationMultizoneNetns : public ::testing::Test {
  protected:
    velmora::test::TempEnv env;
    core::Runtime runtime{"mz-netns-rt", 2, 4};
    test::PageApp page;
    commands::CommandBindings bindings;
    shell::Dispatcher dispatcher{runtime, bindings};
    test::NoLibraryRoots roots;
    library::LibraryFileAccess file_gate{roots};
    upnp::GetVolumeSupport get_volume;
    exclusive_audio::VerifiedFormatStore verified_formats;

    commands::Answer answer(std::string name, core::Json args) {
        auto fut = test::page_call(dispatcher, page, std::move(name), std::move(args));
        EXPECT_EQ(fut.wait_for(120s), std::future_status::ready);
        return fut.get();
    }

    // A renderer's own log, read now.
    using LogOf = std::function<std::string(std::size_t)>;

    // The group plays the song on the three renderers and the late one.
    void group_play_starts_every_member(const std::vector<renderers::Renderer>& zones,
                                        const std::string& song_url) {
        const auto started =
            answer("multizone_play", core::Json{{"renderers",
                                                 {{{"renderer_id", zones[0].id}, {"volume", 30}},
                                                  {{"renderer_id", zones[1].id}, {"volume", 40}},
                                                  {{"renderer_id", zones[2].id}, {"volume", 50}},
                                                  {{"renderer_id", "scripted"}, {"volume", 150}}}},
                                                {"uri", song_url},
                                                {"title", "Song"},
                                                {"artist", "Velmora"},
                                                {"album", "Tests"},
                                                {"formatId", 6},
                                                {"durationSecs", 60}});
        ASSERT_TRUE(started.ok) << started.text();
        const auto outcomes = core::Json::parse(started.text());
        ASSERT_EQ(outcomes.size(), 4u) << started.text();
        for (const auto& o : outcomes) EXPECT_TRUE(o["success"].get<bool>()) << o.dump();
    }

    // The late renderer: calibration Plays and Stops, then the real Play.
    void late_renderer_was_calibrated_then_played(const velmora::test::FakeAvTransport& scripted) {
        const auto uris = scripted.bodies("SetAVTransportURI");
        ASSERT_GE(uris.size(), 2u);
        EXPECT_EQ(scripted.wall_arrivals("Play").size(), uris.size());
        for (std::size_t i = 0; i + 1 < uris.size(); ++i)
            EXPECT_NE(uris[i].find("Velmora Calibration"), std::string::npos) << i;
        EXPECT_NE(uris.back().find("Song"), std::string::npos);
    }

    // The calibration came from one session per member, the track from one
    // group session, all through the proxy.
    void members_played_through_the_proxy(const std::vector<renderers::Renderer>& zones, const LogOf& log_of,
                                          const std::string& proxy_prefix) {
        std::set<std::string> calibration_urls, track_urls;
        for (std::size_t i = 0; i < zones.size(); ++i) {
            std::vector<std::string> uris;
            for (const auto& e : transport_events(log_of(i)))
                if (e.what.starts_with("uri ")) uris.push_back(e.what);
            ASSERT_GE(uris.size(), 2u) << log_of(i);
            for (const auto& u : uris) EXPECT_TRUE(u.starts_with(proxy_prefix)) << u;
            std::set<std::string> own(uris.begin(), uris.end() - 1);
            EXPECT_EQ(own.size(), 1u) << log_of(i);  // the same calibration stream at each start
            calibration_urls.insert(own.begin(), own.end());
            track_urls.insert(uris.back());
        }
        EXPECT_EQ(calibration_urls.size(), zones.size());
        EXPECT_EQ(track_urls.size(), 1u);
        for (const auto& u : track_urls) EXPECT_FALSE(calibration_urls.contains(u));
    }

    // The same members given the track by the test itself and started with
    // one Play each, all sent at once: their starts by their position clocks.
    std::vector<velmora::test::ClockStart> plain_simultaneous_play(
        const std::vector<renderers::Renderer>& zones, const std::string& uri) {
        for (const auto& z : zones)
            EXPECT_TRUE(upnp::set_av_transport_uri(velmora::test::checked_url(z.control_url), uri, ""));
        return starts_by_clock(zones, [&] {
            std::vector<std::future<core::Status>> plays;
            for (const auto& z : zones)
                plays.push_back(std::async(std::launch::async, [&z] {
                    return upnp::soap_play(velmora::test::checked_url(z.control_url));
                }));
            for (auto& p : plays) EXPECT_TRUE(p.get());
        });
    }

    // Stop sent to each member by hand, and seen in its log. A renderer can
    // refuse a Stop while it is still taking up the Play before it: asked again.
    void stop_every_member_directly(const std::vector<renderers::Renderer>& zones, const LogOf& log_of) {
        for (const auto& z : zones)
            EXPECT_TRUE(velmora::test::eventually_polled([&] {
                return upnp::soap_stop(velmora::test::checked_url(z.control_url)).has_value();
            })) << z.name;
        for (std::size_t i = 0; i < zones.size(); ++i)
            ASSERT_TRUE(velmora::test::eventually([&] {
                const auto events = transport_events(log_of(i));
                return !events.empty() && events.back().what == "STOPPED";
            })) << zones[i].name;
    }

    // The requested volumes reach each member once; above 100 is sent as 100.
    void volumes_reach_each_member_once(const std::vector<renderers::Renderer>& zones,
                                        const velmora::test::FakeAvTransport& scripted,
                                        DesktopPlayback& playback) {
        for (std::size_t i = 0; i < zones.size(); ++i) {
            const std::uint32_t want = 30 + 10 * static_cast<std::uint32_t>(i);
            EXPECT_TRUE(velmora::test::eventually([&] {
                return upnp::soap_get_volume(velmora::test::checked_url(zones[i].volume_url), get_volume)
                           .value_or(0) == want;
            })) << zones[i].name;
        }
        ASSERT_TRUE(velmora::test::eventually([&] { return scripted.bodies("SetVolume").size() == 1; }));
        EXPECT_NE(scripted.bodies("SetVolume")[0].find("<DesiredVolume>100</DesiredVolume>"),
                  std::string::npos);
        EXPECT_TRUE(playback.multizone_group().drift_monitor_running());
    }

    // multizone_stop ends the monitor and stops every member.
    void stop_stops_every_member(const std::vector<renderers::Renderer>& zones, const LogOf& log_of,
                                 const velmora::test::FakeAvTransport& scripted, DesktopPlayback& playback) {
        const auto stopped = answer("multizone_stop", core::Json::object());
        ASSERT_TRUE(stopped.ok) << stopped.text();
        EXPECT_EQ(stopped.text(), "null");
        EXPECT_FALSE(playback.multizone_group().drift_monitor_running());
        // One Stop after each calibration, one now.
        EXPECT_EQ(scripted.bodies("Stop").size(), scripted.bodies("SetAVTransportURI").size());
        for (std::size_t i = 0; i < zones.size(); ++i)
            EXPECT_TRUE(velmora::test::eventually([&] {
                const auto events = transport_events(log_of(i));
                return !events.empty() && events.back().what == "STOPPED";
            })) << zones[i].name;
        EXPECT_EQ(scripted.bodies("SetVolume").size(), 1u);
    }
};

TEST_F(IntegrationMultizoneNetns, IdenticalMembersStartNoFurtherApartThanWithAPlainSimultaneousPlay) {
    VELMORA_NETNS_OR_SKIP(ns);
    // Three real renderers, each writing its transport changes to its log.
    std::vector<std::filesystem::path> logs;
    std::vector<renderers::Renderer> zones;
    // What became of each renderer, told if the test fails.
    std::deque<velmora::test::Renderer> renderer_processes;
    std::deque<velmora::test::RendererReportOnFailure> reports;
    for (int port : {49531, 49532, 49533}) {
        const auto started =
            ns.start_gmediarender({.friendly_name = "Zone " + std::to_string(port),
                                   .uuid = "6f1c2a9e-0b7d-4c55-9e2a-velmo54" + std::to_string(port),
                                   .port = port,
                                   .realtime = true});
        ASSERT_TRUE(started) << started.error();
        reports.emplace_back(renderer_processes.emplace_back(*started));
        logs.push_back(started->log_path);
        const auto r = velmora::test::describe(*started);
        ASSERT_TRUE(r) << r.error().message;
        zones.push_back(*r);
    }
    // The scripted renderer: its playback starts 2.5 s after each Play.
    velmora::test::FakeAvTransport scripted(ns.host_address());
    scripted.play_with_latency(2500ms);
    renderers::Renderer late;
    late.id = "scripted";
    late.name = "Scripted";
    late.ip = ns.host_address();
    late.control_url = velmora::test::record_url(scripted.control_url());
    late.volume_url = velmora::test::record_url(scripted.volume_url());

    // One calibration file (what the program ships) and the track, on the host side.
    const auto calibration = fs::canonical(velmora::test::make_audio(
        env.root(), "calibration",
        velmora::test::AudioSpec{.seconds = 10, .sample_rate = 8000, .channels = 1, .frequency = 1000}));
    const auto song_bytes = velmora::test::read_bytes(velmora::test::make_audio(
        env.root(), "song", velmora::test::AudioSpec{.seconds = 60, .sample_rate = 8000, .channels = 1}));
    const std::string song(song_bytes.begin(), song_bytes.end());
    velmora::test::HttpServer media(velmora::test::HttpServer::Options{ns.host_address(), 0});
    media.route("GET", "/song.flac", [&](const velmora::test::HttpServerRequest& r) {
        return velmora::test::HttpServerResponse::file(r, song, "audio/flac");
    });

    shell::AppState s;
    s.renderer_state = std::make_shared<renderers::RendererState>();
    for (const auto& z : zones) s.renderer_state->lock_or_terminate()->renderers[z.id] = z;
    s.renderer_state->lock_or_terminate()->renderers[late.id] = late;
    s.calibration_audio_path = calibration;
    auto sessions = s.proxy_sessions;
    const std::vector<std::uint8_t> secret(s.stream_signing_secret.begin(), s.stream_signing_secret.end());
    auto state = std::make_shared<shell::AppStateLock>(std::move(s));
    page.manage(std::string(commands::kAppStateName), state);
    proxy::LocalServer server(runtime, test::any_port());
    const auto port = server.start(secret, sessions, std::make_shared<proxy::TunnelUrlSlot>());
    ASSERT_NE(port, 0);
    state->lock()->proxy_port = port;
    auto playback =
        std::make_shared<DesktopPlayback>(page, state, server, get_volume, file_gate, verified_formats);
    bind_transport_commands(bindings, [&] { return playback; });

    const std::string song_url = media.url("/song.flac");
    const auto group_starts = starts_by_clock(
        zones, [&] { ASSERT_NO_FATAL_FAILURE(group_play_starts_every_member(zones, song_url)); });
    ASSERT_EQ(group_starts.size(), zones.size());
    ASSERT_NO_FATAL_FAILURE(late_renderer_was_calibrated_then_played(scripted));
    const LogOf log_of = [&](std::size_t i) { return velmora::test::read_text(logs[i]); };
    const std::string proxy_prefix =
        "uri http://" + ns.host_address() + ":" + std::to_string(port) + "/stream/";
    ASSERT_NO_FATAL_FAILURE(members_played_through_the_proxy(zones, log_of, proxy_prefix));
    // The scripted member never fetched its calibration stream: nothing
    // bears its offset out, nothing is stored, and all start at once.
    EXPECT_NE(velmora::test::captured_text_log().find("[Sync] MEASURE: no stream request from 'Scripted' to "
                                                      "bear out its offset — playing without sync"),
              std::string::npos);
    ASSERT_NO_FATAL_FAILURE(volumes_reach_each_member_once(zones, scripted, *playback));
    ASSERT_NO_FATAL_FAILURE(stop_stops_every_member(zones, log_of, scripted, *playback));
    const auto spread = [](const std::vector<velmora::test::ClockStart>& starts) {
        const auto [first, last] = std::ranges::minmax(starts, {}, &velmora::test::ClockStart::at);
        return std::chrono::duration_cast<std::chrono::milliseconds>(last.at - first.at);
    };
    // How far a spread read from these clocks may be off: twice the
    // widest reading window (wider the more loaded the machine).
    const auto reading_error = [](const std::vector<velmora::test::ClockStart>& starts) {
        std::chrono::milliseconds widest{0};
        for (const auto& s : starts) widest = std::max(widest, s.uncertainty);
        return 2 * widest;
    };
    // The same three started by a plain Play sent to all at once, three
    // times: their position clocks land this far apart, and vary this much
    // from start to start (each start sets a member's clock phase anew).
    std::chrono::milliseconds widest{0}, narrowest{std::chrono::milliseconds::max()}, plain_error{0};
    for (int round = 0; round < 3; ++round) {
        if (round > 0) {
            ASSERT_NO_FATAL_FAILURE(stop_every_member_directly(zones, log_of));
        }
        const auto plain_starts = plain_simultaneous_play(zones, song_url);
        ASSERT_EQ(plain_starts.size(), zones.size());
        widest = std::max(widest, spread(plain_starts));
        narrowest = std::min(narrowest, spread(plain_starts));
        plain_error = std::max(plain_error, reading_error(plain_starts));
    }
    const auto group_error = reading_error(group_starts);
    std::printf(
        "start spread by position clock: group start %lld ms (read to %lld ms), plain simultaneous "
        "Play %lld-%lld ms (read to %lld ms)\n",
        static_cast<long long>(spread(group_starts).count()), static_cast<long long>(group_error.count()),
        static_cast<long long>(narrowest.count()), static_cast<long long>(widest.count()),
        static_cast<long long>(plain_error.count()));
    // No wider than the plain Play's widest, within how far the plain Play
    // itself varies between starts and how far each reading may be off (on
    // an idle machine about the 10 ms poll on each side).
    EXPECT_LE(spread(group_starts), widest + (widest - narrowest) + group_error + plain_error);
    for (const auto& z : zones) EXPECT_TRUE(upnp::soap_stop(velmora::test::checked_url(z.control_url)));
    playback.reset();
    server.stop();
}

}  // namespace
}  // namespace velmora::app
