// Interim diagnostic writer; replaced by the full diagnostic log.
#include "core/diagnostic_log.hpp"

#include "core/paths.hpp"

namespace velmora::core {

void write_diagnostic_event(std::string_view, std::string_view, std::string_view, const std::optional<Json>&) noexcept {}

std::filesystem::path diagnostic_log_path() { return roaming_data_dir() / "diagnostics.jsonl"; }

std::vector<std::filesystem::path> diagnostic_log_files() { return {diagnostic_log_path()}; }

}  // namespace velmora::core
