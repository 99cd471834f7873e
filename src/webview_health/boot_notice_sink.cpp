/*
 * Sits in front of the page's event sink: both emit forms first run the same check for a repair
 * notice, then forward their arguments untouched, whatever the check found.
 */
#include "webview_health/boot_notice_sink.hpp"

#include "platform/webview/window_host.hpp"
#include "webview_health/boot_status.hpp"

namespace velmora::webview_health {

void BootNoticeSink::note(std::string_view event, const core::Json& payload) {
    if (event != "boot-status" || !payload.is_object()) return;
    const auto flag = payload.find("service_repair_required");
    // A missing flag or one that is not true makes it an ordinary status, which is only forwarded.
    if (flag == payload.end() || *flag != true) return;
    const std::string message = payload.value("message", std::string());
    // Stored before the window is looked up, so the notice is kept even with no host or no main
    // window.
    status_.note_service_repair(message);
    if (host_ && host_->has_window("main"))
        BootStatusEvents::eval_service_repair_overlay(*host_, "main", message);
}

void BootNoticeSink::emit(std::string_view event, const core::Json& payload) {
    note(event, payload);
    page_.emit(event, payload);
}

void BootNoticeSink::emit_to(std::string_view window_label, std::string_view event,
                             const core::Json& payload) {
    note(event, payload);
    page_.emit_to(window_label, event, payload);
}

}  // namespace velmora::webview_health
