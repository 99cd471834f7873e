#pragma once
// The library health check: a short list of probes along the page's own
// read paths (version, catalog ping, counters, an album round trip through a
// stable identifier), a repair of a stable identifier that no longer leads to
// its album, and the one-row health record. Busy answers defer the record
// instead of failing it; the whole check has a 2-second budget.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "library/assembly/read_commands.hpp"
#include "library/scan/scan_progress.hpp"

namespace velmora::library {

struct HealthCheckTimings {
    std::chrono::milliseconds budget{2000};
    std::chrono::milliseconds roundtrip_retry{5000};
    std::chrono::milliseconds recheck_poll{500};
    std::chrono::milliseconds recheck_settle{250};
};

struct HealthCheckOutcome {
    std::optional<std::string> message;
    std::int64_t version = 0;
    std::int64_t stats_albums = 0;
    std::int64_t mapped_legacy_count = 0;
    std::int64_t unresolved_legacy_count = 0;
    std::uint64_t failed_checks = 0;
    bool smoke_ok = false;
    bool scan_history_exists = false;
    bool roundtrip_ok = false;
    bool roundtrip_busy = false;
};

namespace roundtrip {
struct Passed {};
struct Skipped {};
struct Busy {};
struct Mismatch {
    std::string expected, received;
};
struct Failed {
    std::string error;
};
}  // namespace roundtrip
using RoundtripResult = std::variant<roundtrip::Passed, roundtrip::Skipped, roundtrip::Busy,
                                     roundtrip::Mismatch, roundtrip::Failed>;

// What the check asks of the engine: its initialisation failure, if any.
class EngineHealth {
  public:
    virtual ~EngineHealth() = default;
    virtual std::optional<std::string> engine_init_failure_hint() = 0;
};

// What the health status adds about the sources: the quiet-open pass's
// last-verified marks and the scan run's session backoffs.
class SourceHealthView {
  public:
    virtual ~SourceHealthView() = default;
    // Blocking: (source id, last verified time) pairs.
    virtual core::Result<std::vector<std::pair<std::string, std::string>>> collect_last_verified() = 0;
    virtual std::vector<SourceStall> session_backoffs_snapshot() = 0;
};

class LibraryHealthCheck {
  public:
    // Without `source_view` the status lists no backoffs and no last-verified marks.
    LibraryHealthCheck(core::Runtime& runtime, LibraryReadCommands& reads, LibraryCatalog& catalog,
                       ReadGovernance& governance, EngineHealth& engine, LibrarySourcesReader& sources,
                       HealthCheckTimings t = {}, SourceHealthView* source_view = nullptr);

    // The health status command: the recorded row (or the migration form)
    // with the sources whose last walk found nothing.
    core::Result<core::Json> get_health_status();

    // Blocking: runs on the blocking pool.
    core::Result<HealthCheckOutcome> run_local_library_health_check();
    RoundtripResult health_probe_album_roundtrip(std::int64_t album_count);
    // The check under its budget; the budget outcome defers.
    boost::asio::awaitable<core::Result<HealthCheckOutcome>> run_health_check_with_timeout();
    void record_health_check_outcome(const core::Result<HealthCheckOutcome>& result,
                                     std::chrono::steady_clock::time_point started);
    // Check and record (start-up, after a scan, after an engine retry).
    boost::asio::awaitable<void> health_check_startup_task();
    void spawn_health_check();
    // After a finished scan: the same check and record, on the runtime.
    void schedule_post_scan_health_check();

    bool post_scan_recheck_pending() const noexcept { return recheck_pending_.load(); }
    // What the last scan read but could not store (none: it stored
    // everything); while set, the record says degraded with it. Any thread.
    void note_scan_storage(const std::optional<std::string>& unstored);
    // What the last scan left out as a format it does not read: named in
    // the message of a health that is otherwise sound.
    void note_scan_left_out(const std::optional<std::string>& left_out);

  private:
    boost::asio::awaitable<void> health_check_post_scan_task();
    void defer();

    core::Runtime& runtime_;
    LibraryReadCommands& reads_;
    LibraryCatalog& catalog_;
    ReadGovernance& gov_;
    EngineHealth& engine_;
    LibrarySourcesReader& sources_;
    HealthCheckTimings t_;
    SourceHealthView* source_view_;
    std::atomic<bool> recheck_pending_{false};
    std::mutex note_m_;
    std::optional<std::string> scan_unstored_;
    std::optional<std::string> scan_left_out_;
};

}  // namespace velmora::library
