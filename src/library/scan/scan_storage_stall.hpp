#pragma once
// Keeps a scan from hanging on slow or dead storage.
//
// SessionBackoffRegistry: how often the walk of each library source stalled
// since the last scan run began; from the third stall on the source is backed
// off for a while (the scan run skips it, the quiet-open pass and the boot
// scan leave it alone). One per program, owned by the scan run; any thread
// may call; one mutex guards the map and nothing is called out under it. It
// also holds the supervisor's `scan_stuck` flag and force-fail miss count,
// which every scan run resets together with the map.
//
// WalkWorker: one folder's engine walk, run by the deadline runner on a
// "scan-walk" thread of its own, and its pending answer. The run looks at
// the answer without waiting, waits for it with a time-out, and waits for
// the walk's end with a time-out: a worker that does not end in time is
// handed to the run's straggler list, which keeps it until it ends; its
// thread is joined, never left behind (the walk uses the run's state).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/deadline_runner.hpp"
#include "engine/db/local_library.hpp"
#include "library/scan/scan_progress.hpp"

namespace velmora::library {

struct SessionBackoffTimings {
    std::chrono::seconds backoff{1800};
    std::uint32_t stalls_before_backoff = 2;  // the third stall backs off
};

struct SessionBackoff {
    std::optional<std::string> detail;
    std::optional<core::SteadyTime> backoff_until;
    std::uint32_t stall_count = 0;
};

class SessionBackoffRegistry {
  public:
    using SteadyNow = std::function<core::SteadyTime()>;
    explicit SessionBackoffRegistry(
        SteadyNow now = [] { return std::chrono::steady_clock::now(); }, SessionBackoffTimings t = {})
        : now_(std::move(now)), t_(t) {}

    std::uint32_t record_storage_stall(const std::string& source_id, const std::string& path);
    bool session_backoff_active(const std::string& source_id) const;
    std::optional<std::string> session_backoff_detail(const std::string& source_id) const;
    std::vector<SourceStall> session_backoffs_snapshot() const;
    bool any_session_backoff_active() const;
    bool clear_session_backoff_for_source(const std::string& source_id);
    // Empties the map and resets the supervisor's values; the previous scan_stuck.
    bool clear_session_backoffs();

    std::atomic<bool>& scan_stuck() noexcept { return scan_stuck_; }
    std::atomic<std::uint64_t>& force_fail_misses() noexcept { return force_fail_misses_; }

  private:
    SteadyNow now_;
    SessionBackoffTimings t_;
    mutable std::mutex m_;
    std::map<std::string, SessionBackoff> entries_;
    std::atomic<bool> scan_stuck_{false};
    std::atomic<std::uint64_t> force_fail_misses_{0};
};

using WalkResult = engine::db::LibResult<engine::db::ScanRunRecord>;

class WalkWorker {
  public:
    // Starts the thread ("scan-walk") running `walk`.
    explicit WalkWorker(std::function<WalkResult()> walk);
    ~WalkWorker();
    WalkWorker(const WalkWorker&) = delete;
    WalkWorker& operator=(const WalkWorker&) = delete;

    // The result, when it has arrived; never waits.
    std::optional<WalkResult> try_result();
    // Waits up to `timeout` for the result.
    std::optional<WalkResult> await_result(std::chrono::milliseconds timeout);
    bool finished() const;
    bool wait_finished(std::chrono::milliseconds timeout) const;

  private:
    // Joined by its stop when the worker goes: declared before the answer.
    core::HelperThreads thread_;
    core::PendingIo<WalkResult> pending_;
    bool taken_ = false;
};

// Workers that outlived their join time-out; each is joined once it ends,
// and all of them when the list goes.
class WalkStragglers {
  public:
    void keep(std::unique_ptr<WalkWorker> w);
    void reap_finished();
    std::size_t size() const;

  private:
    mutable std::mutex m_;
    std::vector<std::unique_ptr<WalkWorker>> workers_;
};

// Waits up to `timeout` for the worker to end and joins it; else logs and
// hands it to the stragglers so the run goes on.
void join_walk_worker(std::unique_ptr<WalkWorker> worker, std::chrono::milliseconds timeout,
                      const std::string& label, WalkStragglers& stragglers);

}  // namespace velmora::library
