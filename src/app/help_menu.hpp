#pragma once
// The window menu's Help and Edit additions: "Open Logs Folder" and "Save
// Logs to Desktop…" in Help (with the About item last), "Search" first in
// Edit. Menu events arrive on the UI thread; each action runs as a task on
// the runtime, and a failure reaches the user as a notification, the page
// event "velmora://help-error" and an error dialog.
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/webview/menu.hpp"

namespace velmora::commands {
class AppHandle;
}
namespace velmora::core {
class Runtime;
}
namespace velmora::diagnostics {
class LogExporter;
}

namespace velmora::app {

inline constexpr std::string_view kRevealLogsId = "help.reveal_logs";
inline constexpr std::string_view kSaveLogsId = "help.save_logs_desktop";
inline constexpr std::string_view kExportLogsId = "help.export_logs";
inline constexpr std::string_view kOpenSearchId = "edit.open_search";

// The shell's default menu with the additions above.
core::Result<platform::webview::MenuBar> build_help_menu(platform::webview::MenuBar menu);

class HelpMenu {
  public:
    HelpMenu(core::Runtime& runtime, diagnostics::LogExporter& exporter,
             std::function<void(std::string_view)> notify);

    // By the item's id; an id not listed above does nothing.
    void handle_help_menu_event(commands::AppHandle& app, const std::string& id);

  private:
    void report_help_error(commands::AppHandle& app, std::string title, std::string detail);

    core::Runtime& runtime_;
    diagnostics::LogExporter& exporter_;
    std::function<void(std::string_view)> notify_;
};

}  // namespace velmora::app
