// Auth health transitions and which of them reach the page.
#include <gtest/gtest.h>

#include "auth/auth_health.hpp"
#include "auth_rig.hpp"
#include "fake_clock.hpp"
#include "support/temp_env.hpp"

namespace velmora::auth {
namespace {
using namespace std::chrono_literals;

TEST(AuthHealth, AlreadyUsedFailuresReachReauthAfterAMinuteFromTheOldest) {
    struct Case {
        std::vector<int> seconds;  // failure times
        AuthHealthStatus status;
        // Whether the last failure returned a snapshot, which it does only when there is a change
        // to report.
        bool last_reported;
    };
    // What counts is the time from the oldest failure to the newest. 0, 30, 61 spans 61 s and asks
    // for a new sign-in; 0, 59, 59 spans 59 s and stays degraded. In 0, 10, 20, 65 the third
    // failure comes too early, and the fourth tips it.
    const Case cases[] = {
        {{0}, AuthHealthStatus::Degraded, false},
        {{0, 30, 61}, AuthHealthStatus::ReauthRequired, true},
        {{0, 10, 20}, AuthHealthStatus::Degraded, false},
        {{0, 10, 20, 65}, AuthHealthStatus::ReauthRequired, true},
        {{0, 59, 59}, AuthHealthStatus::Degraded, false},
    };
    for (const auto& c : cases) {
        test::FakeClock fake;
        AuthHealth health(fake.clock);
        std::optional<AuthHealthSnapshot> last;
        int at = 0;
        for (int s : c.seconds) {
            // The table holds absolute times, so the clock moves by the difference: 0, 30, 61
            // advances it by 0, 30 and 31 s.
            fake.advance(std::chrono::seconds(s - at));
            at = s;
            // Overwritten on each turn, so only the result of the final failure is left to check.
            // `false` stands for an already-used token, as opposed to a revoked family.
            last = health.record_refresh_failure(false);
        }
        EXPECT_EQ(health.current_auth_health().status, c.status);
        EXPECT_EQ(last.has_value(), c.last_reported);
        if (last) {
            EXPECT_EQ(last->reason, "refresh_token_already_used");
        }
    }
}

TEST(AuthHealth, FamilyRevokedRecoveryAndJson) {
    test::FakeClock fake;
    AuthHealth health(fake.clock);
    EXPECT_EQ(auth_health_json(health.current_auth_health()), core::Json({{"status", "healthy"}}));
    // Recovering while already healthy changes nothing and returns nothing.
    EXPECT_FALSE(health.record_auth_recovery());

    // A revoked family asks for a new sign-in at the first failure, with no minute to wait. The
    // clock has not moved, so since_unix is the fake clock's starting time.
    auto revoked = health.record_refresh_failure(true);
    ASSERT_TRUE(revoked);
    EXPECT_EQ(auth_health_json(*revoked), core::Json({{"reason", "family_revoked"},
                                                      {"since_unix", 1'800'000'000},
                                                      {"status", "reauth_required"}}));
    EXPECT_EQ(health.reauth_required_count(), 1u);
    // Repeating the failure in the same state reports nothing, so callers do not announce it
    // twice.
    EXPECT_FALSE(health.record_refresh_failure(true));

    auto healed = health.record_auth_recovery();
    ASSERT_TRUE(healed);
    EXPECT_EQ(healed->status, AuthHealthStatus::Healthy);
    // The counter tells how often the state was entered; recovery does not reset it.
    EXPECT_EQ(health.reauth_required_count(), 1u);
    // The history starts again: three failures within a minute only degrade.
    for (int i = 0; i < 3; ++i) {
        // The failures come 10, 20 and 30 s after the recovery, 20 s from first to last. Had the
        // revoked failures been kept, the history would reach further back.
        fake.advance(10s);
        EXPECT_FALSE(health.record_refresh_failure(false));
    }
    EXPECT_EQ(health.current_auth_health().status, AuthHealthStatus::Degraded);
}

TEST(AuthHealth, PageHearsOnlyReauthAndRecovery) {
    velmora::test::TempEnv env;
    test::FakeClock fake;
    test::Rig rig({}, fake.clock);
    auto& session = rig.account.session();
    auto& health = rig.account.health();

    // The record calls return an optional snapshot that goes straight to publishing; an empty one
    // sends nothing.
    session.publish_auth_health(health.record_refresh_failure(false));  // degraded: silent
    EXPECT_TRUE(rig.page.events().empty());
    fake.advance(30s);
    session.publish_auth_health(health.record_refresh_failure(false));
    // 30 s + 31 s puts the third failure 61 s after the first, just past the minute.
    fake.advance(31s);
    session.publish_auth_health(health.record_refresh_failure(false));  // threshold
    session.publish_auth_health(health.record_refresh_failure(false));  // no change
    session.publish_auth_health(health.record_auth_recovery());
    session.publish_auth_health(health.record_auth_recovery());  // no change

    auto events = rig.page.events();
    // Six publish calls leave two events: the step into reauth_required and the recovery.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, "auth:health");
    EXPECT_EQ(events[0].second["status"], "reauth_required");
    EXPECT_EQ(events[0].second["reason"], "refresh_token_already_used");
    EXPECT_EQ(events[1].second, core::Json({{"status", "healthy"}}));

    // A loaded page is told again only while a new sign-in is needed.
    test::RecordingPage loaded;
    // Sends to the page passed in, not to the rig's own page, which is why `loaded` has its own
    // record.
    session.emit_auth_health(loaded);
    EXPECT_TRUE(loaded.events().empty());
    session.mark_session_expired("first");
    session.mark_session_expired("second");
    session.emit_auth_health(loaded);
    ASSERT_EQ(loaded.events().size(), 1u);
    // The reason is family_revoked whatever text the session was marked with; neither "first" nor
    // "second" shows up here.
    EXPECT_EQ(loaded.events()[0].second["reason"], "family_revoked");
    EXPECT_EQ(session.session_dead_reason(), "auth_reauth_required");
    // Two events from before plus one for the first mark_session_expired. The second call adds
    // none, and what went to `loaded` is not counted here.
    EXPECT_EQ(rig.page.events().size(), 3u);
}

}  // namespace
}  // namespace velmora::auth
