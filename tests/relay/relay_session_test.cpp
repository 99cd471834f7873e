// The relay session against a TLS WebSocket relay of the test's own on
// 127.0.0.1: the handshake, registration, keepalive, remote commands with
// their answers, pings, and every way a session ends.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "relay/async_wake.hpp"
#include "relay/relay_dispatch.hpp"
#include "relay/relay_session.hpp"
#include "support/wss_stub.hpp"

namespace velmora::relay {
namespace {
using namespace std::chrono_literals;
namespace asio = boost::asio;
using test::WssStub;

struct SessionRig {
    SessionRig() {
        settings.endpoint = "";
        peers.resolve_access_token = [this]() -> asio::awaitable<core::Result<std::string>> {
            co_return token;
        };
        peers.user_id = [] { return std::string("u1"); };
        peers.machine_id = [] { return std::string("m1"); };
        peers.relay_token = [this] { return relay_token; };
        peers.dispatch = &dispatch;
        timings.init_limit = 5s;
        timings.teardown_wait = 50ms;
    }
    // Runs one session against `relay` to its end.
    core::Error run(const WssStub& relay) {
        settings.endpoint = relay.base_url();
        settings.ca_file = relay.ca_file();
        auto f = asio::co_spawn(strand, run_relay_session(settings, peers, wake, timings), asio::use_future);
        EXPECT_EQ(f.wait_for(120s), std::future_status::ready);
        return f.get();
    }
    std::vector<std::string> commands() {
        std::lock_guard lk(mutex);
        return seen;
    }

    core::Runtime runtime{"relay-session-test", 2, 2};
    asio::strand<asio::io_context::executor_type> strand = asio::make_strand(runtime.io());
    std::pair<WakeSender, WakeReceiver> channel = make_wake_channel();
    AsyncWake wake{std::move(channel.second), strand};
    std::mutex mutex;
    std::vector<std::string> seen;
    RelayDispatch dispatch{
        runtime, RelayDispatchPeers{[this](std::string command,
                                           core::Json) -> boost::asio::awaitable<core::Result<core::Json>> {
                                        {
                                            std::lock_guard lk(mutex);
                                            seen.emplace_back(command);
                                        }
                                        if (command == "stop") co_return core::fail("Renderer r1 not found");
                                        co_return core::Json{{"state", "PLAYING"}};
                                    },
                                    {}}};
    core::Result<std::string> token = std::string("tok/a+b");
    std::optional<std::string> relay_token = std::string("relay_1");
    RelaySettings settings;
    RelaySessionPeers peers;
    RelaySessionTimings timings;
};

std::string ack_for(const std::string& init) {
    auto j = core::parse_json(init).value();
    return core::dump_compact(
        core::Json{{"type", "response"}, {"id", j["id"]}, {"payload", core::Json{{"success", true}}}});
}

TEST(RelaySession, HandshakesRegistersKeepsAliveAndAnswersCommandsInOrder) {
    SessionRig rig;
    rig.timings.keepalive = 300ms;
    std::string target, init, early_answer, registration, keepalive;
    std::vector<std::string> answers;
    std::vector<std::string> pongs;
    std::optional<std::pair<std::uint16_t, std::string>> echoed;
    WssStub relay([&](WssStub::Conn& c) {
        target = c.target();
        init = c.read().value_or("");
        // A command before the acknowledgement is answered during the handshake.
        c.send(
            R"({"type":"transport_command","command":"pause","correlation_id":"c0","args":{"rendererId":"r1"}})");
        early_answer = c.read().value_or("");
        // A failed response to init is not the acknowledgement.
        auto id = core::parse_json(init).value()["id"];
        c.send(core::dump_compact(
            core::Json{{"type", "response"}, {"id", id}, {"payload", {{"success", false}}}}));
        c.send(ack_for(init));
        registration = c.read().value_or("");
        c.ping("p-1");
        c.send(R"({"type":"transport_command","command":"resume","correlation_id":"c1"})");
        c.send(R"({"type":"transport_command","command":"stop","correlation_id":"c2"})");
        for (int i = 0; i < 2; ++i) {
            auto t = c.read().value_or("");
            if (t.find("relay_token_register") != std::string::npos)
                keepalive = t, --i;
            else
                answers.push_back(t);
        }
        while (keepalive.empty()) keepalive = c.read().value_or("end");
        pongs = c.pongs();
        c.close(4410, "newer bridge");
        echoed = c.client_close();
    });
    EXPECT_EQ(rig.run(relay), core::Error("bridge superseded", "bridge_superseded"));

    EXPECT_EQ(target, "/?token=tok%2Fa%2Bb&userId=u1&deviceId=m1&deviceType=desktop-connector-bridge");
    auto j = core::parse_json(init).value();
    const std::string id = j["id"];
    EXPECT_EQ(id.size(), 42u);
    EXPECT_EQ(init, fmt::format(R"({{"handler":"transport","id":"{}","payload":{{"bridgeId":"m1",)"
                                R"("clientInstanceId":"m1-bridge","cmd":"init","device":{{"deviceType":)"
                                R"("desktop-connector","formFactor":"desktop","platform":"linux","tier":)"
                                R"("standard"}},"isBridge":true,"protocolVersion":1}},"ts":{},"type":)"
                                R"("command","v":1}})",
                                id, j["ts"].get<std::int64_t>()));
    EXPECT_EQ(early_answer,
              R"({"correlation_id":"c0","ok":true,"result":{"state":"PLAYING"},"type":"transport_result"})");
    EXPECT_EQ(registration, R"({"machine_id":"m1","relay_token":"relay_1","type":"relay_token_register"})");
    EXPECT_EQ(keepalive, registration);
    EXPECT_EQ(
        answers,
        (std::vector<std::string>{
            R"({"correlation_id":"c1","ok":true,"result":{"state":"PLAYING"},"type":"transport_result"})",
            R"({"correlation_id":"c2","error":"Renderer r1 not found","ok":false,"type":"transport_result"})"}));
    EXPECT_EQ(rig.commands(), (std::vector<std::string>{"pause", "play", "stop"}));
    EXPECT_EQ(pongs, std::vector<std::string>{"p-1"});
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->first, 4410);
}

TEST(RelaySession, EndsWithTheReasonTheRelayOrTheAccountGives) {
    enum class Relay {
        NeverAcks,
        Refuses401,
        Fails500,
        Closes4401InInit,
        ClosesAfterAck,
        DropsAfterAck,
        StallsTls
    };
    const struct {
        const char* name;
        Relay relay;
        std::string end;
        std::string code;
    } cases[] = {
        {"never acks", Relay::NeverAcks, "BATON init ack timeout", ""},
        {"upgrade refused", Relay::Refuses401, "websocket HTTP 401 Unauthorized body=token refused",
         "401_unauthorized"},
        {"close 4401 in init", Relay::Closes4401InInit,
         "websocket closed during init: code=4401 reason=token expired", "401_unauthorized"},
        {"close after ack", Relay::ClosesAfterAck, "websocket closed: code=1000 reason=bye", ""},
        {"dropped after ack", Relay::DropsAfterAck, "websocket stream ended", ""},
        {"TLS never answers", Relay::StallsTls, "websocket connect timed out after 0s", ""},
        // A refusal with another status is no refused token, whatever its body says.
        {"upgrade failed", Relay::Fails500, "websocket HTTP 500 Internal Server Error body=token 401", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRig rig;
        rig.timings.init_limit = 400ms;
        rig.timings.connect_limit = 400ms;
        WssStub::Options options;
        options.refuse_status = c.relay == Relay::Refuses401 ? 401 : c.relay == Relay::Fails500 ? 500 : 0;
        options.refuse_body = c.relay == Relay::Fails500 ? "token 401" : "token refused";
        options.stall_tls = c.relay == Relay::StallsTls;
        WssStub relay(
            [&](WssStub::Conn& conn) {
                auto init = conn.read().value_or("");
                switch (c.relay) {
                    case Relay::NeverAcks:
                        while (conn.read()) {
                        }
                        return;
                    case Relay::Closes4401InInit:
                        conn.close(4401, "token expired");
                        return;
                    default:
                        break;
                }
                conn.send(ack_for(init));
                (void)conn.read();
                if (c.relay == Relay::ClosesAfterAck) conn.close(1000, "bye");
            },
            options);
        const auto end = rig.run(relay);
        // A connection cut while the registration's write is still finishing
        // ends on that write instead.
        if (c.relay == Relay::DropsAfterAck && end.text() == "websocket write failed") continue;
        EXPECT_EQ(end.text(), c.end);
        EXPECT_EQ(end.code, c.code);
    }
}

TEST(RelaySession, AnAuthSignalClosesTheConnectionAndAMissingTokenEndsBeforeIt) {
    SessionRig rig;
    std::promise<void> registered;
    std::optional<std::pair<std::uint16_t, std::string>> echoed;
    WssStub relay([&](WssStub::Conn& c) {
        c.send(ack_for(c.read().value_or("")));
        (void)c.read();
        registered.set_value();
        while (c.read()) {
        }
        echoed = c.client_close();
    });
    std::thread signal([&] {
        registered.get_future().wait();
        rig.channel.first.bump();
    });
    EXPECT_EQ(rig.run(relay), core::Error("auth lifecycle reconnect requested", "auth_lifecycle_reconnect"));
    signal.join();
    relay.stop();
    ASSERT_TRUE(echoed);
    EXPECT_EQ(*echoed, (std::pair<std::uint16_t, std::string>{1000, "auth_lifecycle_reconnect"}));

    // No relay token in the process: nothing is sent after the socket opens.
    rig.relay_token.reset();
    std::optional<std::string> first;
    WssStub quiet([&](WssStub::Conn& c) { first = c.read(); });
    EXPECT_EQ(rig.run(quiet).text(),
              "relay_token missing at BATON connect — init_relay_token_at_process_start not called");
    quiet.stop();
    EXPECT_FALSE(first);

    // The token ladder's failure ends the session before any connection; its
    // code is the ladder's, not an outcome of the session.
    rig.token = core::fail("ensure_fresh_access_token: no credentials", "401_unauthorized");
    EXPECT_EQ(rig.run(quiet), core::Error("ensure_fresh_access_token: no credentials"));
    EXPECT_EQ(quiet.connections(), 1u);
}

}  // namespace
}  // namespace velmora::relay
