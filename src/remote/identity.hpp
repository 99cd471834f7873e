#pragma once
// Who and where this program is, as the page asks: the local network's id
// (named by its router's address), the build and the deployment environment.
// Blocking reads of small /proc files; any thread.
#include <filesystem>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"

namespace velmora::remote {

// $VELMORA_ENV exactly as set (empty stays empty), else "production".
std::string deployment_environment();

// {gateway_ip, network_id, ssid: null}: the default route's IPv4 gateway
// ("unknown" without one) and the first 8 bytes of its SHA-256 in hex.
// Errors: "Failed to detect network interface: Default interface not found"
// (no default route) or "...: Local IP address not found" (no route table).
core::Result<core::OrderedJson> network_id_record(
    const std::filesystem::path& route_table = "/proc/net/route");

// {arch, build_timestamp, environment, platform, version}.
core::OrderedJson connector_info();

}  // namespace velmora::remote
