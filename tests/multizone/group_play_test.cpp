// The group start's use of the stream proxy: one session for the whole
// group on the live port, and the page's URI when no session URL could be
// made; an empty request is refused after the start lines.
#include "multizone/group_play.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/http_multi.hpp"
#include "core/runtime.hpp"
#include "group_rig.hpp"
#include "renderers/peer_policy.hpp"
#include "support/captured_log.hpp"
#include "support/fake_avtransport.hpp"
#include "support/temp_env.hpp"

namespace velmora::multizone {
namespace {

using velmora::test::FakeAvTransport;

struct ScriptedStreams final : GroupStreams {
    std::string session_url;  // what a group session registration answers
    std::vector<std::uint16_t> ports;
    core::Result<std::uint16_t> state_proxy_port() override { return std::uint16_t{8888}; }
    std::uint16_t live_port() override { return 8889; }
    core::Result<std::optional<std::filesystem::path>> calibration_audio_path() override {
        return std::optional<std::filesystem::path>();
    }
    std::string register_multizone_session(const std::string&, const std::string&,
                                           std::uint16_t port) override {
        ports.push_back(port);
        return session_url;
    }
    std::optional<std::string> register_calibration_session(const std::filesystem::path&, const std::string&,
                                                            std::uint16_t) override {
        return std::nullopt;
    }
    std::shared_ptr<DriftSender> sender;
    std::shared_ptr<DriftSender> take_drift_sender() override { return std::exchange(sender, nullptr); }
    std::shared_ptr<DriftSender> put_drift_sender(std::shared_ptr<DriftSender> s) override {
        return std::exchange(sender, std::move(s));
    }
    bool holds_drift_sender() override { return sender != nullptr; }
};

struct MemoryFile final : ProfileFile {
    core::Status save(const DeviceSyncProfiles&) override { return {}; }
    std::string utc_timestamp_now() override { return "2026-01-02T03:04:05Z"; }
};

class GroupPlayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        renderers::allow_loopback_peers_for_tests(true);
        for (auto [id, dev] : {std::pair{"den", &den}, std::pair{"hall", &hall}}) {
            renderers::Renderer r;
            r.id = id;
            r.name = std::string("Room ") + id;
            r.ip = "127.0.0.1";
            r.control_url = dev->control_url();
            r.volume_url = dev->volume_url();
            registry.lock_or_terminate()->renderers[id] = r;
            profiles->value.profiles[id].offset_ms = 0;
        }
    }
    void TearDown() override { renderers::allow_loopback_peers_for_tests(false); }
    std::vector<transport::MultizoneMemberResult> play(transport::MultizonePlayRequest req) {
        auto r =
            boost::asio::co_spawn(runtime.io(), group.multizone_play(std::move(req)), boost::asio::use_future)
                .get();
        EXPECT_TRUE(r) << r.error().message;
        return r ? *r : std::vector<transport::MultizoneMemberResult>{};
    }

    velmora::test::TempEnv env;
    FakeAvTransport den, hall;
    core::Runtime runtime{"mz-group-rt", 2, 2};
    renderers::RendererState registry;
    std::shared_ptr<SharedSyncProfiles> profiles = std::make_shared<SharedSyncProfiles>();
    MemoryFile file;
    ScriptedStreams streams;
    upnp::GetVolumeSupport get_volume;
    transport::VolumeCommands volume{registry, get_volume, nullptr};
    devices::BluesoundClient bluos;
    core::HttpMulti http{"mz-group-http"};
    upnp::AwaitedAvTransportIo avt{http};
    GroupPeers peers() {
        return {.registry = registry,
                .profiles = profiles,
                .profile_file = file,
                .streams = streams,
                .volume = volume,
                .bluos = bluos,
                .runtime = runtime,
                .avtransport = avt};
    }
    SyncedMultizoneGroup group{peers()};
};

TEST_F(GroupPlayTest, MembersGetTheGroupSessionOrThePagesUriWhenNoSessionUrlWasMade) {
    transport::MultizonePlayRequest req;
    req.renderers = {{"den", std::nullopt}, {"hall", std::nullopt}};
    req.uri = "http://127.0.0.1:9/song.flac";
    req.title = "Song";
    struct Case {
        std::string session_url;
        std::string sent;
    };
    const Case cases[] = {
        {"http://10.0.0.2:8889/stream/abc/sig", "http://10.0.0.2:8889/stream/abc/sig"},
        {"", "http://127.0.0.1:9/song.flac"},
    };
    for (const auto& c : cases) {
        den.clear();
        hall.clear();
        streams.session_url = c.session_url;
        const auto out = play(req);
        ASSERT_EQ(out.size(), 2u);
        for (auto* dev : {&den, &hall}) {
            ASSERT_EQ(dev->bodies("SetAVTransportURI").size(), 1u);
            EXPECT_NE(dev->bodies("SetAVTransportURI")[0].find("<CurrentURI>" + c.sent + "</CurrentURI>"),
                      std::string::npos)
                << c.sent;
        }
    }
    // The live port, not the application state's stale one.
    EXPECT_EQ(streams.ports, (std::vector<std::uint16_t>{8889, 8889}));
    EXPECT_NE(velmora::test::captured_text_log().find(
                  "[Proxy] AppState proxy_port 8888 stale — using live bound port 8889"),
              std::string::npos);
    group.stop();
    EXPECT_FALSE(group.drift_monitor_running());
}

TEST_F(GroupPlayTest, OffsetsAreStaggeredOnlyWhenTheSecondCalibrationRepeatsThem) {
    // The hall starts 1.5 s late. When its start-up time is the same at every
    // start the stagger helps and is stored; when it changes from start to
    // start no figure fits the next one, and everyone starts at once.
    using namespace std::chrono_literals;
    auto timings = multizone::test::short_timings();
    timings.tick_timeout = core::Millis{3000};
    SyncedMultizoneGroup measured{peers(), timings};
    transport::MultizonePlayRequest req;
    req.renderers = {{"den", std::nullopt}, {"hall", std::nullopt}};
    req.uri = "http://127.0.0.1:9/song.flac";
    req.title = "Song";
    struct Case {
        std::string name;
        std::vector<std::chrono::milliseconds> hall_latencies;
        bool staggered;
    };
    const Case cases[] = {
        {"the same at every start", {1500ms}, true},
        {"changing from start to start", {1500ms, 500ms}, false},
    };
    for (const auto& c : cases) {
        den.clear();
        hall.clear();
        den.play_with_latencies({0ms});
        hall.play_with_latencies(c.hall_latencies);
        profiles->value.profiles.clear();
        auto r =
            boost::asio::co_spawn(runtime.io(), measured.multizone_play(req), boost::asio::use_future).get();
        ASSERT_TRUE(r) << r.error().message;
        // Two calibration starts, then the song.
        ASSERT_EQ(hall.arrivals("Play").size(), 3u) << c.name;
        ASSERT_EQ(den.arrivals("Play").size(), 3u) << c.name;
        EXPECT_EQ(!profiles->value.profiles.empty(), c.staggered) << c.name;
        if (!c.staggered) continue;
        // Staggered, the late member is commanded first.
        EXPECT_LT(hall.arrivals("Play")[2], den.arrivals("Play")[2]) << c.name;
        const auto offset = profiles->value.profiles.at("hall").offset_ms;
        EXPECT_GT(offset, 1000) << offset;
        EXPECT_LT(offset, 2000) << offset;
        EXPECT_EQ(profiles->value.profiles.at("den").offset_ms, 0);
    }
    const auto log = velmora::test::captured_text_log();
    EXPECT_NE(log.find("[Sync] MEASURE: offset of 'Room hall' not repeated ("), std::string::npos);
    EXPECT_NE(log.find("[Sync] MEASURE: the second start did not repeat the offsets — playing without sync"),
              std::string::npos);
    measured.stop();
}

TEST_F(GroupPlayTest, AnEmptyGroupIsRefusedAfterTheStartLines) {
    transport::MultizonePlayRequest req;
    req.uri = "http://127.0.0.1:9/song.flac";
    auto r = boost::asio::co_spawn(runtime.io(), group.multizone_play(req), boost::asio::use_future).get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "No renderers provided");
    EXPECT_TRUE(streams.ports.empty());  // no member address, no session
    EXPECT_NE(velmora::test::captured_text_log().find("[Multizone] START: 0 zones, format_id=0"),
              std::string::npos);
}

}  // namespace
}  // namespace velmora::multizone
