#pragma once
// The machine's own output devices as the page sees them: each classified by
// its name (built-in, Bluetooth, USB or unknown, and whether it is likely an
// external DAC), the likely DACs turned into local-native renderers, and the
// registry kept in step with what is plugged in. Listing is blocking (it
// opens devices briefly); any thread.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exclusive_audio/output_device.hpp"
#include "renderers/renderer_record.hpp"

namespace velmora::renderers {
class RendererState;
}

namespace velmora::exclusive_audio {

struct AudioOutputDevice {
    std::string id;  // the trimmed friendly name
    std::string name;
    bool is_default = false;
    std::string transport_type;  // "built_in", "bluetooth", "usb" or "unknown"
    std::string manufacturer;
    std::string uid;
    bool is_likely_dac = false;
    bool operator==(const AudioOutputDevice&) const = default;
};

// (transport_type, is_likely_dac) of an untrimmed friendly name.
std::pair<std::string, bool> classify_output_device(std::string_view name);

std::vector<AudioOutputDevice> get_audio_output_devices(OutputDevices& devices);

// One renderer per likely DAC, in device order.
std::vector<renderers::Renderer> list_local_native_renderers(const std::vector<AudioOutputDevice>& devices);

// Removes local-native renderers whose device is gone and duplicates of the
// same hardware under another id, adds the new ones; true when the registry
// changed. A poisoned registry lock changes nothing.
bool refresh_local_audio_renderers(renderers::RendererState& registry,
                                   const std::vector<renderers::Renderer>& found);

}  // namespace velmora::exclusive_audio
