#include "exclusive_audio/calibration_cache.hpp"

#include <fstream>
#include <iterator>
#include <mutex>

#include "core/log.hpp"
#include "core/state_file.hpp"

namespace velmora::exclusive_audio {

std::vector<std::uint8_t> load_calibration_audio(const std::filesystem::path& path) {
    auto text = core::read_file_text(path);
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

const std::vector<std::uint8_t>& calibration_audio(const std::filesystem::path& path) {
    static std::once_flag once;
    static std::vector<std::uint8_t> cell;
    std::call_once(once, [&] { cell = load_calibration_audio(path); });
    return cell;
}

}  // namespace velmora::exclusive_audio
