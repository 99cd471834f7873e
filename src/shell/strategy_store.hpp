#pragma once
// The playback engine's strategy memory over the application state: the
// winning strategy text goes into the live record and device_settings.json.
#include "playback/collaborators.hpp"
#include "shell/app_state.hpp"

namespace velmora::shell {

class AppStateStrategyStore final : public playback::StrategyStore {
  public:
    explicit AppStateStrategyStore(AppStateLock& state) : state_(state) {}
    core::Status record_last_successful_strategy(const std::string& renderer_id,
                                                 const std::string& strategy_text) override {
        return shell::record_last_successful_strategy(state_, renderer_id, strategy_text);
    }

  private:
    AppStateLock& state_;
};

}  // namespace velmora::shell
