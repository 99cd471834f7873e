// The play_uri command body: duplicates, the zone switch, the attempt
// schedule, the watcher it starts and the seek after start.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "playback/fakes.hpp"
#include "playback/playback_engine.hpp"
#include "playback/uri_playback.hpp"
#include "renderers/peer_policy.hpp"
#include "support/captured_log.hpp"
#include "support/checked_url.hpp"
#include "support/fake_avtransport.hpp"
#include "support/fake_openhome.hpp"

namespace velmora::playback {
namespace {

using std::chrono::milliseconds;

// Runs play_uri against fakes that record every call, from the lookup of the renderer record
// through the family's own way of playing to retries, the transport monitor and the start seek.
// The registry is shared by the fixture, the engine and the playback object, so a test changes a
// record there and reads the active renderer back from it. Call logs and recorded pauses pile up
// within a test, which is why loops clear them or compare growth. A derived fixture swaps the fake
// control for the real one and talks to scripted devices on loopback.
struct UriPlaybackTest : ::testing::Test {
    renderers::RendererState registry;
    test::FakePage page;
    test::FakeRegistrar proxy;
    test::FakeControl control;
    test::FakeStore store;
    RealSteadyClock engine_clock;
    test::FakeClock clock;  // play_uri's own pauses
    // Member order matters here: the engine is built from the members above it, and playback below
    // is built from the engine.
    PlaybackEngine engine{{.registry = registry,
                           .page = page,
                           .proxy = proxy,
                           .control = control,
                           .store = store,
                           .clock = engine_clock}};
    test::FakeBluesound bluesound;
    test::FakeExclusiveOutput exclusive;
    test::FakeFieldReport report;
    test::FakeProbes probes;
    UriPlayback playback{registry, engine, control, probes, proxy, clock, {&bluesound, &exclusive}, &report};

    // Counts only the Play entries, because the fake logs Clear and Seek calls in the same list.
    std::size_t bluesound_plays() {
        return std::count_if(bluesound.calls.begin(), bluesound.calls.end(),
                             [](auto& c) { return c.starts_with("Play "); });
    }

    void add(const std::string& id, std::string transport, std::string control_url = {}) {
        renderers::Renderer r;
        r.id = id;
        r.name = id;
        r.ip = "192.0.2." + std::to_string(registry.lock_or_terminate()->renderers.size() + 10);
        r.transport_type = renderers::TransportType::from_text(std::move(transport));
        r.control_url = velmora::test::record_url(std::move(control_url));
        registry.lock_or_terminate()->renderers[id] = r;
    }
    PlayUriRequest request(std::string id, std::string uri) {
        // Filled by position, so a reordering of the fields in PlayUriRequest would shift these
        // values. No start position is set; tests that want a seek assign start_seconds
        // themselves.
        return PlayUriRequest{std::move(id), std::move(uri), "T",         "A", "B", 6,
                              200,           std::nullopt,   std::nullopt};
    }
};

TEST_F(UriPlaybackTest, RequestLevelFailuresRetryAfter500And1500Ms) {
    add("blu", "bluesound");
    bluesound.on_play = [](const std::string&) {
        return core::Status(core::fail("error sending request", "send"));
    };
    auto r = playback.play_uri(request("blu", "http://h/a.flac"));
    ASSERT_FALSE(r);
    // One first attempt plus two retries. The pauses lie between attempts, so there are two of
    // them and none after the last failure.
    EXPECT_EQ(bluesound_plays(), 3u);
    EXPECT_EQ(clock.slept(), (std::vector<core::Millis>{milliseconds(500), milliseconds(1500)}));
    // The code decides: reworded, a connect failure still retries; a
    // fault, or a request-level text without its code, does not.
    const struct {
        core::Error error;
        std::size_t plays;
    } cases[] = {
        {{"the player did not pick up", "connect"}, 3},
        {{"UPnP error: 714", "upnp_714"}, 1},
        {{"error sending request", ""}, 1},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The count runs over the whole log: without this the first case would see 3 + 3 = 6
        // plays.
        bluesound.calls.clear();
        bluesound.on_play = [&](const std::string&) { return core::Status(std::unexpected(c.error)); };
        EXPECT_FALSE(playback.play_uri(request("blu", fmt::format("http://h/{}.flac", ++n))));
        EXPECT_EQ(bluesound_plays(), c.plays) << c.error.message;
    }
}

TEST_F(UriPlaybackTest, DuplicatesWhileAPlayIsInFlight) {
    add("blu", "bluesound");
    std::optional<core::Status> same, other;
    bluesound.on_play = [&](const std::string& uri) {
        // Calls play_uri again from inside the player's Play, so the outer request is certain to
        // be in flight without a second thread. This also requires that play_uri holds no lock the
        // inner call needs while it drives the device. The test on same keeps the replay of this
        // URI at the end from starting the inner requests again.
        if (uri == "http://h/a.flac" && !same) {
            same = playback.play_uri(request("blu", "http://h/a.flac"));
            other = playback.play_uri(request("blu", "http://h/next.flac"));
        }
        return core::Status{};
    };
    ASSERT_TRUE(playback.play_uri(request("blu", "http://h/a.flac")));
    ASSERT_TRUE(same && other);
    EXPECT_TRUE(*same);    // the identical request is dropped as done
    ASSERT_FALSE(*other);  // a skip is not lost silently
    EXPECT_EQ(other->error().message,
              "play_uri: another play is starting on blu — this request was not started");
    // Only the outer request reached the player; neither inner one did.
    EXPECT_EQ(bluesound_plays(), 1u);
    // Nothing stays in flight: the same URI plays again at once.
    EXPECT_TRUE(playback.play_uri(request("blu", "http://h/a.flac")));
    EXPECT_EQ(bluesound_plays(), 2u);
}

TEST_F(UriPlaybackTest, ZoneSwitchStopsThePreviousRendererOnly) {
    add("a", "upnp", "http://192.0.2.10/AVT");
    add("blu", "bluesound");
    // Makes "a" the active renderer, which turns the first play on "blu" into a zone switch.
    registry.lock_or_terminate()->active_renderer_id = "a";
    ASSERT_TRUE(playback.play_uri(request("blu", "http://h/a.flac")));
    EXPECT_EQ(std::count(control.calls.begin(), control.calls.end(), "Stop http://192.0.2.10/AVT"), 1);
    EXPECT_EQ(registry.lock_or_terminate()->active_renderer_id, "blu");
    // "blu" is active by now, so the second play is no switch and must send no Stop. Clearing the
    // log keeps the first Stop out of that check.
    control.calls.clear();
    ASSERT_TRUE(playback.play_uri(request("blu", "http://h/b.flac")));
    EXPECT_TRUE(std::none_of(control.calls.begin(), control.calls.end(),
                             [](auto& c) { return c.starts_with("Stop"); }));
    // The exclusive output is stopped on each of the two plays, whether or not the zone changes.
    EXPECT_EQ(exclusive.calls, (std::vector<std::string>{"exclusive_stop", "exclusive_stop"}));
    // The previous renderer's listening time was closed once, at the switch.
    EXPECT_EQ(std::count(report.log.begin(), report.log.end(), "close a"), 1);
}

TEST_F(UriPlaybackTest, PoisonedStateFailsAZoneSwitchButNotAPlayThatStarted) {
    add("a", "upnp", "http://192.0.2.10/AVT");
    add("blu", "bluesound", "http://192.0.2.11/AVT");
    bluesound.on_play = [&](const std::string&) {
        try {
            auto t = registry.lock_or_terminate();
            // Thrown while the guard is alive, so unwinding releases the lock with the state
            // marked as poisoned. This happens inside Play: the steps before it still found the
            // state usable, and the ones after it do not.
            throw std::runtime_error("a holder failed");
        } catch (const std::runtime_error&) {
        }
        return core::Status{};
    };
    auto r = playback.play_uri(request("blu", "http://h/a.flac"));
    // The device has already started, so reporting an error would be untrue. The play succeeds,
    // and the monitor that could not be started is only logged.
    ASSERT_TRUE(r) << "the renderer plays: " << r.error().message;
    EXPECT_FALSE(engine.monitors().has_transport_monitor("blu"));
    EXPECT_NE(velmora::test::captured_text_log().find(
                  "play_uri: blu plays but the state lock is poisoned — transport monitor not started"),
              std::string::npos);
    // A zone switch needs the state: the next play fails before any device is addressed.
    bluesound.calls.clear();
    r = playback.play_uri(request("a", "http://h/b.flac"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "poisoned lock: another task failed inside");
    EXPECT_TRUE(bluesound.calls.empty());
}

// The start-position seek waits until the renderer's position moves (one
// still prerolling ignores a seek), and goes out anyway after 2.8 s.
TEST_F(UriPlaybackTest, StartPositionSeekWaitsForThePositionToMove) {
    // Each case scripts the positions read after the start and the number of 100 ms pauses
    // expected before the seek. A position already at 7250 needs none; 0, 0, 1000 needs two; a
    // failed read counts as not moving. A position stuck at 0 uses up all 28 pauses, 28 x 100 =
    // 2800 ms, and then the seek goes out regardless.
    struct Case {
        std::vector<core::Result<std::uint64_t>> rel_times;  // the last one repeats
        std::size_t pauses;
    } cases[] = {
        {{7250}, 0},
        {{0, 0, 1000}, 2},
        {{core::fail("read failed"), 0, 500}, 2},
        {{0}, 28},
    };
    add("r", "upnp", "http://192.0.2.10/AVT");
    for (const auto& c : cases) {
        control.calls.clear();
        control.positions.clear();
        for (const auto& t : c.rel_times) {
            if (!t) {
                // Passes the scripted failure on as a failed read instead of a position.
                control.positions.push_back(std::unexpected(t.error()));
                continue;
            }
            upnp::PositionInfo p;
            p.rel_time_ms = *t;
            control.positions.push_back(p);
        }
        // The fake clock keeps the pauses of earlier cases, so only the growth from here belongs
        // to this play.
        const auto slept_before = clock.slept().size();
        auto req = request("r", fmt::format("http://h/{}.flac", c.pauses));
        // 3661 s is one hour, one minute and one second, the 01:01:01 looked for below.
        req.start_seconds = 3661;
        auto r = playback.play_uri(req);
        ASSERT_TRUE(r) << r.error().message;
        const auto slept = clock.slept();
        ASSERT_EQ(slept.size() - slept_before, c.pauses);
        for (auto it = slept.begin() + slept_before; it != slept.end(); ++it)
            EXPECT_EQ(*it, milliseconds(100));
        const auto seek = std::find(control.calls.begin(), control.calls.end(), "Seek 01:01:01");
        ASSERT_NE(seek, control.calls.end());
        // The position is read before each pause and once more after the last, hence pauses + 1:
        // for 0, 0, 1000 that is three reads around two pauses. Only reads logged ahead of the
        // seek are counted.
        EXPECT_EQ(std::count(control.calls.begin(), seek, "GetPositionInfo"),
                  static_cast<std::ptrdiff_t>(c.pauses + 1));
    }
}

// The play carries the record it started with, but reads it again after the
// strategies: a control URL they refreshed is where the start seek goes.
TEST_F(UriPlaybackTest, StartSeekGoesToTheControlUrlTheStrategiesLeft) {
    add("r", "upnp", "http://192.0.2.10/AVT");
    // Changes the record while the play is under way, as a strategy that finds a new control URL
    // would.
    control.on_set_uri = [&] {
        registry.lock_or_terminate()->renderers["r"].control_url =
            velmora::test::record_url("http://192.0.2.10/AVT2");
    };
    upnp::PositionInfo moving;
    // A position that has already moved lets the seek go out at the first read.
    moving.rel_time_ms = 7250;
    control.positions.push_back(moving);
    auto req = request("r", "http://h/a.flac");
    req.start_seconds = 3661;
    auto r = playback.play_uri(req);
    ASSERT_TRUE(r) << r.error().message;
    // A seek sent with the record as it was at the start would show the address ending in AVT
    // instead.
    EXPECT_EQ(control.seek_urls, (std::vector<std::string>{"http://192.0.2.10/AVT2"}));
}

TEST_F(UriPlaybackTest, UnknownRendererFailsWithoutTouchingADevice) {
    auto r = playback.play_uri(request("ghost", "http://h/a.flac"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Renderer ghost not found");
    EXPECT_TRUE(control.calls.empty());
}

TEST(SeekTarget, TwoDigitFields) {
    EXPECT_EQ(seek_target(2), "00:00:02");
    EXPECT_EQ(seek_target(90), "00:01:30");
    EXPECT_EQ(seek_target(3661), "01:01:01");
    // Two digits are a minimum, not a limit: 360000 / 3600 = 100 hours, and the hours neither wrap
    // at 24 nor get cut.
    EXPECT_EQ(seek_target(360000), "100:00:00");
}

// Against a scripted AVTransport renderer on loopback, through the strategy engine.
class IntegrationUriPlayback : public UriPlaybackTest {
  protected:
    // The fixture's engine talks to the fake control; this one to the renderer.
    UpnpRendererControl real;
    // Shares the registry, page, proxy and store with the fixture's engine, so add and the page
    // checks work for both. Monitors are asked of the engine that played, so these tests must
    // query real_engine, not engine.
    PlaybackEngine real_engine{{.registry = registry,
                                .page = page,
                                .proxy = proxy,
                                .control = real,
                                .store = store,
                                .clock = engine_clock}};
    UriPlayback uri{registry, real_engine, real, probes, proxy, clock, {&bluesound, &exclusive}, nullptr};

    // The scripted devices listen on loopback, which is otherwise refused as a peer. The switch is
    // not held by the fixture, so TearDown has to turn it off again or later tests could run with
    // it on.
    void SetUp() override { renderers::allow_loopback_peers_for_tests(true); }
    void TearDown() override { renderers::allow_loopback_peers_for_tests(false); }
};

TEST_F(IntegrationUriPlayback, RequestLevelFailuresOfAScriptedRendererRetryAfter500And1500Ms) {
    velmora::test::FakeOpenHome dev;
    dev.drop_next("DeleteAll");  // the first two attempts get no answer at all
    dev.drop_next("DeleteAll");
    add("oh", "openhome");
    registry.lock_or_terminate()->renderers["oh"].openhome_playlist_url =
        velmora::test::record_url(dev.control_url());
    // A stream on the renderer's network (a loopback one is refused for it).
    auto r = uri.play_uri(request("oh", "http://192.0.2.1:9/a.flac"));
    ASSERT_TRUE(r) << r.error().message;
    // Each attempt starts over from DeleteAll. The first two die there, and only the third goes on
    // to insert the track, select it and play.
    EXPECT_EQ(dev.actions(),
              (std::vector<std::string>{"DeleteAll", "DeleteAll", "DeleteAll", "Insert", "SeekId", "Play"}));
    // Attempt 1 at once, attempt 2 500 ms after its failure, attempt 3 1500 ms after that.
    EXPECT_EQ(clock.slept(), (std::vector<core::Millis>{milliseconds(500), milliseconds(1500)}));
    const auto log = velmora::test::captured_text_log();
    // Attempts are numbered from 1 in the log, and only the two failures lead to a retry line.
    for (int n : {1, 2})
        EXPECT_NE(log.find(fmt::format(
                      "play_uri: transient failure attempt {} for oh — retrying: OpenHome playback "
                      "failed: error sending request",
                      n)),
                  std::string::npos)
            << n;
}

// A family this program does not know is refused at once, not taken for
// UPnP: its AVTransport endpoint is never addressed, not even to stop it
// when another renderer takes over.
TEST_F(IntegrationUriPlayback, UnknownFamilyIsRefusedAndNeverDrivenAsUpnp) {
    velmora::test::FakeAvTransport dev;
    // The record gets a working AVTransport address on purpose: if the family were driven as UPnP
    // after all, the device would log the action.
    add("odd", "sonos-s2", dev.control_url());
    // Replaces the 192.0.2.x address from add with the one the scripted device really has.
    registry.lock_or_terminate()->renderers["odd"].ip = "127.0.0.1";
    auto r = uri.play_uri(request("odd", "http://127.0.0.1:9/a.flac"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, renderers::kUnknownRendererFamily);
    EXPECT_EQ(r.error().message,
              "Renderer 'odd' has transport type 'sonos-s2', which this version cannot drive");
    EXPECT_TRUE(clock.slept().empty());  // a refusal is not retried
    EXPECT_FALSE(real_engine.monitors().has_transport_monitor("odd"));
    // Makes the unknown renderer the one being left, so the next play would have to stop it if it
    // were treated as UPnP.
    registry.lock_or_terminate()->active_renderer_id = "odd";
    add("blu", "bluesound");
    ASSERT_TRUE(uri.play_uri(request("blu", "http://h/a.flac")));
    EXPECT_EQ(bluesound_plays(), 1u);
    EXPECT_TRUE(dev.actions().empty());
    // The record keeps the text it came with.
    EXPECT_EQ(registry.lock_or_terminate()->renderers["odd"].transport_type.text(), "sonos-s2");
}

TEST_F(IntegrationUriPlayback, PlaysSeeksAndStartsTheMonitor) {
    velmora::test::FakeAvTransport dev;
    dev.set_states({"STOPPED"});
    // The device reports STOPPED until it receives Play and PLAYING from then on, so the start can
    // be observed.
    dev.on_action("Play", {"PLAYING"});
    add("r", "upnp", dev.control_url());
    registry.lock_or_terminate()->renderers["r"].ip = "127.0.0.1";
    auto req = request("r", "http://127.0.0.1:9/a.flac");
    req.start_seconds = 3661;
    auto r = uri.play_uri(req);
    ASSERT_TRUE(r) << r.error().message;
    const auto seeks = dev.bodies("Seek");
    ASSERT_EQ(seeks.size(), 1u);
    EXPECT_NE(seeks[0].find("<Target>01:01:01</Target>"), std::string::npos);
    EXPECT_TRUE(real_engine.monitors().has_transport_monitor("r"));
    EXPECT_EQ(registry.lock_or_terminate()->active_renderer_id, "r");
    // The strategy that worked is remembered under the renderer's id. It is stored as JSON text,
    // so the quotes are part of the value.
    EXPECT_EQ(store.stored,
              (std::vector<std::pair<std::string, std::string>>{{"r", "\"FullMetadataProxied\""}}));
}

}  // namespace
}  // namespace velmora::playback

namespace velmora::playback {
namespace {

TEST_F(UriPlaybackTest, OpenHomeOnlyRendererPlaysItsPlaylistThroughTheProxyForHttps) {
    add("oh", "openhome");
    registry.lock_or_terminate()->renderers["oh"].openhome_playlist_url =
        velmora::test::record_url("http://192.0.2.10/Playlist");
    // A non-zero port stands for a running proxy; it reappears in the stream address handed to the
    // playlist below.
    proxy.live = 8888;
    auto req = request("oh", "https://cdn.example/a.flac");
    req.start_seconds = 30;
    auto r = playback.play_uri(req);
    ASSERT_FALSE(r);  // the fake playlist answers 501
    EXPECT_EQ(r.error().message, "OpenHome playback failed: SOAP error 501: Not Implemented");
    EXPECT_EQ(proxy.calls, (std::vector<std::string>{"register https://cdn.example/a.flac"}));
    // The renderer is given the proxy's LAN address, with its own IP in the query, in place of the
    // https one. A count of 1 also shows that the SOAP error was not retried.
    EXPECT_EQ(std::count(control.calls.begin(), control.calls.end(),
                         "OpenHome http://192.0.2.1:8888/stream/abc?ip=192.0.2.10"),
              1);
    // The request asked for a start at 30 s, but a play that failed sends no seek.
    EXPECT_EQ(std::count(control.calls.begin(), control.calls.end(), "OpenHomeSeek 30"), 0);
}

}  // namespace
}  // namespace velmora::playback

namespace velmora::playback {
namespace {

TEST_F(UriPlaybackTest, OpenHomeRendererGetsItsOwnTunnelsLocalFilesOverTheLan) {
    add("oh", "openhome");
    const std::string ip = registry.lock_or_terminate()->renderers["oh"].ip;
    registry.lock_or_terminate()->renderers["oh"].openhome_playlist_url =
        velmora::test::record_url("http://192.0.2.10/Playlist");
    // Replaces the fake playlist's standing 501 answer with success, so every case below can
    // complete.
    control.openhome_result = {};
    // The key is the path segment after /stream/ in an address, so /stream/file7/t/1 leads to this
    // local file and /stream/net8/t/1 to a network source.
    proxy.sessions["file7"] = proxy::ProxySession{.source_url = "file:///music/a.flac"};
    proxy.sessions["net8"] = proxy::ProxySession{.source_url = "https://cdn.example/b.flac"};
    const std::string tunnel = "https://me.tunnel.example";
    struct Case {
        std::optional<std::string> tunnel;
        std::uint16_t port;
        std::string uri;
        std::vector<std::string> proxy_calls;
        std::string handed;
    };
    const std::string lan_file = "http://192.0.2.1:8888/stream/file1/tok/1?ip=" + ip;
    const std::string lan_net = "http://192.0.2.1:8888/stream/abc?ip=" + ip;
    // A plain http address passes unchanged, and so does a tunnel address while no proxy is live
    // (port 0). With a live proxy, a tunnel address backed by a local file is registered as that
    // file and served over the LAN. One backed by a network source is registered by its tunnel
    // address instead. With no tunnel known, even the file7 address is handled like any other
    // https address.
    for (const auto& c : std::vector<Case>{
             {tunnel, 8888, "http://h/a.flac", {}, "http://h/a.flac"},
             {tunnel, 0, tunnel + "/stream/file7/t/1", {}, tunnel + "/stream/file7/t/1"},
             {tunnel, 8888, tunnel + "/stream/file7/t/1", {"register file /music/a.flac"}, lan_file},
             {tunnel,
              8888,
              tunnel + "/stream/net8/t/1",
              {"register " + tunnel + "/stream/net8/t/1"},
              lan_net},
             {std::nullopt,
              8888,
              tunnel + "/stream/file7/t/1",
              {"register " + tunnel + "/stream/file7/t/1"},
              lan_net},
         }) {
        proxy.calls.clear();
        control.calls.clear();
        proxy.tunnel = c.tunnel;
        proxy.live = c.port;
        ASSERT_TRUE(playback.play_uri(request("oh", c.uri)));
        EXPECT_EQ(proxy.calls, c.proxy_calls) << c.uri;
        // Compares the whole log, so a second attempt or a stray command would fail the case too.
        EXPECT_EQ(control.calls, std::vector<std::string>{"OpenHome " + c.handed}) << c.uri;
    }
}

TEST_F(UriPlaybackTest, BluesoundPlayerGetsThePagesUrlUnchanged) {
    add("blu", "bluesound");
    const std::string ip = registry.lock_or_terminate()->renderers["blu"].ip;
    // The queue clear fails in all the cases below, and Play must still follow it.
    bluesound.clear_result = core::fail("Bluesound HTTP GET failed: timeout");
    proxy.live = 8888;
    struct Case {
        std::optional<std::uint32_t> start;
        std::vector<std::string> calls;
    };
    const std::string uri = "https://streaming.example/a.flac?sig=x";
    // A start position below 2 s is not worth a seek: 1 gives the same calls as no position at
    // all, and 2 adds the Seek.
    for (const auto& c : std::vector<Case>{
             {std::nullopt, {"Clear " + ip, "Play " + ip + " " + uri + " T"}},
             {1, {"Clear " + ip, "Play " + ip + " " + uri + " T"}},
             {2, {"Clear " + ip, "Play " + ip + " " + uri + " T", "Seek " + ip + " 2"}},
         }) {
        bluesound.calls.clear();
        auto req = request("blu", uri);
        req.start_seconds = c.start;
        auto r = playback.play_uri(req);
        ASSERT_TRUE(r) << "a failed queue clear or seek does not fail the play: " << r.error().message;
        EXPECT_EQ(bluesound.calls, c.calls);
    }
    // The proxy is live and the address is https, so an empty log shows that this family bypasses
    // the proxy by rule and not for lack of one.
    EXPECT_TRUE(proxy.calls.empty()) << "no proxy session for a BluOS player";
    EXPECT_TRUE(control.calls.empty());
    EXPECT_EQ(registry.lock_or_terminate()->active_renderer_id, "blu");
}

TEST_F(UriPlaybackTest, LocalNativeRendererPlaysOnTheExclusiveOutputInItsFormat) {
    add("local", "local-native", "http://127.0.0.1:1/AVT");  // URLs do not divert it
    struct Case {
        std::string uri;
        std::uint32_t format_id;
        std::string started;
    };
    // A rate in a test-tone address wins over the format id: id 27 gives 192000/24 for a.flac but
    // 48000/16 for the tone at 48000. The dsd64 tone names no usable rate, so id 18 decides and
    // gives 96000/24. The .DSF ending is matched regardless of case and with the query cut off.
    for (const auto& c : std::vector<Case>{
             {"http://127.0.0.1:7/test-tone/352800", 6, "352800/24"},
             {"http://127.0.0.1:7/test-tone/48000?x=1", 27, "48000/16"},
             {"http://127.0.0.1:7/test-tone/dsd64", 18, "96000/24"},
             {"http://127.0.0.1:7/a.flac", 27, "192000/24"},
             {"http://127.0.0.1:7/a.flac", 5, "44100/16"},
             {"http://127.0.0.1:7/b.DSF?t=1", 6, "44100/16 dsd"},
         }) {
        exclusive.calls.clear();
        auto req = request("local", c.uri);
        req.format_id = c.format_id;
        ASSERT_TRUE(playback.play_uri(req));
        // The order is part of the check: the output is stopped before the new stream starts on
        // it.
        EXPECT_EQ(exclusive.calls,
                  (std::vector<std::string>{"exclusive_stop", "start local " + c.uri + " " + c.started}));
    }
    EXPECT_TRUE(control.calls.empty());
    EXPECT_EQ(registry.lock_or_terminate()->active_renderer_id, "local");
}

TEST_F(UriPlaybackTest, LocalNativeOutcomeReachesThePage) {
    add("local", "local-native");
    auto req = request("local", "http://127.0.0.1:7/a.flac");
    // Format id 27 is where the 192000 and 24 in the started event come from, as no transition is
    // recorded yet.
    req.format_id = 27;
    ASSERT_TRUE(playback.play_uri(req));
    EXPECT_EQ(
        page.events_named("exclusive-playback-started"),
        (std::vector<std::string>{core::Json{
            {"rendererId", "local"}, {"sampleRate", 192000}, {"bitDepth", 24}, {"formatTransition", false}}
                                      .dump()}));
    // A recorded transition of the output replaces the stream's own format.
    exclusive.transition = ExclusiveFormatTransition{88200, 32, true};
    exclusive.start_result = core::fail("device busy");
    req.uri = "http://127.0.0.1:7/b.flac";
    auto r = playback.play_uri(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "device busy");
    const auto failed = page.events_named("exclusive-playback-start-failed");
    ASSERT_EQ(failed.size(), 1u);
    // Parsed before comparing, so the order of keys does not matter here. Rate and depth are those
    // of the transition, 88200/32, not the 192000/24 of the format id.
    EXPECT_EQ(core::parse_json(failed[0]).value(), (core::Json{{"rendererId", "local"},
                                                               {"reason", "device busy"},
                                                               {"sampleRate", 88200},
                                                               {"bitDepth", 32},
                                                               {"formatTransition", true},
                                                               {"suppressWallClockAdvance", true}}));
    const auto states = page.events_named("transport-state-changed");
    ASSERT_FALSE(states.empty());
    // A failed start must leave STOPPED as the last state told to the page, or it would go on
    // showing an earlier one.
    EXPECT_EQ(states.back(), (core::Json{{"rendererId", "local"}, {"state", "STOPPED"}}.dump()));
}

TEST(DeviceFormats, TestToneAndDsdSources) {
    // A leading plus and a further path segment are accepted, and a fragment ends the number as
    // well.
    EXPECT_EQ(parse_test_tone_uri("http://h/test-tone/+96000/x"), 96000u);
    EXPECT_EQ(parse_test_tone_uri("http://h/test-tone/44100#a"), 44100u);
    // Being a number is not enough: 22050 is refused, while 44100 and 96000 pass.
    EXPECT_EQ(parse_test_tone_uri("http://h/test-tone/22050"), std::nullopt);
    EXPECT_EQ(parse_test_tone_uri("http://h/test-tone/dsd128"), std::nullopt);
    EXPECT_EQ(parse_test_tone_uri("http://h/tone/48000"), std::nullopt);
    test::FakeRegistrar proxy;
    proxy.sessions["s1"] = proxy::ProxySession{.source_url = "file:///m/a.dff"};
    proxy.sessions["s2"] = proxy::ProxySession{.source_url = "https://x/y", .is_dsd = true};
    proxy.sessions["s3"] = proxy::ProxySession{.source_url = "file:///m/a.flac"};
    // The address ends in /t/1 and says nothing about the format, so the answer comes from the
    // source of session s1, which ends in .dff.
    EXPECT_TRUE(is_dsd_source(proxy, "http://192.0.2.1:9/stream/s1/t/1", 44100));
    // This source has no file ending at all; the session's own flag decides.
    EXPECT_TRUE(is_dsd_source(proxy, "http://192.0.2.1:9/stream/s2/t/1", 44100));
    EXPECT_FALSE(is_dsd_source(proxy, "http://192.0.2.1:9/stream/s3/t/1", 44100));
    // The same .flac session as above, but at 5644800 the rate alone makes it DSD.
    EXPECT_TRUE(is_dsd_source(proxy, "http://192.0.2.1:9/stream/s3/t/1", 5644800));
    EXPECT_TRUE(is_dsd_source(proxy, "http://h/a.dsdiff", 44100));
    // Only the last ending counts, so a .dsf in the middle of the name does not.
    EXPECT_FALSE(is_dsd_source(proxy, "http://h/a.dsf.flac", 44100));
}

}  // namespace
}  // namespace velmora::playback
