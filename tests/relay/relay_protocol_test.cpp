// The relay's messages as they go on the wire.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "relay/relay_protocol.hpp"

namespace velmora::relay {
namespace {

TEST(RelayProtocol, InitMessageIsCompactWithSortedKeys) {
    const std::string id = new_init_id();
    ASSERT_EQ(id.size(), 42u);
    EXPECT_TRUE(id.starts_with("baton_"));
    EXPECT_NE(new_init_id(), id);
    EXPECT_EQ(
        core::dump_compact(build_init_message(id, "m1", 1700000000123)),
        R"({"handler":"transport","id":")" + id +
            R"(","payload":{"bridgeId":"m1","clientInstanceId":"m1-bridge","cmd":"init","device":{"deviceType":"desktop-connector","formFactor":"desktop","platform":"linux","tier":"standard"},"isBridge":true,"protocolVersion":1},"ts":1700000000123,"type":"command","v":1})");
    EXPECT_EQ(core::dump_compact(relay_token_register_message("m1", "r1")),
              R"({"machine_id":"m1","relay_token":"r1","type":"relay_token_register"})");
}

TEST(RelayProtocol, OnlyASuccessfulResponseToThisInitIsTheAck) {
    const struct {
        const char* text;
        bool ack;
    } cases[] = {
        {R"({"type":"response","id":"baton_1","payload":{"success":true},"x":1})", true},
        {R"({"type":"response","id":"baton_1","payload":{"success":false}})", false},
        {R"({"type":"response","id":"baton_1","payload":{"success":"true"}})", false},
        {R"({"type":"response","id":"baton_2","payload":{"success":true}})", false},
        {R"({"type":"Response","id":"baton_1","payload":{"success":true}})", false},
        {R"({"type":"response","id":"baton_1"})", false},
        {"not json", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_init_ack(c.text, "baton_1"), c.ack) << c.text;
}

TEST(RelayProtocol, AddressValuesAreEncodedAndTheTokenNeverLogged) {
    const auto url = build_relay_url("wss://relay.example", "a b&c=d", "", "host-1");
    EXPECT_EQ(url,
              "wss://relay.example/"
              "?token=a%20b%26c%3Dd&userId=&deviceId=host-1&deviceType=desktop-connector-bridge");
    EXPECT_EQ(
        redact_relay_url(url),
        "wss://relay.example/?token=<redacted>&userId=&deviceId=host-1&deviceType=desktop-connector-bridge");
}

TEST(RelayProtocol, TransportCommandsResultsAndCloseCodes) {
    auto cmd = parse_transport_command(core::Json{
        {"type", "transport_command"}, {"command", "play"}, {"correlation_id", "c1"}, {"extra", 1}});
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->command, "play");
    EXPECT_EQ(cmd->args, core::Json::object());
    EXPECT_FALSE(parse_transport_command(core::Json{{"type", "transport_command"}, {"command", "play"}}));
    EXPECT_FALSE(parse_transport_command(
        core::Json{{"type", "transport_command"}, {"command", 5}, {"correlation_id", "c1"}}));

    EXPECT_EQ(core::dump_compact(transport_result_ok("c1", core::Json{{"state", "PLAYING"}})),
              R"({"correlation_id":"c1","ok":true,"result":{"state":"PLAYING"},"type":"transport_result"})");
    EXPECT_EQ(core::dump_compact(transport_result_error("c1", "nope")),
              R"({"correlation_id":"c1","error":"nope","ok":false,"type":"transport_result"})");

    auto none = close_code_and_reason(std::nullopt, "");
    EXPECT_EQ(none.code, 1000);
    EXPECT_EQ(none.reason, "no_close_frame");
    auto given = close_code_and_reason(4401, "expired");
    EXPECT_EQ(given.code, 4401);
    EXPECT_EQ(given.reason, "expired");

    // The relay's Close is read into the session's end code where it arrives.
    const struct {
        std::optional<std::uint16_t> code;
        const char* reason;
        const char* end;
    } closes[] = {{4410, "newer bridge", "bridge_superseded"},
                  {4410, "401", "bridge_superseded"},
                  {4401, "expired", "401_unauthorized"},
                  {1008, "401 unauthorized", "401_unauthorized"},
                  {1000, "bye", ""},
                  {std::nullopt, "", ""}};
    for (const auto& c : closes) EXPECT_EQ(close_end_code(c.code, c.reason), c.end) << c.reason;
}

}  // namespace
}  // namespace velmora::relay
