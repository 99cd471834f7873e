#include "service/handoff_phase.hpp"

#include <filesystem>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/state_file.hpp"

namespace velmora::service {

std::optional<std::string> current_handoff_phase() {
    const auto path = core::support_dir() / "instance_handoff.json";
    auto text = core::read_file_text(path);
    if (!text || !*text) return std::nullopt;
    auto v = core::parse_json(**text);
    if (!v || !v->is_object()) return std::nullopt;
    auto phase = v->find("phase");
    auto started = v->find("started_ms");
    if (phase == v->end() || !phase->is_string() || started == v->end() || !started->is_number_unsigned())
        return std::nullopt;
    const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(0, core::now_unix_millis()));
    const auto at = started->get<std::uint64_t>();
    if (now > at && now - at > 45'000) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        return std::nullopt;
    }
    auto name = phase->get<std::string>();
    if (name != "drain" && name != "handoff" && name != "respawn") return std::nullopt;
    return name;
}

}  // namespace velmora::service
