#pragma once
// The engine log bridge: the process-wide subscriber of the library engine's
// structured events (core/engine_event.hpp). It lets curated engine
// milestones, warnings and errors into the text log and the diagnostic log,
// turns engine progress messages into boot-timing phases and labels engine
// warnings with a failure class. The rules are pure functions and run on the
// thread that raised the event.
#include <optional>
#include <span>
#include <string_view>

#include "core/engine_event.hpp"
#include "core/json.hpp"

namespace velmora::core {

// Filter of the subscriber; the fallback is used only if it does not parse.
inline constexpr std::string_view kEngineEventFilter = "info,velmora_local=info,avahi=warn,taglib=warn";
inline constexpr std::string_view kEngineEventFallbackFilter = "info,velmora_local=info";

// Installs the subscriber once per process (run by init_logging).
void install_engine_log_subscriber() noexcept;
inline void init_tracing_bridge() noexcept {
    install_engine_log_subscriber();
}

// The per-event forwarder (after the filter).
void bridge_engine_event(const EngineEvent& ev) noexcept;
inline void forward_engine_event(const EngineEvent& ev) noexcept {
    bridge_engine_event(ev);
}

bool is_curated_engine_message(std::string_view text) noexcept;
// "schema", "lock", "io_timeout", "disk", "permission", "integrity" or none.
std::optional<std::string_view> classify_engine_failure(std::string_view text);
// Records the boot phase a migration or scan milestone stands for.
void engine_message_boot_event(std::string_view message, std::span<const EventField> fields) noexcept;

// {"machine_id": ..., "session": <pid>} carried by transport and renderer events.
Json diagnostic_context_json();

}  // namespace velmora::core
