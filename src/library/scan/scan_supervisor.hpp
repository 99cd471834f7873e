#pragma once
// Watches one scan run from beside it and frees the catalog from a run that
// wedged, without killing the process: the backstop thread force-finalizes a
// run still going after its deadline; the escalation thread looks every tick
// for a write-lock holder held too long and for a run idle past its limit,
// and then reclaims or force-fails the run's stuck jobs.
//
// Created by the scan run after it holds the scan lock and the engine, and
// stopped (threads "scan-backstop" and "scan-escalate" joined) on every way
// out of the run. The cells are shared with the run's drains: any thread
// reads them; only the supervisor raises force_finalize; the generation only
// grows. The supervisor never writes the catalog itself: the engine's
// services do, each with a bounded wait for the write connection.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "engine/db/local_library.hpp"
#include "engine/scanner/progress.hpp"
#include "engine/scanner/stall_signals.hpp"

namespace velmora::library {

class SessionBackoffRegistry;

struct ScanSupervisorTimings {
    std::chrono::milliseconds backstop_deadline{std::chrono::hours(24)};
    std::chrono::milliseconds backstop_poll{1000};
    std::chrono::milliseconds escalation_tick{10'000};
    std::chrono::seconds idle_limit{180};
    std::chrono::milliseconds bounded_writer_cap{30'000};
    std::uint32_t defer_streak_limit = 5;
    std::chrono::milliseconds reclaim_wait{5000};
    std::chrono::milliseconds force_fail_wait{60'000};
    std::uint64_t miss_limit = 3;
};

class ScanSupervisor {
  public:
    // `heartbeat` and `progress`: the scan owner's finalize heartbeat and scan
    // progress (whose cancel flag a force-finalize raises); both outlive the
    // supervisor.
    ScanSupervisor(const engine::db::LocalLibrary& lib, SessionBackoffRegistry& registry,
                   const engine::scanner::FinalizeHeartbeat& heartbeat,
                   engine::scanner::ScanProgress& progress, ScanSupervisorTimings t = {});
    ~ScanSupervisor();
    ScanSupervisor(const ScanSupervisor&) = delete;
    ScanSupervisor& operator=(const ScanSupervisor&) = delete;

    void touch();
    void register_folder(std::int64_t folder_id);
    std::vector<std::int64_t> folder_ids() const;
    // Raises stop and joins both threads; idempotent.
    void stop();

    bool force_finalize() const noexcept { return force_finalize_->load(); }
    const std::shared_ptr<std::atomic<bool>>& force_finalize_cell() const noexcept { return force_finalize_; }
    const std::shared_ptr<std::atomic<std::uint64_t>>& scan_generation() const noexcept {
        return generation_;
    }
    const std::shared_ptr<std::atomic<bool>>& reclaim_in_progress() const noexcept { return reclaim_; }

  private:
    void backstop();
    void escalation();
    // Sleeps up to `d`; true when stop was requested.
    bool sleep_or_stop(std::chrono::milliseconds d);
    void record_miss(const char* line, std::uint32_t streak, bool diagnostic);

    const engine::db::LocalLibrary& lib_;
    SessionBackoffRegistry& registry_;
    const engine::scanner::FinalizeHeartbeat& heartbeat_;
    engine::scanner::ScanProgress& progress_;
    ScanSupervisorTimings t_;
    mutable std::mutex m_;
    std::condition_variable stop_cv_;
    bool stop_requested_ = false;
    core::SteadyTime last_progress_;
    std::vector<std::int64_t> folder_ids_;
    std::shared_ptr<std::atomic<bool>> force_finalize_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<std::uint64_t>> generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<bool>> reclaim_ = std::make_shared<std::atomic<bool>>(false);
    std::jthread escalation_thread_;
    std::jthread backstop_thread_;
};

}  // namespace velmora::library
