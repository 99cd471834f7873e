#include "proxy/transport_scheme.hpp"

#include <algorithm>

#include <fmt/core.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/sanitizer.hpp"
#include "core/utf8.hpp"
#include "proxy/local_api_handlers.hpp"
#include "proxy/transport_beacons.hpp"
#include "renderers/renderer_state.hpp"

namespace velmora::proxy {
namespace asio = boost::asio;
namespace {
constexpr const char* kTarget = "velmora_connector_core::local_transport_http";
constexpr std::string_view kScheme = "velmora-transport";

std::string upper_ascii(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The path of "scheme://host/path?query"; "/" when empty.
std::string uri_path(std::string_view uri) {
    auto at = uri.find("://");
    std::string_view rest = at == std::string_view::npos ? uri : uri.substr(at + 3);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return "/";
    rest = rest.substr(slash);
    rest = rest.substr(0, rest.find_first_of("?#"));
    return rest.empty() ? "/" : std::string(rest);
}

// A header value must not carry line breaks or other control characters.
bool valid_header_value(std::string_view v) {
    return std::none_of(v.begin(), v.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t') || u == 0x7f;
    });
}

SchemeReply json_reply(int status, const std::string& origin, const core::Json& body) {
    if (!valid_header_value(origin)) return SchemeReply{500, {}, {}};
    return SchemeReply{status,
                       {{"Content-Type", "application/json"}, {"Access-Control-Allow-Origin", origin}},
                       core::dump_compact(body)};
}

core::Json failure(std::string_view error) {
    return core::Json{{"error", error}, {"ok", false}};
}
}  // namespace

std::string transport_port_script(std::uint16_t port, std::string_view token) {
    return fmt::format("window.__VELMORA_TRANSPORT_PORT__={};window.__VELMORA_TRANSPORT_TOKEN__={};", port,
                       core::dump_compact(core::Json(std::string(token))));
}

void TransportScheme::handle_transport_scheme_request(const std::string& method_in, const std::string& uri,
                                                      std::string body, SchemeReplySink respond,
                                                      const std::string& page_origin) {
    const std::string& origin = page_origin.empty() ? origin_ : page_origin;
    const std::string method = upper_ascii(method_in);
    VLOG_INFO(kTarget, "[LocalTransport] URI scheme request method={} uri={}", core::log_field(method),
              core::log_field(uri));
    if (method == "GET") {
        respond(
            json_reply(200, origin, core::Json{{"ok", true}, {"path", uri_path(uri)}, {"scheme", kScheme}}));
        return;
    }
    if (method == "OPTIONS") {
        SchemeReply r{204, {}, {}};
        if (valid_header_value(origin))
            r.headers = {{"Content-Type", "application/json"},
                         {"Access-Control-Allow-Origin", origin},
                         {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                         {"Access-Control-Allow-Headers", "Content-Type, Authorization"}};
        respond(std::move(r));
        return;
    }
    asio::co_spawn(runtime_.io(),
                   run_transport_scheme_invoke(core::utf8_lossy(body), origin, std::move(respond)),
                   asio::detached);
}

asio::awaitable<void> TransportScheme::run_transport_scheme_invoke(std::string body, std::string origin,
                                                                   SchemeReplySink respond) {
    auto parsed = core::parse_json(body);
    if (!parsed) {
        respond(json_reply(400, origin, failure("invalid json")));
        co_return;
    }
    const core::Json* command = nullptr;
    if (parsed->is_object()) {
        auto it = parsed->find("command");
        if (it != parsed->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            command = &*it;
    }
    if (!command) {
        respond(json_reply(400, origin, failure("missing command")));
        co_return;
    }
    std::string name = command->get<std::string>();
    core::Json args = nullptr;
    if (auto it = parsed->find("args"); it != parsed->end()) args = *it;
    auto reply = co_await dispatch_.dispatch_local_transport_command(name, std::move(args));
    if (reply.status == 200) beacons_.record_transport_path_used(2, name);
    respond(json_reply(reply.status, origin, reply.body));
}

asio::awaitable<core::Result<core::Json>> TransportBridge::local_transport_bridge(std::string command,
                                                                                  core::Json args) {
    beacons_.record_transport_path_used(3, command);
    std::optional<std::string> renderer;
    if (args.is_object()) {
        auto it = args.find("rendererId");
        if (it == args.end() || !it->is_string()) it = args.find("renderer_id");
        if (it != args.end() && it->is_string()) renderer = it->get<std::string>();
    }
    if (renderer) {
        const auto wait = pacing_.record_command_in_flight(*renderer, command);
        if (wait.count() > 0) {
            asio::steady_timer timer(co_await asio::this_coro::executor, wait);
            boost::system::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    }
    auto reply = co_await dispatch_.dispatch_local_transport_command(command, std::move(args));
    if (reply.status != 200) {
        std::string error = "local transport command failed";
        if (auto it = reply.body.find("error"); it != reply.body.end() && it->is_string())
            error = it->get<std::string>();
        // A renderer that is gone counts one attempt more: the next try waits longer.
        if (renderer && reply.code == renderers::kRendererNotFound)
            (void)pacing_.record_command_in_flight(*renderer, command);
        beacons_.record_transport_command_failed(3, command, error);
        co_return core::fail(std::move(error), std::move(reply.code));
    }
    if (renderer) pacing_.clear_command_in_flight(*renderer, command);
    auto it = reply.body.find("result");
    co_return it == reply.body.end() ? core::Json(nullptr) : *it;
}

}  // namespace velmora::proxy
