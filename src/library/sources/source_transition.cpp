/*
 * Turns a probe's result into a health value and acts when a source goes offline or comes back. A
 * change is logged, written to the sources file and sent to the page; a return also leads to a
 * rescan. Rescans must not meet a running scan, so their ids wait in deferred_ until
 * run_deferred_rescans finds the scan over.
 */
#include "library/sources/source_transition.hpp"

#include "core/diagnostic_log.hpp"
#include "core/event_sink.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

namespace velmora::library {

namespace {

constexpr const char* kTarget = "velmora_connector_core::source_health";

// Rounded down, 2.9 s giving 2, and 0 when the clock reads no later than `since`, so the unsigned
// result cannot wrap.
std::uint64_t whole_seconds_since(HealthClock::time_point since, HealthClock::time_point now) {
    if (now <= since) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
}

}  // namespace

// Both permission errors give one kind. Text is kept only for Other, as the remaining kinds speak
// for themselves.
OfflineReason offline_reason_from_io_error(std::error_code error) {
    if (error == std::errc::no_such_file_or_directory) return {OfflineKind::NotFound, {}};
    if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted)
        return {OfflineKind::PermissionIssue, {}};
    return {OfflineKind::Other, error.message()};
}

// The server is blamed only if ping and mount both failed on a share whose server is recorded; in
// all other cases the error decides.
SourceHealth offline_status_from_error(std::error_code error, const MonitoredSource& source, bool is_unc,
                                       bool ping_ok, bool fs_ok, HealthClock::time_point now) {
    if (is_unc && !ping_ok && !fs_ok && source.smb_server)
        return SourceHealth{
            OfflineReason{OfflineKind::Other, "server " + *source.smb_server + " unreachable and mount " +
                                                  source.path.string() + " inaccessible"},
            now};
    return SourceHealth{offline_reason_from_io_error(error), now};
}

// The text of Other is dumped as JSON, which quotes and escapes it: Other("task panicked").
std::string offline_reason_text(const OfflineReason& reason) {
    switch (reason.kind) {
        case OfflineKind::NotFound:
            return "NotFound";
        case OfflineKind::Timeout:
            return "Timeout";
        case OfflineKind::PermissionIssue:
            return "PermissionIssue";
        case OfflineKind::Other:
            break;
    }
    return "Other(" + core::Json(reason.text).dump() + ")";
}

// Acts only on a change. With no previous result an online source is passed over in silence, while
// an offline one is reported. True only when the source came back.
bool SourceTransitions::source_status_transition(const MonitoredSource& source, const SourceHealth& health,
                                                 const std::optional<SourceHealth>& previous,
                                                 HealthClock::time_point now) {
    core::OrderedJson payload = core::OrderedJson::object();
    payload["source_id"] = source.id;
    if (health.online()) {
        if (!previous || previous->online()) return false;
        core::diag_info("library", "Source online: " + source.label);
        if (source.smb_server) core::log_nas_back_online(*source.smb_server);
        persist_source_status(sources_, source.id, true);
        if (peers_.scan_active()) {
            VLOG_INFO(kTarget,
                      "[SourceHealth] defer rescan for {} — library scan already active (avoid scan-lock "
                      "contention)",
                      source.id);
            // Rescanned once that scan is over, so what came back is not missed.
            defer(source.id);
        } else {
            spawn_rescan(source.id);
        }
        payload["status"] = "online";
        payload["reason"] = nullptr;
        payload["since_seconds"] = 0;
    } else {
        if (previous && !previous->online()) return false;
        persist_source_status(sources_, source.id, false);
        const std::string message = "Source offline: " + source.label;
        const core::Json data{{"reason", offline_reason_text(*health.offline)}};
        if (source.smb_server)
            core::log_nas_offline_once(*source.smb_server, message, data);
        else
            core::diag_warn("library", message, data);
        payload["status"] = "offline";
        payload["reason"] = health.offline->to_json();
        // Counts from the probe that found the source offline, as `since` is set by each probe.
        payload["since_seconds"] = whole_seconds_since(health.since, now);
    }
    VLOG_INFO(kTarget, "[SourceHealth] {} → {} ({})", source.label, health.online() ? "online" : "offline",
              source.path.string());
    // Sent after the status was handed to the sources file, so a page that reads the file on this
    // event does not come too early.
    events_.emit_ordered(kSourceHealthChangedEvent, payload);
    return health.online();
}

// A set, so a source put off several times is rescanned once.
void SourceTransitions::defer(const std::string& source_id) {
    std::lock_guard lk(m_);
    deferred_.insert(source_id);
}

std::vector<std::string> SourceTransitions::deferred_rescans() const {
    std::lock_guard lk(m_);
    return {deferred_.begin(), deferred_.end()};
}

// Leaves the ids waiting while a scan runs; the monitor calls again on a later step. The lock is
// not held while the peers are asked.
void SourceTransitions::run_deferred_rescans() {
    std::set<std::string> due;
    {
        std::lock_guard lk(m_);
        if (deferred_.empty()) return;
    }
    if (peers_.scan_active()) return;
    {
        std::lock_guard lk(m_);
        // Takes the whole set at once, including ids added since the first look, and frees the
        // lock before posting, because a posted task may need it in defer().
        due.swap(deferred_);
    }
    for (const auto& id : due) {
        VLOG_INFO(kTarget, "[SourceHealth] scan over — rescanning {}, which came back during it", id);
        spawn_rescan(id);
    }
}

// The task captures `this`, so this object must outlive the tasks it has posted.
void SourceTransitions::spawn_rescan(const std::string& source_id) {
    runtime_.post_blocking([this, source_id] {
        // Asked again here because a scan may have started between the posting and the run; the id
        // then goes back to waiting instead of being lost.
        if (peers_.scan_active()) {
            VLOG_INFO(kTarget, "[SourceHealth] skip rescan for {} — scan started before task ran", source_id);
            defer(source_id);
            return;
        }
        auto result = peers_.rescan_source(source_id);
        if (result)
            VLOG_INFO(kTarget, "[SourceHealth] rescan complete: {}", result->dump());
        else
            VLOG_WARN(kTarget, "[SourceHealth] rescan failed: {}", result.error().message);
    });
}

}  // namespace velmora::library
