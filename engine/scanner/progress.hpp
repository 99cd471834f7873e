#pragma once
// The progress of the one scan its owner runs at a time: phase and current
// path (for display), the walk counters, the walk start, the cancel flag, the
// per-scan registry of walked files, the scan_loop_detected count and the
// write-side gauges (WAL checkpoint throttle, slow write-guard ordinal). The
// library engine's owner keeps one for the life of the program and lends it
// to every walk, folder scan, content relink, materialiser and progress
// reader. Any thread reads or writes; texts and registries sit behind small
// mutexes of their own (a poisoned one leaves its value unchanged and readers
// answer the fallback), counters and the flag are atomics.
// The active scan runs per folder live with the catalog (db/scan_registry).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/guarded.hpp"
#include "engine/db/scan_registry.hpp"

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
    // Over the run: audio files of a format the scan does not read, in
    // folders that hold no audio it reads, and those folders.
    std::atomic<std::uint64_t> unread_left{0};
    std::atomic<std::uint64_t> unread_dirs{0};
    // Totals over the owner's life, reported with the scan metrics.
    std::atomic<std::uint64_t> walk_write_hold_ns{0};
    // Content relink's per-scan counters and hash budget, shared by
    // concurrent folder scans (reset with the progress).
    std::atomic<std::uint64_t> relinked_files{0};
    std::atomic<std::uint64_t> relink_hashed_files{0};
    std::atomic<std::uint64_t> relink_hashed_bytes{0};
};

// When the walk last ran a passive WAL checkpoint and the batches committed
// since.
struct CheckpointThrottle {
    std::optional<std::chrono::steady_clock::time_point> last;
    std::uint32_t since = 0;
};

class ScanProgress {
  public:
    ScanCounters& counters() noexcept { return counters_; }
    const ScanCounters& counters() const noexcept { return counters_; }

    std::string phase() const;
    void set_phase(std::string_view phase);
    std::string current_path() const;
    void set_current_path(std::string_view path);
    bool cancel_requested() const noexcept { return cancel_.load(); }
    // Sets the flag; its previous value.
    bool request_cancel() noexcept { return cancel_.exchange(true); }
    // Lowers the flag alone (counters stay): a stall of one source ends that
    // source's walk, not the scan.
    void clear_cancel() noexcept { cancel_.store(false); }
    void mark_idle();
    void set_walk_start_now();
    std::uint64_t walk_elapsed_secs() const;
    ScanProgressSnapshot snapshot() const;
    // Scan start: flag lowered, counters (the relink hash budget included),
    // path, phase and walk start back to idle.
    void reset();
    std::uint64_t relinked_file_count() const noexcept { return counters_.relinked_files.load(); }

    // The audio files the walk saw, by folder (materialisation reads a
    // folder's list); emptied at every folder scan's start.
    void register_walked_audio_file(const std::filesystem::path& file);
    std::vector<std::string> walked_audio_files_in(const std::filesystem::path& dir) const;
    void clear_registries();

    // Which folders (directories) the walk under way has listed in full: it
    // went on past the folder (or ended) and every file it prepared there is
    // committed with its tag-read job. A folder's files come one after
    // another in the walk, but a batch may end among them: a materialisation
    // during the walk leaves a folder's rows staged until it is listed, so
    // that its album-artist vote sees every file. With no walk under way (or
    // a folder this walk did not list) every folder counts as listed.
    void open_walk_listing();
    void note_walk_prepared(const std::filesystem::path& file);
    void note_walk_committed(const std::filesystem::path& file);
    // The walk handed out every entry of the listings it read so far.
    void pass_walk_listing();
    void close_walk_listing();
    bool folder_listed(const std::filesystem::path& dir) const;

    // A drain whose pending count stopped falling; counted for the life of
    // the owner and reported as an error event.
    void report_loop_detected(std::uint64_t pending_jobs, std::string_view detail);
    std::uint64_t loop_detected_count() const noexcept { return loop_detected_.load(); }

    // One throttle for every folder and every scan of the owner; never reset.
    core::Guarded<CheckpointThrottle>& checkpoint_throttle() noexcept { return checkpoint_throttle_; }
    // The ordinal of the next slow write-guard report (walk and
    // materialisation count together, for the life of the owner).
    std::uint32_t next_slow_write_guard_ordinal() noexcept { return slow_write_guard_.fetch_add(1) + 1; }

  private:
    ScanCounters counters_;
    mutable core::Guarded<std::string> phase_{"idle"};
    mutable core::Guarded<std::string> path_{};
    mutable core::Guarded<std::optional<std::chrono::steady_clock::time_point>> walk_start_{};
    // Keyed by the folder's normalized text: equal normalized paths have equal
    // text, and hashing it is far cheaper than comparing paths by component.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    // Kept for the whole scan, one text per file: allocated from a pool of
    // its own rather than among the scan's short-lived buffers.
    struct WalkedFiles {
        std::pmr::unsynchronized_pool_resource pool;
        std::pmr::unordered_map<std::pmr::string, std::pmr::vector<std::pmr::string>, TextHash,
                                std::equal_to<>>
            by_folder{&pool};
    };
    mutable core::Guarded<WalkedFiles> walked_{};
    struct ListedFolder {
        std::uint32_t prepared = 0, committed = 0;
        bool passed = false;
    };
    struct WalkListing {
        bool open = false;
        std::string current;
        std::unordered_map<std::string, ListedFolder, TextHash, std::equal_to<>> folders;
    };
    mutable core::Guarded<WalkListing> listing_{};
    std::atomic<bool> cancel_{false};
    std::atomic<std::uint64_t> loop_detected_{0};
    core::Guarded<CheckpointThrottle> checkpoint_throttle_{};
    std::atomic<std::uint32_t> slow_write_guard_{0};
};

// `p.lexically_normal()`; an absolute path that is normal already (every path
// the walk makes) comes back as it is, without the component split.
std::filesystem::path lexically_normal_path(const std::filesystem::path& p);
// Whether `p` is an absolute path text that lexical normalisation leaves as it is.
bool is_plain_normal(std::string_view p);

// The catalog applies the same rules to the skips it records.
using db::is_ignored_housekeeping_path;
using db::is_supported_audio_extension;
using db::is_unread_audio_extension;

}  // namespace velmora::engine::scanner
