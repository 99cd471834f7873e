// The sign-in nonce: lifetime, exact match, single use.
#include <gtest/gtest.h>

#include "auth/seed_nonce.hpp"
#include "fake_clock.hpp"

namespace velmora::auth {
namespace {
using namespace std::chrono_literals;

std::string text(const core::Status& st) {
    return st ? "ok" : st.error().text();
}

TEST(SeedNonce, CheckAndConsume) {
    test::FakeClock fake;
    SeedNonceStore store(fake.clock);
    const std::string no_flow = "no active sign-in flow — call begin_auth_seed_nonce first";
    // Before a nonce is issued, the error names the missing flow and not a wrong value.
    EXPECT_EQ(text(store.check_auth_seed_nonce("x")), no_flow);

    auto nonce = store.issue_auth_seed_nonce();
    ASSERT_EQ(nonce.size(), 36u);
    // In the 8-4-4-4-12 text form of a UUID, index 14 (8+1+4+1) starts the third group and holds
    // the version digit.
    EXPECT_EQ(nonce[14], '4');
    std::string upper = nonce;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(text(store.check_auth_seed_nonce(upper)), "invalid auth seed nonce");
    EXPECT_EQ(text(store.check_auth_seed_nonce(nonce)), "ok");
    // Checking twice succeeds because a check does not use the nonce up.
    EXPECT_EQ(text(store.check_auth_seed_nonce(nonce)), "ok");
    // A wrong value must not use it up either, or the valid consume below would fail.
    EXPECT_EQ(text(store.consume_auth_seed_nonce("wrong")), "invalid auth seed nonce");
    // Exactly 600 s still passes, while 600001 ms in the next test does not.
    fake.advance(600s);
    EXPECT_EQ(text(store.consume_auth_seed_nonce(nonce)), "ok");
    EXPECT_EQ(text(store.consume_auth_seed_nonce(nonce)), no_flow);
}

TEST(SeedNonce, ExpiredAndReplaced) {
    test::FakeClock fake;
    SeedNonceStore store(fake.clock);
    auto first = store.issue_auth_seed_nonce();
    auto second = store.issue_auth_seed_nonce();
    // Issuing again replaces the earlier nonce.
    EXPECT_EQ(text(store.check_auth_seed_nonce(first)), "invalid auth seed nonce");
    fake.advance(600001ms);
    EXPECT_EQ(text(store.consume_auth_seed_nonce(second)), "auth seed nonce expired");
    // A failed consume keeps the expired nonce, so the error stays "expired".
    EXPECT_EQ(text(store.check_auth_seed_nonce(second)), "auth seed nonce expired");
}

}  // namespace
}  // namespace velmora::auth
