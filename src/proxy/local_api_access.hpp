#pragma once
// Who may use the local API routes that read the library, serve artwork,
// register files or run maintenance: the request must name this machine in
// its Host header (a loopback name, one of this machine's addresses or the
// public tunnel's host, so a page that re-points its own DNS name at us is
// refused) and carry the transport session token as a bearer token. CORS
// answers name one of the application's own origins, never "*".
#include <optional>
#include <string>
#include <string_view>

#include "proxy/routes.hpp"

namespace velmora::proxy {

enum class ApiRefusal { None, HostNotAllowed, MissingToken, InvalidToken };

// The value of the first header `name` (ASCII case-insensitive), trimmed; a
// CR before the LF is dropped.
std::optional<std::string> header_value(std::string_view request_text, std::string_view name);
// How many head lines carry `name`.
std::size_t header_count(std::string_view request_text, std::string_view name);

// `tunnel_url`: the public tunnel address, when one is recorded.
bool is_allowed_host_header(std::string_view host_header, const std::optional<std::string>& tunnel_url);

// The public tunnel address the server's start recorded; none when unset or
// its lock is poisoned.
std::optional<std::string> recorded_tunnel_address(const ProxyRequest& req);

ApiRefusal check_local_api_access(const ProxyRequest& req);

// The request's Origin when it is one of the application's own, else the
// web application's origin.
std::string answer_origin(const ProxyRequest& req);

// The refusal answer for `r` (not None): 403 for a foreign Host, 401 for a
// missing or wrong token, JSON bodies with the answer origin.
std::string api_refusal_answer(const ProxyRequest& req, ApiRefusal r);

// 204 for a preflight of a guarded route.
std::string api_preflight_answer(const ProxyRequest& req);

}  // namespace velmora::proxy
