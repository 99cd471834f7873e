#pragma once
// The loop around relay sessions: waits until the stored credentials are
// usable, runs one session at a time, classifies how it ended and waits
// before the next one (1, 2, 5, then 15 s), at once after an auth lifecycle
// signal, and not at all after the cloud said a newer connection of this
// bridge took over until such a signal arrives. Never gives up; ends only
// when its task is cancelled.
//
// Runs as one task on the bridge runtime's strand; the peers outlive it.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace velmora::relay {

class AsyncWake;

struct RelaySupervisorTimings {
    std::array<std::chrono::milliseconds, 4> delays{std::chrono::seconds(1), std::chrono::seconds(2),
                                                    std::chrono::seconds(5), std::chrono::seconds(15)};
    std::chrono::milliseconds gate_recheck{1000};
};

struct RelaySupervisorPeers {
    // Ready, or why not ("auth.json missing user_id", ...).
    std::function<core::Status()> credentials_ready;
    std::function<std::string()> machine_id;
    // Deletes the saved access token (after a refused connection).
    std::function<void()> remove_auth_token;
    // One session to its end; its reason (text) and outcome (code).
    std::function<boost::asio::awaitable<core::Error>(AsyncWake&)> run_session;
};

// The outcome of a session's end, as logged: its code, or "error" for an
// end without one of the outcome codes.
std::string session_outcome(const core::Error& end);

class RelaySupervisor {
  public:
    RelaySupervisor(RelaySupervisorPeers peers, RelaySupervisorTimings timings = {})
        : peers_(std::move(peers)), timings_(timings) {}
    boost::asio::awaitable<void> run(AsyncWake& wake);

  private:
    RelaySupervisorPeers peers_;
    RelaySupervisorTimings timings_;
};

}  // namespace velmora::relay
