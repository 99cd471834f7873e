#pragma once
// The page's exclusive_play: takes playback away from the network renderer
// the page was driving, stops every transport monitor, decides whether the
// source is DSD (and refuses DoP), picks the rate and starts the exclusive
// engine. Also the three local-native controls of the transport commands,
// with the transport state recorded for the listening renderer.
// Owned by the desktop playback subsystem; calls from any task.
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "exclusive_audio/local_native.hpp"
#include "transport/transport_commands.hpp"

namespace velmora::core {
class Runtime;
}
namespace velmora::playback {
class TransportMonitors;
class StreamRegistrar;
class PlaybackFieldReport;
}  // namespace velmora::playback

namespace velmora::transport {

struct ExclusivePlayArgs {
    std::string device_name;
    std::string url;
    std::uint32_t sample_rate = 0;
    std::uint32_t bit_depth = 0;
    bool is_dsd = false;
};

// The DSD rate to play a DSD track at: the given one when it is a DSD rate,
// else DSD64 (logged).
std::uint32_t dsd_rate_for_exclusive_play(std::uint32_t sample_rate, std::string_view url,
                                          playback::StreamRegistrar& proxy);

class ExclusivePlay {
  public:
    ExclusivePlay(renderers::RendererState& registry, TransportCommands& transport,
                  playback::TransportMonitors& monitors, exclusive_audio::ExclusiveEngine& engine,
                  exclusive_audio::DsdPreference& dsd, playback::StreamRegistrar& proxy,
                  core::Runtime& runtime)
        : registry_(registry),
          transport_(transport),
          monitors_(monitors),
          engine_(engine),
          dsd_(dsd),
          proxy_(proxy),
          runtime_(runtime) {}

    boost::asio::awaitable<core::Status> run(ExclusivePlayArgs args);

  private:
    renderers::RendererState& registry_;
    TransportCommands& transport_;
    playback::TransportMonitors& monitors_;
    exclusive_audio::ExclusiveEngine& engine_;
    exclusive_audio::DsdPreference& dsd_;
    playback::StreamRegistrar& proxy_;
    core::Runtime& runtime_;
};

class LocalNativeControls final : public ExclusiveOutput {
  public:
    LocalNativeControls(exclusive_audio::ExclusiveEngine& engine, renderers::RendererState& registry,
                        playback::PlaybackFieldReport* field_report)
        : engine_(engine), registry_(registry), field_report_(field_report) {}
    core::Status resume() override;
    core::Status pause() override;
    core::Status stop() override;

  private:
    void record(const char* state);
    exclusive_audio::ExclusiveEngine& engine_;
    renderers::RendererState& registry_;
    playback::PlaybackFieldReport* field_report_;
};

}  // namespace velmora::transport
