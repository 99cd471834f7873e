/*
 * Drives DiscoveryStability on a hand-moved clock and checks how lost and seen events become flap
 * cycles, an instability level and a backoff deadline, and how keep-alive successes undo them. The
 * flap helper feeds the event pairs and moves time between them, so the windows and intervals are
 * crossed exactly and without sleeping. State is kept per device id, which lets one test use
 * several ids side by side. The remaining tests cover error classes, the copy of a backoff to an
 * address, the grace period after a loss, and the size bound of the observation map.
 */
#include "discovery/discovery_stability.hpp"

#include <gtest/gtest.h>

#include "support/temp_env.hpp"

namespace velmora::discovery {
namespace {

using namespace std::chrono_literals;

// The clock's second function reads now through this, so a test moves time by changing the field.
// The object must therefore outlive the DiscoveryStability built on its clock and must not be
// copied: a copy's clock would still read the original's now.
struct FakeTime {
    // Starting 1000 h after the epoch keeps a time minus a window of minutes well above zero.
    core::SteadyTime now = core::SteadyTime{} + 1000h;
    core::Clock clock{[] { return std::chrono::system_clock::now(); }, [this] { return now; }};
};

// n lost-then-seen pairs, `gap` apart.
void flap(DiscoveryStability& s, FakeTime& t, const std::string& id, int pairs, core::Seconds gap = 1s) {
    for (int i = 0; i < pairs; ++i) {
        s.record_lost(id);
        t.now += gap;
        s.record_seen(id);
        // Time also moves after the last sighting, so a backoff set by that sighting has already
        // lost one gap when flap returns.
        t.now += gap;
    }
}

// Gives 0s both for an unknown id and for one without a deadline; a deadline already passed gives
// a negative or zero value.
core::Seconds backoff_left(DiscoveryStability& s, FakeTime& t, const std::string& id) {
    auto o = s.observation(id);
    if (!o || !o->backoff_until) return 0s;
    return std::chrono::duration_cast<core::Seconds>(*o->backoff_until - t.now);
}

TEST(DiscoveryStability, FlapLevelsAndBackoffTable) {
    FakeTime t;
    DiscoveryStability s(t.clock);
    // Three complete cycles stay one below the threshold of four.
    flap(s, t, "r", 3);
    EXPECT_FALSE(s.is_unstable("r"));
    // Each further transition with four cycles in the window raises the level.
    struct Step {
        bool lost;
        std::uint32_t level;
        core::Seconds backoff;
    };
    // This loss only opens the fourth pair, so it is no cycle yet; the first step's sighting
    // closes it and gives level 1.
    s.record_lost("r");
    // The backoff is 60 s doubled per level above the first and capped at 300 s: level 3 gives 60
    // * 4 = 240, level 4 would give 480 and is cut to 300. The level itself stops at 6, as the
    // last two steps show.
    const Step steps[] = {{false, 1, 60s},  {true, 2, 120s}, {false, 3, 240s}, {true, 4, 300s},
                          {false, 5, 300s}, {true, 6, 300s}, {false, 6, 300s}};
    // The clock stands still in this loop, so the time left equals the full backoff just set.
    for (const auto& st : steps) {
        st.lost ? s.record_lost("r") : s.record_seen("r");
        EXPECT_TRUE(s.is_unstable("r"));
        EXPECT_EQ(s.observation("r")->backoff_level, st.level);
        EXPECT_EQ(backoff_left(s, t, "r"), st.backoff);
        EXPECT_TRUE(s.in_backoff("r"));
    }
}

TEST(DiscoveryStability, CyclesCountOnlyLostThenSeenInsideTheWindow) {
    FakeTime t;
    DiscoveryStability s(t.clock);
    s.record_lost("a");
    // A repeated loss without a sighting between opens no second pair, so the sighting below
    // closes just one cycle.
    s.record_lost("a");
    s.record_seen("a");
    EXPECT_EQ(s.observation("a")->flap_cycles, 1u);
    // In the reverse order, seen then lost, no cycle is complete.
    s.record_seen("b");
    s.record_lost("b");
    EXPECT_EQ(s.observation("b")->flap_cycles, 0u);
    // Four pairs spread over more than 600 s never reach the threshold.
    flap(s, t, "c", 4, 100s);
    EXPECT_FALSE(s.is_unstable("c"));
}

TEST(DiscoveryStability, KeepaliveSuccessesWalkTheLevelDown) {
    FakeTime t;
    DiscoveryStability s(t.clock);
    // The fourth sighting gives level 1; the loss and the sighting below add one each.
    flap(s, t, "r", 4);
    s.record_lost("r");
    s.record_seen("r");  // level 3
    ASSERT_EQ(s.observation("r")->backoff_level, 3u);
    // The failure sets the reported kind but leaves the level at 3, since two successes then bring
    // it to 1.
    s.record_keepalive_failure("r", "Connection Refused by host");
    EXPECT_EQ(s.stability_view("r"), (StabilityView{true, "connection_refused"}));
    s.record_keepalive_success("r");
    s.record_keepalive_success("r");
    EXPECT_TRUE(s.is_unstable("r"));
    EXPECT_EQ(s.observation("r")->backoff_level, 1u);
    // The third success takes the level from 1 to 0, which also drops the deadline, the counted
    // cycles and the failure kind. Old cycles therefore can't make the next single flap unstable
    // again.
    s.record_keepalive_success("r");
    EXPECT_FALSE(s.is_unstable("r"));
    EXPECT_FALSE(s.in_backoff("r"));
    EXPECT_EQ(s.observation("r")->flap_cycles, 0u);
    EXPECT_EQ(s.stability_view("r"), StabilityView{});
}

TEST(DiscoveryStability, ClassifyKeepaliveErrorTable) {
    // Matching ignores case. The last two rows show that the HTTP class needs the space before the
    // status; text that matches no class falls back to network_error.
    const std::pair<const char*, const char*> cases[] = {
        {"Connection Refused", "connection_refused"},
        {"operation timed out", "timeout"},
        {"connection reset by peer", "connection_reset"},
        {"DNS lookup failed", "dns_failure"},
        {"empty location", "missing_location"},
        {"HTTP 404", "http_error"},
        {"HTTP404", "network_error"},
    };
    for (const auto& [text, kind] : cases) EXPECT_EQ(classify_keepalive_error(text), kind) << text;
}

// A failure is classed by its code, into the class its text would get from
// the table; a text without a code (the table above) still goes through it.
TEST(DiscoveryStability, ClassifyKeepaliveErrorByCode) {
    struct Case {
        core::Error error;
        const char* kind;
    };
    // Codes may carry a prefix, as in play/connect_timeout, or a status suffix, as in
    // soap_http_500, and are still classed.
    const Case cases[] = {
        {{"error sending request for url (http://192.0.2.9/): error trying to connect: tcp connect error: "
          "Connection refused (os error 111)",
          "connect"},
         "connection_refused"},
        {{"error sending request for url (http://192.0.2.9/): operation timed out", "timeout"}, "timeout"},
        {{"error sending request for url (http://192.0.2.9/): error trying to connect: operation timed out",
          "play/connect_timeout"},
         "timeout"},
        {{"error sending request for url (http://192.0.2.9/): connection error: Connection reset by peer",
          "send"},
         "connection_reset"},
        {{"error sending request for url (http://x.invalid/): error trying to connect: dns error: failed to "
          "lookup address information: Name or service not known",
          "dns"},
         "dns_failure"},
        {{"SOAP error 500 Internal Server Error: <s:Envelope/>", "soap_http_500"}, "http_error"},
        {{"cancelled", "cancelled"}, "network_error"},
        // Worded as another class, the code decides.
        {{"operation timed out", "connect"}, "connection_refused"},
        // A failure without a code is of no known class, whatever it says.
        {{"operation timed out", ""}, "network_error"},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_keepalive_error(c.error), c.kind) << c.error.message;
    // Playback's report of a renderer it lost keeps the code to the page's field.
    FakeTime t;
    DiscoveryStability s(t.clock);
    s.record_unreachable("r", core::Error("operation timed out", "connect"));
    EXPECT_EQ(s.stability_view("r").failure_kind, "connection_refused");
}

TEST(DiscoveryStability, ReportCopiesBackoffToTheAddressAndWarnsOncePerInterval) {
    velmora::test::TempEnv env;
    FakeTime t;
    DiscoveryStability s(t.clock);
    EXPECT_FALSE(s.ip_in_backoff("10.0.0.9"));
    flap(s, t, "r", 4);
    // The backoff is known only by id until this call ties it to the address.
    s.report_unstable_device("r", "Den", "10.0.0.9");
    EXPECT_TRUE(s.ip_in_backoff("10.0.0.9"));
    const auto first = s.observation("r")->last_warned_at;
    // At 59 s the warning time stays put; at 61 s, after the next step, it moves to the current
    // time. The repeated report in between doesn't restart the interval.
    t.now += 59s;
    s.report_unstable_device("r", "Den", "10.0.0.9");
    EXPECT_EQ(s.observation("r")->last_warned_at, first);
    t.now += 2s;
    s.report_unstable_device("r", "Den", "10.0.0.9");
    EXPECT_EQ(s.observation("r")->last_warned_at, t.now);
}

TEST(DiscoveryStability, GraceWindowOnlyForTheMakersDevices) {
    FakeTime t;
    DiscoveryStability s(t.clock);
    // The key is trimmed on both parts, so stray blanks can't split one device's loss into two
    // entries.
    const std::string key = loss_key(" 10.0.0.4 ", "uuid:x ");
    EXPECT_EQ(key, "10.0.0.4@uuid:x");
    s.note_loss_time(key);
    // Only the last argument differs between these two calls: for another maker the grace counts
    // as over at once.
    EXPECT_TRUE(s.removal_grace_elapsed(key, "Kitchen", "Box", "Acme"));
    EXPECT_FALSE(s.removal_grace_elapsed(key, "Kitchen", "Box", "Orvanta"));
    t.now += 89s;
    s.note_loss_time(key);  // never moves the first loss
    EXPECT_FALSE(s.removal_grace_elapsed(key, "Kitchen", "Box", "Orvanta"));
    // This makes 90 s since the first loss. Had the second note restarted the window, only 1 s
    // would have passed and the removal would still be held back.
    t.now += 1s;
    EXPECT_TRUE(s.removal_grace_elapsed(key, "Kitchen", "Box", "Orvanta"));
    s.clear_loss_time(key);
    // Without a recorded loss there is nothing to wait for, so the answer is true.
    EXPECT_TRUE(s.removal_grace_elapsed(key, "Kitchen", "Box", "Orvanta"));
}

TEST(DiscoveryStability, ObservationMapIsBounded) {
    FakeTime t;
    DiscoveryStability s(t.clock, {}, 3);
    for (int i = 0; i < 10; ++i) {
        // Even this query leaves an entry for an unknown id, which is why the map needs a bound.
        // The clock step gives each entry its own age, so with room for three the oldest go and
        // id7 to id9 remain.
        s.is_unstable("id" + std::to_string(i));
        t.now += 1s;
    }
    EXPECT_EQ(s.observation_count(), 3u);
    EXPECT_TRUE(s.observation("id9"));
    EXPECT_FALSE(s.observation("id0"));
}

}  // namespace
}  // namespace velmora::discovery
