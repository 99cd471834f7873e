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
#include "support/checked_url.hpp"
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
    void halt_requested(const std::string&) override {}
    void halt_answered(const std::string&) override {}
    void note_user_pause(const std::string&) override { ++halts; }
    void note_user_stop(const std::string&) override { ++halts; }
    void stop_renderer_monitors(const std::string&) override {}
    void end_listening_session(const std::string&) override {}
};

std::size_t count_of(const std::string& text, std::string_view word) {
    std::size_t n = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++n;
    return n;
}

using velmora::test::read_text;

class IntegrationTransportNetns : public ::testing::Test {
  protected:
    velmora::test::TempEnv env;
};

// Where the renderer asked the media server to start reading, request by request.
class ReadStarts {
  public:
    void note(const velmora::test::HttpServerRequest& r) {
        std::size_t from = 0;
        if (auto range = r.header("range"); range && range->starts_with("bytes="))
            from = std::strtoull(range->c_str() + 6, nullptr, 10);
        std::lock_guard lk(m_);
        starts_.push_back(from);
    }
    void clear() {
        std::lock_guard lk(m_);
        starts_.clear();
    }
    // A read that starts inside [from, to): the renderer fetching from a sought place.
    bool any_between(std::size_t from, std::size_t to) {
        std::lock_guard lk(m_);
        for (auto s : starts_)
            if (s >= from && s < to) return true;
        return false;
    }

  private:
    std::mutex m_;
    std::vector<std::size_t> starts_;
};

TEST_F(IntegrationTransportNetns, DrivesARealRenderer) {
    VELMORA_NETNS_OR_SKIP(ns);
    velmora::test::Renderer started;
    const velmora::test::RendererReportOnFailure report(started);
    renderers::RendererState registry;
    std::string id, control;
    // A fresh renderer for each round: one whose player went wrong is not reused.
    auto start_renderer = [&] {
        if (started.process) started.process->stop();
        auto r = ns.start_gmediarender(
            {.friendly_name = "Transport", .uuid = "6f1c2a9e-0b7d-4c55-9e2a-7a4e5f0b1c23", .realtime = true});
        ASSERT_TRUE(r) << r.error();
        started = *r;
        const auto described = velmora::test::describe(started);
        ASSERT_TRUE(described) << described.error().message;
        id = described->id;
        control = renderers::url_text(described->control_url);
        registry.lock_or_terminate()->renderers[id] = *described;
    };
    auto file = velmora::test::make_audio(
        env.root(), "tone",
        velmora::test::AudioSpec{.format = velmora::test::AudioFormat::Flac, .seconds = 60});
    const auto bytes = velmora::test::read_bytes(file);
    // Declared before the server: its threads may still be answering the
    // renderer when the test ends, and must never outlive the bytes they send.
    const std::string body(bytes.begin(), bytes.end());
    ReadStarts reads;
    velmora::test::HttpServer media(velmora::test::HttpServer::Options{ns.host_address(), 0});
    // Byte ranges: the renderer seeks inside the file.
    media.route("GET", "/a.flac", [&](const velmora::test::HttpServerRequest& r) {
        reads.note(r);
        return velmora::test::HttpServerResponse::file(r, body, "audio/flac");
    });

    NoHalts halts;
    TimerWaiter waiter;
    TransportCommands cmds{registry, halts, nullptr, waiter};
    auto state = [&] { return upnp::upnp_get_transport_info(test::checked_url(control)).value_or(""); };
    auto position = [&] {
        auto pos = upnp::get_position_info(test::checked_url(control));
        return pos ? std::optional(*pos) : std::nullopt;
    };

    upnp::DidlItem item;
    item.title = "Tone";
    item.protocol_info = "http-get:*:audio/flac:*";
    item.duration_attr = didl_duration_attribute(60);
    item.resource_url = media.url("/a.flac");
    auto load_and_start = [&] {
        // The page sends the metadata escaped as it goes into the SOAP argument.
        auto s =
            cmds.set_uri(id, media.url("/a.flac"), escape_didl_text(upnp::build_didl_lite_metadata(item)));
        ASSERT_TRUE(s) << s.error().message;
        EXPECT_NE(state(), "PLAYING");  // loaded, not started
        ASSERT_TRUE(cmds.play(id));
        ASSERT_TRUE(velmora::test::eventually_polled([&] { return state() == "PLAYING"; }));
        // The stream is flowing before the pause.
        ASSERT_TRUE(velmora::test::eventually_polled([&] {
            auto pos = position();
            return pos && pos->rel_time_ms >= 1000;
        }));
    };
    auto pause_and_seek = [&] {
        ASSERT_TRUE(cmds.pause(id));
        ASSERT_TRUE(velmora::test::eventually_polled([&] { return state() == "PAUSED_PLAYBACK"; }));
        reads.clear();
        // Seeking while paused: only the seek can move the position to 30 s.
        auto sought = cmds.seek(id, 30);
        ASSERT_TRUE(sought) << sought.error().message;
        std::uint64_t rel = 0;
        EXPECT_TRUE(velmora::test::eventually_polled([&] {
            auto pos = position();
            if (pos) rel = pos->rel_time_ms;
            return pos && pos->rel_time_ms >= 30000;
        })) << rel;
        EXPECT_LT(rel, 60000u);
        // The renderer only echoes the target while paused; its reading from
        // about the middle of the file shows the seek reached its player.
        EXPECT_TRUE(velmora::test::eventually_polled(
            [&] { return reads.any_between(body.size() / 4, body.size() * 3 / 4); }));
    };

    // Under load gmediarender's HTTP source sometimes ends the stream at once
    // after a seek while paused: on Play it logs End-of-stream and drops the
    // track. Every command was answered OK by then, so that round is the
    // renderer's failure; it is played again on a fresh renderer, a bounded
    // number of times, and all the checks hold for the round that passes.
    auto dropped_track = [&] {
        auto pos = position();
        return state() == "STOPPED" && pos && pos->track_uri.empty();
    };
    int rounds = 0;
    bool resumed = false;
    while (!resumed && rounds < 5) {
        ++rounds;
        ASSERT_NO_FATAL_FAILURE(start_renderer());
        ASSERT_NO_FATAL_FAILURE(load_and_start());
        ASSERT_NO_FATAL_FAILURE(pause_and_seek());
        const auto ended_before = count_of(read_text(started.log_path), "End-of-stream");
        ASSERT_TRUE(cmds.play(id));
        // Playing on from the sought place, not just saying PLAYING.
        ASSERT_TRUE(velmora::test::eventually_polled([&] {
            auto pos = position();
            resumed = state() == "PLAYING" && pos && pos->rel_time_ms >= 31000;
            return resumed || dropped_track();
        }));
        if (!resumed) {
            ASSERT_GT(count_of(read_text(started.log_path), "End-of-stream"), ended_before)
                << "the renderer dropped the track without its player ending the stream";
        }
    }
    ASSERT_TRUE(resumed) << "the renderer dropped the track after every one of " << rounds << " seeks";
    auto raw = cmds.get_transport_info(id);
    ASSERT_TRUE(raw) << raw.error().message;
    EXPECT_NE(raw->find("<CurrentTransportState>PLAYING</CurrentTransportState>"), std::string::npos);
    EXPECT_NE(raw->find("GetTransportInfoResponse"), std::string::npos);
    ASSERT_TRUE(cmds.stop(id));
    EXPECT_TRUE(velmora::test::eventually_polled([&] { return state() == "STOPPED"; }));
    EXPECT_EQ(halts.halts, rounds + 1);  // a pause each round and the stop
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

TEST_F(IntegrationTransportNetns, VolumeBurstAndASecondControlPoint) {
    VELMORA_NETNS_OR_SKIP(ns);
    auto started = ns.start_gmediarender({.friendly_name = "Volume"});
    ASSERT_TRUE(started) << started.error();
    auto described = upnp::fetch_device_description(velmora::test::checked_url(started->description_url));
    ASSERT_TRUE(described) << described.error().message;
    const std::string volume_url = renderers::url_text(described->volume_url);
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
    EXPECT_EQ(upnp::soap_get_volume(test::checked_url(volume_url), get_volume).value_or(0), 23u);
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
    polls.start_getvolume_monitor(described->id, test::checked_url(volume_url));
    ASSERT_TRUE(upnp::soap_set_volume(test::checked_url(volume_url), 61));
    EXPECT_TRUE(velmora::test::eventually_polled([&] { return page.saw(61); }));
}

}  // namespace
}  // namespace velmora::transport
