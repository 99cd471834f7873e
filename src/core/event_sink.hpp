#pragma once
// Where subsystems push named events for the page. The desktop shell
// implements it over its web view; the background service and tests use
// plain implementations. Any thread may emit; implementations serialise.
#include <string_view>

#include "core/json.hpp"

namespace velmora::core {

class EventSink {
  public:
    virtual ~EventSink() = default;

    // Sends an event to every window's page.
    virtual void emit(std::string_view event, const Json& payload) = 0;
    // Sends an event to the window with that label only.
    virtual void emit_to(std::string_view window_label, std::string_view event, const Json& payload) = 0;
    // Sends a record whose keys keep their declared order. Sinks that
    // deliver text to the page override this; the fallback re-sorts the keys.
    virtual void emit_ordered(std::string_view event, const OrderedJson& payload) {
        emit(event, Json(payload));
    }
};

}  // namespace velmora::core
