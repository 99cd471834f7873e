// The session registry's bounds: sessions expire with their lifetime and the
// oldest go first beyond the cap, however many were registered, and
// sessions dropped another way (a look-up past expiry, by hand) leave the
// order consistent.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "proxy/sessions.hpp"

namespace velmora::proxy {
namespace {

using namespace std::chrono_literals;

// A monotonic clock the test moves by hand.
struct HandClock {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    core::Clock clock{.now = [] { return std::chrono::system_clock::now(); },
                      .steady = [this] { return now; }};
};

std::size_t registry_size(ProxySessions& r) {
    return (*r.lock_or_error())->size();
}

TEST(SessionRegistry, TenThousandRegistrationsExpireInOrder) {
    HandClock t;
    ProxySessions registry({.max_sessions = 20'000, .lifetime = 10s}, t.clock);
    std::vector<std::string> ids;
    for (int i = 0; i < 10'000; ++i) {
        ids.push_back(insert_session(registry, local_file_session("/m/a.flac", StreamConsumer::Network)));
        t.now += 1ms;  // the last one 9.999 s after the first
    }
    ASSERT_EQ(registry_size(registry), 10'000u);
    // 12.5 s after the first: those older than 10 s (the first 2,501) are gone.
    t.now += 2'501ms;
    const std::string probe =
        insert_session(registry, local_file_session("/m/b.flac", StreamConsumer::Network));
    EXPECT_EQ(registry_size(registry), 10'000u - 2'501u + 1u);
    EXPECT_FALSE(lookup_session(registry, ids[2'500]));
    EXPECT_TRUE(lookup_session(registry, ids[2'501]));
    EXPECT_TRUE(lookup_session(registry, ids.back()));
    // Past every lifetime but the probe's: the next registration leaves two.
    t.now += 7'499ms;
    insert_session(registry, local_file_session("/m/c.flac", StreamConsumer::Network));
    EXPECT_EQ(registry_size(registry), 2u);
    EXPECT_TRUE(lookup_session(registry, probe));
}

TEST(SessionRegistry, OldestGoFirstBeyondTheCapAfterOtherDrops) {
    HandClock t;
    ProxySessions registry({.max_sessions = 100, .lifetime = 10s}, t.clock);
    std::vector<std::string> ids;
    auto add = [&] {
        ids.push_back(insert_session(registry, local_file_session("/m/a.flac", StreamConsumer::Network)));
        t.now += 1ms;
    };
    for (int i = 0; i < 250; ++i) add();
    EXPECT_EQ(registry_size(registry), 100u);
    EXPECT_FALSE(lookup_session(registry, ids[149]));
    EXPECT_TRUE(lookup_session(registry, ids[150]));
    // Emptied by hand, then filled past the cap many times over: the cap
    // still holds and the newest stay.
    (*registry.lock_or_error())->clear();
    for (int i = 0; i < 1'000; ++i) add();
    EXPECT_EQ(registry_size(registry), 100u);
    EXPECT_EQ(registry.expiry_order_locked().size(), 100u);
    EXPECT_FALSE(lookup_session(registry, ids[ids.size() - 101]));
    EXPECT_TRUE(lookup_session(registry, ids[ids.size() - 100]));
    // Sessions put in by hand, outside the order, still count against the cap.
    (*registry.lock_or_error())->clear();
    registry.expiry_order_locked().clear();
    for (int i = 0; i < 100; ++i) {
        auto s = std::make_shared<ProxySession>();
        s->registered_at = t.now;
        (**registry.lock_or_error())["by-hand-" + std::to_string(i)] = std::move(s);
    }
    add();
    EXPECT_EQ(registry_size(registry), 100u);
    EXPECT_TRUE(lookup_session(registry, ids.back()));
}

}  // namespace
}  // namespace velmora::proxy
