#include "platform/webview/committed_document.hpp"

#include <webkit2/webkit2.h>

namespace velmora::platform::webview {

std::optional<std::string> committed_document_uri(WebKitWebView* view) {
    // The history gains its entry when a document commits; a pending
    // navigation leaves it alone.
    WebKitBackForwardList* list = webkit_web_view_get_back_forward_list(view);
    WebKitBackForwardListItem* item = list ? webkit_back_forward_list_get_current_item(list) : nullptr;
    const char* uri = item ? webkit_back_forward_list_item_get_uri(item) : nullptr;
    if (!uri || !*uri) return std::nullopt;
    return std::string(uri);
}

}  // namespace velmora::platform::webview
