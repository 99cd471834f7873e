#pragma once
// RenderingControl volume: GetVolume with the per-host record of renderers
// whose GetVolume keeps failing with HTTP 500 (asked no more after the third
// such answer in a row), and SetVolume. Blocking.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "upnp/soap.hpp"

namespace velmora::upnp {

bool is_get_volume_unsupported(std::string_view host);
void mark_get_volume_unsupported(std::string_view host);
void clear_get_volume_unsupported(std::string_view host);
// Forgets every host (tests).
void reset_get_volume_unsupported_hosts();

// 0..100.
core::Result<std::uint32_t> soap_get_volume(std::string_view volume_url, const SoapTimings& timings = {});
core::Status soap_set_volume(std::string_view volume_url, std::uint32_t volume,
                             const SoapTimings& timings = {});

}  // namespace velmora::upnp
