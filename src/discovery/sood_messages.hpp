#pragma once
// SOOD, the UDP discovery protocol of RAAT network players (port 9003): the
// query datagram, reading the properties of any SOOD datagram, the RAAT
// control port a player announces, and the small registry helpers the SOOD
// scan and the single-device paths share. Plain functions, no state.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "renderers/renderer_state.hpp"

namespace velmora::discovery {

inline constexpr std::uint16_t kSoodPort = 9003;
inline constexpr std::string_view kSoodGroup = "239.255.90.90";
// The service the players answer to.
inline constexpr std::string_view kSoodServiceId = "00720724-5143-4a9b-abac-0e50cba674bb";
inline constexpr std::size_t kSoodDatagramMax = 4096;

using SoodProperties = std::map<std::string, std::string>;

// One answer to a SOOD query.
struct SoodDeviceInfo {
    std::string ip;
    std::string name;
    std::string model;
    std::string manufacturer;
    std::optional<std::string> unique_id;
    SoodProperties sood_fields;
    std::uint16_t raat_port = 0;  // 0: none announced
};

std::vector<std::uint8_t> build_sood_query();
SoodProperties parse_sood_properties(std::span<const std::uint8_t> datagram);
std::optional<std::uint16_t> sood_tcp_port(std::span<const std::uint8_t> datagram);
// Unsigned decimal port with an optional leading "+".
std::optional<std::uint16_t> parse_port_text(std::string_view text);
// A datagram that announces a device (version 2, type 'R').
bool is_sood_announcement(std::span<const std::uint8_t> datagram);

// The record for one answer from `ip`: property picks for name, unique id,
// model, manufacturer and RAAT port.
SoodDeviceInfo sood_device_from_answer(std::string ip, std::span<const std::uint8_t> datagram);
// "raat-<unique id>", or "raat-" and the address with dashes for dots.
std::string raat_renderer_id(const std::optional<std::string>& unique_id, std::string_view ip);

// Registry helpers; the caller holds the state lock.
std::vector<std::string> sood_renderer_summary(const renderers::RendererRegistry& registry);
std::vector<std::pair<std::string, std::string>> stale_raat_entries(
    const renderers::RendererRegistry& registry);
std::optional<double> find_nested_value_number(const core::Json& value);

// Single-device helpers.
void extract_name_from_json(SoodDeviceInfo& dev, const core::Json& answer);
bool is_roon_ready_sood_device(std::string_view name, std::string_view model, std::string_view manufacturer,
                               const SoodProperties& fields);
std::pair<std::uint16_t, std::string> location_port_and_path(std::string_view location);
void log_manual_probe_outcome(std::string_view ip, std::uint16_t port, std::string_view path,
                              std::string_view outcome, std::string_view detail);
std::string format_sood_fields(const SoodProperties& fields);

}  // namespace velmora::discovery
