#pragma once
// Private to the discovery subsystem: the pinned probe. Each pinned address
// not registered yet gets a targeted M-SEARCH; the description its answer
// names is registered. Holds no state of its own; runs on the discovery
// strand.
#include <cstddef>
#include <string>

#include "discovery/discovery_shared.hpp"

namespace velmora::discovery {

class PinnedProbe {
  public:
    explicit PinnedProbe(const DiscoveryShared& ctx) : ctx_(ctx) {}

    // The number of renderers it registered.
    asio::awaitable<std::size_t> probe();
    // The probe as a task of its own.
    void start();

  private:
    asio::awaitable<void> task();
    // One pinned address: 1 when its renderer was registered, else 0.
    asio::awaitable<std::size_t> probe_address(const std::string& entry);

    DiscoveryShared ctx_;
};

}  // namespace velmora::discovery
