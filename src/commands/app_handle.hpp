#pragma once
// The application handle ("A" among a command body's context values): an
// event sink for the page that also holds the managed states the setup step
// registers. The desktop shell implements it over its web view; tests and the
// background service use plain implementations.
//
// Thread use: any thread may emit or look up state; implementations
// serialise internally.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/event_sink.hpp"
#include "core/json.hpp"

namespace velmora::commands {

class AppHandle : public core::EventSink {
  public:
    // Managed states, by name ("AppStateLock", "SourceHealth"). The first
    // registration of a name wins, as for every start-up registration.
    void manage(std::string name, std::shared_ptr<void> state) {
        std::lock_guard lk(states_mutex_);
        states_.try_emplace(std::move(name), std::move(state));
    }
    template <class T>
    std::shared_ptr<T> state(std::string_view name) const {
        std::lock_guard lk(states_mutex_);
        auto it = states_.find(std::string(name));
        if (it == states_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

  private:
    mutable std::mutex states_mutex_;
    std::unordered_map<std::string, std::shared_ptr<void>> states_;
};

}  // namespace velmora::commands
