/*
 * Reads a calibration file into memory and keeps the latest one, together with its path, behind a
 * mutex.
 */
#include "exclusive_audio/calibration_cache.hpp"

#include <fstream>
#include <iterator>

#include "core/log.hpp"
#include "core/state_file.hpp"

namespace velmora::exclusive_audio {

std::vector<std::uint8_t> load_calibration_audio(const std::filesystem::path& path) {
    auto text = core::read_file_text(path);
    // A missing file arrives as an empty optional, not as an error, so it gets its text here.
    std::string error;
    if (!text)
        error = text.error().text();
    else if (!*text)
        error = "No such file or directory (os error 2)";
    if (!error.empty()) {
        VLOG_ERROR("velmora_connector_core::proxy", "[Proxy] failed to read calibration file {}: {}",
                   path.string(), error);
        return {};
    }
    std::vector<std::uint8_t> bytes((*text)->begin(), (*text)->end());
    VLOG_INFO("velmora_connector_core::proxy", "[Proxy] cached calibration audio: {} bytes from {}",
              bytes.size(), path.string());
    return bytes;
}

std::shared_ptr<const std::vector<std::uint8_t>> CalibrationAudio::bytes(const std::filesystem::path& path) {
    std::lock_guard lk(mutex_);
    // A failed read is kept as well, as a non-null pointer to no bytes, and is not tried again
    // until another path has been asked for. Earlier callers keep their bytes through the
    // shared_ptr.
    if (!bytes_ || path != path_) {
        bytes_ = std::make_shared<const std::vector<std::uint8_t>>(load_calibration_audio(path));
        path_ = path;
    }
    return bytes_;
}

}  // namespace velmora::exclusive_audio
