// Transport commands against a scripted renderer on 127.0.0.1: 701 retries,
// the stop-for-pause rule, seek retries and the texts of set_uri.
#include "transport/transport_commands.hpp"

#include <gtest/gtest.h>

#include "renderers/peer_policy.hpp"
#include "support/checked_url.hpp"
#include "support/fake_avtransport.hpp"
#include "support/temp_env.hpp"

namespace velmora::transport {
namespace {

// All hooks write to one list, so a test can check their order across hooks and not just their
// number.
struct RecordingHalts : TransportHalts {
    std::vector<std::string> calls;
    void halt_requested(const std::string& id) override { calls.push_back("asking:" + id); }
    void halt_answered(const std::string& id) override { calls.push_back("answered:" + id); }
    void note_user_pause(const std::string& id) override { calls.push_back("pause:" + id); }
    void note_user_stop(const std::string& id) override { calls.push_back("stop:" + id); }
    void stop_renderer_monitors(const std::string& id) override { calls.push_back("monitors:" + id); }
    void end_listening_session(const std::string& id) override { calls.push_back("session-end:" + id); }
};

// Records the requested delay and returns at once, so retry timing is checked without the test
// sleeping.
struct CountingWaiter : Waiter {
    std::vector<core::Millis> waits;
    boost::asio::awaitable<void> wait(core::Millis d) override {
        waits.push_back(d);
        co_return;
    }
};

class TransportCommandsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        renderers::allow_loopback_peers_for_tests(true);
        // A renderer that pauses where it is asked to.
        dev.on_action("Pause", {"PAUSED_PLAYBACK"});
    }
    void TearDown() override { renderers::allow_loopback_peers_for_tests(false); }
    // Every record added here points at the one scripted device, so two ids would share its
    // request log and its queued faults.
    void add(const std::string& id, bool stop_for_pause = false) {
        renderers::Renderer r;
        r.id = id;
        r.name = "Scripted " + id;
        r.ip = "127.0.0.1";
        r.control_url = test::record_url(dev.control_url());
        r.location = renderers::DeviceUrl::location(dev.description_url());
        r.uses_stop_for_pause = stop_for_pause;
        registry.lock_or_terminate()->renderers[id] = r;
    }
    velmora::test::TempEnv env;
    velmora::test::FakeAvTransport dev;
    renderers::RendererState registry;
    RecordingHalts halts;
    CountingWaiter waiter;
    TransportCommands cmds{registry, halts, nullptr, waiter};
};

TEST(TransportText, Helpers) {
    EXPECT_EQ(escape_didl_text("a<b&\"c'"), "a&lt;b&amp;&quot;c&apos;");
    // A zero duration gives an empty string, so the attribute is left out altogether instead of
    // claiming a length of zero.
    EXPECT_EQ(didl_duration_attribute(0), "");
    EXPECT_EQ(didl_duration_attribute(59), " duration=\"0:00:59.000\"");
    // 3725 = 1 * 3600 + 2 * 60 + 5, giving 1:02:05. The hour is not padded here, while
    // rel_time_target below pads it to two digits.
    EXPECT_EQ(didl_duration_attribute(3725), " duration=\"1:02:05.000\"");
    EXPECT_EQ(didl_duration_attribute(360000), " duration=\"100:00:00.000\"");
    // Hours do not wrap at a day: 86400 seconds is 24:00:00, and 360000 needs three digits.
    for (auto [s, t] : std::vector<std::pair<std::uint32_t, std::string>>{{0, "00:00:00"},
                                                                          {65, "00:01:05"},
                                                                          {3599, "00:59:59"},
                                                                          {86400, "24:00:00"},
                                                                          {360000, "100:00:00"}})
        EXPECT_EQ(rel_time_target(s), t);
}

TEST_F(TransportCommandsTest, PlayRetries701ThenAnswersTheThirdFault) {
    add("r1");
    // Exactly three faults are queued, so a fourth request would succeed and be caught by the
    // check that play failed.
    for (int i = 0; i < 3; ++i) dev.fail_next("Play", 500, "701");
    auto r = cmds.play("r1");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("701"), std::string::npos);
    EXPECT_EQ(dev.bodies("Play").size(), 3u);
    // Three attempts have two gaps, so there are two waits of one second and none after the last
    // fault.
    EXPECT_EQ(waiter.waits, (std::vector<core::Millis>{core::Millis{1000}, core::Millis{1000}}));
}

TEST_F(TransportCommandsTest, PlayOtherFaultAnswersAtOnceAndSuccessAfter701) {
    add("r1");
    dev.fail_next("Play", 500, "714");
    ASSERT_FALSE(cmds.play("r1"));
    EXPECT_EQ(dev.bodies("Play").size(), 1u);
    // Empties the request log, so the count below starts from zero again.
    dev.clear();
    dev.fail_next("Play", 500, "701");
    ASSERT_TRUE(cmds.play("r1"));
    EXPECT_EQ(dev.bodies("Play").size(), 2u);
}

// Only the fault's own <errorCode> decides a retry: "701" in its description
// or in the renderer's address is no transition fault.
TEST_F(TransportCommandsTest, RetryFollowsTheParsedErrorCodeOnly) {
    add("r1");
    struct Case {
        std::string code, description;
        std::size_t requests;
    };
    // The first row carries 701 in its description only, and 7010 merely begins with it. Both
    // would be retried by a plain text search, but each must be answered after one request.
    const Case cases[] = {{"714", "Transition 701 not available", 1},
                          {"7010", "Error", 1},
                          {"701", "Transition not available", 3}};
    for (const auto& action : {std::string("Play"), std::string("Pause")})
        for (const auto& c : cases) {
            dev.clear();
            // As many faults as requests are expected: a wrongful retry succeeds.
            for (std::size_t i = 0; i < c.requests; ++i) dev.fail_next(action, 500, c.code, c.description);
            auto r = action == "Play" ? cmds.play("r1") : cmds.pause("r1");
            ASSERT_FALSE(r) << action << " " << c.code;
            // The text 701 does reach the caller's message in the first row, as "UPnP error 714:
            // Transition 701 not available", so the message is no basis for deciding a retry.
            EXPECT_EQ(r.error().message,
                      "SOAP error 500 Internal Server Error: UPnP error " + c.code + ": " + c.description);
            EXPECT_EQ(dev.bodies(action).size(), c.requests) << action << " " << c.code;
        }
}

TEST_F(TransportCommandsTest, StopForPauseDeviceGetsStopAndIsReloadedBeforePlay) {
    add("wiim", true);
    {
        auto g = registry.lock_or_terminate();
        // The stored URL is raw, with a bare ampersand, while the stored metadata is already
        // escaped. The reload has to treat the two differently.
        g->renderers["wiim"].current_stream_url = "http://h/s?a=1&b=2";
        g->renderers["wiim"].current_metadata = "&lt;DIDL&gt;";
    }
    ASSERT_TRUE(cmds.pause("wiim"));
    EXPECT_TRUE(dev.bodies("Pause").empty());
    ASSERT_EQ(dev.bodies("Stop").size(), 1u);
    // The device was sent a Stop, yet the halt is noted as the user's pause: the hook follows the
    // command, not the action on the wire.
    EXPECT_EQ(halts.calls, (std::vector<std::string>{"asking:wiim", "pause:wiim", "monitors:wiim",
                                                     "session-end:wiim", "answered:wiim"}));
    ASSERT_TRUE(cmds.play("wiim"));
    const auto set = dev.bodies("SetAVTransportURI");
    ASSERT_EQ(set.size(), 1u);
    // The URL is escaped on its way into the request, so & becomes &amp;. The metadata goes out as
    // stored, since a second pass would turn &lt; into &amp;lt;.
    EXPECT_NE(set[0].find("<CurrentURI>http://h/s?a=1&amp;b=2</CurrentURI>"), std::string::npos);
    EXPECT_NE(set[0].find("<CurrentURIMetaData>&lt;DIDL&gt;</CurrentURIMetaData>"), std::string::npos);
    auto acts = dev.actions();
    auto set_at = std::find(acts.begin(), acts.end(), "SetAVTransportURI");
    // Searching from the position of SetAVTransportURI proves the order: the stream is loaded
    // first and played afterwards.
    EXPECT_NE(std::find(set_at, acts.end(), "Play"), acts.end());
    // The one wait of 300 ms belongs to the reload, as a pause that succeeds at once asks for
    // none.
    EXPECT_EQ(waiter.waits, (std::vector<core::Millis>{core::Millis{300}}));
}

TEST_F(TransportCommandsTest, PlainDeviceNeverReloaded) {
    add("r1");
    // A stored stream alone must not cause a reload. The device also has to be one that is paused
    // by Stop.
    registry.lock_or_terminate()->renderers["r1"].current_stream_url = "http://h/s";
    auto r = cmds.play("r1");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(dev.bodies("SetAVTransportURI").empty());
}

TEST_F(TransportCommandsTest, PauseRetries701AndStopSendsOnce) {
    add("r1");
    dev.fail_next("Pause", 500, "701");
    dev.fail_next("Pause", 500, "701");
    ASSERT_TRUE(cmds.pause("r1"));
    // Two faults and then a success make three requests. The stop below gets the same 701 but is
    // sent once only.
    EXPECT_EQ(dev.bodies("Pause").size(), 3u);
    // A halt that took effect ends the listening session; a refused one does not.
    EXPECT_EQ(halts.calls, (std::vector<std::string>{"asking:r1", "pause:r1", "monitors:r1", "session-end:r1",
                                                     "answered:r1"}));
    halts.calls.clear();
    // Makes r1 the active renderer, so that the check after the refused stop can see the id being
    // cleared.
    registry.lock_or_terminate()->active_renderer_id = "r1";
    dev.fail_next("Stop", 500, "701");
    ASSERT_FALSE(cmds.stop("r1"));
    EXPECT_EQ(dev.bodies("Stop").size(), 1u);
    // The renderer is no longer the active one, but the refused halt is not the user's.
    EXPECT_FALSE(registry.lock_or_terminate()->active_renderer_id.has_value());
    EXPECT_EQ(halts.calls, (std::vector<std::string>{"asking:r1", "answered:r1"}));
}

// Runs both commands against a device that accepts, one that refuses and one that cannot be
// reached. Asking comes first and answered last in every row, and the hooks in between appear only
// on success.
TEST_F(TransportCommandsTest, OnlyAHaltThatTookEffectEndsTheMonitor) {
    // A device that refused or never answered may still be playing: its
    // monitor must go on watching for its end and its remote pauses, and
    // its end is no user's halt.
    struct Case {
        std::string command;
        std::string answer;  // "ok", "fault" or "silent"
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"pause", "ok", {"asking:r1", "pause:r1", "monitors:r1", "session-end:r1", "answered:r1"}},
        {"pause", "fault", {"asking:r1", "answered:r1"}},
        {"pause", "silent", {"asking:r1", "answered:r1"}},
        {"stop", "ok", {"asking:r1", "stop:r1", "monitors:r1", "session-end:r1", "answered:r1"}},
        {"stop", "fault", {"asking:r1", "answered:r1"}},
        {"stop", "silent", {"asking:r1", "answered:r1"}},
    };
    add("r1");
    std::uint16_t closed_port = 0;
    {
        // The device lives only inside this block. Its port is read before it is destroyed, which
        // leaves an address where this fake no longer listens.
        velmora::test::FakeAvTransport gone;
        closed_port = gone.server().port();
    }
    for (const auto& c : cases) {
        halts.calls.clear();
        const std::string action = c.command == "pause" ? "Pause" : "Stop";
        {
            auto& r = registry.lock_or_terminate()->renderers["r1"];
            const std::string gone = "http://127.0.0.1:" + std::to_string(closed_port);
            // The control URL and the description address are moved together, so that a silent row
            // has no way back to the live device.
            r.control_url =
                test::record_url(c.answer == "silent" ? gone + "/AVTransport/control" : dev.control_url());
            r.location = renderers::DeviceUrl::location(c.answer == "silent" ? gone + "/description.xml"
                                                                             : dev.description_url());
        }
        // One fault is enough for either command, because 501 is not the code that a pause
        // retries.
        if (c.answer == "fault") dev.fail_next(action, 500, "501");
        const auto r = c.command == "pause" ? cmds.pause("r1") : cmds.stop("r1");
        EXPECT_EQ(r.has_value(), c.answer == "ok") << c.command << " " << c.answer;
        EXPECT_EQ(halts.calls, c.calls) << c.command << " " << c.answer;
    }
}

// Covers a seek that works on its second attempt and one that uses up its three attempts with no
// local file to fall back on.
TEST_F(TransportCommandsTest, SeekRetriesAndFailsWithoutLocalTrack) {
    add("r1");
    dev.fail_next("Seek", 500, "710");
    ASSERT_TRUE(cmds.seek("r1", 3725));
    ASSERT_EQ(dev.bodies("Seek").size(), 2u);
    // 3725 seconds is 1 hour, 2 minutes and 5 seconds, and the retry must carry the same target as
    // the first attempt.
    EXPECT_NE(dev.bodies("Seek")[1].find("<Target>01:02:05</Target>"), std::string::npos);
    EXPECT_EQ(waiter.waits, (std::vector<core::Millis>{core::Millis{500}}));
    dev.clear();
    // Clearing the device does not touch the waiter, so its list is emptied separately.
    waiter.waits.clear();
    for (int i = 0; i < 3; ++i) dev.fail_next("Seek", 500, "710");
    auto r = cmds.seek("r1", 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Seek failed and no local file session for fallback");
    EXPECT_EQ(dev.bodies("Seek").size(), 3u);
    // Three attempts need two waits. No third wait follows, because these commands were built
    // without a source of local files.
    EXPECT_EQ(waiter.waits.size(), 2u);
}

// An empty track means that the renderer is not playing a local file. Both lists join their two
// arguments with "@", so a single comparison checks the pair.
struct FakeStreams : SeekStreams {
    std::optional<LocalFileTrack> track;
    std::vector<std::string> registered, expected;
    core::Result<std::optional<LocalFileTrack>> local_file_track(const std::string&) override {
        return track;
    }
    core::Result<std::string> register_local_file_stream(const std::string& path, const std::string& ip,
                                                         bool) override {
        registered.push_back(path + "@" + ip);
        // The ampersand is there on purpose: the tests can tell the raw URL kept in the registry
        // from the escaped one in the request.
        return std::string("http://192.168.1.2:41000/stream/s2/tok/99?a=1&b=2");
    }
    void record_expected_renderer_ip(const std::string& url, const std::string& ip) override {
        expected.push_back(url + "@" + ip);
    }
};

TEST_F(TransportCommandsTest, ThreeFailedSeeksReloadTheLocalFileFromAFreshStream) {
    add("r1");
    FakeStreams streams;
    streams.track = LocalFileTrack{"/music/a.flac", "Song & Dance", "Artist", "Album", 0};
    // A second set of commands that shares the fixture's registry, halts and waiter but can also
    // look up local files.
    TransportCommands with_files{registry, halts, nullptr, waiter, {}, &streams};
    for (int i = 0; i < 3; ++i) dev.fail_next("Seek", 500, "710");
    auto r = with_files.seek("r1", 95);
    ASSERT_TRUE(r) << r.error().message;
    // After the third failed seek the file is registered again, loaded and played, and only then
    // is the seek sent once more to the new stream.
    EXPECT_EQ(dev.actions(),
              (std::vector<std::string>{"Seek", "Seek", "Seek", "SetAVTransportURI", "Play", "Seek"}));
    // Two of the 500 ms waits separate the three seeks. The third and the 300 ms wait are added by
    // the reload path, as a seek that fails without a local file has only two waits.
    EXPECT_EQ(waiter.waits, (std::vector<core::Millis>{core::Millis{500}, core::Millis{500},
                                                       core::Millis{500}, core::Millis{300}}));
    EXPECT_EQ(streams.registered, std::vector<std::string>{"/music/a.flac@127.0.0.1"});
    const auto set = dev.bodies("SetAVTransportURI").at(0);
    EXPECT_NE(set.find("<CurrentURI>http://192.168.1.2:41000/stream/s2/tok/99?a=1&amp;b=2</CurrentURI>"),
              std::string::npos);
    // The title is escaped twice. "Song & Dance" becomes "Song &amp; Dance" inside the metadata,
    // and escaping the whole metadata for the request turns that into "Song &amp;amp; Dance".
    EXPECT_NE(set.find("&lt;dc:title&gt;Song &amp;amp; Dance&lt;/dc:title&gt;"), std::string::npos) << set;
    EXPECT_EQ(set.find("duration="), std::string::npos);  // a track without a duration carries none
    // 95 seconds is 00:01:35, so the last seek still aims at the position first asked for, not at
    // the start of the reloaded stream.
    EXPECT_NE(dev.bodies("Seek").back().find("<Target>00:01:35</Target>"), std::string::npos);
    {
        auto g = registry.lock_or_terminate();
        // The registry keeps the raw URL and the escaped metadata. That is the form a later play
        // needs to reload the stream on a device paused by Stop.
        EXPECT_EQ(g->renderers["r1"].current_stream_url, "http://192.168.1.2:41000/stream/s2/tok/99?a=1&b=2");
        ASSERT_TRUE(g->renderers["r1"].current_metadata);
        EXPECT_NE(g->renderers["r1"].current_metadata->find("&lt;DIDL-Lite"), std::string::npos);
    }

    // A seek that works binds the renderer to the stream it plays.
    ASSERT_TRUE(with_files.seek("r1", 5));
    // There is only one entry, although this is the second seek call: the one that went through
    // the reload recorded nothing here.
    EXPECT_EQ(streams.expected,
              std::vector<std::string>{"http://192.168.1.2:41000/stream/s2/tok/99?a=1&b=2@127.0.0.1"});

    // The reload's own failures are named by their step.
    for (int i = 0; i < 3; ++i) dev.fail_next("Seek", 500, "710");
    // The reload gets as far as Play before it fails. The device's 501 is then reported behind a
    // prefix that names the step.
    dev.fail_next("Play", 500, "501");
    auto failed = with_files.seek("r1", 5);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with("[seek] Fallback Play failed: "))
        << failed.error().message;
}

TEST_F(TransportCommandsTest, UnknownRendererAndNonAvTransportAnswers) {
    EXPECT_EQ(cmds.play("nope").error().message, "Renderer nope not found");
    EXPECT_EQ(cmds.get_transport_info("nope").error().message, "Renderer nope not found");
    renderers::Renderer r;
    r.id = "bluesound-1";
    // The record has no control URL, and the answer is a fixed PLAYING element given without
    // sending the device a request.
    r.transport_type = renderers::Family::Bluesound;
    r.ip = "127.0.0.1";
    registry.lock_or_terminate()->renderers[r.id] = r;
    EXPECT_EQ(cmds.get_transport_info("bluesound-1").value_or(""),
              "<CurrentTransportState>PLAYING</CurrentTransportState>");
    r.id = "local";
    r.transport_type = renderers::Family::LocalNative;
    registry.lock_or_terminate()->renderers[r.id] = r;
    // With nothing playing locally, play is an error, but stop and seek succeed and do nothing on
    // the network.
    EXPECT_EQ(cmds.play("local").error().message, "No active exclusive playback");
    EXPECT_TRUE(cmds.stop("local"));
    EXPECT_TRUE(cmds.seek("local", 5));
    EXPECT_TRUE(dev.actions().empty());
}

// A family this program does not know is refused with its own code, never
// taken for UPnP: its AVTransport endpoint is not addressed.
TEST_F(TransportCommandsTest, UnknownFamilyIsRefusedAndNeverDrivenAsUpnp) {
    add("odd");
    registry.lock_or_terminate()->renderers["odd"].transport_type =
        renderers::TransportType::from_text("sonos-s2");
    // The braced list runs all five commands before the first check, so one loop covers every
    // answer. The family has to be checked in each of them, not in play alone.
    for (const auto& st : {cmds.play("odd"), cmds.pause("odd"), cmds.stop("odd"), cmds.seek("odd", 5),
                           cmds.set_uri("odd", "http://127.0.0.1:9/a.flac", "")}) {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().code, renderers::kUnknownRendererFamily);
        EXPECT_EQ(st.error().message,
                  "Renderer 'Scripted odd' has transport type 'sonos-s2', which this version cannot drive");
    }
    EXPECT_TRUE(dev.actions().empty());
}

TEST_F(TransportCommandsTest, SetUriEscapesTheUriOnlyAndSendsNoPlay) {
    add("r1");
    // The metadata must arrive already fit for the request, because it is inserted as given. The
    // URL is raw and gets escaped on the way.
    ASSERT_TRUE(cmds.set_uri("r1", "http://h/a?x=1&y=2", "<m>&amp;</m>"));
    const auto b = dev.bodies("SetAVTransportURI");
    ASSERT_EQ(b.size(), 1u);
    EXPECT_NE(b[0].find("<CurrentURI>http://h/a?x=1&amp;y=2</CurrentURI>"), std::string::npos);
    EXPECT_NE(b[0].find("<CurrentURIMetaData><m>&amp;</m></CurrentURIMetaData>"), std::string::npos);
    EXPECT_TRUE(dev.bodies("Play").empty());
    auto info = cmds.get_transport_info("r1");
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_NE(info->find("<CurrentTransportState>"), std::string::npos);
    // For this family the whole SOAP reply is returned, envelope included, so a caller has to
    // search it for the state element.
    EXPECT_NE(info->find("Envelope"), std::string::npos);
}

}  // namespace
}  // namespace velmora::transport
