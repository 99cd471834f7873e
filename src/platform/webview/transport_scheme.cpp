#include "platform/webview/transport_scheme.hpp"

namespace velmora::platform::webview {

SchemeResponse scheme_handler_missing() {
    SchemeResponse r;
    r.status = 503;
    r.content_type = "text/plain; charset=utf-8";
    r.body = "velmora-transport handler not registered";
    return r;
}

}  // namespace velmora::platform::webview
