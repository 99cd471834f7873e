/*
 * Keeps one process-wide callback in an atomic pointer and calls it synchronously on the thread
 * that raised the event, so several threads may be inside the subscriber at once.
 */
#include "core/engine_event.hpp"

#include <atomic>

#include "core/log.hpp"

namespace velmora::core {

namespace {
std::atomic<EngineEventSubscriber> g_subscriber{nullptr};
}

bool set_engine_event_subscriber(EngineEventSubscriber sub) noexcept {
    EngineEventSubscriber expected = nullptr;
    // Swaps only from null, so a later install fails and leaves the first subscriber in place.
    return g_subscriber.compare_exchange_strong(expected, sub);
}

bool engine_event_subscriber_installed() noexcept {
    return g_subscriber.load(std::memory_order_acquire) != nullptr;
}

void emit_engine_event(std::string_view target, LogLevel level, std::string_view message,
                       std::initializer_list<EventField> fields) noexcept {
    EngineEventSubscriber sub = g_subscriber.load(std::memory_order_acquire);
    if (!sub) return;
    try {
        // The views borrow the caller's text; a subscriber that keeps them past the call must
        // copy.
        EngineEvent ev{target, level, message, std::vector<EventField>(fields)};
        sub(ev);
    } catch (...) {
        // A subscriber's failure stays with the subscriber: the engine goes on.
        VLOG_DEBUG("velmora_connector_core::engine_event", "[engine] event subscriber threw on {}", target);
    }
}

}  // namespace velmora::core
