#pragma once
// Process-wide facts about the scan in progress that the catalog code needs:
// the scan run registered for each folder being scanned, and the rule for
// paths that are not audio files worth recording (the walk uses the same).
// Any thread may call; the map sits behind one mutex (a poisoned one answers
// none and changes nothing).
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace velmora::engine::db {

void set_active_scan_runs(std::map<std::int64_t, std::int64_t> runs);
std::optional<std::int64_t> active_scan_run_for_folder(std::int64_t folder_id);
void clear_active_scan_runs();
void forget_active_scan_runs(const std::vector<std::int64_t>& folder_ids);

// The last component of a path text, and a name's extension with its dot,
// as std::filesystem::path's filename() and extension() give them on this
// platform, without splitting the path (the walk asks this of every file).
std::string_view file_name_of(std::string_view path) noexcept;
std::string_view extension_of(std::string_view name) noexcept;

// Supported audio extensions (ASCII case ignored).
bool is_supported_audio_extension(std::string_view ext) noexcept;
// Audio the scan does not read (WavPack and others the folder picker counts
// as music).
bool is_unread_audio_extension(std::string_view ext) noexcept;
// A conversion artefact: a name that carries two audio extensions.
bool is_double_extension_artifact(const std::filesystem::path& p);
// The same test on a path's last component.
bool is_double_extension_artifact_name(std::string_view file_name);
// Housekeeping, hidden and system names, conversion artefacts, and paths
// whose extension is missing or not a supported audio one.
bool is_ignored_housekeeping_path(std::string_view path);

}  // namespace velmora::engine::db
