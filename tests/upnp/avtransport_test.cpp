// AVTransport actions and play confirmation against the scripted renderer.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "log_capture.hpp"
#include "renderers/peer_policy.hpp"
#include "support/checked_url.hpp"
#include "support/fake_avtransport.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"
#include "upnp/avtransport.hpp"
#include "upnp/failure_code.hpp"

namespace velmora::upnp {
namespace {

using Actions = std::vector<std::string>;
// Handed straight to send_soap_action, which shows the bare error, without the retries and the
// "Play failed: " prefix that soap_play adds.
constexpr std::string_view kPlayArgs = "<InstanceID>0</InstanceID><Speed>1</Speed>";

// Shortens the waits so that the tests run in milliseconds. The values are tied to expectations
// below: transition_limit appears in the texts as "80ms", the four 1 ms samples add up to the
// "4ms" of the deferred recovery, and their number sets how many state reads one sampling takes.
// Change them together with those texts, counts and scripts.
AvTransportTimings fast() {
    AvTransportTimings t;
    t.transition_limit = core::Millis{80};
    t.transition_poll = core::Millis{10};
    t.uri_load_poll = core::Millis{1};
    t.samples = {core::Millis{1}, core::Millis{1}, core::Millis{1}, core::Millis{1}};
    return t;
}

// TRANSITIONING through the first sampling, a short break for the wait,
// TRANSITIONING again through the second sampling, then STOPPED for good:
// TRANSITIONING never reached PLAYING.
std::vector<std::string> wedged_script() {
    // Four entries match the four samples in fast(); with another sample count the later entries
    // would be read by the wrong step.
    std::vector<std::string> s(4, "TRANSITIONING");
    // Ends the wait between the two samplings with a single read.
    s.push_back("STOPPED");
    s.insert(s.end(), 4, "TRANSITIONING");
    // The last entry of a script is repeated, so the later reads keep seeing STOPPED until an
    // action installs other states.
    s.push_back("STOPPED");
    return s;
}

// url is initialised from dev and must stay declared after it. The loopback permission is needed
// because the scripted renderer runs on this machine, and TearDown withdraws it so that it does
// not carry over into other tests.
class AvTransportTest : public ::testing::Test {
  protected:
    void SetUp() override { renderers::allow_loopback_peers_for_tests(true); }
    void TearDown() override { renderers::allow_loopback_peers_for_tests(false); }
    test::TempEnv env;
    test::FakeAvTransport dev;
    std::string url = dev.control_url();
};

TEST_F(AvTransportTest, TransportStateAndPosition) {
    dev.set_states({"PAUSED_PLAYBACK"});
    EXPECT_EQ(upnp_get_transport_info(test::checked_url(url)), "PAUSED_PLAYBACK");
    auto p = get_position_info(test::checked_url(url));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->track_uri, "http://example.invalid/a.flac");
    // Times come back in milliseconds with the fraction kept: 7250 is 7.25 s, and the 205000 below
    // is 3 min 25 s.
    EXPECT_EQ(p->rel_time_ms, 7250u);
    EXPECT_EQ(p->track_duration_ms, 205000u);
    EXPECT_EQ(p->track, 1u);
    EXPECT_FALSE(p->title);
}

TEST_F(AvTransportTest, PlayRidesOutTwoTransitionFaults) {
    // Each call queues one refusal, so the first two Plays fail and the third gets the normal
    // answer.
    dev.fail_next("Play", 500, "701");
    dev.fail_next("Play", 500, "701");
    dev.set_states({"STOPPED"});
    EXPECT_TRUE(soap_play(test::checked_url(url), fast()));
    // Every refused Play is followed by a state read before the next try. STOPPED ends that wait
    // at once, hence one GetTransportInfo each time.
    EXPECT_EQ(dev.actions(), (Actions{"Play", "GetTransportInfo", "Play", "GetTransportInfo", "Play"}));
}

TEST_F(AvTransportTest, ThirdTransitionFaultFails) {
    // Three refusals use up the first try and the two retries. If soap_play tried a fourth time,
    // it would meet no queued fault and succeed, and the test would fail.
    for (int i = 0; i < 3; ++i) dev.fail_next("Play", 500, "715");
    auto r = soap_play(test::checked_url(url), fast());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("Play failed: SOAP error 500 Internal Server Error: "))
        << r.error().message;
    // The answer's body is kept in the message, so the fault number can still be read there.
    EXPECT_NE(r.error().message.find("<errorCode>715</errorCode>"), std::string::npos);
}

TEST_F(AvTransportTest, OtherFaultFailsAtOnceEvenWith701InTheText) {
    // 701 only in the description text, not the code: no transition wait.
    dev.server().route("POST", "/AVTransport/control", [](const test::HttpServerRequest&) {
        return test::HttpServerResponse::text(500, test::FakeAvTransport::fault_body("402", "bad arg 701"));
    });
    auto r = soap_play(test::checked_url(url), fast());
    ASSERT_FALSE(r);
    // A single request means that the 402 led to neither a state read nor a second Play.
    EXPECT_EQ(dev.server().request_count(), 1u);
}

// The fault's number and the answer's status are read once, where the answer
// arrives; what callers decide on is that code, never digits in the text.
TEST_F(AvTransportTest, FaultCodeIsReadOnceFromTheAnswer) {
    // One answer from the renderer and what must be read from it. A status other than 200 gives
    // soap_http_ and the status, a fault adds its number, and a fault inside a 200 answer gives
    // upnp_ and the number alone: 500 with 701 becomes soap_http_500_upnp_701, 200 with 715
    // becomes upnp_715.
    struct Case {
        int status;
        std::string body;
        std::string code;
        // Empty for the 200 rows, where the failure lies in the body and the code holds no status.
        std::optional<int> http_status;
        // Empty when the fault's code is not a number, as with x701, or when the answer holds no
        // fault.
        std::optional<std::string> number;
        // Not the same as having a number: x701 still counts as a fault, while a bare UPnPError
        // element or a 701 loose in the body does not.
        bool fault;
    } cases[] = {
        {500, test::FakeAvTransport::fault_body("701", "Transition not available"), "soap_http_500_upnp_701",
         500, "701", true},
        {500, test::FakeAvTransport::fault_body("402", "bad arg 701"), "soap_http_500_upnp_402", 500, "402",
         true},
        {500, "<s:Envelope><s:Body>701</s:Body></s:Envelope>", "soap_http_500", 500, std::nullopt, false},
        {501, "Not Implemented", "soap_http_501", 501, std::nullopt, false},
        {500, test::FakeAvTransport::fault_body("x701"), "soap_http_500_upnp_fault", 500, std::nullopt, true},
        {200, test::FakeAvTransport::fault_body("715"), "upnp_715", std::nullopt, "715", true},
        {200, "<s:Envelope><UPnPError/></s:Envelope>", "upnp_error", std::nullopt, std::nullopt, false},
        // What the renderer's own words report rides behind the code, each
        // report it makes; the status and the fault still read the same.
        {500, test::FakeAvTransport::fault_body("716", "Connection refused: http://192.0.2.1:8888/s"),
         "soap_http_500_upnp_716:peer_refused:peer_connection", 500, "716", true},
        {200, test::FakeAvTransport::fault_body("714", "stream rejected"), "upnp_714:peer_connection",
         std::nullopt, "714", true},
        {200, "<s:Envelope><UPnPError/>Playlist busy</s:Envelope>", "upnp_error:peer_openhome", std::nullopt,
         std::nullopt, false},
        {501, "NO_MEDIA_PRESENT", "soap_http_501:peer_no_media", 501, std::nullopt, false},
        {500, "renderer rejected stream", "soap_http_500:peer_rejected_stream:peer_connection", 500,
         std::nullopt, false},
    };
    for (const auto& c : cases) {
        // A server for each row, destroyed at the end of the pass, because its handler refers to
        // this row's c.
        test::HttpServer srv;
        srv.route("POST", "/avt", [&](const test::HttpServerRequest&) {
            return test::HttpServerResponse::text(c.status, c.body);
        });
        auto r = send_soap_action(test::checked_url(srv.url("/avt")), kAvTransport, "Play", kPlayArgs);
        ASSERT_FALSE(r) << c.code;
        EXPECT_EQ(r.error().code, c.code);
        EXPECT_EQ(soap_http_status(r.error()), c.http_status) << c.code;
        // Anything after the first colon must be ignored here:
        // soap_http_500_upnp_716:peer_refused:peer_connection still yields 716.
        EXPECT_EQ(upnp_fault_number(r.error()), c.number) << c.code;
        EXPECT_EQ(is_upnp_fault(r.error()), c.fault) << c.code;
    }
}

TEST_F(AvTransportTest, TransportStateParsing) {
    struct Case {
        std::string inner;
        // No value means that parsing must fail. An empty string is a successful read of an empty
        // element, and spaces inside the element are kept.
        std::optional<std::string> state;
    } cases[] = {{"<CurrentTransportState></CurrentTransportState>", ""},
                 {"<u:CurrentTransportState>PLAYING</u:CurrentTransportState>", std::nullopt},
                 {"<CurrentTransportState> STOPPED </CurrentTransportState>", " STOPPED "}};
    for (const auto& c : cases) {
        test::HttpServer srv;
        srv.route("POST", "/avt", [&](const test::HttpServerRequest&) {
            return test::HttpServerResponse::text(200, "<s:Envelope>" + c.inner + "</s:Envelope>");
        });
        auto r = upnp_get_transport_info(test::checked_url(srv.url("/avt")));
        // Tests whether a value is present, not whether it is empty, so the row expecting "" is
        // checked as a success.
        if (c.state) {
            EXPECT_EQ(r, *c.state);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, "Could not parse CurrentTransportState from response");
        }
    }
}

TEST_F(AvTransportTest, PlayFailsWithTheWaitTextWhenTheTransitionNeverEnds) {
    // One refusal is enough: the wait it starts never sees the state change, and its error text
    // comes back behind "Play failed: ".
    dev.fail_next("Play", 500, "701");
    dev.set_states({"TRANSITIONING"});
    auto r = soap_play(test::checked_url(url), fast());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Play failed: device still TRANSITIONING after 80ms recovery wait");
}

TEST_F(AvTransportTest, TransitionWaitGivesUpAtTheLimit) {
    dev.set_states({"TRANSITIONING"});
    auto r = wait_while_transitioning(test::checked_url(url), fast());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "device still TRANSITIONING after 80ms recovery wait");
}

TEST_F(AvTransportTest, UriLoadWaitPollsTenTimesOnNoMedia) {
    dev.set_states({"NO_MEDIA_PRESENT"});
    wait_for_uri_loaded(test::checked_url(url), fast());
    // The wait returns no verdict, so the number of reads is the one thing to check.
    // NO_MEDIA_PRESENT is polled until the tenth read, while PLAYING below ends it at the first.
    EXPECT_EQ(dev.actions().size(), 10u);
    // Drops the recorded actions, so the second count starts from zero.
    dev.clear();
    dev.set_states({"PLAYING"});
    wait_for_uri_loaded(test::checked_url(url), fast());
    EXPECT_EQ(dev.actions().size(), 1u);
}

TEST_F(AvTransportTest, ConfirmationVerdicts) {
    // Sampling ends at the first confirming sample; any other verdict takes
    // all four reads.
    struct Case {
        // Read in order, with the last entry repeated once the list runs out. A lone
        // NO_MEDIA_PRESENT thus answers all four samples, and in the last row PLAYING answers both
        // the wait and the sample after it.
        std::vector<std::string> states;
        bool ok;
        std::string error;
        // A rejected stream is reported once; a play that is confirmed, even late, is not
        // reported.
        int incidents;
        std::size_t reads;
    } cases[] = {
        {{"PAUSED_PLAYBACK", "PLAYING"}, true, "", 0, 1},
        {{"TRANSITIONING", "PLAYING"}, true, "", 0, 2},
        {{"STOPPED", "STOPPED", "STOPPED", "PAUSED_PLAYBACK"}, true, "", 0, 4},
        {{"NO_MEDIA_PRESENT"},
         false,
         "device_error: renderer rejected stream (state=NO_MEDIA_PRESENT). Check stream URL and "
         "protocolInfo.",
         1,
         4},
        // Four samples, the wait's one read, then the second sampling's first.
        {{"TRANSITIONING", "TRANSITIONING", "TRANSITIONING", "TRANSITIONING", "PLAYING"}, true, "", 0, 6},
    };
    for (const auto& c : cases) {
        dev.clear();
        dev.set_states(c.states);
        int incidents = 0;
        PlayConfirmOptions opt{fast(), [&](std::string_view trigger) {
                                   EXPECT_EQ(trigger, "upnp_play_unconfirmed");
                                   ++incidents;
                               }};
        auto r = play_and_confirm(test::checked_url(url), "http://10.0.0.2/a.flac", "<DIDL-Lite/>", opt);
        EXPECT_EQ(r.has_value(), c.ok) << c.states.front();
        if (!c.ok) {
            EXPECT_EQ(r.error().message, c.error);
            EXPECT_EQ(r.error().code, kRejectedStream);
        }
        EXPECT_EQ(incidents, c.incidents);
        // Comparing the full list also proves that confirmation by itself sends no Stop,
        // SetAVTransportURI or Play.
        EXPECT_EQ(dev.actions(), Actions(c.reads, "GetTransportInfo")) << c.states.front();
    }
}

// Both the samples and the wait after them see TRANSITIONING, and so does the last state check
// before recovery. Recovery is then put off rather than started on a renderer that is still
// changing state.
TEST_F(AvTransportTest, StillTransitioningAtTheGuardDefersRecovery) {
    dev.set_states({"TRANSITIONING"});
    auto r = play_and_confirm(test::checked_url(url), "http://10.0.0.2/a.flac", "",
                              PlayConfirmOptions{fast(), {}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "device_error: renderer still transitioning after 4ms — recovery deferred");
    for (const auto& a : dev.actions()) EXPECT_EQ(a, "GetTransportInfo");
}

TEST_F(AvTransportTest, WedgedRendererIsRecovered) {
    // The script takes play_and_confirm through four samples, a wait ended by STOPPED, four more
    // samples and then STOPPED, which lets recovery begin.
    dev.set_states(wedged_script());
    // PLAYING takes over only once recovery has sent its own Play, so success here cannot come
    // from the earlier samplings.
    dev.on_action("Play", {"PLAYING"});
    const std::string uri = "http://10.0.0.2:8888/s/1?a=1&b=2";
    auto r = play_and_confirm(test::checked_url(url), uri, "<DIDL-Lite>x</DIDL-Lite>",
                              PlayConfirmOptions{fast(), {}});
    ASSERT_TRUE(r) << r.error().message;
    // State reads are filtered out, since their number depends on the timings. What matters is the
    // order: stop, load the URI again, then play.
    Actions mutating;
    for (const auto& a : dev.actions())
        if (a != "GetTransportInfo") mutating.push_back(a);
    EXPECT_EQ(mutating, (Actions{"Stop", "SetAVTransportURI", "Play"}));
    auto body = dev.bodies("SetAVTransportURI").at(0);
    // The URI is escaped exactly once. A bare & would break the XML, and a second escaping would
    // give the renderer a different address.
    EXPECT_NE(body.find("<CurrentURI>http://10.0.0.2:8888/s/1?a=1&amp;b=2</CurrentURI>"), std::string::npos);
    // The SOAP module's lines carry its own log target.
    EXPECT_NE(test::captured_upnp_log().find("[velmora_connector_core::soap] "), std::string::npos)
        << test::captured_upnp_log();
    EXPECT_NE(body.find("<CurrentURIMetaData>&lt;DIDL-Lite&gt;x&lt;/DIDL-Lite&gt;</CurrentURIMetaData>"),
              std::string::npos);
}

TEST_F(AvTransportTest, FailedRecoveryReportsTheFinalState) {
    // The final state's code: NO_MEDIA_PRESENT is a rejected stream.
    for (const auto& [state, code] : {std::pair{"STOPPED", "unconfirmed_after_recovery"},
                                      std::pair{"NO_MEDIA_PRESENT", kNoMediaPresent}}) {
        test::FakeAvTransport d;
        d.set_states(wedged_script());
        // The state set by recovery's Play stays in place, so the final sampling never sees
        // PLAYING.
        d.on_action("Play", {state});
        int incidents = 0;
        auto r = play_and_confirm(test::checked_url(d.control_url()), "http://10.0.0.2/a", "",
                                  PlayConfirmOptions{fast(), [&](auto) { ++incidents; }});
        ASSERT_FALSE(r);
        EXPECT_EQ(
            r.error().message,
            fmt::format("device_error: renderer never confirmed PLAYING after wedge recovery (state={})",
                        state));
        EXPECT_EQ(r.error().code, code);
        // The hook runs once for the whole attempt, although both the first confirmation and the
        // recovery failed.
        EXPECT_EQ(incidents, 1);
    }
}

TEST_F(AvTransportTest, RecoveryFailureTexts) {
    // TRANSITIONING at every sample, a failed read ending the first wait,
    // then the guard read and the second wait.
    const std::vector<std::string> t4(4, "TRANSITIONING");
    // Puts the common start in front of tail: four samples, then "!500", which makes that state
    // read fail with HTTP 500. The failed wait skips the second sampling, so the first entry of
    // tail answers the guard read and the next one the second wait.
    auto script = [&](std::vector<std::string> tail) {
        auto s = t4;
        s.push_back("!500");
        s.insert(s.end(), tail.begin(), tail.end());
        return s;
    };
    const std::string read_error = "SOAP error 500 Internal Server Error: read failed";
    struct Case {
        std::vector<std::string> states;
        // The recovery action to refuse; empty when a state read is what fails.
        std::string fail_action;
        std::string error;
        std::string code;  // the step that failed before the cause
    } cases[] = {
        {script({"STOPPED", "!500"}), "",
         "device_error: renderer mid-transition — recovery deferred (" + read_error + ")", "soap_http_500"},
        {script({"STOPPED"}), "Stop",
         "wedge Stop failed: SOAP error 500 Internal Server Error: ", "soap_http_500"},
        {script({"STOPPED"}), "SetAVTransportURI",
         "wedge SetAVTransportURI failed: SOAP error 500 Internal Server Error: ", "set_uri/soap_http_500"},
        {script({"STOPPED"}), "Play",
         "wedge Play failed: Play failed: SOAP error 500 Internal Server Error: ", "play/soap_http_500"},
    };
    for (const auto& c : cases) {
        test::FakeAvTransport d;
        d.set_states(c.states);
        // Refused with a plain 500 and no fault number, so the expected texts end right after the
        // colon. Without a transition fault Play is not retried either; a retry would succeed,
        // because the refusal is queued once.
        if (!c.fail_action.empty()) d.fail_next(c.fail_action, 500);
        auto r = play_and_confirm(test::checked_url(d.control_url()), "http://10.0.0.2/a", "",
                                  PlayConfirmOptions{fast(), {}});
        ASSERT_FALSE(r) << c.fail_action;
        EXPECT_EQ(r.error().message, c.error);
        // The codes for SetAVTransportURI and Play name their step before the slash, while a
        // failed Stop or state read leaves the plain soap_http_500.
        EXPECT_EQ(r.error().code, c.code) << c.fail_action;
    }
}

TEST_F(AvTransportTest, SetNextPassesTheFaultThrough) {
    // Queued for one call, so the second call in this test goes through.
    dev.fail_next("SetNextAVTransportURI", 500, "714");
    auto r =
        set_next_av_transport_uri(test::checked_url(url), "<InstanceID>0</InstanceID><NextURI/>", "Fake");
    ASSERT_FALSE(r);
    // Unlike soap_play, this call puts no prefix of its own before the SOAP error.
    EXPECT_TRUE(r.error().message.starts_with("SOAP error 500 Internal Server Error: "));
    EXPECT_TRUE(set_next_av_transport_uri(test::checked_url(url),
                                          "<InstanceID>0</InstanceID><NextURI>x</NextURI>", "Fake"));
}

TEST(AvTransportArgs, SeekTargetAndSetUriArguments) {
    // 3725 s is 3600 + 120 + 5, one hour, two minutes and five seconds. Hours are not padded;
    // minutes and seconds take two digits.
    EXPECT_EQ(rel_time_target(3725), "1:02:05");
    EXPECT_EQ(rel_time_target(7), "0:00:07");
    // The metadata is itself XML but travels as text inside an element, so its brackets and quotes
    // are escaped along with the & of the URI.
    EXPECT_EQ(set_uri_args("http://h/a?x=1&y=2", "<a b=\"c\"/>"),
              "<InstanceID>0</InstanceID><CurrentURI>http://h/a?x=1&amp;y=2</CurrentURI>"
              "<CurrentURIMetaData>&lt;a b=&quot;c&quot;/&gt;</CurrentURIMetaData>");
}

}  // namespace
}  // namespace velmora::upnp
