#pragma once
// What crosses the relay WebSocket: the connection address, the `init`
// handshake and its acknowledgement, the relay-token registration (also the
// keepalive), transport commands and their results, and close codes.
// Messages are compact JSON objects with keys in ascending byte order at
// every level. Pure functions; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace velmora::relay {

inline constexpr std::uint16_t kCloseSuperseded = 4410;
inline constexpr std::uint16_t kCloseUnauthorized = 4401;

// How a session ended, as the codes its end carries: the relay refused the
// access token, an auth lifecycle signal asked for a reconnect, or a newer
// connection of this bridge took over.
inline constexpr std::string_view kEndUnauthorized = "401_unauthorized";
inline constexpr std::string_view kEndAuthReconnect = "auth_lifecycle_reconnect";
inline constexpr std::string_view kEndSuperseded = "bridge_superseded";

// <endpoint>/?token=..&userId=..&deviceId=..&deviceType=desktop-connector-bridge,
// every value percent-encoded.
std::string build_relay_url(std::string_view endpoint, std::string_view access_token,
                            std::string_view user_id, std::string_view machine_id);
// The same address with the token's value replaced, for logs.
std::string redact_relay_url(std::string_view url);

// "baton_" and a new random UUID: one per connection.
std::string new_init_id();
core::Json build_init_message(std::string_view id, std::string_view machine_id, std::int64_t ts_unix_ms);
// A "response" to this init whose payload's success is the boolean true.
bool is_init_ack(std::string_view text, std::string_view init_id);
core::Json relay_token_register_message(std::string_view machine_id, std::string_view relay_token);

struct TransportCommand {
    std::string command;
    std::string correlation_id;
    core::Json args = core::Json::object();
};
// None unless `type` is "transport_command" with a text command and correlation id.
std::optional<TransportCommand> parse_transport_command(const core::Json& message);
core::Json transport_result_ok(std::string_view correlation_id, core::Json result);
core::Json transport_result_error(std::string_view correlation_id, std::string_view error);

struct CloseInfo {
    std::uint16_t code = 1000;
    std::string reason;
};
// A Close frame without a code reads as 1000 "no_close_frame".
CloseInfo close_code_and_reason(std::optional<std::uint16_t> code, std::string_view reason);
// The end code of the relay's Close frame, read once where it arrives:
// superseded for 4410, unauthorized for 4401 or a reason that names 401,
// else empty.
std::string close_end_code(std::optional<std::uint16_t> code, std::string_view reason);

}  // namespace velmora::relay
