#pragma once
// Where discovery's page events go: `renderers-updated` with the whole list,
// `discovery-status` after each pass and `velmora://discovery-degraded`. The
// application object implements it over the page-event sink; a failed
// emission is the implementation's to ignore. Any thread may call.
#include <span>

#include "core/json.hpp"
#include "renderers/renderer_record.hpp"

namespace velmora::discovery {

class DiscoveryEventSink {
  public:
    virtual ~DiscoveryEventSink() = default;
    virtual void renderers_updated(std::span<const renderers::Renderer> list) = 0;
    virtual void discovery_status(const core::Json& payload) = 0;
    virtual void discovery_degraded(const core::Json& payload) = 0;
};

}  // namespace velmora::discovery
