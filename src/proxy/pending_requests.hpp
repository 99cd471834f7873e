#pragma once
// The connections of the local server whose request is still arriving
// (they had to wait for more of it), kept apart from those being answered:
// a bounded set in the order they began to wait. A connection that needs
// room takes it from the oldest, so clients that hold half-sent requests
// open can only push each other out, never refuse a client that sends its
// request at once (it never waits, so it never joins).
//
// Not thread-safe: touched only under the server's connection mutex.
#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>

namespace velmora::proxy {

class ConnectionTicket;

class PendingRequests {
  public:
    struct Entry {
        std::uint64_t id = 0;
        ConnectionTicket* ticket = nullptr;  // leaves the set before it is destroyed
    };

    explicit PendingRequests(std::size_t capacity) noexcept : capacity_(capacity) {}
    // Adds `entry`; when the set was full, the oldest leaves it and is
    // returned, for the caller to drop outside the lock.
    std::optional<Entry> join(Entry entry);
    // Takes `id` out: false when it was not in (never waited, or dropped).
    bool leave(std::uint64_t id) noexcept;
    // The oldest, taken out; none when the set is empty.
    std::optional<Entry> take_oldest();
    std::size_t size() const noexcept { return order_.size(); }

  private:
    std::size_t capacity_;
    std::list<Entry> order_;  // oldest first
    std::unordered_map<std::uint64_t, std::list<Entry>::iterator> by_id_;
};

}  // namespace velmora::proxy
