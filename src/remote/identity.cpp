#include "remote/identity.hpp"

#include <sys/utsname.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/build_info.hpp"
#include "core/hash.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/version.hpp"

namespace velmora::remote {

std::string deployment_environment() {
    const char* v = std::getenv("VELMORA_ENV");
    return v ? std::string(v) : std::string("production");
}

core::Result<core::OrderedJson> network_id_record(const std::filesystem::path& route_table) {
    std::ifstream in(route_table);
    if (!in) return core::fail("Failed to detect network interface: Local IP address not found");
    std::string line;
    std::getline(in, line);  // header
    std::optional<std::uint32_t> gateway;
    std::optional<long> best_metric;
    bool found = false;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string iface, dest, gw, flags, refcnt, use, metric, mask;
        if (!(fields >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
        auto f = core::parse_int<unsigned>(flags, 16);
        auto m = core::parse_int<long>(metric);
        if (dest != "00000000" || mask != "00000000" || !f || !(*f & 0x1) || !m) continue;
        if (found && best_metric && *m >= *best_metric) continue;
        found = true;
        best_metric = *m;
        auto g = core::parse_int<std::uint32_t>(gw, 16);
        gateway = (g && *g != 0 && (*f & 0x2)) ? g : std::nullopt;
    }
    if (!found) return core::fail("Failed to detect network interface: Default interface not found");
    // The table holds addresses in host (little-endian) byte order.
    const std::string gateway_ip = gateway
                                       ? fmt::format("{}.{}.{}.{}", *gateway & 0xff, (*gateway >> 8) & 0xff,
                                                     (*gateway >> 16) & 0xff, (*gateway >> 24) & 0xff)
                                       : "unknown";
    auto digest =
        core::sha256(std::span(reinterpret_cast<const std::uint8_t*>(gateway_ip.data()), gateway_ip.size()));
    std::string network_id;
    for (int i = 0; i < 8; ++i) network_id += fmt::format("{:02x}", digest[static_cast<std::size_t>(i)]);
    VLOG_INFO("velmora_connector_core::commands", "[get_network_id] gateway={} network_id={} ssid=None",
              gateway_ip, network_id);
    core::OrderedJson out;
    out["gateway_ip"] = gateway_ip;
    out["network_id"] = network_id;
    out["ssid"] = nullptr;
    return out;
}

core::OrderedJson connector_info() {
    utsname u{};
    std::string arch = ::uname(&u) == 0 ? std::string(u.machine) : std::string("unknown");
    core::OrderedJson out;
    out["arch"] = arch;
    out["build_timestamp"] = std::string(core::build_timestamp());
    out["environment"] = deployment_environment();
    out["platform"] = std::string(core::kOsName);
    out["version"] = std::string(core::kVelmoraVersion);
    return out;
}

}  // namespace velmora::remote
