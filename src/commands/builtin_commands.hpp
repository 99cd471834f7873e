#pragma once
// Commands whose whole behaviour is the bridge's own: the two audio-device
// commands that only exist on another platform, and the page's auto-reload
// flag. Bound by every binding table when it is made.
#include <atomic>

namespace velmora::commands {

class CommandBindings;

inline constexpr const char* kSampleRateUnsupportedText =
    "Sample rate matching is only implemented for macOS CoreAudio; it is not available on Linux.";
inline constexpr const char* kOutputDeviceUnsupportedText =
    "set_audio_output_device is only implemented for macOS CoreAudio. On Linux the output device is chosen "
    "with Web Audio setSinkId in the web UI (MultiZoneDevicePicker).";

// `auto_reload_flag` is the table's own flag, set by the page.
void bind_builtin_commands(CommandBindings& bindings, std::atomic<bool>& auto_reload_flag);

}  // namespace velmora::commands
