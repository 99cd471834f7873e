#pragma once
// Process-wide facts about the scan in progress that the catalog code needs:
// the scan run registered for each folder being scanned, and the filter of
// paths that are not audio files worth recording. Any thread may call; the
// map sits behind one mutex (a poisoned one answers none and changes nothing).
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace velmora::engine::db {

void set_active_scan_runs(std::map<std::int64_t, std::int64_t> runs);
std::optional<std::int64_t> active_scan_run_for_folder(std::int64_t folder_id);
void clear_active_scan_runs();
void forget_active_scan_runs(const std::vector<std::int64_t>& folder_ids);

// Housekeeping, hidden and non-audio paths. The scanner registers its full
// rule (which also knows conversion artefacts); until then the built-in rule
// covers hidden names, system files and the audio extension list.
bool is_ignored_housekeeping_path(std::string_view path);
void set_housekeeping_path_filter(std::function<bool(std::string_view)> filter);
bool builtin_housekeeping_rule(std::string_view path);

}  // namespace velmora::engine::db
