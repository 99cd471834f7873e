// The transport commands against a real gmediarender in the test's network
// namespace: set-URI, play, pause, seek, stop and the raw transport info.
#include <gtest/gtest.h>

#include <fstream>

#include <mutex>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "devices/poll_monitors.hpp"
#include "devices/raat_client.hpp"
#include "support/audio_fixtures.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"
#include "support/netns.hpp"
#include "support/netns_renderer/described_renderer.hpp"
#include "support/temp_env.hpp"
#include "support/text_files.hpp"
#include "transport/transport_commands.hpp"
#include "transport/volume_commands.hpp"
#include "transport/volume_poll.hpp"
#include "upnp/avtransport.hpp"
#include "upnp/description_fetch.hpp"
#include "upnp/didl.hpp"
#include "upnp/rendering_control.hpp"

namespace velmora::transport {
namespace {

using std::chrono::milliseconds;

struct NoHalts : TransportHalts {
    int halts = 0;
    void note_user_pause(const std::string&) override { ++halts; }
    void note_user_stop(const std::string&) override { ++halts; }
    void stop_renderer_monitors(const std::string&) override {}
    void end_listening_session(const std::string&) override {}
};

class IntegrationTransportNetns : public ::testing::Test {
  protected:
    velmora::test::TempEnv env;
};

TEST_F(IntegrationTransportNetns, DrivesARealRenderer) {
    VELMORA_NETNS_OR_SKIP(ns);
    const auto described = velmora::test::start_described_renderer(
        ns, {.friendly_name = "Transport", .uuid = "6f1c2a9e-0b7d-4c55-9e2a-7a4e5f0b1c23", .realtime = true});
    ASSERT_TRUE(described) << described.error().message;
    auto file = velmora::test::make_audio(
        env.root(), "tone",
        velmora::test::AudioSpec{.format = velmora::test::AudioFormat::Flac, .seconds = 60});
    const auto bytes = velmora::test::read_bytes(file);
    // Declared before the server: its threads may still be answering the
    // renderer when the test ends, and must never outlive the bytes they send.
    const std::string body(bytes.begin(), bytes.end());
    velmora::test::HttpServer media(velmora::test::HttpServer::Options{ns.host_address(), 0});
    // Byte ranges: the renderer seeks inside the file.
    media.route("GET", "/a.flac", [&](const velmora::test::HttpServerRequest& r) {
        return velmora::test::HttpServerResponse::file(r, body, "audio/flac");
    });

    renderers::RendererState registry;
    const auto id = described->id;
    const auto control = described->control_url;
    registry.lock_or_terminate()->renderers[id] = *described;
    NoHalts halts;
    TimerWaiter waiter;
    TransportCommands cmds{registry, halts, nullptr, waiter};
    auto state = [&] { return upnp::upnp_get_transport_info(control).value_or(""); };

    upnp::DidlItem item;
    item.title = "Tone";
    item.protocol_info = "http-get:*:audio/flac:*";
    item.duration_attr = didl_duration_attribute(60);
    item.resource_url = media.url("/a.flac");
    // The page sends the metadata escaped as it goes into the SOAP argument.
    auto s = cmds.set_uri(id, media.url("/a.flac"), escape_didl_text(upnp::build_didl_lite_metadata(item)));
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_NE(state(), "PLAYING");  // loaded, not started
    ASSERT_TRUE(cmds.play(id));
    ASSERT_TRUE(velmora::test::eventually_polled([&] { return state() == "PLAYING"; }));
    // The stream is flowing before the pause.
    ASSERT_TRUE(velmora::test::eventually_polled([&] {
        auto pos = upnp::get_position_info(control);
        return pos && pos->rel_time_ms >= 1000;
    }));
    ASSERT_TRUE(cmds.pause(id));
    ASSERT_TRUE(velmora::test::eventually_polled([&] { return state() == "PAUSED_PLAYBACK"; }));
    // Seeking while paused: only the seek can move the position to 30 s.
    auto sought = cmds.seek(id, 30);
    ASSERT_TRUE(sought) << sought.error().message;
    std::uint64_t rel = 0;
    EXPECT_TRUE(velmora::test::eventually_polled(
        [&] {
            auto pos = upnp::get_position_info(control);
            if (pos) rel = pos->rel_time_ms;
            return pos && pos->rel_time_ms >= 30000;
        },
        milliseconds(60000)))
        << rel;
    EXPECT_LT(rel, 60000u);
    ASSERT_TRUE(cmds.play(id));
    ASSERT_TRUE(velmora::test::eventually_polled([&] { return state() == "PLAYING"; }));
    auto raw = cmds.get_transport_info(id);
    ASSERT_TRUE(raw) << raw.error().message;
    EXPECT_NE(raw->find("<CurrentTransportState>PLAYING</CurrentTransportState>"), std::string::npos);
    EXPECT_NE(raw->find("GetTransportInfoResponse"), std::string::npos);
    ASSERT_TRUE(cmds.stop(id));
    EXPECT_TRUE(velmora::test::eventually_polled([&] { return state() == "STOPPED"; }));
    EXPECT_EQ(halts.halts, 2);
}

struct RecordingPage : core::EventSink {
    std::mutex m;
    std::vector<core::Json> volume_changes;
    void emit(std::string_view event, const core::Json& payload) override {
        std::lock_guard lk(m);
        if (event == "volume-changed") volume_changes.push_back(payload);
    }
    void emit_to(std::string_view, std::string_view event, const core::Json& payload) override {
        emit(event, payload);
    }
    bool saw(std::uint32_t volume) {
        std::lock_guard lk(m);
        for (const auto& p : volume_changes)
            if (p.value("volume", -1) == static_cast<int>(volume)) return true;
        return false;
    }
};

std::size_t count_of(const std::string& text, std::string_view word) {
    std::size_t n = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++n;
    return n;
}

using velmora::test::read_text;

TEST_F(IntegrationTransportNetns, VolumeBurstAndASecondControlPoint) {
    VELMORA_NETNS_OR_SKIP(ns);
    auto started = ns.start_gmediarender({.friendly_name = "Volume"});
    ASSERT_TRUE(started) << started.error();
    auto described = upnp::fetch_device_description(started->description_url);
    ASSERT_TRUE(described) << described.error().message;
    const std::string volume_url = described->volume_url;
    ASSERT_FALSE(volume_url.empty());
    renderers::RendererState registry;
    registry.lock_or_terminate()->renderers[described->id] = *described;

    // A slider's burst: three changes 50 ms apart become one SetVolume with the last.
    // gmediarender logs every volume change it makes as a LastChange event.
    const std::size_t before = count_of(read_text(started->log_path), "<Volume val=");
    upnp::GetVolumeSupport get_volume;
    VolumeCommands volume{registry, get_volume, nullptr};
    for (std::uint32_t v : {21u, 22u, 23u}) {
        volume.schedule_volume_change(described->id, v);
        std::this_thread::sleep_for(milliseconds(50));  // the user's pace, not a wait for a result
    }
    volume.wait_idle();
    EXPECT_EQ(upnp::soap_get_volume(volume_url, get_volume).value_or(0), 23u);
    const std::string log = read_text(started->log_path);
    EXPECT_EQ(count_of(log, "<Volume val=") - before, 1u) << log;
    EXPECT_EQ(count_of(log, "<Volume val=\"23\""), 1u) << log;

    // Another control point turns the volume; the poll tells the page.
    RecordingPage page;
    core::Runtime poll_runtime{"volume-poll-rt", 1, 2};
    devices::PollMonitors monitors{poll_runtime};
    devices::RaatClient raat;
    VolumePollMonitors polls{page, get_volume, monitors,
                             raat, {},         VolumePollTimings{.period = core::Millis{200}}};
    polls.start_getvolume_monitor(described->id, volume_url);
    ASSERT_TRUE(upnp::soap_set_volume(volume_url, 61));
    EXPECT_TRUE(velmora::test::eventually_polled([&] { return page.saw(61); }));
}

}  // namespace
}  // namespace velmora::transport
