// Who the ladder asks for a token: the running service over its socket, the
// service's token on disk when the socket is gone, or its own refresh.
#include <gtest/gtest.h>

#include <fstream>

#include "auth/access_token_file.hpp"
#include "auth_rig.hpp"
#include "fake_service.hpp"
#include "rotating_auth.hpp"
#include "support/captured_log.hpp"
#include "support/temp_env.hpp"

namespace velmora::auth {
namespace {
namespace fs = std::filesystem;

// One row of the routing table: the first fields set up who appears to own refresh, and the last
// two give the outcome. The expected text is compared as a prefix, so "parse daemon response: "
// matches whatever detail follows it.
struct LadderCase {
    const char* name;
    bool service_process;  // a live velmora-service named in service.lock
    bool latch;            // hand-off latched
    const char* reply;     // socket reply; nullptr: no socket
    const char* service_token_file;
    std::string expected;  // "a|r|rotated" or an error text
    std::size_t hosted_requests;
};

// Flattens a result into one comparable string. An absent refresh token leaves an empty middle, as
// in "a||false", and a failure gives just its error text.
std::string text_of(const core::Result<FreshTokens>& r) {
    if (!r) return r.error().text();
    return r->access_token + "|" + r->refresh_token + "|" + (r->rotated ? "true" : "false");
}

TEST(IntegrationFreshnessLadder, AsksTheOwnerOfRefresh) {
    const std::string stored = test::refresh_token(0);
    // The rows pin down how replies are read: a "rotated" that is not a boolean counts as false,
    // and an "error" beats an access token in the same reply. The token file's "  t \n" is trimmed
    // to "t" and paired with the stored refresh token. A latched hand-off alone, with no service
    // process, is enough to route the request to the socket.
    const LadderCase cases[] = {
        {"service answers", true, false, R"({"access_token":"a","refresh_token":"r","rotated":true})",
         nullptr, "a|r|true", 0},
        {"only an access token", true, false, R"({"access_token":"a","rotated":"yes"})", nullptr, "a||false",
         0},
        {"service error wins", true, false, R"({"access_token":"a","error":"x"})", nullptr, "x", 0},
        {"no access token", true, false, R"({"ok":true})", nullptr,
         "ensure_fresh_token: missing access_token", 0},
        {"unparsable reply", true, false, "not json", nullptr, "parse daemon response: ", 0},
        {"socket gone, service token on disk", true, false, nullptr, "  t \n", "t|" + stored + "|false", 0},
        {"socket gone, no token", true, false, nullptr, nullptr,
         "service owns refresh — access token not ready", 0},
        {"latched, no service", false, true, R"({"access_token":"a"})", nullptr, "a||false", 0},
        {"no service: own refresh", false, false, nullptr, nullptr,
         "access-1|" + test::refresh_token(1) + "|true", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        velmora::test::TempEnv env;
        test::RotatingAuth auth;
        velmora::test::HttpsStub stub([&](const auto& r) { return auth.handle(r); });
        test::Rig rig(test::stub_settings(stub.base_url(), stub.ca_file()));
        // RotatingAuth starts at generation 0 and accepts only that token, so the ladder's own
        // refresh must yield access-1 together with refresh token 1.
        ASSERT_TRUE(
            rig.account.writer().guarded_write_auth_json({stored, "u", "e"}, WriteSource::SeedCredentials));
        std::optional<test::FakeServiceProcess> service;
        // Declared after env, so the process is killed before the temporary folder holding its
        // executable is torn down.
        if (c.service_process) service.emplace(env.root() / "bin");
        if (c.latch) rig.service.handoff_latch().begin();
        std::optional<test::FakeServiceSocket> socket;
        if (c.reply)
            socket.emplace(*daemon::ipc_socket_endpoint(),
                           [&](const std::string&) { return std::string(c.reply); });
        if (c.service_token_file) std::ofstream(env.support() / "auth_token") << c.service_token_file;

        auto r = rig.run([&] { return rig.account.ladder().ensure_fresh_access_token(); });
        EXPECT_TRUE(text_of(r).starts_with(c.expected)) << text_of(r);
        // The request count tells the routes apart: only the last row, with neither a service nor
        // a latch, may reach the hosted stub.
        EXPECT_EQ(stub.request_count(), c.hosted_requests);
        if (socket) {
            // Exactly one connection with this bare word is expected, so a retry or a second
            // question to the service would fail here, even in rows whose reply is an error.
            EXPECT_EQ(socket->requests(), std::vector<std::string>{"ensure_fresh_token"});
        }
        // A successful answer from the service is also saved to disk. The three rows that get here
        // all reply with the token "a"; error replies are not checked for a saved token.
        if (r && c.reply) {
            EXPECT_EQ(load_auth_token(), "a");
        }
    }
    // The rows with a live service but no socket skip the socket rung. Searching after the loop
    // shows that the skip was logged at least once, not once per row.
    EXPECT_NE(
        velmora::test::captured_diagnostic_log().find(
            R"("data":{"caller":"ensure_fresh_via_service","event":"token_ladder_rung_skipped","reason":"ipc_channel_unavailable","rung":2})"),
        std::string::npos);
    EXPECT_NE(velmora::test::captured_text_log().find(
                  "[Auth:lifecycle] ensure_fresh via service IPC channel "
                  "skip — disk fallback detail=ipc_channel_unavailable: connect to daemon pipe"),
              std::string::npos);
}

TEST(IntegrationFreshnessLadder, DeadSessionAndRefusedTokenSendNothing) {
    velmora::test::TempEnv env;
    test::RotatingAuth auth;
    velmora::test::HttpsStub stub([&](const auto& r) { return auth.handle(r); });
    test::Rig rig(test::stub_settings(stub.base_url(), stub.ca_file()));
    ASSERT_TRUE(rig.account.writer().guarded_write_auth_json({test::refresh_token(0), "u", "e"},
                                                             WriteSource::SeedCredentials));
    // The marker is keyed by the fingerprint of the stored token, so the ladder must give up on it
    // before any request.
    rig.account.markers().add_refused_fp(sha256_hex(test::refresh_token(0)));
    auto refused = rig.run([&] { return rig.account.ladder().ensure_fresh_access_token(); });
    EXPECT_EQ(text_of(refused), "session_expired");

    // The refused marker is still in place, so the different error text below shows that a dead
    // session is reported ahead of a refused token.
    rig.account.session().mark_session_expired("test");
    auto dead = rig.run([&] { return rig.account.ladder().ensure_fresh_access_token(); });
    EXPECT_EQ(text_of(dead), "auth_reauth_required");
    // The count covers both calls.
    EXPECT_EQ(stub.request_count(), 0u);
}

TEST(FreshnessLadder, CachedTokenServesWithoutAnyRequest) {
    velmora::test::TempEnv env;
    test::Rig rig;
    ASSERT_TRUE(rig.account.writer().guarded_write_auth_json({test::refresh_token(0), "u", "e"},
                                                             WriteSource::SeedCredentials));
    // No stub is set up in this test. The result joins the cached access token with the refresh
    // token from auth.json, and rotated is false because nothing was exchanged.
    AccessTokenCache cache(core::default_clock());
    cache.store("cached-access");
    auto r = rig.run([&] { return rig.account.ladder().ensure_fresh_access_token(&cache); });
    EXPECT_EQ(text_of(r), "cached-access|" + test::refresh_token(0) + "|false");
}

}  // namespace
}  // namespace velmora::auth
