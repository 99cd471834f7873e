#pragma once
// The system firewall as the firewall rules see it: firewalld, found on the
// system bus. Without it the rules have nothing to audit; ufw or a plain
// nftables ruleset is left to the user, who is told what to run. Ports are
// queried with firewall-cmd and opened through it
// (through pkexec, which asks the user, when this process is not root),
// each argument passed on its own, never through a shell.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "platform/firewall/active_firewall.hpp"

namespace velmora::platform {

class FirewallBackend {
  public:
    virtual ~FirewallBackend() = default;
    // A firewall that may drop inbound connections is running.
    virtual bool running() = 0;
    // Whether the port spec ("8888-8900/tcp") is open in the default zone;
    // nullopt when the firewall could not be asked.
    virtual boost::asio::awaitable<std::optional<bool>> port_open(std::string port_spec) = 0;
    // Opens the port spec permanently and for the running firewall; with no
    // firewall at all it succeeds at once, with one it cannot change it
    // fails with what the user can run. `elevated`: this process may change
    // the firewall itself.
    virtual boost::asio::awaitable<core::Status> open_port(std::string port_spec, bool elevated) = 0;
};

// Runs a program with its arguments and gives its exit status.
using ChildRunner = std::function<boost::asio::awaitable<core::Result<int>>(std::vector<std::string> argv)>;

class FirewalldBackend final : public FirewallBackend {
  public:
    // Defaults: firewalld's bus name on the system bus; children run with
    // their output discarded; the firewall in force besides firewalld from
    // ufw's configuration and the nftables service.
    explicit FirewalldBackend(std::function<bool()> firewalld_on_bus = {}, ChildRunner run = {},
                              std::function<FirewallKind()> other_firewall = {});
    bool running() override;
    boost::asio::awaitable<std::optional<bool>> port_open(std::string port_spec) override;
    boost::asio::awaitable<core::Status> open_port(std::string port_spec, bool elevated) override;

  private:
    std::function<bool()> on_bus_;
    ChildRunner run_;
    std::function<FirewallKind()> other_;
};

// What opening the port spec ("8888-8900/tcp") takes where firewall-cmd
// cannot do it: nothing without a firewall, the user's own command for ufw
// and nftables (the error text).
core::Status manual_opening(FirewallKind kind, std::string_view port_spec);

// Whether firewalld owns its name on the system bus (false without a bus).
bool firewalld_on_system_bus();

}  // namespace velmora::platform
