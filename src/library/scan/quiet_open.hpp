#pragma once
// The quiet-open pass: once per start, after the engine's warm start and
// only with a configured source, it brings the catalog up to date with as
// little work as it can. An empty catalog walks the uncovered sources; else
// a digest pass asks the engine's freshness check about each covered
// source, refreshes the last-verified mark of the unchanged ones and walks
// only the first that changed. It stops as soon as a scan or a catalog reset
// is active. Also here: the freshness verdict record, the hooks run after
// every successful library scan command and the last-verified collection of
// the health status.
//
// Owned by the library object. The pass is one task on the runtime; every
// catalog and file-system step runs on the blocking pool. `quiet_open_phase`
// is written by the pass and the scan command, read without a lock.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "engine/scanner/freshness.hpp"
#include "library/scan/boot_catalog_scan.hpp"

namespace velmora::core {
class Runtime;
}

namespace velmora::library {

class LocalCore;
class CatalogWriter;

enum class QuietOpenPhase : std::uint8_t { Idle = 0, Running = 1, SettledUnchanged = 2, SettledChanged = 3 };

// Work that starts once a library scan command has succeeded.
class AfterScanWork {
  public:
    virtual ~AfterScanWork() = default;
    // Starts the enrichment worker when this process owns it.
    virtual void enrichment_worker_owner_check() = 0;
    // Starts the thumbnail backfill task (not awaited).
    virtual void thumb_backfill_task(bool flag) = 0;
};

class QuietOpen {
  public:
    struct Collaborators {
        SourceCoverage& coverage;
        LocalCore& core;
        // Its reset parking is the catalog reset's priority.
        CatalogWriter& writer;
        AfterScanWork& after_scan;
    };
    QuietOpen(core::Runtime& runtime, Collaborators c) : runtime_(runtime), c_(c) {}

    // Returns at once; the pass runs on the runtime.
    void spawn_quiet_open();
    // The pass itself; ends when its walk (if any) has ended.
    boost::asio::awaitable<void> quiet_open_task();

    // The background service's pass: the same steps, blocking its caller's
    // thread (the service's catalog thread) until the walk, if any, has
    // ended. `walk` marks the walk scheduled and runs it.
    void run_quiet_open_service_pass(const std::function<core::Status(std::vector<ScanSource>)>& walk);

    // Blocking steps of the pass.
    core::Result<bool> quiet_open_catalog_is_empty();
    // Nothing to walk, or the one source to walk.
    core::Result<std::optional<std::vector<ScanSource>>> quiet_open_digest_pass();
    core::Result<engine::scanner::FreshnessOutcome> evaluate_source_freshness(const std::string& path);
    core::Status touch_source_freshness(const std::string& path);
    // Blocking: (source id, last verified time) per reachable source that has one.
    core::Result<std::vector<std::pair<std::string, std::string>>> collect_last_verified();

    void emit_quiet_open_unchanged();
    void emit_quiet_open_changed();
    // After a successful library scan command, right after emit_quiet_open_changed.
    void run_after_scan_hooks();

    QuietOpenPhase quiet_open_phase() const noexcept { return static_cast<QuietOpenPhase>(phase_.load()); }
    // Passes started and ended by this object (for shutdown and tests).
    std::uint64_t passes_ended() const noexcept { return ended_.load(); }

  private:
    // Counts the pass as ended when it goes out of scope.
    struct PassEnded {
        std::atomic<std::uint64_t>& n;
        ~PassEnded() { ++n; }
    };
    // Phase running and the begin event.
    PassEnded begin_pass();
    bool catalog_reset_priority() const;
    core::Result<std::int64_t> upsert_folder(const std::string& path, std::string_view what);

    core::Runtime& runtime_;
    Collaborators c_;
    std::atomic<std::uint8_t> phase_{0};
    std::atomic<std::uint64_t> ended_{0};
};

// Logs the verdict and writes its "freshness_verdict" event.
void record_freshness_verdict(const std::string& source_id, const std::string& path,
                              const engine::scanner::FreshnessOutcome& verdict);

}  // namespace velmora::library
