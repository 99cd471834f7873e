/*
 * Probes the host for a firewall and reduces the answers to one kind. The probes run one after the
 * other and stop at the first yes, so the later ones cost nothing once a firewall is found. A
 * probe that cannot get its answer counts as a no, which makes None also the result when neither
 * the bus nor the file can be read.
 */
#include "platform/firewall/active_firewall.hpp"

#include <systemd/sd-bus.h>

#include <cstring>
#include <fstream>
#include <string>

#include "platform/firewall/firewall_backend.hpp"

namespace velmora::platform {

std::string_view firewall_kind_name(FirewallKind kind) noexcept {
    switch (kind) {
        case FirewallKind::Firewalld:
            return "firewalld";
        case FirewallKind::Ufw:
            return "ufw";
        case FirewallKind::Nftables:
            return "nftables";
        case FirewallKind::None:
            break;
    }
    return "";
}

bool ufw_enabled(const std::filesystem::path& conf) {
    std::ifstream in(conf);
    for (std::string line; std::getline(in, line);) {
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        std::string_view l(line);
        l.remove_prefix(start);
        // The first line that sets ENABLED decides. Both ENABLED=yes and ENABLED="yes" pass; the
        // comparison is case-sensitive.
        if (!l.starts_with("ENABLED=")) continue;
        l.remove_prefix(8);
        if (!l.empty() && (l.front() == '"' || l.front() == '\'')) l.remove_prefix(1);
        return l.starts_with("yes");
    }
    return false;
}

bool systemd_unit_active(const char* unit) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return false;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    bool active = false;
    // GetUnit knows only units systemd has loaded; for others it returns an error, and the result
    // stays false.
    int r = sd_bus_call_method(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                               "org.freedesktop.systemd1.Manager", "GetUnit", &err, &reply, "s", unit);
    const char* path = nullptr;
    // The path points into the reply's memory, so the reply must stay referenced until the
    // property has been read.
    if (r >= 0) r = sd_bus_message_read(reply, "o", &path);
    if (r >= 0) {
        char* state = nullptr;
        sd_bus_error state_err = SD_BUS_ERROR_NULL;
        if (sd_bus_get_property_string(bus, "org.freedesktop.systemd1", path, "org.freedesktop.systemd1.Unit",
                                       "ActiveState", &state_err, &state) >= 0)
            active = state && std::strcmp(state, "active") == 0;
        // The property string is allocated for the caller, who frees it; it is still null when the
        // read failed.
        std::free(state);
        sd_bus_error_free(&state_err);
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&err);
    sd_bus_flush_close_unref(bus);
    return active;
}

FirewallKind active_firewall(const FirewallSigns& signs) {
    // A supplied function replaces the system probe entirely, and the bus is then not asked.
    if (signs.firewalld ? signs.firewalld() : firewalld_on_system_bus()) return FirewallKind::Firewalld;
    if (ufw_enabled(signs.ufw_conf)) return FirewallKind::Ufw;
    if (signs.nftables ? signs.nftables() : systemd_unit_active("nftables.service"))
        return FirewallKind::Nftables;
    return FirewallKind::None;
}

}  // namespace velmora::platform
