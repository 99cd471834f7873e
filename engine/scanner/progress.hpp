#pragma once
// Process-wide state of the one scan a process runs at a time: phase and
// current path (for display), the walk counters, the walk start, the cancel
// flag and the per-scan registries. Any thread reads or writes; texts and
// registries sit behind small mutexes of their own (a poisoned one leaves its
// value unchanged and readers answer the fallback), counters are atomics.
// The active scan runs per folder live with the catalog (db/scan_registry).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::engine::scanner {

struct ScanProgressSnapshot {
    std::string current_path;
    std::uint64_t entries_seen = 0;
    std::uint64_t iso_skipped = 0;
    std::uint64_t audio_files = 0;
    std::string phase;
    bool operator==(const ScanProgressSnapshot&) const = default;
};

// The counters the walk and the progress reports share.
struct ScanCounters {
    std::atomic<std::uint64_t> entries_seen{0};
    std::atomic<std::uint64_t> iso_skipped{0};
    std::atomic<std::uint64_t> audio_files{0};
    // Process-wide totals reported with the scan metrics.
    std::atomic<std::uint64_t> walk_write_hold_ns{0};
    // Content relink's per-scan counters (reset with the progress).
    std::atomic<std::uint64_t> relinked_files{0};
    std::atomic<std::uint64_t> relink_hashed_files{0};
    std::atomic<std::uint64_t> relink_hashed_bytes{0};
};
ScanCounters& scan_counters();

std::string current_scan_phase();
void set_scan_phase(std::string_view phase);
std::string current_scan_path();
void set_current_scan_path(std::string_view path);
bool scan_cancel_requested() noexcept;
// Sets the flag; its previous value.
bool request_scan_cancel() noexcept;
// Lowers the flag alone (counters stay): a stall of one source ends that
// source's walk, not the scan.
void clear_scan_cancel() noexcept;
void mark_scan_idle();
void set_walk_start_now();
std::uint64_t walk_elapsed_secs();
ScanProgressSnapshot scan_progress_snapshot();
void reset_scan_progress();
std::uint64_t relinked_file_count() noexcept;

// Per-scan registries.
void register_walked_audio_file(const std::filesystem::path& file);
// `p.lexically_normal()`; an absolute path that is normal already (every path
// the walk makes) comes back as it is, without the component split.
std::filesystem::path lexically_normal_path(const std::filesystem::path& p);
std::vector<std::string> walked_audio_files_in(const std::filesystem::path& dir);
void clear_scan_registries();
// The names tag reading and artwork use for the same two operations.
inline void register_folder_file(const std::filesystem::path& file) {
    register_walked_audio_file(file);
}
inline void clear_folder_tag_registries() {
    clear_scan_registries();
}

// Tag reading and artwork register the caches they want emptied: `on_reset`
// hooks run in reset_scan_progress (tag folder cache, tag-warning session,
// walk-time artwork cache), `on_clear_registries` hooks in
// clear_scan_registries (the tag staging registries).
void add_scan_reset_hook(std::function<void()> hook);
void add_clear_registries_hook(std::function<void()> hook);

// Supported audio extensions (ASCII case ignored).
bool is_supported_audio_extension(std::string_view ext) noexcept;
// Paths that are not audio files worth scanning. Also installed as the
// catalog's housekeeping filter.
bool is_ignored_housekeeping_path(std::string_view path);
void install_housekeeping_filter();

}  // namespace velmora::engine::scanner
