#pragma once
// Private to the discovery subsystem: the registry steps the SSDP pass and
// the probes share. Holds no state of its own: the registry is behind its
// own lock, so any thread may call it (the parts call it on the strand).
#include <set>
#include <string>

#include "renderers/renderer_record.hpp"

namespace velmora::renderers {
class RendererState;
}

namespace velmora::discovery {

class RendererPublisher;
class VolumeMonitors;

class RendererRegistration {
  public:
    // `volumes`: null when the program supplies no volume monitors.
    RendererRegistration(renderers::RendererState& state, VolumeMonitors* volumes,
                         RendererPublisher& publisher)
        : state_(state), volumes_(volumes), publisher_(publisher) {}

    // `movable`: registered ids whose own location did not answer this pass;
    // the first description of one at another location moves it there.
    bool register_described(renderers::Renderer r, std::set<std::string>& known,
                            std::set<std::string>& movable);
    void start_volume_for(const std::string& id);
    std::set<std::string> known_addresses();
    bool has_discovered_renderers();

  private:
    bool follow_move(const renderers::Renderer& r);

    renderers::RendererState& state_;
    VolumeMonitors* volumes_;
    RendererPublisher& publisher_;
};

}  // namespace velmora::discovery
