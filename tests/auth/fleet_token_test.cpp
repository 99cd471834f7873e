// The fleet poll's token rungs, through the account as the programs build
// it: a stored token, the service's cached one, and a refresh of the stored
// credentials against the hosted refresh stub where this process may refresh.
#include <gtest/gtest.h>

#include "auth/access_token_file.hpp"
#include "auth/fleet_token.hpp"
#include "auth/freshness_ladder.hpp"
#include "auth_rig.hpp"
#include "fake_clock.hpp"
#include "fake_service.hpp"
#include "rotating_auth.hpp"
#include "support/captured_log.hpp"
#include "support/https_stub.hpp"
#include "support/temp_env.hpp"

namespace velmora::auth {
namespace {

using namespace std::chrono_literals;

TEST(IntegrationFleetToken, TakesTheRungsInOrder) {
    // The service passes its token slot; neither process here is stopped
    // from refreshing unless another live service owns refresh.
    enum class Process { Desktop, Service };
    const struct Case {
        const char* name;
        Process process;
        const char* stored;  // auth_token on disk; nullptr: none
        const char* cached;  // the service's slot; nullptr: empty
        bool other_service;  // another live service owns refresh
        bool refused;        // the stored refresh token is marked dead
        std::optional<std::string> token;
        std::size_t refreshes;
        const char* caller;  // the refresh's caller label; nullptr: no refresh
        bool slot_filled;
    } cases[] = {
        {"desktop: stored token", Process::Desktop, "stored-1", nullptr, false, false, "stored-1", 0, nullptr,
         false},
        {"desktop: expired, refreshed", Process::Desktop, nullptr, nullptr, false, false, "access-1", 1,
         "fleet_diagnostics", false},
        {"desktop: the service owns refresh", Process::Desktop, nullptr, nullptr, true, false, std::nullopt,
         0, nullptr, false},
        {"service: cached token", Process::Service, "stored-1", "cached-1", false, false, "cached-1", 0,
         nullptr, false},
        {"service: slot empty, refreshed into it", Process::Service, nullptr, nullptr, false, false,
         "access-1", 1, "get_or_refresh_persisted", true},
        {"service: dead token, no refresh", Process::Service, nullptr, nullptr, false, true, std::nullopt, 0,
         nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        velmora::test::TempEnv env;
        test::RotatingAuth hosted;
        velmora::test::HttpsStub stub([&](const auto& r) { return hosted.handle(r); });
        test::Rig rig(test::stub_settings(stub.base_url(), stub.ca_file()));
        ASSERT_TRUE(rig.account.writer().guarded_write_auth_json({test::refresh_token(0), "u", "e"},
                                                                 WriteSource::SeedCredentials));
        if (c.stored) save_auth_token(c.stored);
        std::optional<test::FakeServiceProcess> other;
        if (c.other_service) other.emplace(env.root() / "bin");
        if (c.refused) rig.account.markers().add_refused_fp(sha256_hex(test::refresh_token(0)));
        test::FakeClock clock;
        AccessTokenCache slot(clock.clock);
        if (c.cached) slot.store(c.cached);

        auto token = rig.run([&] {
            return acquire_fleet_token(rig.runtime, rig.account,
                                       c.process == Process::Service ? &slot : nullptr);
        });
        EXPECT_EQ(token, c.token);
        EXPECT_EQ(stub.request_count(), c.refreshes);
        if (c.caller) {
            EXPECT_NE(velmora::test::captured_text_log().find(
                          std::string("refresh_rotate_and_persist caller=") + c.caller),
                      std::string::npos);
        }
        if (c.slot_filled) {
            EXPECT_EQ(slot.read_cached_access_token(), c.token);
        }
    }
}

}  // namespace
}  // namespace velmora::auth
