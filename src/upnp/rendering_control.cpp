/*
 * Reads and sets a renderer's master volume over SOAP and stops asking hosts that keep answering
 * GetVolume with HTTP 500. soap_get_volume checks the shared GetVolumeSupport record before
 * sending and updates it from the outcome; soap_set_volume does not consult it. Each access to the
 * record takes its own lock, so none is held during the network call.
 */
#include "upnp/rendering_control.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "renderers/peer_policy.hpp"
#include "renderers/text.hpp"

namespace velmora::upnp {

namespace {
constexpr const char* kTarget = "velmora_connector_core::soap";
constexpr std::uint32_t kFailureThreshold = 3;
constexpr std::uint32_t kVolumeCeiling = 100;
}  // namespace

bool GetVolumeSupport::is_unsupported(std::string_view host) {
    if (host.empty()) return false;
    auto g = hosts_.lock_take_over();
    return g->unsupported.contains(std::string(host));
}

// The third failure moves the host from the counter to the unsupported set, where nothing in this
// class removes it. A host already there returns early, so the warning is logged once per host.
void GetVolumeSupport::mark_failure(std::string_view host) {
    if (host.empty()) return;
    const std::string h(host);
    {
        auto g = hosts_.lock_take_over();
        if (g->unsupported.contains(h)) return;
        auto& c = g->failures[h];
        ++c;
        if (c < kFailureThreshold) return;
        g->unsupported.insert(h);
        g->failures.erase(h);
    }
    VLOG_WARN(kTarget, "[Transport] GetVolume unsupported on {} — volume polling disabled for this session",
              h);
}

void GetVolumeSupport::clear_failures(std::string_view host) {
    if (host.empty()) return;
    auto g = hosts_.lock_take_over();
    g->failures.erase(std::string(host));
}

core::Result<std::uint32_t> soap_get_volume(const renderers::DeviceUrl& volume_url, GetVolumeSupport& support,
                                            const SoapTimings& timings) {
    const std::string& host = volume_url.host();
    if (support.is_unsupported(host))
        return core::fail(fmt::format("GetVolume polling disabled for {}", host));
    auto res = send_soap_action(volume_url, kRenderingControl, "GetVolume",
                                "<InstanceID>0</InstanceID><Channel>Master</Channel>", timings);
    if (!res) {
        // Other failures neither count nor reset: 500, a timeout, 500, 500 still disables the
        // host.
        if (soap_http_status(res.error()) == 500) support.mark_failure(host);
        return std::unexpected(res.error());
    }
    // Done before parsing: a successful answer ends the row even if its volume cannot be read.
    support.clear_failures(host);
    auto text = xml_element_text(*res, "CurrentVolume");
    const auto bad = [] { return core::fail("Could not parse CurrentVolume from response"); };
    if (!text) return bad();
    // Read as 16 bits before the cap: 150 becomes 100, while 70000 is an error.
    auto n = core::parse_int_plus<std::uint16_t>(core::trim(*text));
    if (!n) return bad();
    return std::min<std::uint32_t>(*n, kVolumeCeiling);
}

core::Status soap_set_volume(const renderers::DeviceUrl& volume_url, std::uint32_t volume,
                             const SoapTimings& timings) {
    auto res = send_soap_action(
        volume_url, kRenderingControl, "SetVolume",
        fmt::format("<InstanceID>0</InstanceID><Channel>Master</Channel><DesiredVolume>{}</DesiredVolume>",
                    std::min(volume, kVolumeCeiling)),
        timings);
    if (!res) return std::unexpected(res.error());
    return {};
}

}  // namespace velmora::upnp
