/*
 * Serves the local routes that register an audio file for streaming, run a transport command and
 * maintain the library. The handlers are coroutines: they read their input from the request, await
 * the object that does the work and write one answer that closes the connection. A result of true
 * means that an answer was written, even if it was a refusal; an error means that the write
 * failed. Failures of the work itself are reported to the client as JSON or a plain status.
 */
#include "proxy/local_api_handlers.hpp"

#include <charconv>

#include <fmt/core.h>

#include "core/blocking_call.hpp"
#include "core/clock.hpp"
#include "core/hash.hpp"
#include "core/library_file_gate.hpp"
#include "core/log.hpp"
#include "core/sanitizer.hpp"
#include "proxy/catalog_api.hpp"
#include "proxy/connection.hpp"
#include "proxy/local_api_access.hpp"
#include "proxy/local_file_stream.hpp"
#include "proxy/proxy_log.hpp"
#include "proxy/sessions.hpp"
#include "proxy/tokens.hpp"
#include "proxy/transport_beacons.hpp"

namespace velmora::proxy {
namespace asio = boost::asio;
namespace {

// Loopback for the transport route: 127.0.0.0/8 or exactly ::1; an
// IPv4-mapped address does not count.
bool is_strict_loopback(std::string_view ip) {
    return ip == "::1" || ip.starts_with("127.");
}

// The status argument carries number and phrase together, as in "403 Forbidden", and the length
// must be the byte count of the body the caller appends.
std::string transport_head(std::string_view status, std::string_view origin, std::size_t length) {
    return fmt::format(
        "HTTP/1.1 {}\r\nAccess-Control-Allow-Origin: {}\r\nContent-Type: application/json\r\nContent-Length: "
        "{}\r\nConnection: close\r\n\r\n",
        status, origin, length);
}

// Built outside the coroutines: g++ 12 rejects braced JSON initialisers there.
core::Json error_body(const std::string& text, bool with_success = false) {
    core::Json j{{"error", text}};
    if (with_success) j["success"] = false;
    return j;
}

// Turns a write status into the route result, so handlers can finish with one expression and still
// pass on a write error.
asio::awaitable<core::Result<bool>> written(core::Status st) {
    if (!st) co_return std::unexpected(st.error());
    co_return true;
}

// Shared ending of the scan-skip routes: a failed operation becomes a 500 with its message, a
// successful one a 200 with its JSON unchanged.
asio::awaitable<core::Result<bool>> answer_library(ProxyConnection& conn, const ProxyRequest& req,
                                                   core::Result<core::Json> r) {
    const std::string origin = answer_origin(req);
    if (!r)
        co_return co_await written(co_await write_json_response(conn, 500, "Internal Server Error",
                                                                error_body(r.error().message), origin));
    co_return co_await written(co_await write_json_response(conn, 200, "OK", *r, origin));
}

}  // namespace

// Parses the sign separately and the digits as an unsigned magnitude, so the whole signed range
// can be checked before converting. "+5" gives 5; an empty text, a lone sign, blanks or trailing
// characters give nullopt.
std::optional<std::int64_t> parse_i64_decimal(std::string_view text) noexcept {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // Digits beyond the unsigned 64-bit range, from 18446744073709551616 up, end here as nullopt.
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    constexpr std::uint64_t kMax = 9223372036854775807ull;
    if (!negative && magnitude > kMax) return std::nullopt;
    // The negative side reaches one further than the positive: "-9223372036854775808" is accepted,
    // while the same digits without the sign are refused.
    if (negative && magnitude > kMax + 1) return std::nullopt;
    // The lowest value is returned as a constant because its magnitude does not fit in a signed
    // 64-bit integer and could not be converted and then negated.
    if (negative) return magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(magnitude);
}

// Checks run from the cheapest to those touching the disk: body shape, required fields, machine
// identifier, existence, audio extension, library gate. Only a path that passes them all becomes a
// session and gets a signed address.
RouteAnswer RegisterFileRoute::serve(ProxyConnection& conn, const ProxyRequest& req) {
    auto plain = [&](std::string_view answer) -> asio::awaitable<core::Result<bool>> {
        co_return co_await written(co_await conn.write_all(answer));
    };
    auto body = core::parse_json(req.body);
    if (!body || !body->is_object()) co_return co_await plain(kPlain400);
    // A missing key and a value of another type both read as an empty string, so the single
    // emptiness test below rejects either with 400.
    auto text = [&](const char* key) {
        auto it = body->find(key);
        return it != body->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string path = text("file_path");
    const std::string given_id = text("machine_id");
    if (path.empty() || given_id.empty()) co_return co_await plain(kPlain400);
    // A NUL ends the path the system opens early: "notes.txt\0.flac"
    // would pass the audio-name check and stream the text file.
    if (path.find('\0') != std::string::npos) co_return co_await plain(kPlain400);
    // The identifier is handed out to remote clients: a mismatch says
    // nothing about either value in the log.
    if (given_id != machine_.machine_id()) {
        VLOG_WARN(kProxyTarget, "[Proxy] register-file rejected: machine_id mismatch");
        co_return co_await plain(kPlain403);
    }
    struct Checked {
        bool exists = false;
        // Starts as a failure, so a path that was never put to the gate cannot pass for an
        // approved one.
        core::Result<std::filesystem::path> inside = core::fail("");
    };
    // File system calls can stall on a slow disk, so they run on the blocking pool. The lambda may
    // capture by reference because this coroutine's frame stays alive while it awaits the result.
    Checked checked = co_await core::on_blocking_pool(runtime_, [&]() -> Checked {
        std::error_code ec;
        Checked c;
        // symlink_status looks at the link itself, so a dangling link still counts as existing and
        // is left to the gate to judge.
        c.exists = std::filesystem::exists(std::filesystem::symlink_status(path, ec)) && !ec;
        if (c.exists) c.inside = gate_.check_library_file(path, "register_file");
        return c;
    });
    if (!checked.exists) {
        VLOG_WARN(kProxyTarget, "[Proxy] register-file: file not found: {}", core::log_field(path));
        co_return co_await plain(kPlain404);
    }
    if (!is_audio_extension(path)) co_return co_await plain(kPlain403);
    if (!checked.inside) {
        co_return co_await written(co_await write_json_response(
            conn, 403, "Forbidden", error_body(checked.inside.error().message), answer_origin(req)));
    }
    // The file that streams is the one the check resolved: a symlink
    // swapped afterwards cannot point the session elsewhere.
    const std::string real = checked.inside->string();
    const std::string id = insert_session(*req.sessions, local_file_session(real, StreamConsumer::Browser));
    auto tunnel = recorded_tunnel_address(req);
    // Without a recorded tunnel address no public link can be built, so the answer is 503.
    if (!tunnel) co_return co_await plain(kPlain503);
    const std::string url = req.server->keys.build_signed_stream_url(
        fmt::format("{}/stream/{}", tunnel_base_url(*tunnel), id), id);
    const std::int64_t now_ms = std::max<std::int64_t>(core::now_unix_millis(), 0);
    core::OrderedJson answer = core::OrderedJson::object();
    // In milliseconds, eight hours after now: 8 × 3,600 × 1,000 = 28,800,000. The clamp above
    // treats a clock set before 1970 as zero.
    answer["expiresAt"] = now_ms + 28'800'000;
    answer["url"] = url;
    const std::string text_body = core::dump_compact(answer);
    auto st = co_await conn.write_all(
        fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                    "{}\r\nConnection: close\r\n\r\n{}",
                    text_body.size(), text_body));
    if (!st) co_return std::unexpected(st.error());
    // Logged only after the answer went out, with the resolved path but not the signed address.
    VLOG_INFO(kProxyTarget, "[Proxy] register-file: registered session for {} content_type={}",
              core::log_field(real), content_type_for_path(real));
    co_return true;
}

// Admits loopback peers first, then requires a valid session token, and only then parses the body,
// so a refused caller never reaches the dispatcher.
RouteAnswer TransportInvokeRoute::serve(ProxyConnection& conn, const ProxyRequest& req) {
    const std::string origin = answer_origin(req);
    if (!is_strict_loopback(req.peer_ip)) {
        static constexpr std::string_view kBody = R"({"error":"loopback only"})";
        co_return co_await written(co_await conn.write_all(
            transport_head("403 Forbidden", origin, kBody.size()) + std::string(kBody)));
    }
    auto unauthorized = [&](std::string_view body) {
        return transport_head("401 Unauthorized", origin, body.size()) + std::string(body);
    };
    std::string_view head = req.text;
    // Cuts the text where the body begins, so a line in the body that looks like an Authorization
    // header is not taken for the token. This relies on the body being a view into the request
    // text.
    if (!req.body.empty()) head = head.substr(0, static_cast<std::size_t>(req.body.data() - req.text.data()));
    auto token = parse_bearer_token(head);
    if (!token)
        co_return co_await written(
            co_await conn.write_all(unauthorized(R"({"ok":false,"error":"missing bearer token"})")));
    if (!req.server || !req.server->keys.verify_transport_session_token(*token))
        co_return co_await written(
            co_await conn.write_all(unauthorized(R"({"ok":false,"error":"invalid bearer token"})")));
    auto body = core::parse_json(req.body);
    // Points into the parsed body, which must outlive it. It stays null for invalid JSON, a body
    // that is not an object, or a command that is missing, empty or not a string; all of these end
    // in the 400 below.
    const core::Json* command = nullptr;
    if (body && body->is_object()) {
        auto it = body->find("command");
        if (it != body->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            command = &*it;
    }
    if (!command) {
        co_return co_await written(co_await conn.write_all(
            fmt::format("HTTP/1.1 400 Bad Request\r\nAccess-Control-Allow-Origin: {}\r\nContent-Length: "
                        "0\r\nConnection: "
                        "close\r\n\r\n",
                        origin)));
    }
    const std::string name = command->get<std::string>();
    // Recorded before the dispatch, so commands that fail are counted too.
    beacons_.record_transport_path_used(1, name);
    core::Json args = core::Json::object();
    // Passed on with whatever JSON type the client sent; the empty object stands in only when the
    // key is absent.
    if (auto it = body->find("args"); it != body->end()) args = *it;
    auto reply = co_await dispatch_.dispatch_local_transport_command(name, std::move(args));
    std::string text;
    try {
        text = core::dump_compact(reply.body);
    } catch (const std::exception&) {
        // If the reply cannot be serialized, the client still gets its status, with an empty body
        // and a length of 0.
        text.clear();
    }
    const std::string status =
        reply.status == 200 ? std::string("200 OK") : fmt::format("{} Internal Server Error", reply.status);
    co_return co_await written(co_await conn.write_all(transport_head(status, origin, text.size()) + text));
}

RouteAnswer LibraryMaintenanceRoutes::retry_scan_skip(ProxyConnection& conn, const ProxyRequest& req) {
    const auto q = parse_query_params(req.query);
    auto it = q.find("skip_id");
    // The name "id" is consulted only when "skip_id" is absent; a malformed "skip_id" is not
    // rescued by a valid "id".
    if (it == q.end()) it = q.find("id");
    std::optional<std::int64_t> id;
    if (it != q.end()) id = parse_i64_decimal(it->second);
    // Identifiers start at 1, so 0, negative numbers and unparsable text all get the same 400.
    if (!id || *id < 1)
        co_return co_await written(co_await write_json_response(
            conn, 400, "Bad Request", error_body("skip_id required"), answer_origin(req)));
    co_return co_await answer_library(conn, req, co_await one_.retry_scan_skip(*id));
}

RouteAnswer LibraryMaintenanceRoutes::retry_all_scan_skips(ProxyConnection& conn, const ProxyRequest& req) {
    co_return co_await answer_library(conn, req, co_await all_.retry_all_scan_skips());
}

RouteAnswer LibraryMaintenanceRoutes::evict_enrichment_covers(ProxyConnection& conn,
                                                              const ProxyRequest& req) {
    bool dry_run = false;
    if (auto body = core::parse_json(req.body); body && body->is_object()) {
        auto it = body->find("dry_run");
        // Only a JSON true asks for a dry run; a missing key, another type or an unreadable body
        // leaves it false.
        dry_run = it != body->end() && it->is_boolean() && it->get<bool>();
    }
    auto r = co_await covers_.evict_enrichment_covers(dry_run);
    const std::string origin = answer_origin(req);
    if (!r)
        co_return co_await written(co_await write_json_response(conn, 500, "Internal Server Error",
                                                                error_body(r.error().message, true), origin));
    co_return co_await written(co_await write_json_response(conn, 200, "OK", *r, origin));
}

}  // namespace velmora::proxy
