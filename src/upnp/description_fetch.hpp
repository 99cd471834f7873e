#pragma once
// LOCATION -> Renderer: fetch the device description, parse and judge it,
// classify the device, run the three capability probes side by side and
// assemble the record. Never touches the registry. Blocking.
//
// Also the two capability questions (sink protocols, SetNext support) and
// the per-pass rejection log.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/guarded.hpp"
#include "core/timings.hpp"
#include "renderers/device_url.hpp"
#include "renderers/renderer_record.hpp"
#include "upnp/soap.hpp"

namespace velmora::upnp {

struct RejectionCounts {
    std::map<std::string, std::uint32_t> kinds;
    std::uint32_t total = 0;
};
// Shared by the description fetches of one discovery pass.
using RejectionLog = core::Guarded<RejectionCounts>;

struct RaatProbeResult {
    std::optional<std::uint16_t> orvanta_ipc_port;
    std::optional<std::uint16_t> raat_port;
    bool fixed_volume = false;
    bool raat_probed = false;
};

struct DescriptionTimings {
    core::Millis fetch{2000};
    core::Millis scpd{5000};
    SoapTimings soap;
};

struct DescriptionFetchOptions {
    DescriptionTimings timings;
    // The RAAT probe of the Roon-Ready code (ip, name, udn, roon_ready); empty
    // = not probed.
    std::function<RaatProbeResult(const std::string&, const std::string&, const std::string&, bool)>
        raat_probe;
};

inline constexpr std::string_view kBondedSatelliteKind = "sonos-bonded-satellite";
void record_description_failure(RejectionLog* log, std::string_view kind);
std::vector<std::pair<std::uint16_t, std::string>> description_url_candidates(
    const std::vector<std::uint16_t>& ports);

core::Result<std::vector<std::string>> get_protocol_info_sink(const renderers::DeviceUrl& cm_url,
                                                              const SoapTimings& t = {});
core::Result<bool> check_set_next_support(const renderers::DeviceUrl& scpd_url,
                                          core::Millis timeout = core::Millis{5000});
std::vector<std::string> read_scpd_action_names(std::string_view scpd);

// `location` was checked where it came in (a LOCATION against its sender, a
// probe's own address): it is not read again here.
core::Result<renderers::Renderer> fetch_device_description(const renderers::DeviceUrl& location,
                                                           RejectionLog* rejections = nullptr,
                                                           const DescriptionFetchOptions& opt = {});

// A bonded satellite speaker: found, but played through its room's
// coordinator, never on its own. Counted as a rejection of that kind.
struct BondedSatellite {
    std::string name;
};
using Description = std::variant<renderers::Renderer, BondedSatellite>;
// As fetch_device_description, with a bonded satellite as a value (the
// fetch above answers it as an error, code bonded_satellite).
core::Result<Description> describe_device(const renderers::DeviceUrl& location,
                                          RejectionLog* rejections = nullptr,
                                          const DescriptionFetchOptions& opt = {});

}  // namespace velmora::upnp
