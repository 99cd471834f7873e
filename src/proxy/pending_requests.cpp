#include "proxy/pending_requests.hpp"

namespace velmora::proxy {

std::optional<PendingRequests::Entry> PendingRequests::join(Entry entry) {
    std::optional<Entry> out;
    if (order_.size() >= capacity_) out = take_oldest();
    const auto id = entry.id;
    order_.push_back(std::move(entry));
    by_id_.emplace(id, std::prev(order_.end()));
    return out;
}

bool PendingRequests::leave(std::uint64_t id) noexcept {
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return false;
    order_.erase(it->second);
    by_id_.erase(it);
    return true;
}

std::optional<PendingRequests::Entry> PendingRequests::take_oldest() {
    if (order_.empty()) return std::nullopt;
    Entry e = std::move(order_.front());
    by_id_.erase(e.id);
    order_.pop_front();
    return e;
}

}  // namespace velmora::proxy
