#include "service/ipc_protocol.hpp"

#include "core/text.hpp"

namespace velmora::service {

namespace asio = boost::asio;

namespace {
core::Json unknown_command() {
    return core::Json{{"error", "unknown command"}};
}
}  // namespace

std::optional<RelayEvent> parse_relay_event(std::string_view trimmed) {
    constexpr std::string_view kPrefix = "relay_event ";
    if (trimmed.size() < kPrefix.size() || !trimmed.starts_with(kPrefix)) return std::nullopt;
    auto value = core::parse_json(trimmed.substr(kPrefix.size()));
    if (!value || !value->is_object()) return std::nullopt;
    auto event = value->find("event");
    if (event == value->end() || !event->is_string()) return std::nullopt;
    RelayEvent out{event->get<std::string>(), core::Json::object()};
    if (auto payload = value->find("payload"); payload != value->end()) out.payload = *payload;
    return out;
}

asio::awaitable<core::Result<core::Json>> dispatch_ipc_request(std::string_view trimmed, IpcRequests& r) {
    if (trimmed == "subscribe_events")
        co_return core::Json{{"error", "subscribe_events unsupported on named pipe"}};
    // The service has no subscribers for relayed events: accepted and dropped.
    if (parse_relay_event(trimmed)) co_return core::Json{{"relayed", true}, {"subscribers", false}};
    if (trimmed == "ping") co_return core::Json{{"pong", true}};
    if (trimmed == "status") co_return co_await r.status();
    if (trimmed == "version") co_return r.version();
    if (trimmed == "instance") co_return r.instance();
    if (trimmed == "renderers") co_return r.renderers();
    if (trimmed == "tunnel_url") co_return r.tunnel_url();
    if (trimmed == "auth_reload") co_return co_await r.auth_reload();
    if (trimmed == "prepare_shutdown") co_return co_await r.prepare_shutdown();
    if (trimmed == "clear_credentials") co_return co_await r.clear_credentials();
    if (trimmed == "ensure_fresh_token") co_return co_await r.ensure_fresh_token();
    co_return unknown_command();
}

core::Result<std::string> request_text(std::string_view line) {
    if (auto nl = line.find('\n'); nl != std::string_view::npos) {
        line = line.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
    }
    for (std::size_t i = 0; i < line.size();) {
        char32_t cp = 0;
        auto n = core::utf8_decode(line, i, cp);
        if (n == 0) return core::fail("request is not valid UTF-8");
        i += n;
    }
    return std::string(core::trim_unicode(line));
}

std::string encode_ipc_reply(const core::Json& reply) {
    return core::dump_compact(reply) + "\n";
}

}  // namespace velmora::service
