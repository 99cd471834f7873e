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
#include "support/checked_url.hpp"
#include "support/fake_avtransport.hpp"
#include "support/temp_env.hpp"

namespace velmora::multizone {
namespace {

using velmora::test::FakeAvTransport;

// The proxy as group play sees it. With calibration audio, each member gets
// its own calibration URL, and a member's stream request is when its
// scripted playback began, `request_lead` earlier for the hall.
struct ScriptedStreams final : GroupStreams {
    std::string session_url;  // what a group session registration answers
    // One entry is appended for each registration and nothing clears the list, so a test's check
    // covers every group session made since the fixture was built, across all its cases.
    std::vector<std::uint16_t> ports;
    bool calibration = false;
    std::vector<FakeAvTransport*> renderers;
    std::chrono::milliseconds hall_request_lead{0};
    // Goes into the calibration URL and is never reset, so no two registrations share a URL.
    // stream_requests() looks up starts by URL, and a repeated one would mix starts of different
    // members or cases.
    int calibration_sessions = 0;
    // Deliberately differs from live_port(), so that a session registered on the wrong port shows
    // up in `ports` and the stale-port line has a reason to be logged.
    core::Result<std::uint16_t> state_proxy_port() override { return std::uint16_t{8888}; }
    std::uint16_t live_port() override { return 8889; }
    core::Result<std::optional<std::filesystem::path>> calibration_audio_path() override {
        // A successful result holding an empty optional: having no calibration audio is an
        // ordinary state here, not an error.
        if (!calibration) return std::optional<std::filesystem::path>();
        return std::optional<std::filesystem::path>("/calibration.flac");
    }
    std::string register_multizone_session(const std::string&, const std::string&,
                                           std::uint16_t port) override {
        ports.push_back(port);
        return session_url;
    }
    std::optional<std::string> register_calibration_session(const std::filesystem::path&, const std::string&,
                                                            std::uint16_t) override {
        return "http://127.0.0.1:9/calibration/" + std::to_string(calibration_sessions++);
    }
    std::vector<std::chrono::steady_clock::time_point> stream_requests(const std::string& url) override {
        std::vector<std::chrono::steady_clock::time_point> out;
        // Index 1 is the hall only because the test fills `renderers` as den, hall. The lead is
        // subtracted from its start: with a latency of 1500 ms and a lead of 1500 ms, the hall's
        // request falls where a renderer without latency would have made it, while its playback
        // still starts 1500 ms late.
        for (std::size_t i = 0; i < renderers.size(); ++i)
            for (const auto& s : renderers[i]->playback_starts())
                if (s.uri == url) out.push_back(i == 1 ? s.at - hall_request_lead : s.at);
        return out;
    }
    std::shared_ptr<DriftSender> sender;
    // Taking the sender leaves null behind, so holds_drift_sender() is false until the next put.
    // Putting one hands back the sender it displaces, or null, and the caller then owns that.
    std::shared_ptr<DriftSender> take_drift_sender() override { return std::exchange(sender, nullptr); }
    std::shared_ptr<DriftSender> put_drift_sender(std::shared_ptr<DriftSender> s) override {
        return std::exchange(sender, std::move(s));
    }
    bool holds_drift_sender() override { return sender != nullptr; }
};

struct MemoryFile final : ProfileFile {
    // Reports success and writes nothing; these tests read the offsets from the shared profiles in
    // memory.
    core::Status save(const DeviceSyncProfiles&) override { return {}; }
    std::string utc_timestamp_now() override { return "2026-01-02T03:04:05Z"; }
};

// Two scripted renderers on loopback, "den" and "hall", are entered in a real registry, and the
// group under test reaches them over real HTTP. Only the stream proxy and the profile file are
// replaced by the doubles above.
class GroupPlayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        renderers::allow_loopback_peers_for_tests(true);
        for (auto [id, dev] : {std::pair{"den", &den}, std::pair{"hall", &hall}}) {
            renderers::Renderer r;
            r.id = id;
            r.name = std::string("Room ") + id;
            r.ip = "127.0.0.1";
            r.control_url = velmora::test::record_url(dev->control_url());
            r.volume_url = velmora::test::record_url(dev->volume_url());
            registry.lock_or_terminate()->renderers[id] = r;
            // With an offset stored for both members a start has nothing to measure, which is why
            // the first test sees a single SetAVTransportURI per renderer. The stagger test clears
            // these profiles to get calibration starts.
            profiles->value.profiles[id].offset_ms = 0;
        }
    }
    void TearDown() override { renderers::allow_loopback_peers_for_tests(false); }
    // Runs the coroutine on the runtime's threads and blocks the test thread until it ends. A
    // refused start is recorded as a test failure and gives an empty vector, so callers check the
    // size before going on. Only for starts that should succeed.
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
    // Shared by every group built from peers(), so a test can clear or read the offsets here while
    // a group uses them.
    std::shared_ptr<SharedSyncProfiles> profiles = std::make_shared<SharedSyncProfiles>();
    MemoryFile file;
    ScriptedStreams streams;
    upnp::GetVolumeSupport get_volume;
    transport::VolumeCommands volume{registry, get_volume, nullptr};
    devices::BluesoundClient bluos;
    core::HttpMulti http{"mz-group-http"};
    upnp::AwaitedAvTransportIo avt{http};
    // A function rather than a single value, so that a test can build a second group with other
    // timings on the same registry, streams and profiles.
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
    // Must stay the last member: peers() uses the members above, which have to be constructed
    // before it. Being last, the group is also destroyed first, while the runtime and HTTP client
    // still exist.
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
        // Forgets the requests of the previous case; without this the second case would count two
        // SetAVTransportURI bodies per renderer, not one.
        den.clear();
        hall.clear();
        streams.session_url = c.session_url;
        const auto out = play(req);
        ASSERT_EQ(out.size(), 2u);
        for (auto* dev : {&den, &hall}) {
            // An ASSERT, because the next check indexes the first body.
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

TEST_F(GroupPlayTest, OffsetsAreStaggeredOnlyWhenRepeatedBeyondThePollsPhaseAndBorneOutByStreamRequests) {
    // The hall starts late. When its start-up time is the same at every
    // start and its stream request lags by as much, the stagger helps and is
    // stored. An offset that changes from start to start, lies within the
    // position poll's phase error, or that the hall's stream request does not
    // show (its position clock runs late, not its playback) starts everyone
    // at once.
    using namespace std::chrono_literals;
    auto timings = multizone::test::short_timings();
    // short_timings() waits 600 ms for a position tick, less than the hall's 1500 ms start-up, so
    // the measurement would give up before the hall plays. 3000 ms leaves twice the time needed.
    timings.tick_timeout = core::Millis{3000};
    SyncedMultizoneGroup measured{peers(), timings};
    // The order matters: stream_requests() applies the hall's lead to the second entry.
    streams.renderers = {&den, &hall};
    transport::MultizonePlayRequest req;
    req.renderers = {{"den", std::nullopt}, {"hall", std::nullopt}};
    req.uri = "http://127.0.0.1:9/song.flac";
    req.title = "Song";
    struct Case {
        std::string name;
        // Start-up times for successive starts. The single 1500 ms serves for every start of its
        // case, while {1500ms, 500ms} makes the second calibration start disagree with the first
        // by a second.
        std::vector<std::chrono::milliseconds> hall_latencies;
        bool calibration_audio;
        std::chrono::milliseconds hall_request_lead;
        std::string unused_because;  // empty: staggered
    };
    const Case cases[] = {
        {"the same at every start", {1500ms}, true, 0ms, ""},
        {"changing from start to start",
         {1500ms, 500ms},
         true,
         0ms,
         "the second start did not repeat the offsets"},
        {"within the poll's phase error",
         {10ms},
         true,
         0ms,
         "offsets within the position poll's phase error"},
        {"a position clock late, not the playback",
         {1500ms},
         true,
         1500ms,
         "offsets not borne out by the stream requests ("},
        {"no calibration streams",
         {1500ms},
         false,
         0ms,
         "no stream request from 'Room den' to bear out its offset"},
    };
    for (const auto& c : cases) {
        den.clear();
        hall.clear();
        // The captured log keeps growing over the cases. Remembering its length lets each case
        // search only its own lines; otherwise "playing without sync" from an earlier case would
        // satisfy a later one.
        const auto log_before = velmora::test::captured_text_log().size();
        den.play_with_latencies({0ms});
        hall.play_with_latencies(c.hall_latencies);
        streams.calibration = c.calibration_audio;
        streams.hall_request_lead = c.hall_request_lead;
        // The staggered case stores offsets, and they would spare the next case its measurement.
        // Clearing also makes the later emptiness check speak for this case alone.
        profiles->value.profiles.clear();
        auto r =
            boost::asio::co_spawn(runtime.io(), measured.multizone_play(req), boost::asio::use_future).get();
        ASSERT_TRUE(r) << r.error().message;
        const bool staggered = c.unused_because.empty();
        // Two calibration starts (one when the first is unusable), then the song.
        const std::size_t plays = c.unused_because.starts_with("the second") || staggered ? 3u : 2u;
        // An ASSERT, since the staggered case reads the third arrival below: indices 0 and 1 are
        // the calibration starts, 2 is the song.
        ASSERT_EQ(hall.arrivals("Play").size(), plays) << c.name;
        ASSERT_EQ(den.arrivals("Play").size(), plays) << c.name;
        EXPECT_EQ(!profiles->value.profiles.empty(), staggered) << c.name;
        const auto log = velmora::test::captured_text_log().substr(log_before);
        if (!staggered) {
            // The expected text is only the beginning of the reason. The stream request case stops
            // at an opening bracket, so the details logged after it are left unchecked.
            EXPECT_NE(log.find("[Sync] MEASURE: " + c.unused_because), std::string::npos) << c.name << log;
            EXPECT_NE(log.find(" — playing without sync"), std::string::npos) << c.name;
            continue;
        }
        // Staggered, the late member is commanded first.
        EXPECT_LT(hall.arrivals("Play")[2], den.arrivals("Play")[2]) << c.name;
        const auto offset = profiles->value.profiles.at("hall").offset_ms;
        // The scripted latency is 1500 ms; the 500 ms either way absorbs polling and scheduling
        // jitter.
        EXPECT_GT(offset, 1000) << offset;
        EXPECT_LT(offset, 2000) << offset;
        // The member that starts first is the zero point, and the other offsets count from it.
        EXPECT_EQ(profiles->value.profiles.at("den").offset_ms, 0);
        // Each member fetched its own calibration stream.
        EXPECT_NE(den.bodies("SetAVTransportURI")[0], hall.bodies("SetAVTransportURI")[0]);
    }
    measured.stop();
}

TEST_F(GroupPlayTest, AnEmptyGroupIsRefusedAfterTheStartLines) {
    transport::MultizonePlayRequest req;
    req.uri = "http://127.0.0.1:9/song.flac";
    // Spawned directly because play() would record the refusal as a failure.
    auto r = boost::asio::co_spawn(runtime.io(), group.multizone_play(req), boost::asio::use_future).get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "No renderers provided");
    EXPECT_TRUE(streams.ports.empty());  // no member address, no session
    EXPECT_NE(velmora::test::captured_text_log().find("[Multizone] START: 0 zones, format_id=0"),
              std::string::npos);
}

}  // namespace
}  // namespace velmora::multizone
