/*
 * Asks firewalld about ports and opens them by running firewall-cmd, and words the advice for
 * firewalls it does not drive. Opening starts with the bus check: only when firewalld is absent is
 * the other firewall looked up, and its kind then decides between success and an error text. The
 * bus check, the child runner and the lookup are replaceable functions, so the decisions can be
 * exercised without a real firewall.
 */
#include "platform/firewall/firewall_backend.hpp"

#include <systemd/sd-bus.h>

#include <algorithm>

#include <fmt/format.h>

#include "platform/process/child_process.hpp"

namespace velmora::platform {

namespace asio = boost::asio;

bool firewalld_on_system_bus() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return false;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // sd-bus stores a D-Bus boolean as an int, so a C++ bool would be too small to read into.
    int has = 0;
    int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", &err, &reply, "s", "org.fedoraproject.FirewallD1");
    if (r >= 0) r = sd_bus_message_read(reply, "b", &has);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&err);
    sd_bus_flush_close_unref(bus);
    return r >= 0 && has;
}

FirewalldBackend::FirewalldBackend(std::function<bool()> firewalld_on_bus, ChildRunner run,
                                   std::function<FirewallKind()> other_firewall)
    : on_bus_(firewalld_on_bus ? std::move(firewalld_on_bus)
                               : std::function<bool()>(firewalld_on_system_bus)),
      run_(run ? std::move(run) : ChildRunner(run_child_for_status)),
      other_(other_firewall ? std::move(other_firewall) : std::function<FirewallKind()>([] {
          // This lookup is used only after the bus check has said no, so firewalld is answered
          // with false here rather than asked for a second time.
          return active_firewall({.firewalld = [] { return false; }});
      })) {}

bool FirewalldBackend::running() {
    return on_bus_();
}

core::Status manual_opening(FirewallKind kind, std::string_view port_spec) {
    // Cuts the protocol off, as the texts write their own: "8888-8900/tcp" leaves "8888-8900". A
    // spec without a slash is kept whole.
    std::string ports(port_spec.substr(0, port_spec.find('/')));
    switch (kind) {
        case FirewallKind::Ufw:
            // ufw writes a range with a colon, so 8888-8900 becomes 8888:8900.
            std::ranges::replace(ports, '-', ':');
            return core::fail(fmt::format(
                "ufw is active and Velmora cannot change it itself: run sudo ufw allow {}/tcp", ports));
        case FirewallKind::Nftables:
            return core::fail(
                fmt::format("nftables is active and Velmora cannot change it itself: add tcp dport {} accept "
                            "to the input "
                            "chain in /etc/nftables.conf, then run sudo systemctl reload nftables",
                            ports));
        case FirewallKind::Firewalld:
        case FirewallKind::None:
            break;
    }
    return core::Status{};
}

// The spec is taken by value because the coroutine can outlive the caller's string while it is
// suspended.
asio::awaitable<std::optional<bool>> FirewalldBackend::port_open(std::string port_spec) {
    std::vector<std::string> argv;
    argv.push_back("firewall-cmd");
    argv.push_back("--query-port=" + port_spec);
    // 0: open, 1: not open; anything else: could not ask.
    auto status = co_await run_(std::move(argv));
    if (!status || (*status != 0 && *status != 1)) co_return std::nullopt;
    co_return *status == 0;
}

asio::awaitable<core::Status> FirewalldBackend::open_port(std::string port_spec, bool elevated) {
    // Without firewalld there is no firewall-cmd to run: nothing to open
    // when no firewall runs, and what to run by hand for the one that does.
    if (!running()) co_return manual_opening(other_(), port_spec);
    const std::string add = "--add-port=" + port_spec;
    // Permanently, then for the running firewall.
    for (bool permanent : {true, false}) {
        std::vector<std::string> argv;
        if (!elevated) argv.push_back("pkexec");
        argv.push_back("firewall-cmd");
        // With --permanent only the stored configuration changes, which the running firewall does
        // not see until a reload; the second round, without the flag, makes the port usable at
        // once. A failure in the first round ends the loop, while one in the second leaves the
        // permanent rule in place.
        if (permanent) argv.push_back("--permanent");
        argv.push_back(add);
        auto status = co_await run_(std::move(argv));
        // No status means the runner gave no exit code at all; a command that ran and refused is
        // handled below by its non-zero status.
        if (!status) co_return core::fail("firewall-cmd failed: " + status.error().text());
        // pkexec: 126 the user declined, 127 not authorised.
        if (*status != 0)
            co_return core::fail(fmt::format("firewall-cmd {} failed (status={})", add, *status));
    }
    co_return core::Status{};
}

}  // namespace velmora::platform
