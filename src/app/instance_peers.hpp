#pragma once
// What both programs give their local HTTP server: the canonical-port
// hand-over through the instance guard and the /instance answer.
#include "proxy/local_server.hpp"

namespace velmora::app {

class InstancePeers final : public proxy::CanonicalPortGuard, public proxy::InstanceInfoSource {
  public:
    // role: "gui" or "service", as the /instance answer names it.
    explicit InstancePeers(const char* role) : role_(role) {}
    std::optional<std::uint32_t> reclaim_canonical_port(std::uint32_t own_pid) override;
    core::Json instance_info() override;

  private:
    const char* role_;
};

}  // namespace velmora::app
