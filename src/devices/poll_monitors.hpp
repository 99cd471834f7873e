#pragma once
// The registry of volume poll monitors: at most one monitor of any kind
// (BluOS, UPnP GetVolume, RAAT) polls a renderer, and starting one replaces
// the one that runs. Each monitor is a coroutine on the runtime's io
// context, on a strand of its own; replacing or stopping it emits its
// cancellation, so it ends at its next wait and runs nothing further.
//
// A body claims its renderer before it polls and gives the claim back when
// it stops on its own. Claims carry the token of their start, so a body
// whose claim was refused, or one that ended after it was replaced, never
// frees the slot of the monitor that holds it. Any thread may call.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/runtime.hpp"

namespace velmora::devices {

class PollMonitors;

// A body's hold on its renderer id.
class PollClaim {
  public:
    const std::string& id() const noexcept { return id_; }
    // True when the renderer had no monitor polling, or only one that was
    // replaced; false when another monitor holds it.
    bool try_claim() const;
    // Gives the claim and the registry entry back, if they are still this start's.
    void release() const;

  private:
    friend class PollMonitors;
    PollClaim(PollMonitors& owner, std::string id, std::uint64_t token)
        : owner_(&owner), id_(std::move(id)), token_(token) {}
    PollMonitors* owner_;
    std::string id_;
    std::uint64_t token_;
};

class PollMonitors {
  public:
    using Body = std::function<boost::asio::awaitable<void>(PollClaim)>;

    explicit PollMonitors(core::Runtime& runtime) : runtime_(runtime) {}
    ~PollMonitors() { stop(); }
    PollMonitors(const PollMonitors&) = delete;
    PollMonitors& operator=(const PollMonitors&) = delete;

    core::Runtime& runtime() noexcept { return runtime_; }
    // Replaces the monitor registered for `id`, if any, and starts `body`.
    // Does not wait. Ignored once stop() ran.
    void start_poll_monitor(const std::string& id, Body body);
    // A monitor holds the claim for `id`.
    bool is_polling(const std::string& id) const;
    // A monitor is registered for `id` (claimed or not yet).
    bool is_registered(const std::string& id) const;
    // Cancels every monitor and waits until each has ended.
    void stop();

  private:
    friend class PollClaim;
    struct Task;
    bool try_claim(const std::string& id, std::uint64_t token);
    void release(const std::string& id, std::uint64_t token);
    void finished();

    core::Runtime& runtime_;
    mutable std::mutex m_;
    std::condition_variable done_;
    bool stopped_ = false;
    std::size_t running_ = 0;
    std::uint64_t next_token_ = 1;
    std::map<std::string, std::shared_ptr<Task>> handles_;
    std::map<std::string, std::uint64_t> claims_;
};

}  // namespace velmora::devices
