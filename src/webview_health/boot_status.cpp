/*
 * Keeps the current boot status and the repair notice behind one mutex, and shows them through
 * small scripts evaluated in a window. A status change is stored, logged, drawn on the overlay and
 * then sent as an event, in that order. The phase and message texts come from one table, which the
 * scripts, the log and the event share.
 */
#include "webview_health/boot_status.hpp"

#include <fmt/format.h>

#include "core/diagnostic_log.hpp"
#include "core/event_sink.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "platform/webview/window_host.hpp"

namespace velmora::webview_health {
namespace {
constexpr const char* kTarget = "velmora_connector_core::boot_status";

struct Row {
    BootStatus status;
    std::string_view phase;
    std::string_view message;
};
// Indexed by the enum's numeric value, so the rows must stay in the order of BootStatus, with one
// row for each value.
constexpr Row kRows[] = {
    {BootStatus::Starting, "starting", "Starting…"},
    {BootStatus::CheckingLibrary, "checking_library", "Checking library…"},
    {BootStatus::LoadingSources, "loading_sources", "Loading library sources…"},
    {BootStatus::LoadingInterface, "loading_interface", "Loading interface…"},
};
}  // namespace

std::string_view boot_status_phase(BootStatus status) noexcept {
    return kRows[static_cast<std::size_t>(status)].phase;
}

std::string_view boot_status_message(BootStatus status) noexcept {
    return kRows[static_cast<std::size_t>(status)].message;
}

// The reverse lookup compares whole phases, case included. "service_repair" has no row, so it
// gives nothing.
std::optional<BootStatus> boot_status_from_phase(std::string_view phase) noexcept {
    for (const auto& r : kRows)
        if (r.phase == phase) return r.status;
    return std::nullopt;
}

std::string boot_status_overlay_script(BootStatus status) {
    // JSON string literals: quotes, backslashes and control characters
    // escaped, everything else (the message's "…") as it is.
    const std::string phase = core::Json(boot_status_phase(status)).dump();
    const std::string message = core::Json(boot_status_message(status)).dump();
    // The dumped texts bring their own quotes, so the placeholders have none; doubled braces are
    // literal ones for fmt. A page without the status object is left untouched.
    return fmt::format(
        "(function(){{try{{var p={};var "
        "m={};if(window.__VELMORA_BOOT_STATUS__){{window.__VELMORA_BOOT_STATUS__."
        "setStatus(p,m);}}}}catch(_e){{}}}})();",
        phase, message);
}

std::string service_repair_overlay_script(std::string_view message) {
    const std::string text = core::Json(message).dump();
    // The phase and text are set before the panel is shown. A message a"b arrives as "a\"b", so a
    // quote cannot end the literal early.
    return fmt::format(
        "(function(){{try{{var b=window.__VELMORA_BOOT_STATUS__;if(b){{b.setStatus(\"service_repair\",{});"
        "b.showServiceRepair();}}}}catch(_e){{}}}})();",
        text);
}

void BootStatusEvents::emit_boot_status(core::EventSink& events, platform::webview::WindowHost* host,
                                        BootStatus status) {
    {
        // Held only for the assignment: the host and sink calls below run unlocked, so a sink that
        // reads the current status does not block on this mutex.
        std::lock_guard lk(mutex_);
        current_ = status;
    }
    const auto phase = boot_status_phase(status);
    const auto message = boot_status_message(status);
    const std::string line = fmt::format("[boot_status] phase={} message={}", phase, message);
    VLOG_INFO(kTarget, "{}", line);
    // Carries no service_repair_required, so BootNoticeSink forwards it as an ordinary status.
    const core::Json payload{{"phase", phase}, {"message", message}};
    core::write_diagnostic_event("info", "system", line, payload);
    if (host && host->has_window("main")) eval_boot_status_overlay(*host, "main", status);
    events.emit("boot-status", payload);
}

std::optional<BootStatus> BootStatusEvents::current_boot_status() const {
    std::lock_guard lk(mutex_);
    return current_;
}

void BootStatusEvents::note_service_repair(std::string message) {
    std::lock_guard lk(mutex_);
    // A later notice replaces the earlier text.
    repair_message_ = std::move(message);
}

std::optional<std::string> BootStatusEvents::service_repair_notice() const {
    std::lock_guard lk(mutex_);
    return repair_message_;
}

void BootStatusEvents::eval_service_repair_overlay(platform::webview::WindowHost& host,
                                                   std::string_view label, std::string_view message) {
    // Not retried here; a message stored through note_service_repair stays readable for a later
    // attempt.
    if (auto st = host.eval_script(label, service_repair_overlay_script(message)); !st)
        VLOG_DEBUG(kTarget, "[boot_status] repair panel eval deferred: {}", st.error().text());
}

void BootStatusEvents::eval_boot_status_overlay(platform::webview::WindowHost& host, std::string_view label,
                                                BootStatus status) {
    // A failure does not reach the caller, so emit_boot_status still sends its event to the page.
    if (auto st = host.eval_script(label, boot_status_overlay_script(status)); !st)
        VLOG_DEBUG(kTarget, "[boot_status] eval deferred (page may still be loading): {}", st.error().text());
}

}  // namespace velmora::webview_health
