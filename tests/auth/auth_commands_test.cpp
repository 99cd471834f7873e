// The account commands reached through the page's dispatcher.
#include <gtest/gtest.h>

#include <future>

#include "app/auth_commands.hpp"
#include "auth_rig.hpp"
#include "commands/invocation.hpp"
#include "commands/registry.hpp"
#include "fake_service.hpp"
#include "rotating_auth.hpp"
#include "shell/dispatcher.hpp"
#include "support/temp_env.hpp"

namespace velmora::auth {
namespace {
using namespace std::chrono_literals;

// Sends commands the way the page does: bindings filled with the account commands, a dispatcher
// over them, and the rig's recording page as the caller.
struct Harness {
    explicit Harness(AuthSettings settings = {}) : rig(std::move(settings)) {
        app::SeedCredentialsTimings quick;
        // Shortens every wait between reload attempts to 1 ms, so a test that uses up all attempts
        // still ends quickly.
        quick.reload_waits.fill(1ms);
        app::bind_auth_commands(bindings, rig.account, quick);
    }

    // Turns the asynchronous answer into a return value. The channel refers to a promise on this
    // stack frame, which holds because get() keeps the frame alive until the answer arrives. A
    // command that never answers would block here for good.
    commands::Answer call(std::string name, core::Json payload) {
        std::promise<commands::Answer> done;
        auto fut = done.get_future();
        commands::CommandInvocation inv;
        inv.name = std::move(name);
        inv.payload = std::move(payload);
        inv.answer = commands::AnswerChannel([&done](commands::Answer a) { done.set_value(std::move(a)); });
        dispatcher.dispatch(rig.page, std::move(inv));
        return fut.get();
    }

    // The order of the members matters: the dispatcher's initializer uses the rig's runtime and
    // the bindings, so both have to be constructed first.
    test::Rig rig;
    commands::CommandBindings bindings;
    shell::Dispatcher dispatcher{rig.runtime, bindings};
};

// Returns a string error without JSON quoting, and falls back to the answer's text for any other
// value. An answer that is ok fails the test here.
std::string error_of(const commands::Answer& a) {
    EXPECT_FALSE(a.ok) << a.text();
    return a.value.is_string() ? a.value.get<std::string>() : a.text();
}

TEST(IntegrationAuthCommands, SeedCredentialsSpendsTheNonceOnlyOnce) {
    velmora::test::TempEnv env;
    Harness h;
    // Replies only to the line "auth_reload"; any other line gets an empty string. The reply
    // reappears unchanged under "daemon" in the answer below.
    test::FakeServiceSocket service(*daemon::ipc_socket_endpoint(), [](const std::string& line) {
        return line == "auth_reload" ? std::string(R"({"ok":true,"refresh_fp":"x","session_dead":false})")
                                     : "";
    });
    auto begun = h.call("begin_auth_seed_nonce", core::Json::object());
    ASSERT_TRUE(begun.ok);
    const std::string nonce = begun.value["nonce"];
    const core::Json args{
        {"nonce", nonce}, {"refreshToken", test::refresh_token(0)}, {"userId", "u1"}, {"email", "e"}};

    auto seeded = h.call("seed_credentials", args);
    ASSERT_TRUE(seeded.ok) << seeded.text();
    EXPECT_EQ(seeded.text(),
              R"({"ack":true,"daemon":{"ok":true,"refresh_fp":"x","session_dead":false},"written":true})");
    // The acknowledgement alone is not enough: the token must really have reached the credentials
    // file.
    EXPECT_EQ(load_auth_credentials()->refresh_token, test::refresh_token(0));
    // The same arguments fail the second time because success ended the sign-in flow. The error
    // speaks of no active flow, not of a wrong nonce.
    EXPECT_EQ(error_of(h.call("seed_credentials", args)),
              "no active sign-in flow — call begin_auth_seed_nonce first");

    auto again = h.call("begin_auth_seed_nonce", core::Json::object());
    auto placeholder = args;
    // A fresh nonce gets the request past the nonce check, so the refusal can only be about the
    // token. The text "refreshToken" has 12 characters, hence len=12.
    placeholder["nonce"] = again.value["nonce"];
    placeholder["refreshToken"] = "refreshToken";
    EXPECT_EQ(error_of(h.call("seed_credentials", placeholder)),
              "invalid refresh token (len=12), refusing to write");
}

TEST(IntegrationAuthCommands, SeedCredentialsKeepsTheNonceWhenTheServiceNeverAccepts) {
    velmora::test::TempEnv env;
    Harness h;
    // No service socket is set up in this test, so each reload attempt fails while connecting.
    const std::string nonce = h.call("begin_auth_seed_nonce", core::Json::object()).value["nonce"];
    const core::Json args{
        {"nonce", nonce}, {"refreshToken", test::refresh_token(0)}, {"userId", "u1"}, {"email", "e"}};
    auto failed = error_of(h.call("seed_credentials", args));
    // Only the beginning is compared; what follows is the reason the connection failed.
    EXPECT_TRUE(
        failed.starts_with("daemon auth_reload did not accept after 8 attempts: ipc_channel_unavailable: "
                           "connect to daemon pipe: "))
        << failed;
    // The credentials are written before the service is asked to reload, so they stay on disk
    // although the command failed. The nonce stays valid too, and the page can repeat the command
    // with it.
    EXPECT_EQ(load_auth_credentials()->refresh_token, test::refresh_token(0));
    EXPECT_TRUE(h.rig.account.nonces().check_auth_seed_nonce(nonce));
}

TEST(IntegrationAuthCommands, WriteAuthJsonAndReplayedTokens) {
    velmora::test::TempEnv env;
    Harness h;
    const core::Json args{{"refreshToken", test::refresh_token(0)}, {"userId", "u1"}, {"email", "e"}};
    // Unlike seed_credentials, this command takes no nonce and does not talk to the service.
    auto written = h.call("write_auth_json", args);
    EXPECT_EQ(written.text(), R"({"ack":true,"written":true})");

    // Refused tokens are remembered by their SHA-256 fingerprint. The arguments that were accepted
    // a moment ago are now turned away, with nothing else changed.
    h.rig.account.markers().add_refused_fp(sha256_hex(test::refresh_token(0)));
    auto refused = error_of(h.call("write_auth_json", args));
    EXPECT_NE(refused.find("dead this boot"), std::string::npos) << refused;
    auto events = h.rig.page.events();
    ASSERT_FALSE(events.empty());
    // The refusal also reaches the page as an event, so the page learns the session is over
    // without reading the error text.
    EXPECT_EQ(events.back().first, "session_expired");
    EXPECT_EQ(events.back().second["reason"], "auth_json_replay_blocked");

    // While the service owns the credentials nothing is written.
    h.rig.service.handoff_latch().begin();
    auto handoff =
        h.call("write_auth_json", core::Json{{"refreshToken", "x"}, {"userId", "u"}, {"email", "e"}});
    // This is an ok answer, not an error: "written" is false and "handoff" names the command to
    // use instead.
    EXPECT_EQ(handoff.text(), R"({"ack":true,"handoff":"seed_credentials","written":false})");
    h.rig.service.handoff_latch().end(true);
}

TEST(IntegrationAuthCommands, EnsureFreshTokenAndTheReplayThatEndsTheSession) {
    velmora::test::TempEnv env;
    // The stored token was already spent: the stub answers already-used.
    test::RotatingAuth auth(1);
    // The handler refers to `auth`, which is declared first and so outlives the stub.
    velmora::test::HttpsStub stub([&](const auto& r) { return auth.handle(r); });
    Harness h(test::stub_settings(stub.base_url(), stub.ca_file()));
    // Stores token 0 through the writer directly, so the test starts from saved credentials
    // without going through a command.
    ASSERT_TRUE(h.rig.account.writer().guarded_write_auth_json({test::refresh_token(0), "u", "e"},
                                                               WriteSource::SeedCredentials));
    // Health follows the failures seen so far, not the state of the stored token: a spent token
    // still reads as healthy until a refresh has been tried.
    EXPECT_EQ(h.call("get_auth_health", core::Json::object()).text(), R"({"status":"healthy"})");

    EXPECT_EQ(error_of(h.call("ensure_fresh_token", core::Json::object())), "auth_reauth_required");
    // One request only: an already-used answer is final here and is not retried.
    EXPECT_EQ(stub.request_count(), 1u);
    // Ending the session does two things: the token's fingerprint is remembered as refused, and
    // the credentials file is removed.
    EXPECT_TRUE(h.rig.account.markers().is_refused_refresh_fp(sha256_hex(test::refresh_token(0))));
    EXPECT_FALSE(std::filesystem::exists(env.support() / "auth.json"));
    auto events = h.rig.page.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().first, "auth:health");
    // since_unix comes from the real clock, so the event's own value is put into the expected
    // object. The comparison still pins the exact set of keys and the other two values.
    EXPECT_EQ(events.front().second, core::Json({{"reason", "family_revoked"},
                                                 {"since_unix", events.front().second["since_unix"]},
                                                 {"status", "reauth_required"}}));
    // The session stays over: nothing more is sent.
    EXPECT_EQ(error_of(h.call("ensure_fresh_token", core::Json::object())), "auth_reauth_required");
    EXPECT_EQ(stub.request_count(), 1u);

    // A new sign-in heals it, and the next call refreshes.
    auto signed_in =
        h.call("write_auth_json",
               core::Json{{"refreshToken", test::refresh_token(1)}, {"userId", "u"}, {"email", "e"}});
    ASSERT_TRUE(signed_in.ok) << signed_in.text();
    // Signing in alone restores health, before any refresh has succeeded.
    EXPECT_EQ(h.call("get_auth_health", core::Json::object()).text(), R"({"status":"healthy"})");
    auto fresh = h.call("ensure_fresh_token", core::Json::object());
    ASSERT_TRUE(fresh.ok) << fresh.text();
    // The stub stood at token 1, which was just stored. Refreshing spends it and yields access-2
    // with refresh token 2, and `rotated` tells that the refresh token changed.
    EXPECT_EQ(fresh.text(), R"({"access_token":"access-2","refresh_token":")" + test::refresh_token(2) +
                                R"(","rotated":true})");
    EXPECT_EQ(h.rig.page.events().back().second, core::Json({{"status", "healthy"}}));
}

}  // namespace
}  // namespace velmora::auth
