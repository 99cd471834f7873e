// The desktop program's playback commands through the dispatcher, against
// real renderers in the test's network namespace: play_uri plays, seeks and
// starts the monitor whose events reach the page, duplicates are dropped, a
// zone switch stops the renderer that played before, a staged next track is
// handed over by the renderer itself without a gap, and a renderer that
// refuses every seek of a local file gets the file again from a fresh stream.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "app/desktop_playback.hpp"
#include "app/page_call.hpp"
#include "app/playback_netns_fixture.hpp"
#include "app/renderer_reachability.hpp"
#include "commands/app_handle.hpp"
#include "commands/invocation.hpp"
#include "commands/registry.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"
#include "discovery/discovery.hpp"
#include "discovery/network_interfaces.hpp"
#include "discovery/page_events.hpp"
#include "exclusive_audio/aiff_conversions.hpp"
#include "exclusive_audio/aiff_flac.hpp"
#include "library/sources/library_file_access.hpp"
#include "platform/netif/netif.hpp"
#include "proxy/local_server.hpp"
#include "shell/app_state_lock.hpp"
#include "shell/dispatcher.hpp"
#include "shell/power.hpp"
#include "support/audio_fixtures.hpp"
#include "support/captured_log.hpp"
#include "support/checked_url.hpp"
#include "support/eventually.hpp"
#include "support/fake_avtransport.hpp"
#include "support/fake_logind.hpp"
#include "support/http_server.hpp"
#include "support/netns.hpp"
#include "support/netns_renderer/described_renderer.hpp"
#include "support/netns_renderer/renderer_log.hpp"
#include "support/tag_fixtures.hpp"
#include "support/temp_env.hpp"
#include "support/text_files.hpp"
#include "upnp/avtransport.hpp"
#include "upnp/description_fetch.hpp"
#include "upnp/didl.hpp"

namespace velmora::app {
namespace {

struct ListRoots final : library::LibraryRoots {
    std::vector<std::string> roots;
    core::Result<std::vector<std::string>> library_roots() override { return roots; }
};

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace playback_netns;

TEST_F(IntegrationDesktopPlaybackNetns, PlayUriPlaysSeeksReportsDropsDuplicatesAndSwitchesZones) {
    VELMORA_NETNS_OR_SKIP(ns);
    const auto zones = start_zones(ns, {49496, 49497});
    ASSERT_EQ(zones.size(), 2u);
    const auto& a = zones[0];
    const auto& b = zones[1];
    // Silence compresses to almost nothing: a track long enough for the seek.
    const auto file = velmora::test::make_audio(
        env.root(), "long",
        velmora::test::AudioSpec{.seconds = 3700, .sample_rate = 8000, .channels = 1, .frequency = 0});
    const auto bytes = velmora::test::read_bytes(file);
    const std::string body(bytes.begin(), bytes.end());
    velmora::test::HttpServer media(velmora::test::HttpServer::Options{ns.host_address(), 0});
    media.route("GET", "/long.flac", [&](const velmora::test::HttpServerRequest& r) {
        return velmora::test::HttpServerResponse::file(r, body, "audio/flac");
    });
    Program program(*this, zones);
    auto& state = program.state;
    auto& playback = program.playback;

    const auto on_a = track(a.id, media.url("/long.flac"), "Long", 3700);
    // The same request twice at once: one of them is dropped as a duplicate.
    auto first = call("play_uri", on_a);
    auto second = call("play_uri", on_a);
    for (auto* f : {&first, &second}) {
        ASSERT_EQ(f->wait_for(120s), std::future_status::ready);
        const auto got = f->get();
        EXPECT_TRUE(got.ok) << got.text();
        EXPECT_EQ(got.text(), "null");
    }
    EXPECT_NE(velmora::test::captured_text_log().find(
                  "play_uri: DROPPED — identical uri already in flight for " + a.id),
              std::string::npos);
    EXPECT_EQ(upnp::upnp_get_transport_info(velmora::test::checked_url(a.control_url)).value_or(""),
              "PLAYING");
    EXPECT_TRUE(playback->engine().monitors().has_transport_monitor(a.id));
    // The monitor's polls reach the page.
    EXPECT_TRUE(velmora::test::eventually_polled([&] {
        auto states = page.named("transport-state-changed", a.id);
        return !states.empty() && states.front()["state"] == "PLAYING" &&
               !page.named("renderer-position-changed", a.id).empty();
    }));

    // Switching zones stops the renderer that played before; one monitor runs.
    auto on_b = track(b.id, media.url("/long.flac"), "Long", 3700);
    on_b["startSeconds"] = 3661;
    const auto switched = answer("play_uri", on_b);
    ASSERT_TRUE(switched.ok) << switched.text();
    EXPECT_TRUE(playback->engine().monitors().has_transport_monitor(b.id));
    EXPECT_EQ(playback->engine().monitors().transport_monitor_entries(), 1u);
    EXPECT_TRUE(velmora::test::eventually_polled([&] {
        return upnp::upnp_get_transport_info(velmora::test::checked_url(a.control_url)).value_or("") ==
               "STOPPED";
    }));
    EXPECT_EQ(state->lock()->renderer_state->lock_or_terminate()->active_renderer_id, b.id);
    // The start position went out as the seek target 01:01:01, right after the start.
    EXPECT_NE(velmora::test::captured_text_log().find("play_uri: seek to 01:01:01 succeeded (attempt 1)"),
              std::string::npos);
    EXPECT_TRUE(velmora::test::eventually_polled([&] {
        auto p = upnp::get_position_info(velmora::test::checked_url(b.control_url));
        return p && p->rel_time_ms >= 3661000;
    }));
    ASSERT_TRUE(upnp::soap_stop(velmora::test::checked_url(b.control_url)));
    playback.reset();
}

TEST_F(IntegrationDesktopPlaybackNetns, StagedNextTrackIsHandedOverByTheRendererWithoutAGap) {
    VELMORA_NETNS_OR_SKIP(ns);
    const auto zones = start_zones(ns, {49498});
    ASSERT_EQ(zones.size(), 1u);
    const auto& zone = zones[0];
    ASSERT_TRUE(zone.avt_supports_set_next);
    velmora::test::HttpServer media(velmora::test::HttpServer::Options{ns.host_address(), 0});
    std::map<std::string, std::string> files;
    for (auto [name, seconds] : {std::pair{"first", 8.0}, std::pair{"second", 12.0}}) {
        const auto bytes = velmora::test::read_bytes(
            velmora::test::make_audio(env.root(), name, velmora::test::AudioSpec{.seconds = seconds}));
        files[name] = std::string(bytes.begin(), bytes.end());
        media.route("GET", std::string("/") + name + ".flac",
                    [&files, name](const velmora::test::HttpServerRequest& r) {
                        return velmora::test::HttpServerResponse::file(r, files[name], "audio/flac");
                    });
    }
    // The machine's sleep inhibitor, taken from a logind of the test's own.
    velmora::test::PrivateBus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    velmora::test::FakeLogind logind(bus.address(), false);
    shell::KeepAwake keep_awake(shell::make_logind_backend(bus.address()));
    auto state = state_with(zones);
    proxy::LocalServer server(runtime, proxy::ProxyServerConfig{});
    NoLibraryRoots roots;
    library::LibraryFileAccess file_gate(roots);
    upnp::GetVolumeSupport get_volume;
    exclusive_audio::VerifiedFormatStore verified_formats;
    auto playback =
        std::make_shared<DesktopPlayback>(page, state, server, get_volume, file_gate, verified_formats,
                                          nullptr, nullptr, DeviceSettings{}, &keep_awake);
    bind_playback_commands(bindings, [&] { return playback; });
    const auto second_url = media.url("/second.flac");

    auto played = answer("play_uri", track(zone.id, media.url("/first.flac"), "First", 8));
    ASSERT_TRUE(played.ok) << played.text();
    // The monitored playback keeps the machine awake.
    ASSERT_TRUE(playback->engine().monitors().has_transport_monitor(zone.id));
    EXPECT_TRUE(keep_awake.assertion_on());
    ASSERT_EQ(logind.calls(), 1u);
    EXPECT_EQ(logind.call(0).what, "sleep");
    EXPECT_TRUE(logind.held(0));
    auto staged = answer("set_next_uri", track(zone.id, second_url, "Second", 12));
    ASSERT_TRUE(staged.ok) << staged.text();
    const auto registry = state->lock()->renderer_state;
    EXPECT_EQ(registry->lock_or_terminate()->renderers[zone.id].next_stream_url, second_url);

    // The renderer moves on by itself; the page learns it from a position
    // event owned by the device, and the armed track is gone.
    const auto handed_over = [&] {
        for (const auto& p : page.named("renderer-position-changed", zone.id))
            if (p["trackUri"] == second_url && p.value("setnextOwner", "") == "device") return true;
        return false;
    };
    ASSERT_TRUE(velmora::test::eventually_polled(handed_over));
    EXPECT_FALSE(registry->lock_or_terminate()->renderers[zone.id].next_stream_url.has_value());
    EXPECT_NE(velmora::test::captured_text_log().find("[SetNext boundary] renderer=" + zone.id +
                                                      " setnext_armed=true owner=device outcome=handoff_ok"),
              std::string::npos);
    // No gap: the renderer never reported anything but PLAYING across the boundary.
    for (const auto& s : page.named("transport-state-changed", zone.id)) EXPECT_EQ(s["state"], "PLAYING");
    EXPECT_TRUE(page.named("renderer-track-ended", zone.id).empty());

    // The natural end of the second track is reported once, and the monitor
    // then ends itself.
    ASSERT_TRUE(velmora::test::eventually_polled(
        [&] { return !page.named("renderer-track-ended", zone.id).empty(); }));
    ASSERT_TRUE(velmora::test::eventually_polled(
        [&] { return !playback->engine().monitors().has_transport_monitor(zone.id); }));
    const auto ended = page.named("renderer-track-ended", zone.id);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0]["source"], "state");
    // With the monitor gone the machine may sleep again.
    EXPECT_TRUE(velmora::test::eventually_polled([&] { return !logind.held(0); }));
    EXPECT_FALSE(keep_awake.assertion_on());
    playback.reset();
}

TEST_F(IntegrationDesktopPlaybackNetns, RefusedSeeksOfALocalFileReloadItFromAFreshStream) {
    VELMORA_NETNS_OR_SKIP(ns);
    // A scripted renderer on the namespace's host address, so the stream
    // proxy hands it a LAN URL as it would a real device.
    velmora::test::FakeAvTransport dev(ns.host_address());
    dev.on_action("Play", {"PLAYING"});
    auto described = upnp::fetch_device_description(velmora::test::checked_url(dev.description_url()));
    ASSERT_TRUE(described) << described.error().message;
    const auto music = env.root() / "music";
    const auto file = velmora::test::make_audio(
        music, "tone", velmora::test::AudioSpec{.format = velmora::test::AudioFormat::Flac, .seconds = 120});
    auto state = state_with({*described});
    proxy::LocalServer server(runtime, proxy::ProxyServerConfig{});
    ListRoots roots;
    roots.roots = {music.string()};
    library::LibraryFileAccess file_gate(roots);
    upnp::GetVolumeSupport get_volume;
    exclusive_audio::VerifiedFormatStore verified_formats;
    auto playback =
        std::make_shared<DesktopPlayback>(page, state, server, get_volume, file_gate, verified_formats);
    bind_playback_commands(bindings, [&] { return playback; });
    bind_transport_commands(bindings, [&] { return playback; });
    const std::string id = described->id;

    // Played over the local HTTP API's road; the seek then comes from the page.
    const auto played =
        playback->local_transport().dispatch("play_local_file", core::Json{{"filePath", file.string()},
                                                                           {"rendererId", id},
                                                                           {"title", "Tone & Co"},
                                                                           {"artist", "Velmora"},
                                                                           {"album", "Tests"},
                                                                           {"durationSecs", 120}});
    ASSERT_EQ(played.status, 200) << played.body.dump();
    ASSERT_TRUE(played.body["result"]["success"].get<bool>()) << played.body.dump();
    const std::string first_url = played.body["result"]["proxyUrl"];

    // The renderer can no longer fetch its stream: every seek is refused.
    dev.clear();
    for (int i = 0; i < 3; ++i) dev.fail_next("Seek", 500, "710");
    const auto sought = answer("seek", core::Json{{"rendererId", id}, {"seconds", 65}});
    ASSERT_TRUE(sought.ok) << sought.text();
    EXPECT_EQ(sought.text(), "null");

    std::vector<std::string> commands;  // the watcher's reads left out
    for (const auto& a : dev.actions())
        if (!a.starts_with("Get")) commands.push_back(a);
    EXPECT_EQ(commands,
              (std::vector<std::string>{"Seek", "Seek", "Seek", "SetAVTransportURI", "Play", "Seek"}));
    for (const auto& body : dev.bodies("Seek"))
        EXPECT_NE(body.find("<Target>00:01:05</Target>"), std::string::npos);

    // A fresh session of the same file, sent escaped with its metadata and
    // recorded as the renderer's stream.
    const auto set = dev.bodies("SetAVTransportURI");
    ASSERT_EQ(set.size(), 1u);
    std::optional<std::string> current;
    {
        auto tables = state->lock()->renderer_state->lock_or_terminate();
        current = tables->renderers[id].current_stream_url;
        EXPECT_EQ(tables->local_file_tracks.at(id).file_path, file.string());
    }
    ASSERT_TRUE(current);
    EXPECT_NE(*current, first_url);
    EXPECT_TRUE(current->starts_with("http://" + ns.host_address() + ":" + std::to_string(server.port()) +
                                     "/stream/"));
    EXPECT_NE(set[0].find("<CurrentURI>" + upnp::xml_escape(*current) + "</CurrentURI>"), std::string::npos);
    EXPECT_NE(set[0].find("Tone &amp;amp; Co"), std::string::npos);  // the title inside the escaped DIDL-Lite
    // The new URL serves the file.
    core::HttpRequest get;
    get.url = *current;
    get.decode_text = false;
    auto fetched = core::http_request(get);
    ASSERT_TRUE(fetched) << fetched.error().message;
    EXPECT_EQ(fetched->status, 200);
    EXPECT_EQ(fetched->body.size(), std::filesystem::file_size(file));

    // A renderer that accepts the Seek but cannot fetch and falls to STOPPED
    // gets the file again too.
    dev.clear();
    dev.on_action("Seek", {"STOPPED"});
    const auto dropped = answer("seek", core::Json{{"rendererId", id}, {"seconds", 40}});
    ASSERT_TRUE(dropped.ok) << dropped.text();
    commands.clear();
    for (const auto& a : dev.actions())
        if (!a.starts_with("Get")) commands.push_back(a);
    EXPECT_EQ(commands, (std::vector<std::string>{"Seek", "SetAVTransportURI", "Play", "Seek"}));
    dev.on_action("Seek", {"PLAYING"});

    // A stream takes the renderer's place: refused seeks of it must not
    // bring the old library file back.
    const auto streamed =
        answer("play_uri", track(id, "http://" + ns.host_address() + ":9/live.flac", "Live", 300));
    ASSERT_TRUE(streamed.ok) << streamed.text();
    {
        auto tables = state->lock()->renderer_state->lock_or_terminate();
        EXPECT_FALSE(tables->local_file_tracks.contains(id));
    }
    dev.clear();
    for (int i = 0; i < 3; ++i) dev.fail_next("Seek", 500, "710");
    const auto stream_seek = answer("seek", core::Json{{"rendererId", id}, {"seconds", 30}});
    ASSERT_FALSE(stream_seek.ok);
    EXPECT_EQ(stream_seek.value, "Seek failed and no local file session for fallback");
    EXPECT_TRUE(dev.bodies("SetAVTransportURI").empty());
    playback.reset();
}

// A renderer that refuses the user's pause and stop plays on: its real end,
// moments later, still reaches the page as the end of the track.
TEST_F(IntegrationDesktopPlaybackNetns, ARefusedPauseAndStopLeaveTheRealEndToTheMonitor) {
    VELMORA_NETNS_OR_SKIP(ns);
    velmora::test::FakeAvTransport dev(ns.host_address());
    dev.on_action("Play", {"PLAYING"});
    auto described = upnp::fetch_device_description(velmora::test::checked_url(dev.description_url()));
    ASSERT_TRUE(described) << described.error().message;
    Program program(*this, {*described});
    bind_transport_commands(bindings, [&] { return program.playback; });
    const std::string id = described->id;
    const auto played =
        answer("play_uri", track(id, "http://" + ns.host_address() + ":9/song.flac", "Song", 60));
    ASSERT_TRUE(played.ok) << played.text();
    ASSERT_TRUE(velmora::test::eventually_polled([&] {
        const auto states = page.named("transport-state-changed", id);
        return !states.empty() && states.back()["state"] == "PLAYING";
    }));

    dev.fail_next("Pause", 500, "501");
    dev.fail_next("Stop", 500, "501");
    EXPECT_FALSE(answer("pause", core::Json{{"rendererId", id}}).ok);
    EXPECT_FALSE(answer("stop", core::Json{{"rendererId", id}}).ok);
    // The track ends on the device, well inside the window a user's halt holds.
    dev.set_states({"STOPPED"});
    ASSERT_TRUE(
        velmora::test::eventually_polled([&] { return !page.named("renderer-track-ended", id).empty(); }));
    EXPECT_EQ(page.named("renderer-track-ended", id)[0]["source"], "state");
    program.playback.reset();
}

// Pause and stop from outside the page (the local HTTP API, the relay): the
// page hears the state each one reached, and nothing of one refused.
TEST_F(IntegrationDesktopPlaybackNetns, RelayedPauseAndStopTellThePageTheStateReached) {
    VELMORA_NETNS_OR_SKIP(ns);
    velmora::test::FakeAvTransport dev(ns.host_address());
    dev.on_action("Play", {"PLAYING"});
    dev.on_action("Pause", {"PAUSED_PLAYBACK"});
    dev.on_action("Stop", {"STOPPED"});
    auto described = upnp::fetch_device_description(velmora::test::checked_url(dev.description_url()));
    ASSERT_TRUE(described) << described.error().message;
    Program program(*this, {*described});
    auto& relayed = program.playback->local_transport();
    const std::string id = described->id;
    const auto played =
        relayed.dispatch("play_uri", track(id, "http://" + ns.host_address() + ":9/song.flac", "Song", 60));
    ASSERT_EQ(played.status, 200) << played.body.dump();
    ASSERT_TRUE(velmora::test::eventually_polled(
        [&] { return states_of(id) == std::vector<std::string>{"PLAYING"}; }));

    struct Step {
        std::string command;
        bool refused;
        std::vector<std::string> states;
    };
    const Step steps[] = {
        {"pause", true, {"PLAYING"}},
        {"pause", false, {"PLAYING", "PAUSED_PLAYBACK"}},
        {"stop", true, {"PLAYING", "PAUSED_PLAYBACK"}},
        {"stop", false, {"PLAYING", "PAUSED_PLAYBACK", "STOPPED"}},
    };
    for (const auto& step : steps) {
        if (step.refused) dev.fail_next(step.command == "pause" ? "Pause" : "Stop", 500, "501");
        const auto r = relayed.dispatch(step.command, core::Json{{"rendererId", id}});
        EXPECT_EQ(r.status, step.refused ? 500 : 200) << step.command << " " << r.body.dump();
        EXPECT_EQ(states_of(id), step.states) << step.command << (step.refused ? " refused" : "");
    }
    EXPECT_FALSE(program.playback->engine().monitors().has_transport_monitor(id));
    program.playback.reset();
}

// A stream on this computer's loopback address cannot reach a renderer on
// the network: play_uri and set_next_uri refuse it, on the page's road and
// the relay's, and the renderer is not asked to play it.
TEST_F(IntegrationDesktopPlaybackNetns, ALoopbackStreamIsRefusedForARendererOnTheNetwork) {
    VELMORA_NETNS_OR_SKIP(ns);
    velmora::test::FakeAvTransport dev(ns.host_address());
    auto described = upnp::fetch_device_description(velmora::test::checked_url(dev.description_url()));
    ASSERT_TRUE(described) << described.error().message;
    Program program(*this, {*described});
    const std::string want =
        "The stream address 127.0.0.1 is this computer's own (loopback): the renderer '" + described->name +
        "' at " + described->ip + " cannot reach it";
    for (const std::string command : {"play_uri", "set_next_uri"}) {
        const auto args = track(described->id, "http://127.0.0.1:9/song.flac", "Song", 60);
        const auto page_road = answer(command, args);
        EXPECT_FALSE(page_road.ok) << command;
        EXPECT_EQ(page_road.text(), core::dump_compact(core::OrderedJson(want))) << command;
        const auto relayed = program.playback->local_transport().dispatch(command, args);
        EXPECT_EQ(relayed.status, 500) << command;
        EXPECT_EQ(relayed.body.value("error", ""), want) << command << " " << relayed.body.dump();
    }
    for (const auto& a : dev.actions())
        EXPECT_TRUE(a != "SetAVTransportURI" && a != "SetNextAVTransportURI" && a != "Play") << a;
    program.playback.reset();
}

// A pause from the phone or the page, then a resume: the renderer plays on,
// and the rest of the track is watched again, so its end reaches the page
// once, even when it comes within the pause's 10 s hold; so too after a
// second pause while paused (a media key that repeats), which the renderer
// accepts. A stop, then a play: the renderer plays its loaded track again,
// watched as well. From outside the page, the page hears the state each
// command reached and where a seek went; a second pause or stop that
// changes nothing is not told again.
TEST_F(IntegrationDesktopPlaybackNetns, AResumedTrackEndsOnceOnEitherRoad) {
    VELMORA_NETNS_OR_SKIP(ns);
    enum class Halt { Pause, PauseTwice, Stop, StopTwice };
    struct Row {
        bool relayed;
        int polls_playing;  // the monitor's reads of PLAYING before the end
        Halt halt = Halt::Pause;
    };
    // The page's transport commands, bound once, reach each row's program.
    std::shared_ptr<DesktopPlayback> current;
    bind_transport_commands(bindings, [&] { return current; });
    for (const Row row :
         {Row{true, 4}, Row{false, 4}, Row{true, 0}, Row{false, 0}, Row{true, 4, Halt::PauseTwice},
          Row{false, 4, Halt::PauseTwice}, Row{true, 4, Halt::Stop}, Row{false, 0, Halt::Stop},
          Row{true, 0, Halt::StopTwice}}) {
        const char* halt = row.halt == Halt::Pause        ? "pause"
                           : row.halt == Halt::PauseTwice ? "pause twice"
                           : row.halt == Halt::Stop       ? "stop"
                                                          : "stop twice";
        const bool stops = row.halt == Halt::Stop || row.halt == Halt::StopTwice;
        SCOPED_TRACE(std::string(row.relayed ? "relayed" : "page") + " " + halt + ", ends after " +
                     std::to_string(row.polls_playing) + " polls");
        velmora::test::FakeAvTransport dev(ns.host_address());
        dev.on_action("Play", {"PLAYING"});
        dev.on_action("Pause", {"PAUSED_PLAYBACK"});
        dev.on_action("Stop", {"STOPPED"});
        dev.set_rel_times({"0:00:42.000"});
        auto described = upnp::fetch_device_description(velmora::test::checked_url(dev.description_url()));
        ASSERT_TRUE(described) << described.error().message;
        Program program(*this, {*described});
        current = program.playback;
        auto& relayed = program.playback->local_transport();
        const std::string id = described->id;
        const auto command = [&](const std::string& name, core::Json args) {
            args["rendererId"] = id;
            if (row.relayed || name == "play_uri") {
                const auto r = relayed.dispatch(name == "play" ? "resume" : name, args);
                EXPECT_EQ(r.status, 200) << name << " " << r.body.dump();
            } else {
                const auto r = answer(name, args);
                EXPECT_TRUE(r.ok) << name << " " << r.text();
            }
        };
        command("play_uri", track(id, "http://" + ns.host_address() + ":9/song.flac", "Song", 60));
        ASSERT_TRUE(velmora::test::eventually_polled(
            [&] { return states_of(id) == std::vector<std::string>{"PLAYING"}; }));
        std::vector<std::string> heard{"PLAYING"};
        command(stops ? "stop" : "pause", core::Json::object());
        heard.push_back(stops ? "STOPPED" : "PAUSED_PLAYBACK");
        if (row.halt == Halt::PauseTwice) command("pause", core::Json::object());
        if (row.halt == Halt::StopTwice) command("stop", core::Json::object());
        EXPECT_FALSE(program.playback->engine().monitors().has_transport_monitor(id));
        if (row.relayed && !stops) {
            command("seek", core::Json{{"seconds", 42}});
            const auto at = page.named("renderer-position-changed", id);
            ASSERT_FALSE(at.empty());
            EXPECT_EQ(at.back()["relTimeSecs"], 42.0);
            EXPECT_EQ(at.back()["transportState"], "PAUSED_PLAYBACK");
        }
        std::vector<std::string> after_resume(static_cast<std::size_t>(row.polls_playing), "PLAYING");
        after_resume.push_back("STOPPED");
        dev.on_action("Play", after_resume);
        const auto log_offset = velmora::test::captured_text_log().size();
        command("play", core::Json::object());
        EXPECT_TRUE(program.playback->engine().monitors().has_transport_monitor(id));
        // A paused track is watched for the rest of it, not as one played again.
        const std::string resumed_line =
            "[TransportMonitor] " + id + " resumed — monitoring the rest of the track";
        if (!stops) {
            EXPECT_TRUE(velmora::test::eventually([&] {
                return velmora::test::captured_text_log().find(resumed_line, log_offset) != std::string::npos;
            }));
        }
        ASSERT_TRUE(velmora::test::eventually_polled(
            [&] { return !program.playback->engine().monitors().has_transport_monitor(id); }));
        const auto ended = page.named("renderer-track-ended", id);
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0]["source"], "state");
        heard.insert(heard.end(), {"PLAYING", "STOPPED"});
        EXPECT_EQ(states_of(id), row.relayed ? heard : (std::vector<std::string>{"PLAYING", "STOPPED"}));
        current.reset();
        program.playback.reset();
        page.clear();
    }
}

// The same AIFF with `pad` bytes between the SSND chunk's two fields and its
// samples, named by the chunk's offset field.
std::vector<std::uint8_t> with_ssnd_offset(std::vector<std::uint8_t> bytes, std::uint32_t pad) {
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
               (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
    };
    auto put = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    };
    std::size_t at = 12;
    while (at + 8 <= bytes.size() && std::memcmp(&bytes[at], "SSND", 4) != 0)
        at += 8 + be32(at + 4) + (be32(at + 4) & 1);
    if (at + 16 > bytes.size()) throw std::runtime_error("no SSND chunk");
    put(at + 4, be32(at + 4) + pad);
    put(at + 8, be32(at + 8) + pad);
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at + 16), pad, std::uint8_t{0x5A});
    put(4, be32(4) + pad);
    return bytes;
}

// A renderer without AIFF in its sink list gets AIFF and AIFC files as FLAC
// from the stream proxy, and the FLAC holds the file's samples unchanged.
TEST_F(IntegrationDesktopPlaybackNetns, AiffOnARendererWithoutAiffIsServedAsLosslessFlac) {
    VELMORA_NETNS_OR_SKIP(ns);
    velmora::test::FakeAvTransport dev(ns.host_address());
    dev.set_sink("http-get:*:audio/flac:*,http-get:*:audio/mpeg:*");
    dev.on_action("Play", {"PLAYING"});
    auto described = upnp::fetch_device_description(velmora::test::checked_url(dev.description_url()));
    ASSERT_TRUE(described) << described.error().message;
    const auto music = env.root() / "music";
    fs::create_directories(music);
    const auto source = env.root() / "src.wav";
    auto tool = [](std::vector<std::string> argv) {
        auto r = velmora::test::run_tool(argv);
        EXPECT_TRUE(r.ok()) << argv[0] << ": " << r.err;
    };
    // Noise, so that a shifted or reordered sample cannot pass.
    tool({"sox", "-q", "-n", "-r", "44100", "-b", "16", "-c", "2", source.string(), "synth", "3",
          "whitenoise", "vol", "0.5"});
    tool({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", source.string(), "-c:a", "pcm_s16be",
          (music / "big.aiff").string()});
    tool({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", source.string(), "-c:a", "pcm_s16le", "-f",
          "aiff", (music / "little.aifc").string()});
    velmora::test::write_bytes(music / "padded.aiff",
                               with_ssnd_offset(velmora::test::read_bytes(music / "big.aiff"), 12));
    tool({"sox", source.string(), "-t", "raw", "-e", "signed", "-b", "16", "-L",
          (env.root() / "want.raw").string()});
    const auto want = velmora::test::read_bytes(env.root() / "want.raw");
    ASSERT_GT(want.size(), 100000u);

    auto state = state_with({*described});
    exclusive_audio::LibavAiffConversions decoder;
    exclusive_audio::AiffFlacTranscoder flac(decoder);
    proxy::LocalServer server(runtime, proxy::ProxyServerConfig{},
                              proxy::LocalServerPeers{.network_flac = &flac});
    ListRoots roots;
    roots.roots = {music.string()};
    library::LibraryFileAccess file_gate(roots);
    upnp::GetVolumeSupport get_volume;
    exclusive_audio::VerifiedFormatStore verified_formats;
    auto playback =
        std::make_shared<DesktopPlayback>(page, state, server, get_volume, file_gate, verified_formats);
    for (const char* name : {"big.aiff", "little.aifc", "padded.aiff"}) {
        SCOPED_TRACE(name);
        // Played over the local HTTP API's road, as the page's player asks.
        const auto played = playback->local_transport().dispatch(
            "play_local_file", core::Json{{"filePath", (music / name).string()},
                                          {"rendererId", described->id},
                                          {"title", name},
                                          {"artist", "Velmora"},
                                          {"album", "Tests"},
                                          {"durationSecs", 3}});
        ASSERT_EQ(played.status, 200) << played.body.dump();
        ASSERT_TRUE(played.body["result"]["success"].get<bool>()) << played.body.dump();
        // What the renderer would fetch.
        core::HttpRequest get;
        get.url = played.body["result"]["proxyUrl"];
        get.decode_text = false;
        auto fetched = core::http_request(get);
        ASSERT_TRUE(fetched) << fetched.error().message;
        ASSERT_EQ(fetched->status, 200);
        const auto got_flac = env.root() / (std::string(name) + ".flac");
        const auto got_raw = env.root() / (std::string(name) + ".raw");
        velmora::test::write_bytes(got_flac,
                                   std::vector<std::uint8_t>(fetched->body.begin(), fetched->body.end()));
        tool({"flac", "-s", "-d", "-f", "--force-raw-format", "--endian=little", "--sign=signed", "-o",
              got_raw.string(), got_flac.string()});
        tool({"cmp", (env.root() / "want.raw").string(), got_raw.string()});
    }
    playback.reset();
}

TEST_F(IntegrationDesktopPlaybackNetns, ARendererKilledMidPlayAndRestartedEndsNoTrack) {
    VELMORA_NETNS_OR_SKIP(ns);
    velmora::test::RendererOptions options{.friendly_name = "Zone Outage",
                                           .uuid = "6f1c2a9e-0b7d-4c55-9e2a-velmora149499",
                                           .port = 49499,
                                           .realtime = true};
    auto started = ns.start_gmediarender(options);
    ASSERT_TRUE(started) << started.error();
    const auto zone = velmora::test::describe(*started);
    ASSERT_TRUE(zone) << zone.error().message;
    ServedTone tone(ns, env.root(), 120);
    RendererList list(ns, runtime, page);
    Program program(*this, {*zone}, &list.reachability);
    list.attach(*program.state->lock()->renderer_state);
    auto& playback = program.playback;
    const auto played = answer("play_uri", track(zone->id, tone.url(), "Tone", 120));
    ASSERT_TRUE(played.ok) << played.text();
    ASSERT_TRUE(velmora::test::eventually_polled([&] {
        auto p = upnp::get_position_info(velmora::test::checked_url(zone->control_url));
        return p && p->rel_time_ms >= 5000;
    }));
    ASSERT_EQ(states_of(zone->id), std::vector<std::string>{"PLAYING"});
    const auto listed = [&] { return RendererList::entries(page, zone->id); };
    EXPECT_TRUE(listed().empty());

    // Gone without a word: the page hears that it stopped playing, and the
    // renderer list marks it, with the kind of failure.
    ::kill(started->process->pid(), SIGKILL);
    EXPECT_TRUE(velmora::test::eventually_polled([&] { return states_of(zone->id).size() == 2; }));
    EXPECT_EQ(states_of(zone->id), (std::vector<std::string>{"PLAYING", "STOPPED"}));
    ASSERT_TRUE(velmora::test::eventually_polled([&] { return !listed().empty(); }));
    EXPECT_EQ(listed().back()["discovery_unstable"], true);
    EXPECT_TRUE(listed().back()["discovery_failure_kind"].is_string()) << listed().back().dump();
    // Back with the same identity, stopped: the monitor sees it and goes
    // idle, and the list lifts the mark.
    auto restarted = ns.start_gmediarender(options);
    ASSERT_TRUE(restarted) << restarted.error();
    EXPECT_TRUE(velmora::test::eventually_polled(
        [&] { return !playback->engine().monitors().has_transport_monitor(zone->id); }));
    EXPECT_NE(
        velmora::test::captured_text_log().find("[TransportMonitor] " + zone->id + " answers again after"),
        std::string::npos);
    EXPECT_TRUE(page.named("renderer-track-ended", zone->id).empty());
    ASSERT_EQ(listed().size(), 2u);
    EXPECT_EQ(listed().back()["discovery_unstable"], false);
    EXPECT_TRUE(listed().back()["discovery_failure_kind"].is_null());
    playback.reset();
}

// Inbound TCP to one port of the namespace answered with a reset while it
// lasts; the renderer's own outbound reads (its stream) go on.
class PortBlock {
  public:
    PortBlock(velmora::test::NetnsHarness& ns, int port) : ns_(ns) {
        const auto r = nft({"-f", "-"},
                           "table inet velmora_block {\n chain input {\n"
                           "  type filter hook input priority 0;\n  tcp dport " +
                               std::to_string(port) + " reject with tcp reset\n }\n}\n");
        EXPECT_TRUE(r.ok()) << r.err;
    }
    ~PortBlock() { lift(); }
    void lift() {
        if (lifted_) return;
        lifted_ = true;
        const auto r = nft({"delete", "table", "inet", "velmora_block"});
        EXPECT_TRUE(r.ok()) << r.err;
    }

  private:
    velmora::test::ToolResult nft(std::vector<std::string> args, std::optional<std::string> input = {}) {
        std::vector<std::string> argv{"ip", "netns", "exec", ns_.name(), "nft"};
        argv.insert(argv.end(), args.begin(), args.end());
        return velmora::test::run_tool(argv, std::move(input));
    }
    velmora::test::NetnsHarness& ns_;
    bool lifted_ = false;
};

TEST_F(IntegrationDesktopPlaybackNetns, ANetworkDropOverTheTracksEndStillEndsTheTrack) {
    VELMORA_NETNS_OR_SKIP(ns);
    auto started = ns.start_gmediarender({.friendly_name = "Zone Drop",
                                          .uuid = "6f1c2a9e-0b7d-4c55-9e2a-velmora149489",
                                          .port = 49489,
                                          .realtime = true});
    ASSERT_TRUE(started) << started.error();
    velmora::test::RendererReportOnFailure report(*started);
    const auto zone = velmora::test::describe(*started);
    ASSERT_TRUE(zone) << zone.error().message;
    ServedTone tone(ns, env.root(), 20);
    Program program(*this, {*zone});
    const auto played = answer("play_uri", track(zone->id, tone.url(), "Tone", 20));
    ASSERT_TRUE(played.ok) << played.text();
    ASSERT_TRUE(velmora::test::eventually_polled([&] {
        auto p = upnp::get_position_info(velmora::test::checked_url(zone->control_url));
        return p && p->rel_time_ms >= 5000;
    }));

    // The control port goes dark until after the track has played out.
    PortBlock block(ns, started->port);
    ASSERT_TRUE(velmora::test::eventually_polled([&] { return states_of(zone->id).size() == 2; }));
    EXPECT_EQ(states_of(zone->id), (std::vector<std::string>{"PLAYING", "STOPPED"}));
    ASSERT_TRUE(velmora::test::eventually_polled([&] {
        const auto events = velmora::test::transport_events(velmora::test::read_text(started->log_path));
        return !events.empty() && events.back().what == "STOPPED";
    }));
    EXPECT_TRUE(page.named("renderer-track-ended", zone->id).empty());
    block.lift();

    // Back, stopped: the silence held the track's end, which is reported once.
    ASSERT_TRUE(velmora::test::eventually_polled(
        [&] { return !page.named("renderer-track-ended", zone->id).empty(); }));
    EXPECT_NE(
        velmora::test::captured_text_log().find("[TransportMonitor] " + zone->id + " answers again after"),
        std::string::npos);
    const auto ended = page.named("renderer-track-ended", zone->id);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0]["source"], "state");
    program.playback.reset();
}

}  // namespace
}  // namespace velmora::app
