#pragma once
// The `velmora-transport` URI scheme of the web view: its handler is given
// by the stream proxy through the composition root. Until one is registered
// every request is answered 503 with "velmora-transport handler not
// registered".
//
// The handler runs on the UI thread and must not block; it answers through
// the responder exactly once, from any thread (later calls are ignored).
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::platform::webview {

struct SchemeRequest {
    std::string method;  // "GET", "POST", ...
    std::string uri;     // "velmora-transport://localhost/invoke"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string page_url;  // the requesting page's top-frame URL
};

struct SchemeResponse {
    int status = 200;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

using SchemeResponder = std::function<void(SchemeResponse)>;
using SchemeHandler = std::function<void(SchemeRequest, SchemeResponder)>;

// Registers (or replaces) the handler of the local transport scheme.
void set_transport_scheme_handler(SchemeHandler handler);
// The registered handler, or the 503 answer when there is none.
void handle_transport_scheme(SchemeRequest request, SchemeResponder respond);

}  // namespace velmora::platform::webview
