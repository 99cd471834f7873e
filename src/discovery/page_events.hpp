#pragma once
// Discovery's events on their way to the page through the core event sink.
// The renderer list keeps the record's declared key order.
#include "core/event_sink.hpp"
#include "discovery/discovery_event_sink.hpp"

namespace velmora::discovery {

class PageDiscoveryEvents final : public DiscoveryEventSink {
  public:
    explicit PageDiscoveryEvents(core::EventSink& page) : page_(page) {}
    void renderers_updated(std::span<const renderers::Renderer> list) override;
    void discovery_status(const core::Json& payload) override;
    void discovery_degraded(const core::Json& payload) override;

  private:
    core::EventSink& page_;
};

}  // namespace velmora::discovery
