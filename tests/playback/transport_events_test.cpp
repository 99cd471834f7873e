// The emitter's delivery order and fallbacks, and the typed payloads.
#include <gtest/gtest.h>

#include "playback/fakes.hpp"
#include "playback/transport_events.hpp"

namespace velmora::playback {
namespace {

// Follows an event through the emitter's delivery order: first a script in the page's window, then
// the running relay service, and last a bounded queue that is replayed once a window exists.
// Listeners are told directly only when no script was accepted, since an accepted script reaches
// them itself. The fakes' window, accept and running switches choose the path. The remaining tests
// pin down the script text and the typed payloads.
struct EmitterTest : ::testing::Test {
    test::FakePage page;
    test::FakeRelay relay;
    test::FakeFieldReport report;
    TransportEventEmitter emitter{page, &relay, &report};
};

TEST_F(EmitterTest, FortyEventsWithoutWindowOrServiceReplayTheLast32InOrderAtPageLoad) {
    for (int i = 0; i < 40; ++i)
        emitter.emit_transport_event("transport-state-changed", core::Json{{"n", i}});
    auto pending = emitter.pending_snapshot();
    ASSERT_EQ(pending.size(), 32u);
    // The queue holds 32, so 40 - 32 = 8 of the oldest events, n 0 to 7, were dropped.
    EXPECT_EQ(pending.front().payload_json, R"({"n":8})");
    EXPECT_EQ(pending.back().payload_json, R"({"n":39})");
    EXPECT_TRUE(relay.relayed.empty());
    EXPECT_EQ(page.listener_events.size(), 40u);  // with no window, the listeners are told straight

    // A load with the window still missing keeps everything.
    emitter.flush_pending_transport_events();
    EXPECT_EQ(emitter.pending_snapshot().size(), 32u);

    page.window = true;
    // Forgets the 40 direct notifications, so the check after the flush sees only what the replay
    // did.
    page.listener_events.clear();
    emitter.flush_pending_transport_events();
    EXPECT_TRUE(emitter.pending_snapshot().empty());
    ASSERT_EQ(page.scripts.size(), 32u);
    // The page's shell hands each replayed event to its listeners.
    EXPECT_TRUE(page.listener_events.empty());
    // Script i must carry n = i + 8, which proves the order as well as the count.
    for (int i = 0; i < 32; ++i)
        EXPECT_NE(page.scripts[i].find("var p={\"n\":" + std::to_string(i + 8) + "};"), std::string::npos);
    emitter.flush_pending_transport_events();  // empty: nothing happens
    EXPECT_EQ(page.scripts.size(), 32u);
}

TEST_F(EmitterTest, DeliveredScriptIsNeitherRelayedNorQueued) {
    page.window = true;
    relay.running = true;
    // The relay is running, yet it gets nothing: an accepted script ends the delivery.
    emitter.emit_transport_event("renderer-track-ended", core::Json{{"rendererId", "r"}});
    EXPECT_EQ(page.scripts.size(), 1u);
    EXPECT_TRUE(relay.relayed.empty());
    EXPECT_TRUE(emitter.pending_snapshot().empty());
}

// The script's emit reaches every listener: told straight as well, a
// listener would hear each event twice.
TEST_F(EmitterTest, EachEventReachesTheListenersOnce) {
    struct Case {
        bool window, accept;
        std::size_t scripts, straight;
    };
    // An accepted script means no direct call; a refused one counts as tried and is followed by a
    // direct call; without a window no script is tried at all.
    for (const Case c : {Case{true, true, 1, 0}, Case{true, false, 1, 1}, Case{false, true, 0, 1}}) {
        test::FakePage p;
        p.window = c.window;
        p.accept = c.accept;
        TransportEventEmitter e{p, &relay, &report};
        e.emit_transport_event("renderer-track-ended", core::Json{{"rendererId", "r"}});
        EXPECT_EQ(p.scripts.size(), c.scripts) << c.window << c.accept;
        EXPECT_EQ(p.listener_events.size(), c.straight) << c.window << c.accept;
    }
}

TEST_F(EmitterTest, RejectedScriptGoesToALiveServiceAndIsNotQueued) {
    page.window = true;
    page.accept = false;
    relay.running = true;
    emitter.emit_transport_event("renderer-track-ended", core::Json{{"rendererId", "r"}});
    EXPECT_EQ(relay.relayed, std::vector<std::string>{"renderer-track-ended"});
    EXPECT_TRUE(emitter.pending_snapshot().empty());
    // Same refusal, but now with no service to take the event, so it is queued. A size of 1 also
    // confirms that the relayed event was never queued.
    relay.running = false;
    emitter.emit_transport_event("renderer-track-ended", core::Json{{"rendererId", "r"}});
    EXPECT_EQ(emitter.pending_snapshot().size(), 1u);
}

TEST(TransportEventScript, EventNameIsJsonEscapedAndPayloadInsertedAsIs) {
    // The name becomes a quoted string, so its quote and backslash need escapes. The payload is
    // already JSON and goes in as an object literal; quoting it would hand listeners a string.
    const auto s = build_transport_event_script("a\"b\\c</script>", R"({"k":"v"})");
    EXPECT_TRUE(s.starts_with(R"((function(){try{var p={"k":"v"};var ev="a\"b\\c</script>";)")) << s;
    EXPECT_TRUE(s.ends_with("}catch(_e){}})();")) << s;
    EXPECT_NE(s.find("typeof a.event.emit==='function'"), std::string::npos);
    EXPECT_EQ(s.find('\n'), std::string::npos);
}

TEST_F(EmitterTest, TypedEventsCarryTheirPayloads) {
    emitter.emit_transport_state_changed("r1", "PLAYING");
    emitter.emit_exclusive_playback_start_failed("r1", "busy", 96000, 24, true);
    // Only the state change reaches the field report; the failed start adds no entry.
    EXPECT_EQ(report.log, std::vector<std::string>{"state r1 PLAYING"});
    EXPECT_EQ(page.events_named("transport-state-changed"),
              std::vector<std::string>{R"({"rendererId":"r1","state":"PLAYING"})"});
    EXPECT_EQ(page.events_named("exclusive-playback-start-failed"),
              std::vector<std::string>{
                  R"({"bitDepth":24,"formatTransition":true,"reason":"busy","rendererId":"r1",)"
                  R"("sampleRate":96000,"suppressWallClockAdvance":true})"});
}

}  // namespace
}  // namespace velmora::playback
