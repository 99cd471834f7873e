#pragma once
// OpenHome Playlist actions: play one track by replacing the playlist, and
// Play, Pause, Stop, SeekSecondAbsolute. Each is one SOAP call; errors are
// the SOAP client's texts unchanged. Blocking.
#include <cstdint>
#include <string_view>

#include "core/error.hpp"
#include "upnp/soap.hpp"

namespace velmora::upnp {

core::Status openhome_play(const renderers::DeviceUrl& control_url, const SoapTimings& t = {});
core::Status openhome_pause(const renderers::DeviceUrl& control_url, const SoapTimings& t = {});
core::Status openhome_stop(const renderers::DeviceUrl& control_url, const SoapTimings& t = {});
core::Status openhome_seek_second_absolute(const renderers::DeviceUrl& control_url, std::uint32_t seconds,
                                           const SoapTimings& t = {});
// DeleteAll, Insert (after id 0), SeekId(new id), Play.
core::Status play_single_track(const renderers::DeviceUrl& control_url, std::string_view uri,
                               std::string_view metadata, const SoapTimings& t = {});

}  // namespace velmora::upnp
