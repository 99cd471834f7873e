/*
 * Adds the log and search items to the window menu and carries out their actions when an item's id
 * comes in. Exporting logs runs as a coroutine and revealing the folder as blocking work, both on
 * the runtime, so the UI thread does not wait for them. Search is passed straight to the page as a
 * browser event. Failures of the two log actions end in report_help_error, while a failed search
 * is only logged.
 */
#include "app/help_menu.hpp"

#include <gtk/gtk.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "commands/app_handle.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "diagnostics/log_export.hpp"
#include "shell/window_host.hpp"

namespace velmora::app {
namespace {
constexpr const char* kTarget = "velmora_connector_core::help_menu";
using platform::webview::MenuBar;
using platform::webview::MenuItem;

// A non-blocking error dialog; runs on the UI thread.
void show_error_dialog(const std::string& title, const std::string& detail) {
    // The detail goes in as an argument of "%s", because a percent sign in an error text would
    // otherwise be read as a format directive.
    GtkWidget* dlg = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                                            GTK_BUTTONS_OK, "%s", detail.c_str());
    gtk_window_set_title(GTK_WINDOW(dlg), title.c_str());
    // Showing the dialog returns at once, so the response signal is what destroys it when the user
    // closes it.
    g_signal_connect(dlg, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dlg);
}
}  // namespace

core::Result<MenuBar> build_help_menu(MenuBar menu) {
    auto reveal = MenuItem::action(std::string(kRevealLogsId), "Open Logs Folder");
    auto save = MenuItem::action(std::string(kSaveLogsId), "Save Logs to Desktop…");
    // A menu without an Edit submenu gets no search item; none is created for it.
    if (auto* edit = menu.find_submenu("Edit")) {
        edit->items.insert(edit->items.begin(),
                           {MenuItem::action(std::string(kOpenSearchId), "Search", "CmdOrCtrl+F"),
                            MenuItem::separator_item()});
    }
    std::vector<MenuItem> help_items{reveal, save, MenuItem::separator_item(),
                                     platform::webview::about_item("About Velmora")};
    // An existing Help submenu keeps its own items and gets these after them. Otherwise a new Help
    // submenu is added as the last one.
    if (auto* help = menu.find_submenu("Help"))
        help->items.insert(help->items.end(), help_items.begin(), help_items.end());
    else
        menu.submenus.push_back(MenuItem::sub("help", "Help", std::move(help_items)));
    return menu;
}

HelpMenu::HelpMenu(core::Runtime& runtime, diagnostics::LogExporter& exporter,
                   std::function<void(std::string_view)> notify)
    : runtime_(runtime), exporter_(exporter), notify_(std::move(notify)) {}

void HelpMenu::report_help_error(commands::AppHandle& app, std::string title, std::string detail) {
    if (notify_) notify_(title + ": " + detail);
    app.emit("velmora://help-error", core::Json(detail));
    // Callers run on the runtime, and GTK may only be used from the UI thread, so the dialog is
    // handed over. The strings are moved into the callback, so this step must stay after the
    // notification and the page event that read them.
    if (auto* host = shell::window_host(app))
        host->run_on_ui(
            [title = std::move(title), detail = std::move(detail)] { show_error_dialog(title, detail); });
}

void HelpMenu::handle_help_menu_event(commands::AppHandle& app, const std::string& id) {
    namespace asio = boost::asio;
    // Both ids start the same export, although build_help_menu adds an item for kSaveLogsId only.
    if (id == kSaveLogsId || id == kExportLogsId) {
        asio::co_spawn(
            runtime_.io(),
            [this, &app]() -> asio::awaitable<void> {
                auto path = co_await exporter_.export_logs();
                if (!path) {
                    VLOG_ERROR(kTarget, "[HelpMenu] export failed: {}", path.error().text());
                    report_help_error(app, "Could not export logs", path.error().text());
                } else if (!path->empty()) {
                    // An export that succeeds with an empty path is neither logged nor reported as
                    // an error.
                    VLOG_INFO(kTarget, "[HelpMenu] logs exported to: {}", *path);
                }
            },
            asio::detached);
    } else if (id == kRevealLogsId) {
        runtime_.post_blocking([this, &app] {
            if (auto st = exporter_.reveal_logs_folder(); !st) {
                VLOG_ERROR(kTarget, "[HelpMenu] reveal_logs failed: {}", st.error().text());
                report_help_error(app, "Could not open logs folder", st.error().text());
            }
        });
    } else if (id == kOpenSearchId) {
        auto* host = shell::window_host(app);
        // Without a main window there is no page to receive the event, so the request is dropped
        // silently.
        if (!host || !host->has_window("main")) return;
        if (auto st =
                host->eval_script("main", "window.dispatchEvent(new CustomEvent('velmora:find-shortcut'));");
            !st)
            VLOG_WARN(kTarget, "[HelpMenu] find-shortcut eval failed: {}", st.error().text());
    }
}

}  // namespace velmora::app
