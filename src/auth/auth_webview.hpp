#pragma once
// The page-side refresh hook: installed into every page of the web
// application so the page never refreshes tokens itself. Its token refresh
// requests are answered from the command ensure_fresh_token; a session end
// clears the page's stored session.
#include <string>

namespace velmora::auth {

inline constexpr const char* kAuthWebviewTarget = "velmora_connector_core::auth_webview";

// The script to evaluate in the page's top frame; installing twice is harmless.
const std::string& auth_refresh_hook_script();

}  // namespace velmora::auth
