#pragma once
// Renderers the transport monitor lost contact with, shown to the page
// through the renderer list's health fields: discovery marks the renderer
// unstable (with the failure's class) and publishes the list; when playback
// reaches it again the mark is lifted and the list published again. A poll
// that failed sends discovery looking for the renderer at once.
//
// Owned by the desktop application object; called from monitor threads.
// `with_discovery` runs its argument with the running discovery under the
// application's discovery lock, or not at all when none runs.
#include <functional>
#include <string>

#include "playback/collaborators.hpp"

namespace velmora::discovery {
class Discovery;
}

namespace velmora::app {

class DiscoveryReachability final : public playback::RendererReachability {
  public:
    using WithDiscovery = std::function<void(const std::function<void(discovery::Discovery&)>&)>;
    explicit DiscoveryReachability(WithDiscovery with_discovery) : with_(std::move(with_discovery)) {}
    void renderer_unreachable(const std::string& renderer_id, const core::Error& error) override;
    void renderer_reachable(const std::string& renderer_id) override;
    // Discovery looks for it again at once: it may have moved.
    void renderer_poll_failed(const std::string& renderer_id) override;

  private:
    WithDiscovery with_;
};

}  // namespace velmora::app
