#pragma once
// Commands whose whole behaviour is the bridge's own: the two audio-device
// commands that only exist on another platform, and the page's auto-reload
// flag. Bound once, the first time the binding table is consulted.
namespace velmora::commands {

inline constexpr const char* kSampleRateUnsupportedText =
    "Sample rate matching is only implemented for macOS CoreAudio. Windows WASAPI support is planned.";
inline constexpr const char* kOutputDeviceUnsupportedText =
    "set_audio_output_device is only implemented for macOS CoreAudio. Windows/Linux Connector uses Web Audio "
    "setSinkId in the web UI (MultiZoneDevicePicker).";

void bind_builtin_commands();

}  // namespace velmora::commands
