#pragma once
// The `velmora-transport` URI scheme of the web view: requests and answers
// as the shell hands them to the handler in WebviewAppConfig. Without a
// handler every request is answered 503 with "velmora-transport handler not
// registered".
//
// The handler runs on the UI thread and must not block; it answers through
// the responder exactly once, from any thread (later calls are ignored).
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
    std::string page_url;      // the document running in the requesting web view
    std::string window_label;  // its window's label ("" when unknown)
};

struct SchemeResponse {
    int status = 200;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

using SchemeResponder = std::function<void(SchemeResponse)>;
using SchemeHandler = std::function<void(SchemeRequest, SchemeResponder)>;

// The answer given while no handler is configured.
SchemeResponse scheme_handler_missing();

}  // namespace velmora::platform::webview
