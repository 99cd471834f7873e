#include "proxy/refusal_throttle.hpp"

namespace velmora::proxy {

RefusalThrottle::RefusalThrottle(const core::Clock& clock, RefusalThrottleTimings timings)
    : clock_(clock), timings_(timings) {}

std::optional<std::uint64_t> RefusalThrottle::admit(std::string_view peer) {
    const auto now = clock_.steady();
    std::lock_guard lk(mutex_);
    auto it = peers_.find(std::string(peer));
    if (it != peers_.end()) {
        if (now - it->second.last < timings_.interval) {
            ++it->second.suppressed;
            return std::nullopt;
        }
        const std::uint64_t suppressed = it->second.suppressed;
        it->second = Entry{now, 0};
        return suppressed;
    }
    if (peers_.size() >= kMaxPeers)
        std::erase_if(peers_, [&](const auto& e) { return now - e.second.last >= timings_.interval; });
    // Still full: every entry is recent; this peer's record goes out unthrottled.
    if (peers_.size() < kMaxPeers) peers_.emplace(std::string(peer), Entry{now, 0});
    return 0;
}

}  // namespace velmora::proxy
