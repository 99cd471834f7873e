#pragma once
// The address of the document a web view shows. The view's own address names
// a navigation as soon as it is asked for, long before that navigation
// commits: a page that commits or finishes meanwhile must not be reported
// under the newer address.
#include <optional>
#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace velmora::platform::webview {

// The committed document's address (the current history entry); nullopt
// before any document committed.
std::optional<std::string> committed_document_uri(WebKitWebView* view);

}  // namespace velmora::platform::webview
