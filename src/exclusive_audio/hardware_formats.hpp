#pragma once
// Which stereo PCM formats and DSD-over-PCM carriers one output device
// takes, asked of the device's hardware parameters without starting a
// stream. The device is named by its listed id (the trimmed friendly name)
// and matched by containment either way, first endpoint first. A device held
// by a player answers busy: the probe then finds nothing and the caller's
// fallback answers. Blocking (opens the device briefly); any thread.
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "exclusive_audio/output_formats.hpp"

namespace velmora::exclusive_audio {

class OutputDevices;

// The accepted formats, PCM before DSD, each class by rate then bit depth;
// an error only when no device matches the id or it cannot be opened for a
// reason other than being busy.
core::Result<std::vector<AudioFormatSpec>> probe_device_hardware_formats(OutputDevices& devices,
                                                                         std::string_view device_id);

}  // namespace velmora::exclusive_audio
