#pragma once
// The facility commands ("plugin:<facility>|<command>") that pages
// use: events, window queries, application information, dialogs,
// notifications and shell-open. Every other facility command keeps its
// permission data but is answered "Command <name> not found".
//
// Runs on the UI thread; dialogs answer later, when the user closes them.
#include <cstdint>
#include <functional>
#include <string>

#include "commands/app_handle.hpp"
#include "commands/invocation.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/webview/webview_app.hpp"

namespace velmora::shell {

using platform::webview::AppInfo;
using platform::webview::CallerInfo;
using platform::webview::WindowHost;

struct FacilityCall {
    std::string command;  // "plugin:event|listen"
    core::Json args;
    const CallerInfo& caller;
    commands::AnswerChannel answer;
};

struct FacilityContext {
    WindowHost* host = nullptr;
    commands::AppHandle* handle = nullptr;
    const AppInfo* info = nullptr;
    std::function<core::Status(const std::string& label, const std::string& event, std::uint32_t id)> listen;
    std::function<void(const std::string& label, const std::string& event, std::uint32_t id)> unlisten;
    std::function<void*(const std::string& label)> parent_window;  // GtkWindow*, or nullptr
};

void run_facility_command(const FacilityContext& ctx, FacilityCall& call);
// The same over the web-view app's windows, listeners and dialogs' parents.
void run_facility_command(platform::webview::WebviewApp& app, commands::AppHandle& handle,
                          FacilityCall& call);

// Whether shell-open may hand this address to the system: http, https and
// mailto only.
bool shell_open_allowed(std::string_view address);

}  // namespace velmora::shell
