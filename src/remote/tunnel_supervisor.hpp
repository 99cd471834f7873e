#pragma once
// Remote clients reach the local HTTP server through a public address that
// an outside tunnel client program hands out. This supervision runs that
// program (an absolute path set by the user, else the one the search of
// tunnel_client_search.hpp finds at start) as a child in a process group
// of its own, reads the address from its standard error, publishes it (the
// URL slot, the cloud registrations, the caller's callback) and restarts
// the child with growing delays when it exits. stop() kills the child's
// group and ends the supervision.
//
// One per process, owned by the application object: a second start while
// one runs reuses it. The loop is a coroutine on the lent runtime; the
// restart delays are its timers. Children are recorded in a pid file so the
// stale sweep ends only children this program started, of this user.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "proxy/server.hpp"
#include "remote/tunnel_client_path.hpp"
#include "remote/tunnel_client_search.hpp"

namespace velmora::core {
class Runtime;
}

namespace velmora::remote {

class TunnelRegistrations;

struct TunnelTimings {
    std::chrono::milliseconds first_backoff{5000};
    std::chrono::milliseconds max_backoff{60000};
    std::chrono::milliseconds rate_limited_backoff{900000};
    std::chrono::milliseconds stop_wait{10000};
    std::chrono::milliseconds version_wait{10000};  // the found client's --version run
    // The client's lines of one shape (digits aside) are logged once per
    // this; the ones between are counted into the next.
    std::chrono::milliseconds client_line_interval{1000};
};

struct TunnelSettings {
    std::string client_path;  // absolute, set by the user; empty: searched for
    // A public address must lie in this domain (its first label is a log word too).
    std::string quick_tunnel_domain = ".trycloudflare.com";
    std::filesystem::path pid_file;  // the children this program started
    TunnelClientSearch search;       // where a client is looked for without a set path
};

inline constexpr const char* kNoTunnelClientText =
    "remote access unavailable: no tunnel client program configured (VELMORA_TUNNEL_CLIENT)";

// The address in one line of the client's output, in base form; none when
// the line holds no https address in the quick-tunnel domain.
std::optional<std::string> extract_tunnel_url(std::string_view line, std::string_view domain);
// The configured client, opened (O_PATH) where the check's walk ended:
// the child runs this descriptor, so a file swapped in after the check, or
// a link re-pointed during it, never runs.
using TunnelClientFile = WalkedFile;
// Only this program's own configured client runs: an absolute path to a
// regular file owned by root or this user, not group- or world-writable, in
// folders that no one else can change (owned by root or this user, and not
// writable by group or others unless sticky, as /tmp is).
core::Result<TunnelClientFile> open_tunnel_client(const std::string& path);
core::Status check_tunnel_client(const std::string& path);
// Kills the groups of children listed in `pid_file` that still run as this
// user with the tunnel command line, then empties the file.
void sweep_stale_tunnel_children(const std::filesystem::path& pid_file);

class TunnelSupervisor {
  public:
    using UrlCallback = std::function<void(const std::string&)>;

    TunnelSupervisor(core::Runtime& runtime, TunnelSettings settings, TunnelRegistrations* registrations,
                     TunnelTimings timings = {});
    ~TunnelSupervisor();
    TunnelSupervisor(const TunnelSupervisor&) = delete;
    TunnelSupervisor& operator=(const TunnelSupervisor&) = delete;

    // Starts the supervision unless one runs (then only the slot and the
    // callback of the first start stay). Fails without a usable client.
    // Blocks while the client is searched for (a copy, --version runs); a
    // stop() meanwhile ends the search and this start fails.
    core::Status start(std::uint16_t port, std::shared_ptr<proxy::TunnelUrlSlot> url_slot,
                       UrlCallback on_url = {});
    // start() on the runtime's blocking pool, off the caller's road; a stop()
    // after this call wins. `done` gets the outcome there.
    void start_in_background(std::uint16_t port, std::shared_ptr<proxy::TunnelUrlSlot> url_slot,
                             std::function<void(core::Status)> done);
    // Kills the child's group, waits for the loop to end, empties the slot.
    void stop();
    bool running() const;
    std::optional<int> child_pid() const;

  private:
    std::uint64_t stops() const;
    core::Status start_unless_stopped_since(std::uint64_t stops, std::uint16_t port,
                                            std::shared_ptr<proxy::TunnelUrlSlot> url_slot,
                                            UrlCallback on_url);
    boost::asio::awaitable<void> supervise(std::string client, std::uint16_t port,
                                           std::shared_ptr<proxy::TunnelUrlSlot> slot, UrlCallback on_url);
    void record_child(int pid);
    void forget_child(int pid);

    core::Runtime& runtime_;
    TunnelSettings settings_;
    TunnelRegistrations* registrations_;
    TunnelTimings timings_;
    mutable std::mutex mutex_;
    std::condition_variable ended_cv_;
    bool running_ = false;
    bool stopping_ = false;
    std::uint64_t stops_ = 0;  // stop() calls, so a start searching meanwhile gives up
    std::optional<int> child_;
    std::shared_ptr<proxy::TunnelUrlSlot> slot_;
    std::function<void()> cancel_delay_;  // set while the loop runs
};

}  // namespace velmora::remote
