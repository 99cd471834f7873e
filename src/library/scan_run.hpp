#pragma once
// The library scan run: admission (one scan per process and per catalog),
// folder sync, the walk of every source, the tag-read drain of the scan's own
// folders, materialisation, the books and exactly one terminal progress event
// per run, whatever the exit.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "engine/db/lock_liveness.hpp"
#include "engine/db/local_library.hpp"
#include "engine/jobs/scan_job.hpp"

namespace velmora::library {

class LocalCore;
class CatalogEvents;
struct LibrarySourcesReader;

inline constexpr const char* kScanProgressEvent = "local-core:scan-progress";

// Where the run's progress payloads go (the page, through the event sink).
class ScanProgressSink {
  public:
    virtual ~ScanProgressSink() = default;
    virtual void emit_scan_progress(const core::Json& payload) = 0;
};

class EventsScanProgressSink final : public ScanProgressSink {
  public:
    explicit EventsScanProgressSink(CatalogEvents& events) : events_(events) {}
    void emit_scan_progress(const core::Json& payload) override;

  private:
    CatalogEvents& events_;
};

struct ScanSource {
    std::string id;
    std::string path;
    std::optional<std::string> scan_path;
};

struct WalkOutcome {
    std::string source_id;
    std::string root;
    engine::db::ScanRunRecord record;
};

struct ScanSummary {
    std::uint32_t total_tracks = 0;
    std::uint32_t total_albums = 0;
    float duration_secs = 0;
    std::uint32_t walk_errors = 0;
    std::uint32_t metadata_failures = 0, excluded_hidden = 0, excluded_dirs = 0;
    std::uint32_t files_unchanged = 0;
    std::uint32_t files_new_or_changed = 0;
    bool incremental_enabled = true;
    std::vector<std::string> skipped_sources;
    bool orchestrator_degraded = false;
    std::optional<std::string> degraded_exit_reason;
    std::optional<std::string> walk_outcome;
    std::map<std::string, std::vector<std::string>> source_roots;
};
core::Json to_json(const ScanSummary& s);

// Folds the walk outcomes into the summary; totals clamp to 32 bits.
ScanSummary finalize_scan_counters(const engine::db::LocalLibrary& engine,
                                   std::chrono::steady_clock::time_point started,
                                   const std::vector<WalkOutcome>& outcomes, std::uint64_t extra_errors,
                                   std::vector<std::string> skipped_sources, bool degraded,
                                   std::optional<std::string> degraded_reason,
                                   std::optional<std::uint32_t> given_album_count, bool force_walked);
std::string classify_walk_outcome(const std::vector<WalkOutcome>& outcomes, bool force_walked);

// Adds the engine's live walk counters to a payload that lacks them.
core::Json merge_walk_progress_counters(core::Json payload);

struct ScanRunTimings {
    engine::db::LockTimings lock{};
    std::chrono::milliseconds drain_wait{std::chrono::hours(6)};
    std::chrono::milliseconds drain_shutdown{std::chrono::seconds(30)};
    engine::jobs::JobsTimings jobs{};
};

class ScanRun {
  public:
    struct Collaborators {
        LocalCore& core;
        LibrarySourcesReader& sources;
        ScanProgressSink& progress;
    };
    explicit ScanRun(Collaborators c, ScanRunTimings timings = {});

    // Admission of a scan command: refuses while one is in flight, a run is
    // going or another process holds the catalog's scan lock; else marks a
    // command in flight (lowered by end_scan_command).
    core::Status check_scan_not_running();
    void end_scan_command() noexcept { command_in_flight_.store(false); }

    // The command body: admission, the run, the in-flight mark lowered.
    core::Result<core::Json> scan_sources(const std::vector<ScanSource>& sources, bool force_full);
    core::Result<ScanSummary> run_scan_orchestrator(const std::vector<ScanSource>& sources, bool force_full);

    std::uint64_t active_scan_runs() const noexcept { return active_runs_.load(); }
    bool scan_command_in_flight() const noexcept { return command_in_flight_.load(); }

  private:
    struct Run;
    LocalCore& core_;
    LibrarySourcesReader& sources_;
    ScanProgressSink& progress_;
    ScanRunTimings timings_;
    std::atomic<bool> command_in_flight_{false};
    std::atomic<std::uint64_t> active_runs_{0};
};

}  // namespace velmora::library
