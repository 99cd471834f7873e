/*
 * Carries the library engine's events into the program's own logs. Once installed, the subscriber
 * passes each event through the level filter to the forwarder, which sorts it by target: tag
 * reader warnings, boot marks and ordinary engine messages take separate ways. Ordinary messages
 * may first mark a boot phase, then go through level and curation checks, and are sanitised before
 * they reach the text log and the diagnostic log. The only shared state is the filter pointer, set
 * before the subscriber is registered. Exceptions are caught here, so logging trouble does not
 * reach the engine.
 */
#include "core/tracing_bridge.hpp"

#include <unistd.h>

#include <charconv>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "core/boot_timing.hpp"
#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "core/sanitizer.hpp"
#include "core/text.hpp"
#include "core/text_log.hpp"

namespace velmora::core {

namespace {

constexpr std::string_view kBridgeTarget = "velmora_connector_core::tracing_bridge";
constexpr std::string_view kEngineTargetPrefix = "velmora_local";
constexpr std::string_view kBootE4Target = "velmora_local::boot_e4";

LevelFilter* g_filter = nullptr;  // set once before the subscriber is installed

// `line` is a number the caller picks for the record, not the place of the call. Records carry the
// bridge's own target, so the level set for that target decides whether they are written.
void bridge_log(LogLevel level, std::uint32_t line, std::string message) {
    if (!log_enabled(level, kBridgeTarget)) return;
    log_record(LogRecord{level, kBridgeTarget, __FILE__, line, message});
}

// Adds the fields in event order, unquoted: message "walk: begin" with a field root=/music becomes
// "walk: begin root=/music". Curation and failure classes are judged on this joined text, so words
// in field values count too.
std::string compose_text(const EngineEvent& ev) {
    std::string text(ev.message);
    for (const auto& [name, value] : ev.fields)
        fmt::format_to(std::back_inserter(text), " {}={}", name, value);
    return text;
}

// The first field of that name wins. The pointer refers into the event's own fields and must not
// outlive them; null means the field is absent.
const std::string* field(std::span<const EventField> fields, std::string_view name) {
    for (const auto& f : fields)
        if (f.first == name) return &f.second;
    return nullptr;
}

// Unsigned decimal with an optional "+"; anything else (or overflow) is 0.
std::uint64_t parse_duration(const std::string* text) {
    if (!text) return 0;
    return parse_int_plus<std::uint64_t>(*text).value_or(0);
}

// A null filter lets every event through. Callers of bridge_engine_event() that come in directly
// skip this filter.
void subscriber(const EngineEvent& ev) {
    if (g_filter && !g_filter->enabled(ev.level, ev.target)) return;
    bridge_engine_event(ev);
}

}  // namespace

bool is_curated_engine_message(std::string_view t) noexcept {
    auto has = [&](std::string_view w) { return t.find(w) != std::string_view::npos; };
    if (has("[migration] phase") || has("[migration] run started") || has("[migration] completed"))
        return true;
    // Tested ahead of the lists below, so a message for a single directory or file stays out even
    // if its path or fields contain a listed phrase such as "claimed job".
    if (has("walk: entering dir") || has("walk: indexing audio file")) return false;
    for (std::string_view p :
         {"walk: begin", "walk: heartbeat", "walk: committing", "walk: filesystem pass complete",
          "walk: batch committed", "walk: finished", "reconcile: begin", "reconcile: committed"})
        if (t.starts_with(p)) return true;
    for (std::string_view w :
         {"job queue drained", "claimed job", "skipped job", "writer batch flush", "write mutex busy",
          "applied database migration", "starting velmora local server"})
        if (has(w)) return true;
    return false;
}

// Matches lower-cased substrings, and the first row that hits wins, so row order is part of the
// result: "Disk I/O timeout" is "io_timeout", because that row stands before the "disk" one. The
// returned view points at a string literal and stays valid.
std::optional<std::string_view> classify_engine_failure(std::string_view text) {
    std::string l(text);
    for (auto& c : l)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    struct Row {
        std::string_view words[3];
        std::string_view cls;
    };
    static const Row kRows[] = {
        {{"migration", "schema", "no such column"}, "schema"}, {{"lock", "busy"}, "lock"},
        {{"timeout", "stalled", "stuck"}, "io_timeout"},       {{"disk", "space", "enospc"}, "disk"},
        {{"permission", "denied", "eacces"}, "permission"},    {{"corrupt", "malformed"}, "integrity"},
    };
    // Rows with two words leave the third view empty. It has to be skipped, because find() of an
    // empty view succeeds at once and the "lock" row would then take every text that reaches it.
    for (const auto& row : kRows)
        for (auto w : row.words)
            if (!w.empty() && l.find(w) != std::string::npos) return row.cls;
    return std::nullopt;
}

void engine_message_boot_event(std::string_view m, std::span<const EventField> fields) noexcept {
    try {
        auto value_or = [&](std::string_view name, std::string_view fallback) {
            const std::string* v = field(fields, name);
            return v ? *v : std::string(fallback);
        };
        auto has = [&](std::string_view w) { return m.find(w) != std::string_view::npos; };
        // The engine's "phase" field is recorded as "step": version=12, phase=copy, attempt=2
        // gives "version=12 step=copy attempt=2". The attempt is left out when the event has none.
        if (has("[migration] phase")) {
            std::string detail = fmt::format("version={} step={}", value_or("version", "unknown"),
                                             value_or("phase", "unknown"));
            if (const std::string* a = field(fields, "attempt")) detail += fmt::format(" attempt={}", *a);
            record_boot_e4_phase("migration_resume_step", detail);
        } else if (has("[migration] run started")) {
            record_boot_e4_phase("migration_resume",
                                 fmt::format("action=run_started attempt={}", value_or("attempt", "0")));
        } else if (has("[migration] completed")) {
            record_boot_e4_phase("migration_resume", "action=completed");
        } else if (m.starts_with("walk: begin")) {
            record_boot_e4_phase("scan_walk", "phase=begin");
        } else if (m.starts_with("walk: filesystem pass complete")) {
            record_boot_e4_phase("scan_walk", "phase=filesystem_complete");
        } else if (m.starts_with("walk: finished")) {
            record_boot_e4_phase("scan_walk", "phase=finished");
        } else if (m.starts_with("reconcile: begin")) {
            record_boot_e4_phase("scan_reconcile", "phase=begin");
        } else if (m.starts_with("reconcile: committed")) {
            record_boot_e4_phase("scan_reconcile", "phase=committed");
        }
    } catch (...) {
        // Boot phase marks are diagnostics only.
        VLOG_DEBUG(kBridgeTarget, "[tracing] boot phase mark threw");
    }
}

void bridge_engine_event(const EngineEvent& ev) noexcept {
    try {
        // Both accepted target prefixes are longer than this, so the early exit loses nothing the
        // tests below would take.
        if (ev.target.size() < 5) return;
        if (ev.target.starts_with(kTagReaderTarget)) {
            if (ev.level != LogLevel::Warn) return;
            std::string text = compose_text(ev);
            if (text.empty()) return;
            bridge_log(LogLevel::Warn, 187,
                       fmt::format("{}{}", kTagReaderLogTag, sanitize_fleet_log_line(text)));
            return;
        }
        if (!ev.target.starts_with(kEngineTargetPrefix)) return;
        // This target also starts with the engine prefix, so it must be handled before the
        // ordinary path. Its events become boot phases and are not written to the text log here.
        if (ev.target == kBootE4Target) {
            const std::string* phase = field(ev.fields, "phase");
            const std::string* detail = field(ev.fields, "detail");
            std::uint64_t duration = parse_duration(field(ev.fields, "duration_ms"));
            std::uint64_t now = millis_since_boot();
            // The event arrives when the phase ends, so its start is counted back: now 1200 and
            // duration 300 give 900. A duration longer than the time since boot gives 0, where the
            // unsigned subtraction would wrap.
            std::uint64_t start = duration > now ? 0 : now - duration;
            record_boot_e4_engine_phase(phase ? std::string_view(*phase) : std::string_view("engine"), start,
                                        duration,
                                        detail ? std::optional<std::string_view>(*detail) : std::nullopt);
            return;
        }
        // Gets the bare message and runs before the level and curation checks, so a milestone is
        // marked even when its text is not logged.
        engine_message_boot_event(ev.message, ev.fields);
        std::string text = compose_text(ev);
        if (text.empty()) return;
        // Errors and warnings go on, info only when curated, and lower levels stop here.
        switch (ev.level) {
            case LogLevel::Error:
            case LogLevel::Warn:
                break;
            case LogLevel::Info:
                if (!is_curated_engine_message(text)) return;
                break;
            default:
                return;
        }
        std::string clean = sanitize_fleet_log_line(text);
        if (ev.level == LogLevel::Error) {
            bridge_log(LogLevel::Error, 237, "[engine] " + clean);
        } else if (ev.level == LogLevel::Warn) {
            // Classified on the text before sanitising, so a word the sanitiser changes still
            // counts. A warning "database is locked" gets the prefix "[engine:lock]".
            if (auto cls = classify_engine_failure(text))
                bridge_log(LogLevel::Warn, 240, fmt::format("[engine:{}] {}", *cls, clean));
            else
                bridge_log(LogLevel::Warn, 242, "[engine] " + clean);
        } else {
            bridge_log(LogLevel::Info, 245, "[engine] " + clean);
        }
        // Reached even when bridge_log() wrote nothing because its level is off. The engine's
        // target is added here, since the text record shows the bridge's target instead.
        write_diagnostic_event("info", "library", clean, Json{{"engine_target", std::string(ev.target)}});
    } catch (...) {
        // An engine event the log cannot take is dropped; the engine is never failed by it.
        VLOG_DEBUG(kBridgeTarget, "[tracing] engine event of {} threw; dropped", ev.target);
    }
}

void install_engine_log_subscriber() noexcept {
    static std::once_flag once;
    try {
        // An early return counts as done and is not tried again; an exception leaves the flag
        // unset, so a later call runs the setup once more.
        std::call_once(once, [] {
            auto parsed = LevelFilter::parse(kEngineEventFilter);
            if (!parsed) {
                auto msg = fmt::format("[tracing_bridge] filter parse failed: {}\n", parsed.error().text());
                (void)!::write(STDERR_FILENO, msg.data(), msg.size());
                // The fallback has to stay parsable, because the subscriber's filter is built from
                // this result.
                parsed = LevelFilter::parse(kEngineEventFallbackFilter);
            }
            // Another subscriber owns the engine's events: leave it alone, say nothing.
            if (engine_event_subscriber_installed()) return;
            // Must come before registration: an event may arrive on another thread as soon as the
            // subscriber is set, and it reads this pointer without a lock.
            g_filter = new LevelFilter(*parsed);  // lives for the process
            if (!set_engine_event_subscriber(&subscriber)) {
                VLOG_DEBUG(kBridgeTarget,
                           "[tracing_bridge] init skipped — subscriber already registered (a subscriber "
                           "was installed concurrently)");
                return;
            }
            VLOG_INFO(
                kBridgeTarget,
                "[tracing] engine bridge active — velmora-local tracing → Connector log (curated INFO+)");
        });
    } catch (...) {
        // Without the bridge the engine's events are not logged; the engine works on.
        VLOG_DEBUG(kBridgeTarget, "[tracing] engine bridge setup threw; engine events not logged");
    }
}

Json diagnostic_context_json() {
    return Json{{"machine_id", machine_id_for_diagnostics()},
                {"session", static_cast<std::int64_t>(::getpid())}};
}

}  // namespace velmora::core
