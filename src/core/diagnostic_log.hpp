#pragma once
// The structured diagnostic event log: one JSON object per line
// {ts, level, cat, msg, data} under roaming_data_dir(). Never fails toward
// the caller; cheap enough to call per request.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace velmora::core {

void write_diagnostic_event(std::string_view level, std::string_view cat, std::string_view msg,
                            const std::optional<Json>& data = std::nullopt) noexcept;
inline void diag_info(std::string_view cat, std::string_view msg, const std::optional<Json>& data = std::nullopt) noexcept {
    write_diagnostic_event("info", cat, msg, data);
}
inline void diag_warn(std::string_view cat, std::string_view msg, const std::optional<Json>& data = std::nullopt) noexcept {
    write_diagnostic_event("warn", cat, msg, data);
}
inline void diag_error(std::string_view cat, std::string_view msg, const std::optional<Json>& data = std::nullopt) noexcept {
    write_diagnostic_event("error", cat, msg, data);
}

std::filesystem::path diagnostic_log_path();
std::vector<std::filesystem::path> diagnostic_log_files();

}  // namespace velmora::core
