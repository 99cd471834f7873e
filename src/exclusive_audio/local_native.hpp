#pragma once
// The exclusive engine as the play paths see it: the local-native start
// (device from the renderer record, DoP refusal, test-tone rate, format
// transition and its resync delay), stop, and the readings the watchers take.
// The DSD preference and the device tables come through small interfaces;
// the renderer registry records the active listening renderer. Any thread
// but the runtime's own: the blocking start waits for the engine's coroutine.
#include <cstdint>
#include <optional>
#include <string>

#include "exclusive_audio/exclusive_engine.hpp"
#include "playback/device_clients.hpp"

namespace velmora::renderers {
class RendererState;
}

namespace velmora::exclusive_audio {

class DsdPreference {
  public:
    virtual ~DsdPreference() = default;
    // The page's switch that plays DSD as decimated PCM even on DoP DACs.
    virtual bool force_pcm_for_dsd() = 0;
};

// Index 0..3 of a DSD64..DSD512 rate.
std::optional<std::size_t> dsd_rate_index(std::uint32_t rate) noexcept;

class LocalNativeOutput final : public playback::ExclusiveOutput {
  public:
    LocalNativeOutput(ExclusiveEngine& engine, core::Runtime& runtime, DsdPreference& dsd,
                      renderers::RendererState& registry)
        : engine_(engine), runtime_(runtime), dsd_(dsd), registry_(registry) {}

    boost::asio::awaitable<core::Status> start_async(std::string url, renderers::Renderer renderer,
                                                     std::uint32_t sample_rate, std::uint32_t bit_depth,
                                                     bool dsd);

    void exclusive_stop() override { engine_.stop(); }
    core::Status start_local_native_exclusive(const std::string& url, const renderers::Renderer& renderer,
                                              std::uint32_t sample_rate, std::uint32_t bit_depth,
                                              bool dsd) override;
    playback::ExclusivePlaybackFlags snapshot_exclusive_state() override;
    std::optional<playback::ExclusiveFormatTransition> last_exclusive_transition() override;

  private:
    ExclusiveEngine& engine_;
    core::Runtime& runtime_;
    DsdPreference& dsd_;
    renderers::RendererState& registry_;
};

}  // namespace velmora::exclusive_audio
