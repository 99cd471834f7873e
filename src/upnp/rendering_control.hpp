#pragma once
// RenderingControl volume: GetVolume with the per-host record of renderers
// whose GetVolume keeps failing with HTTP 500 (asked no more after the third
// such answer in a row), and SetVolume. Blocking.
#include <cstdint>
#include <string>
#include <string_view>

#include <map>
#include <set>

#include "core/error.hpp"
#include "core/guarded.hpp"
#include "upnp/soap.hpp"

namespace velmora::upnp {

// Hosts whose GetVolume answered HTTP 500 three times in a row; shared by
// every volume path of one program so a poll and a command agree.
class GetVolumeSupport {
  public:
    bool is_unsupported(std::string_view host);
    void mark_failure(std::string_view host);
    void clear_failures(std::string_view host);

  private:
    struct Hosts {
        std::set<std::string> unsupported;
        std::map<std::string, std::uint32_t> failures;
    };
    core::Guarded<Hosts> hosts_;
};

// 0..100.
core::Result<std::uint32_t> soap_get_volume(const renderers::DeviceUrl& volume_url, GetVolumeSupport& support,
                                            const SoapTimings& timings = {});
core::Status soap_set_volume(const renderers::DeviceUrl& volume_url, std::uint32_t volume,
                             const SoapTimings& timings = {});

}  // namespace velmora::upnp
