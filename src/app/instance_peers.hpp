#pragma once
// What both programs give their local HTTP server: the canonical-port
// hand-over through the instance guard and the /instance answer.
#include "proxy/local_server.hpp"

namespace velmora::daemon {
class InstanceLiveness;
}

namespace velmora::app {

class InstancePeers final : public proxy::CanonicalPortGuard, public proxy::InstanceInfoSource {
  public:
    // role: "gui" or "service", as the /instance answer names it. With the
    // program's liveness (desktop), its own hand-off phase counts and the
    // guard's handshake stands down during one; without it the hand-off
    // record on disk decides.
    explicit InstancePeers(const char* role, const daemon::InstanceLiveness* liveness = nullptr)
        : role_(role), liveness_(liveness) {}
    std::optional<std::uint32_t> reclaim_canonical_port(std::uint32_t own_pid) override;
    core::Json instance_info() override;

  private:
    const char* role_;
    const daemon::InstanceLiveness* liveness_;
};

}  // namespace velmora::app
