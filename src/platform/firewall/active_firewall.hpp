#pragma once
// Which host firewall is in force, for texts that tell the user how to let
// renderers reach this computer: firewalld (its name on the system bus),
// ufw (enabled in its configuration file) or a plain nftables ruleset (the
// nftables service active under systemd). The first that answers wins, in
// that order, since firewalld and ufw write nftables rules themselves.
// Blocking (bus calls, a file read); call it off the network threads.
#include <filesystem>
#include <functional>
#include <string_view>

namespace velmora::platform {

enum class FirewallKind { None, Firewalld, Ufw, Nftables };

// "firewalld", "ufw", "nftables", "" for none.
std::string_view firewall_kind_name(FirewallKind kind) noexcept;

struct FirewallSigns {
    // Empty: firewalld's bus name on the system bus.
    std::function<bool()> firewalld;
    std::filesystem::path ufw_conf = "/etc/ufw/ufw.conf";
    // Empty: the nftables service's state under systemd.
    std::function<bool()> nftables;
};

FirewallKind active_firewall(const FirewallSigns& signs = {});

// Whether `ENABLED=yes` is set in ufw's configuration file.
bool ufw_enabled(const std::filesystem::path& conf);
// Whether systemd reports the unit "active" on the system bus.
bool systemd_unit_active(const char* unit);

}  // namespace velmora::platform
