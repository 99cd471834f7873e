/*
 * Shows a text through libnotify, which is initialised on the first call; if that fails, this and
 * later calls return without showing anything.
 */
#include "diagnostics/notification.hpp"

#include <libnotify/notify.h>

#include <mutex>
#include <string>

#include "core/log.hpp"
#include "diagnostics/log_export.hpp"

namespace velmora::diagnostics {

void notify_user(std::string_view body) noexcept {
    static std::once_flag once;
    static bool ready = false;
    // Callers that arrive during the first initialisation wait here, so none reads ready before it
    // is set.
    std::call_once(once, [] { ready = notify_init(std::string(kNotifyTitle).c_str()); });
    if (!ready) return;
    std::string text(body);
    NotifyNotification* n = notify_notification_new(std::string(kNotifyTitle).c_str(), text.c_str(), nullptr);
    GError* err = nullptr;
    if (!notify_notification_show(n, &err) && err) {
        VLOG_WARN("velmora_connector_core::help_menu", "[HelpMenu] notification not shown: {}", err->message);
        g_error_free(err);
    }
    g_object_unref(n);
}

}  // namespace velmora::diagnostics
