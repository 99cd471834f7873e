#include "proxy/pending_requests.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace velmora::proxy {

PendingRequests::PendingRequests(std::size_t capacity, PendingAccount owner) noexcept
    : capacity_(std::max<std::size_t>(capacity, 1)), owner_share_(capacity_ / 4), owner_(owner) {}

std::size_t PendingRequests::held_by(PendingAccount account) const noexcept {
    auto it = by_account_.find(account);
    return it == by_account_.end() ? 0 : it->second.size();
}

std::optional<PendingAccount> PendingRequests::largest(bool owner_too) const {
    std::optional<PendingAccount> out;
    std::size_t most = 0;
    for (const auto& [account, entries] : by_account_) {
        if (account == owner_ || entries.size() <= most) continue;
        most = entries.size();
        out = account;
    }
    // A tie goes against the others: the owner gives way only holding more.
    if (owner_too && held_by(owner_) > most) out = owner_;
    return out;
}

std::optional<PendingRequests::Entry> PendingRequests::join(Entry entry, PendingAccount account) {
    std::optional<Entry> out;
    if (account != owner_ && others_ >= capacity_ - owner_share_) {
        // The others are at their bound: one of them makes room, never the owner.
        if (auto victim = largest(false)) out = take_oldest_of(*victim);
    } else if (size() >= capacity_) {
        out = take_victim();
    }
    auto& list = by_account_[account];
    list.push_back(entry);
    by_id_.emplace(entry.id, Where{account, std::prev(list.end())});
    if (account != owner_) ++others_;
    return out;
}

bool PendingRequests::leave(std::uint64_t id) noexcept {
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return false;
    const auto account = it->second.account;
    auto list = by_account_.find(account);
    list->second.erase(it->second.at);
    if (list->second.empty()) by_account_.erase(list);
    by_id_.erase(it);
    if (account != owner_) --others_;
    return true;
}

std::optional<PendingRequests::Entry> PendingRequests::take_victim() {
    const bool owner_over_share = held_by(owner_) > owner_share_;
    auto victim = largest(owner_over_share || others_ == 0);
    if (!victim) return std::nullopt;
    return take_oldest_of(*victim);
}

std::optional<PendingRequests::Entry> PendingRequests::take_oldest_of(PendingAccount account) {
    auto list = by_account_.find(account);
    if (list == by_account_.end() || list->second.empty()) return std::nullopt;
    Entry e = list->second.front();
    leave(e.id);
    return e;
}

std::size_t pending_bound_for_descriptors() noexcept {
    constexpr std::size_t kLeast = 64;
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 4096;
    return std::max<std::size_t>(kLeast, static_cast<std::size_t>(lim.rlim_cur) / 4);
}

}  // namespace velmora::proxy
