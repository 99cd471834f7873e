#pragma once
// The support bundle: one plain-text report of logs, health and sanitised
// configuration, written as the single entry of a zip archive. Built from
// files alone; credentials and databases are left out and listed as such.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace velmora::diagnostics {

inline constexpr std::size_t kExportTotalCap = 20'971'520;
inline constexpr std::uint64_t kTailWindow = 5'242'880;
inline constexpr std::uint64_t kReverseChunk = 65'536;
inline constexpr std::int64_t kRecencySeconds = 259'200;

struct SupportBundleInput {
    std::string gui_version;
    std::string service_version = "0.0.0";
    std::string heal_outcome = "healed";
    std::string renderer_snapshot = "[]";
    std::string health_snapshot = "{}";
    bool versions_match = false;
    std::uint8_t heal_rung_used = 0;
};

struct LogTail {
    std::string content;
    std::uint64_t file_size = 0;
    std::uint64_t kept_bytes = 0;
    bool truncated = false;
    std::optional<std::string> error;
};

struct SupportBundle {
    std::string text;
    std::string file_name;
    std::vector<std::pair<std::string, std::size_t>> section_bytes;
    std::vector<std::string> notes;
};

// Where the bundle reads from; the defaults are the program's own places.
struct BundleSources {
    std::filesystem::path support_dir;
    std::filesystem::path logs_dir;
    std::filesystem::path diagnostic_log;
    std::vector<std::filesystem::path> diagnostic_logs;  // current, then rotated
    std::string machine_id;
    std::string capability_text;
    // Compact JSON of the background service's status and the scan metrics.
    std::function<std::string()> scan_state;
    std::size_t total_cap = kExportTotalCap;
    std::uint64_t window = kTailWindow;
    std::uint64_t chunk = kReverseChunk;
};
BundleSources default_bundle_sources();

using SysSeconds = std::chrono::sys_seconds;
SysSeconds recency_cutoff(std::chrono::system_clock::time_point now);

std::string frame_section(std::string_view name, std::string_view content,
                          std::optional<std::string_view> note);
bool line_is_recent(std::string_view line, SysSeconds cutoff);
std::string keep_recent_lines(std::string_view text, SysSeconds cutoff, bool* dropped = nullptr);
LogTail read_log_window(const std::filesystem::path& path, std::uint64_t window = kTailWindow);
// Lines holding `tag`, newest first read backwards in chunks; a line cut by
// a chunk boundary is joined with its start from the earlier chunk.
LogTail reverse_tagged_scan(const std::filesystem::path& path, std::string_view tag,
                            std::uint64_t window = kTailWindow, std::uint64_t chunk = kReverseChunk);
std::string render_log_tail(const LogTail& tail);
std::string machine_id_hash(std::string_view machine_id);

SupportBundle build_support_bundle(const SupportBundleInput& input, const BundleSources& sources);
core::Status write_support_bundle_zip(const std::filesystem::path& path, const SupportBundle& bundle);

}  // namespace velmora::diagnostics
