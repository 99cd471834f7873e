#pragma once
// The connections of the local server whose request is still arriving
// (they had to wait for more of it), kept apart from those being answered:
// a bounded set, counted per local account (the loopback peer's owner) in
// the order they began to wait. A connection that needs room takes it from
// the account holding the most, its oldest first, so one account's
// half-sent requests only push each other out; the server's own account
// keeps a share no other account can take. A client that sends its request
// at once never waits, so it never joins.
//
// Not thread-safe: touched only under the server's connection mutex.
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <unordered_map>

namespace velmora::proxy {

class ConnectionTicket;

// Whose connection it is: a local account's uid, or one of the two below.
using PendingAccount = std::uint64_t;
// A loopback peer whose owner could not be found.
inline constexpr PendingAccount kUnknownAccount = 1ull << 32;
// Every peer of the network (not loopback), together.
inline constexpr PendingAccount kNetworkAccount = (1ull << 32) + 1;

class PendingRequests {
  public:
    struct Entry {
        std::uint64_t id = 0;
        ConnectionTicket* ticket = nullptr;  // leaves the set before it is destroyed
    };

    // `owner`: the server's own account, which keeps a quarter of
    // `capacity` for itself.
    PendingRequests(std::size_t capacity, PendingAccount owner) noexcept;
    // Adds `entry` for `account`; when that needs room, the one that makes
    // it leaves the set and is returned, for the caller to drop outside the
    // lock.
    std::optional<Entry> join(Entry entry, PendingAccount account);
    // Takes `id` out: false when it was not in (never waited, or dropped).
    bool leave(std::uint64_t id) noexcept;
    // The oldest of the account holding the most (the owner's only past its
    // share), taken out; none when the set is empty.
    std::optional<Entry> take_victim();
    std::size_t size() const noexcept { return by_id_.size(); }
    std::size_t capacity() const noexcept { return capacity_; }
    std::size_t held_by(PendingAccount account) const noexcept;

  private:
    std::optional<Entry> take_oldest_of(PendingAccount account);
    // The account with the most entries; the owner only when `owner_too`.
    std::optional<PendingAccount> largest(bool owner_too) const;
    std::size_t capacity_;
    std::size_t owner_share_;
    PendingAccount owner_;
    std::size_t others_ = 0;                                 // entries of every account but the owner's
    std::map<PendingAccount, std::list<Entry>> by_account_;  // each oldest first
    struct Where {
        PendingAccount account;
        std::list<Entry>::iterator at;
    };
    std::unordered_map<std::uint64_t, Where> by_id_;
};

// A bound that follows the process's soft descriptor limit: a quarter of
// it, at least 64.
std::size_t pending_bound_for_descriptors() noexcept;

}  // namespace velmora::proxy
