#include "shell/calibration_cache.hpp"

#include <fstream>
#include <iterator>

#include "core/log.hpp"
#include "core/state_file.hpp"

namespace velmora::shell {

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

void release_catalog_writer(CatalogWriterState& state, const CatalogWriterHold& hold,
                            const CatalogWriterTimings& t) {
    if (hold.label == kCatalogMutationLabel)
        state.active_mutations.fetch_sub(1);
    else
        state.active_others.fetch_sub(1);
    {
        std::lock_guard lk(state.queue_mutex);
        for (auto it = state.queue.rbegin(); it != state.queue.rend(); ++it) {
            if (it->label == hold.label && (it->state == "active" || it->state == "waiting")) {
                state.queue.erase(std::next(it).base());
                break;
            }
        }
    }
    auto held_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                         hold.admitted_at)
                       .count();
    if (held_ms > t.long_hold.count())
        VLOG_WARN("velmora_connector_core::local_library::bounded_writer",
                  "[library] catalog writer held_ms={} label={}", held_ms, hold.label);
    std::lock_guard lk(state.holder_mutex);
    state.current_holder.reset();
}

}  // namespace velmora::shell
