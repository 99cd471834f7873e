#pragma once
// The library engine's structured events (target, level, message, fields).
// The engine (engine/) raises them; the program installs one subscriber that
// bridges them into the text log, boot timing and the diagnostic log.
//
//   VEVENT_INFO("velmora_local::scan", "walk finished", {{"files", std::to_string(n)}});
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log.hpp"

namespace velmora::core {

using EventField = std::pair<std::string_view, std::string>;

struct EngineEvent {
    std::string_view target;  // "velmora_local::<module>"
    LogLevel level = LogLevel::Info;
    std::string_view message;
    std::vector<EventField> fields;  // in recorded order
};

using EngineEventSubscriber = void (*)(const EngineEvent&);

// Installs the process-wide subscriber (first install wins; false when one
// was installed already). Events raised before that are dropped.
bool set_engine_event_subscriber(EngineEventSubscriber sub) noexcept;
bool engine_event_subscriber_installed() noexcept;
void emit_engine_event(std::string_view target, LogLevel level, std::string_view message,
                       std::initializer_list<EventField> fields = {}) noexcept;

}  // namespace velmora::core

#define VEVENT_ERROR(target, msg, ...)                                           \
    ::velmora::core::emit_engine_event(target, ::velmora::core::LogLevel::Error, \
                                       msg __VA_OPT__(, ) __VA_ARGS__)
#define VEVENT_WARN(target, msg, ...)                                           \
    ::velmora::core::emit_engine_event(target, ::velmora::core::LogLevel::Warn, \
                                       msg __VA_OPT__(, ) __VA_ARGS__)
#define VEVENT_INFO(target, msg, ...)                                           \
    ::velmora::core::emit_engine_event(target, ::velmora::core::LogLevel::Info, \
                                       msg __VA_OPT__(, ) __VA_ARGS__)
#define VEVENT_DEBUG(target, msg, ...)                                           \
    ::velmora::core::emit_engine_event(target, ::velmora::core::LogLevel::Debug, \
                                       msg __VA_OPT__(, ) __VA_ARGS__)
