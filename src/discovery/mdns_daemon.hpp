#pragma once
// An in-process multicast DNS stack (Avahi's embeddable core; no system
// daemon): browses service types and resolves what it finds, reporting each
// step as an event. Publishes nothing of this machine.
//
// Owns one thread ("mdns-daemon") that runs the stack; every callback
// (browse events) runs on it, so a callback must be quick and must not call
// back into the daemon. Browses may be started and stopped from any thread.
// The destructor stops the thread (joined) and frees every browse.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace velmora::discovery {

struct MdnsDaemonConfig {
    // Interfaces the stack never uses (tunnel and VPN adapters).
    std::vector<std::string> deny_interfaces;
    // Empty: every other interface. Tests confine the stack to their
    // namespace's link.
    std::vector<std::string> allow_interfaces;
};

// One resolved announcement of a service.
struct MdnsService {
    std::string name;       // instance name ("Kitchen")
    std::string type;       // "_raop._tcp"
    std::string full_name;  // "Kitchen._raop._tcp.local."
    std::string host_name;  // "nas-kitchen.local"
    std::vector<std::string> addresses;
    std::uint16_t port = 0;
    std::vector<std::pair<std::string, std::string>> txt;  // in record order
};

struct MdnsEvent {
    enum class Kind { Found, Resolved, Removed, Error };
    Kind kind = Kind::Found;
    MdnsService service;  // Found/Removed: name, type and full_name only
    std::string error;    // Error: what failed
};

using MdnsEventHandler = std::function<void(MdnsEvent)>;

class MdnsDaemon {
  public:
    // Starts the stack. Errors: the stack's own text.
    static core::Result<std::unique_ptr<MdnsDaemon>> create(MdnsDaemonConfig config);
    ~MdnsDaemon();
    MdnsDaemon(const MdnsDaemon&) = delete;
    MdnsDaemon& operator=(const MdnsDaemon&) = delete;

    // Browses `type` ("_raop._tcp.local." or "_raop._tcp") in the local
    // domain, resolving every instance found; events go to `on_event` on the
    // daemon's thread. Answers the browse's id for stop_browse.
    core::Result<int> browse(const std::string& type, MdnsEventHandler on_event);
    // Ends the browse: no event of it follows once this returns.
    void stop_browse(int id);

    struct Impl;

  private:
    explicit MdnsDaemon(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// "_raop._tcp.local." → "_raop._tcp" (the form the stack browses).
std::string mdns_type_without_domain(std::string type);
// An interface name the kernel could have: 1..15 bytes, no '/', blank or control.
bool is_interface_name(const std::string& name) noexcept;

}  // namespace velmora::discovery
