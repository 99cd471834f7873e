#include "relay/relay_protocol.hpp"

#include <fmt/format.h>

#include "core/hash.hpp"

namespace velmora::relay {

namespace {
std::string percent_encode(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '_' || c == '.' || c == '~')
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}
}  // namespace

std::string build_relay_url(std::string_view endpoint, std::string_view access_token,
                            std::string_view user_id, std::string_view machine_id) {
    return fmt::format("{}/?token={}&userId={}&deviceId={}&deviceType=desktop-connector-bridge", endpoint,
                       percent_encode(access_token), percent_encode(user_id), percent_encode(machine_id));
}

std::string redact_relay_url(std::string_view url) {
    auto at = url.find("?token=");
    if (at == std::string_view::npos) return std::string(url);
    at += 7;
    auto end = url.find('&', at);
    return std::string(url.substr(0, at)) + "<redacted>" +
           (end == std::string_view::npos ? std::string() : std::string(url.substr(end)));
}

std::string new_init_id() {
    return "baton_" + core::uuid_v4();
}

core::Json build_init_message(std::string_view id, std::string_view machine_id, std::int64_t ts_unix_ms) {
    core::Json device{{"deviceType", "desktop-connector"},
                      {"formFactor", "desktop"},
                      {"platform", "linux"},
                      {"tier", "standard"}};
    core::Json payload{{"bridgeId", machine_id}, {"clientInstanceId", std::string(machine_id) + "-bridge"},
                       {"cmd", "init"},          {"device", device},
                       {"isBridge", true},       {"protocolVersion", 1}};
    return core::Json{{"handler", "transport"}, {"id", id},          {"payload", payload},
                      {"ts", ts_unix_ms},       {"type", "command"}, {"v", 1}};
}

bool is_init_ack(std::string_view text, std::string_view init_id) {
    auto json = core::parse_json(text);
    if (!json || !json->is_object()) return false;
    auto type = json->find("type");
    if (type == json->end() || !type->is_string() || type->get<std::string>() != "response") return false;
    auto id = json->find("id");
    if (id == json->end() || !id->is_string() || id->get<std::string>() != init_id) return false;
    auto payload = json->find("payload");
    if (payload == json->end() || !payload->is_object()) return false;
    auto success = payload->find("success");
    return success != payload->end() && success->is_boolean() && success->get<bool>();
}

core::Json relay_token_register_message(std::string_view machine_id, std::string_view relay_token) {
    return core::Json{
        {"machine_id", machine_id}, {"relay_token", relay_token}, {"type", "relay_token_register"}};
}

std::optional<TransportCommand> parse_transport_command(const core::Json& m) {
    if (!m.is_object()) return std::nullopt;
    auto type = m.find("type");
    auto command = m.find("command");
    auto correlation = m.find("correlation_id");
    if (type == m.end() || *type != "transport_command" || command == m.end() || !command->is_string() ||
        correlation == m.end() || !correlation->is_string())
        return std::nullopt;
    TransportCommand out{command->get<std::string>(), correlation->get<std::string>()};
    if (auto args = m.find("args"); args != m.end()) out.args = *args;
    return out;
}

core::Json transport_result_ok(std::string_view correlation_id, core::Json result) {
    return core::Json{{"correlation_id", correlation_id},
                      {"ok", true},
                      {"result", std::move(result)},
                      {"type", "transport_result"}};
}

core::Json transport_result_error(std::string_view correlation_id, std::string_view error) {
    return core::Json{
        {"correlation_id", correlation_id}, {"error", error}, {"ok", false}, {"type", "transport_result"}};
}

CloseInfo close_code_and_reason(std::optional<std::uint16_t> code, std::string_view reason) {
    if (!code) return {1000, "no_close_frame"};
    return {*code, std::string(reason)};
}

std::string close_end_code(std::optional<std::uint16_t> code, std::string_view reason) {
    if (code == kCloseSuperseded) return std::string(kEndSuperseded);
    if (code == kCloseUnauthorized || reason.find("401") != std::string_view::npos)
        return std::string(kEndUnauthorized);
    return {};
}

}  // namespace velmora::relay
