#pragma once
// Captures the engine's structured events for assertions. The capturing
// subscriber is installed on first use and keeps events of every thread until
// clear().
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine_event.hpp"

namespace velmora::test {

struct CapturedEvent {
    std::string target;
    core::LogLevel level;
    std::string message;
    std::map<std::string, std::string> fields;
};

class Events {
  public:
    static void clear();
    static std::vector<CapturedEvent> all();
    // Events whose message contains `needle`.
    static std::vector<CapturedEvent> matching(std::string_view needle);
};

}  // namespace velmora::test
