// Gapless staging with set_next_uri / clear_next_uri against scripted answers.
#include <gtest/gtest.h>

#include "playback/fakes.hpp"
#include "playback/next_uri.hpp"
#include "support/checked_url.hpp"

namespace velmora::playback {
namespace {

using std::chrono::milliseconds;

// Bench supplies the registry, marks and clock. The title in the default request carries &, < and
// >, so the escaping of the metadata shows.
struct NextUriTest : ::testing::Test, test::Bench {
    test::FakeRegistrar proxy;
    test::FakeControl control;
    NextUriStaging staging{registry, proxy, control, marks, clock};
    NextUriRequest req{"R", "http://h/next.flac", "Rock & <Roll>", "A", "B", 6,
                       180, std::nullopt,         std::nullopt};

    // Overwrites the whole record for R, which also drops an armed next track. Gapless is set in
    // the device settings and in the record; the record's flag has to follow the assignment of r,
    // which would erase it.
    void add(bool gapless = true, bool set_next = true, std::string control_url = "http://192.0.2.9/AVT",
             std::optional<std::string> strategy = std::nullopt) {
        renderers::Renderer r;
        r.id = "R";
        r.name = "Den";
        r.ip = "192.0.2.9";
        r.control_url = velmora::test::record_url(std::move(control_url));
        r.avt_supports_set_next = set_next;
        auto t = registry.lock_or_terminate();
        t->renderers["R"] = r;
        t->device_settings["R"].gapless_enabled = gapless;
        t->renderers["R"].gapless_enabled = gapless;
        t->device_settings["R"].last_successful_strategy = strategy;
    }
    std::optional<std::string> armed() {
        return registry.lock_or_terminate()->renderers["R"].next_stream_url;
    }
};

// Gapless off or no set-next support is a skip, reported as success without any control call. A
// renderer without a control URL and an unknown renderer are errors, because there is nothing to
// send the request to.
TEST_F(NextUriTest, SkipsAndRefusals) {
    add(false);
    EXPECT_TRUE(staging.set_next_uri(req));
    EXPECT_TRUE(staging.clear_next_uri("R"));
    add(true, false);
    EXPECT_TRUE(staging.set_next_uri(req));
    EXPECT_TRUE(control.calls.empty());
    add(true, true, "");
    EXPECT_EQ(staging.set_next_uri(req).error().message, "No AVTransport URL for this renderer");
    EXPECT_EQ(staging.clear_next_uri("nobody").error().message, "Renderer nobody not found");
}

// Only a renderer that is not found (by its code) is looked up again: the
// look-ups wait a growing step and the first answer is kept.
TEST_F(NextUriTest, AMissingRendererIsLookedUpAgainBeforeItFails) {
    auto missing = staging.set_next_uri(req);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              core::Error("Renderer R not found", std::string(renderers::kRendererNotFound)));
    // The first look-up is made at once, so the waits begin with attempt 2: with three attempts
    // the list would hold 2 and then 3 times the step.
    const NextUriTimings t;
    std::vector<core::Millis> steps;
    for (std::uint32_t n = 2; n <= t.resolve_attempts; ++n) steps.push_back(t.resolve_retry_step * n);
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(clock.slept(), steps);
}

// 400 of the 1500 ms have passed when staging starts, so it sleeps the remaining 1100.
TEST_F(NextUriTest, WaitsUntil1500MsAfterThePlayStart) {
    add();
    marks.mark_play_uri_time("R");
    clock.advance(milliseconds(400));
    ASSERT_TRUE(staging.set_next_uri(req));
    EXPECT_EQ(clock.slept(), std::vector<core::Millis>{milliseconds(1100)});
}

TEST_F(NextUriTest, StagesWithTheKnownGoodStrategyAndRecordsTheArmedTrack) {
    add(true, true, "http://192.0.2.9/AVT", "\"BareUriProxied\"");
    ASSERT_TRUE(staging.set_next_uri(req));
    EXPECT_EQ(clock.slept(), std::vector<core::Millis>{milliseconds(1500)});  // no play start recorded
    ASSERT_EQ(control.next_args.size(), 1u);
    // The bare strategy sends the metadata element empty.
    EXPECT_NE(
        control.next_args[0].find("<NextURI>http://h/next.flac</NextURI><NextURIMetaData></NextURIMetaData>"),
        std::string::npos);
    EXPECT_EQ(armed(), "http://h/next.flac");
    EXPECT_EQ(registry.lock_or_terminate()->renderers["R"].next_title, "Rock & <Roll>");

    add(true, true, "http://192.0.2.9/AVT", "\"FullMetadataProxied\"");
    ASSERT_TRUE(staging.set_next_uri(req));
    // Escaped once in the DIDL-Lite text and once more as SOAP text.
    EXPECT_NE(control.next_args[1].find("Rock &amp;amp; &amp;lt;Roll&amp;gt;"), std::string::npos);
    EXPECT_NE(control.next_args[1].find("item id=&quot;2&quot;"), std::string::npos);

    add(true, true, "http://192.0.2.9/AVT", "\"FullMetadataDirectUrl\"");
    proxy.live = 8888;  // the HTTPS source is still registered with the running proxy
    req.uri = "https://cdn.example/next.flac";
    ASSERT_TRUE(staging.set_next_uri(req));
    // The direct strategy sends the HTTPS source itself even though a proxy port is live.
    EXPECT_NE(control.next_args[2].find("<NextURI>https://cdn.example/next.flac</NextURI>"),
              std::string::npos);
}

TEST_F(NextUriTest, FailureKeepsTheArmedTrackAndClearWithdrawsIt) {
    add();
    ASSERT_TRUE(staging.set_next_uri(req));
    // This answer stays in force for the next two calls. Neither the failed staging nor the failed
    // clear may touch the record, since the renderer has accepted next.flac and nothing has taken
    // it back.
    control.set_next_result = core::fail("UPnP error: 701", "upnp_701");
    req.uri = "http://h/other.flac";
    EXPECT_FALSE(staging.set_next_uri(req));
    EXPECT_EQ(armed(), "http://h/next.flac");
    EXPECT_FALSE(staging.clear_next_uri("R"));
    EXPECT_EQ(armed(), "http://h/next.flac");
    control.set_next_result = {};
    // The armed track is dropped from the registry only once the renderer has accepted an empty
    // NextURI.
    ASSERT_TRUE(staging.clear_next_uri("R"));
    EXPECT_FALSE(armed());
    EXPECT_EQ(control.next_args.back(),
              "<InstanceID>0</InstanceID><NextURI></NextURI><NextURIMetaData></NextURIMetaData>");
}

}  // namespace
}  // namespace velmora::playback
