#pragma once
// The one-time load of the calibration audio the stream proxy serves to
// multi-room latency measurements.
#include <cstdint>
#include <filesystem>
#include <vector>

namespace velmora::exclusive_audio {

// Reads the whole file (logged); empty bytes when the read fails.
std::vector<std::uint8_t> load_calibration_audio(const std::filesystem::path& path);
// Process-wide cell, filled at most once by load_calibration_audio(path);
// concurrent first callers wait for the one load. Later paths are ignored.
const std::vector<std::uint8_t>& calibration_audio(const std::filesystem::path& path);

}  // namespace velmora::exclusive_audio
