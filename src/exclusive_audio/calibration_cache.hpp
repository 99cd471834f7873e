#pragma once
// The calibration audio the stream proxy serves to multi-room latency
// measurements, read by its owner (the group streams of the desktop
// program) once per file.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora::exclusive_audio {

// Reads the whole file (logged); empty bytes when the read fails.
std::vector<std::uint8_t> load_calibration_audio(const std::filesystem::path& path);

// The bytes of the last file asked for: the same path again is answered
// from memory, another path is read. Any thread; concurrent callers wait for
// one read.
class CalibrationAudio {
  public:
    std::shared_ptr<const std::vector<std::uint8_t>> bytes(const std::filesystem::path& path);

  private:
    std::mutex mutex_;
    std::filesystem::path path_;
    std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
};

}  // namespace velmora::exclusive_audio
