#include "platform/webview/transport_scheme.hpp"

#include <memory>
#include <mutex>

namespace velmora::platform::webview {
namespace {
std::mutex g_mutex;
std::shared_ptr<SchemeHandler> g_handler;
}  // namespace

void set_transport_scheme_handler(SchemeHandler handler) {
    auto h = std::make_shared<SchemeHandler>(std::move(handler));
    std::lock_guard lk(g_mutex);
    g_handler = std::move(h);
}

void handle_transport_scheme(SchemeRequest request, SchemeResponder respond) {
    std::shared_ptr<SchemeHandler> h;
    {
        std::lock_guard lk(g_mutex);
        h = g_handler;
    }
    if (h && *h) {
        (*h)(std::move(request), std::move(respond));
        return;
    }
    SchemeResponse r;
    r.status = 503;
    r.content_type = "text/plain; charset=utf-8";
    r.body = "velmora-transport handler not registered";
    respond(std::move(r));
}

}  // namespace velmora::platform::webview
