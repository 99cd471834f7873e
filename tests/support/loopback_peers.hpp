#pragma once
// Lets device requests reach fake peers on 127.0.0.1 while it lives; the
// peer rules refuse loopback again after it.
#include "renderers/peer_policy.hpp"

namespace velmora::test {

struct LoopbackPeers {
    LoopbackPeers() { renderers::allow_loopback_peers_for_tests(true); }
    ~LoopbackPeers() { renderers::allow_loopback_peers_for_tests(false); }
    LoopbackPeers(const LoopbackPeers&) = delete;
    LoopbackPeers& operator=(const LoopbackPeers&) = delete;
};

}  // namespace velmora::test
