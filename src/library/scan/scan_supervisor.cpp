/*
 * Watches a running scan from two threads: one waits out the overall deadline, the other wakes at
 * each tick to look at the write-lock holder and at the time since the last progress. Both act
 * through cells shared with the run, namely the generation, the reclaim and force-finalize flags
 * and the cancel flag, and then ask the engine to fail running jobs of the registered folders. One
 * mutex guards the progress time, the folder list and the stop request; it is not held during the
 * engine calls.
 */
#include "library/scan/scan_supervisor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "engine/db/scan_skips.hpp"
#include "engine/scanner/progress.hpp"
#include "engine/scanner/stall_signals.hpp"
#include "library/scan/scan_storage_stall.hpp"

namespace velmora::library {
namespace {
constexpr const char* kTarget = "velmora_connector_core::scan_supervisor";
}

ScanSupervisor::ScanSupervisor(const engine::db::LocalLibrary& lib, SessionBackoffRegistry& registry,
                               const engine::scanner::FinalizeHeartbeat& heartbeat,
                               engine::scanner::ScanProgress& progress, ScanSupervisorTimings t)
    : lib_(lib),
      registry_(registry),
      heartbeat_(heartbeat),
      progress_(progress),
      t_(t),
      last_progress_(std::chrono::steady_clock::now()) {
    // Started in the body, not in the initializer list, because the threads use the other members
    // from their first step on.
    backstop_thread_ = std::jthread([this] {
        core::set_thread_name("scan-backstop");
        backstop();
    });
    escalation_thread_ = std::jthread([this] {
        core::set_thread_name("scan-escalate");
        escalation();
    });
}

ScanSupervisor::~ScanSupervisor() {
    stop();
}

void ScanSupervisor::stop() {
    {
        // The flag changes under the mutex that sleep_or_stop waits with; otherwise a sleeper
        // could test it, miss the notification and sleep out its full interval while the join
        // waits.
        std::lock_guard lk(m_);
        stop_requested_ = true;
    }
    stop_cv_.notify_all();
    if (escalation_thread_.joinable()) escalation_thread_.join();
    if (backstop_thread_.joinable()) backstop_thread_.join();
}

void ScanSupervisor::touch() {
    std::lock_guard lk(m_);
    last_progress_ = std::chrono::steady_clock::now();
}

void ScanSupervisor::register_folder(std::int64_t folder_id) {
    std::lock_guard lk(m_);
    // Two sources can lead to the same folder, so a repeated id is dropped.
    if (std::find(folder_ids_.begin(), folder_ids_.end(), folder_id) == folder_ids_.end())
        folder_ids_.push_back(folder_id);
}

std::vector<std::int64_t> ScanSupervisor::folder_ids() const {
    std::lock_guard lk(m_);
    return folder_ids_;
}

bool ScanSupervisor::sleep_or_stop(std::chrono::milliseconds d) {
    std::unique_lock lk(m_);
    // Returns the predicate's value: false when the time ran out, true as soon as stop is
    // requested, also when that happened before the call.
    return stop_cv_.wait_for(lk, d, [&] { return stop_requested_; });
}

void ScanSupervisor::backstop() {
    const auto deadline = std::chrono::steady_clock::now() + t_.backstop_deadline;
    while (std::chrono::steady_clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        // The deadline can pass between the loop test and the subtraction, so a negative rest is
        // cut to 0. With 400 ms left and a poll of 1000 ms it sleeps 400 ms.
        if (sleep_or_stop(std::clamp(left, std::chrono::milliseconds(0), t_.backstop_poll))) return;
    }
    // A zero wait reads the stop flag once more, so a run that ended right at the deadline is not
    // force-finalized.
    if (sleep_or_stop(std::chrono::milliseconds(0))) return;
    VLOG_ERROR(kTarget, "[local-core] scan backstop deadline reached ({}h) — force-finalizing",
               std::chrono::duration_cast<std::chrono::hours>(t_.backstop_deadline).count());
    // The flags go up before the engine call, which may wait up to force_fail_wait for the write
    // connection; the run can react meanwhile, even when no folder is registered.
    progress_.request_cancel();
    force_finalize_->store(true);
    reclaim_->store(true);
    generation_->fetch_add(1);
    const auto folders = folder_ids();
    if (folders.empty()) return;
    auto n = engine::db::force_fail_stuck_running_jobs(lib_, folders, "scan backstop deadline",
                                                       t_.force_fail_wait);
    if (!n)
        VLOG_WARN(kTarget, "[local-core] backstop fail_running failed: {}", n.error().text());
    else if (*n > 0)
        VLOG_WARN(kTarget, "[local-core] backstop force-failed {} running job(s)", *n);
}

// Counts a force-fail that changed no job. At miss_limit it raises scan_stuck, which the walk
// watch reports to the page. The count lives in the registry, so it spans ticks, and a later
// success does not lower it; clear_session_backoffs does at the start of the next run.
void ScanSupervisor::record_miss(const char* line, std::uint32_t streak, bool diagnostic) {
    const auto misses = registry_.force_fail_misses().fetch_add(1) + 1;
    VLOG_ERROR(kTarget, "{} miss={}/{}", line, misses, t_.miss_limit);
    if (misses >= t_.miss_limit) registry_.scan_stuck().store(true);
    if (diagnostic)
        core::write_diagnostic_event("error", "library", "scan_supervisor_force_fail_zero",
                                     core::Json{{"writer_defer_streak", streak}, {"miss_count", misses}});
}

void ScanSupervisor::escalation() {
    // Deferrals in a row granted to an idle run because its writer was still within its cap.
    std::uint32_t streak = 0;
    const auto below_limit = [&] { return streak < t_.defer_streak_limit; };
    const auto bump = [&] {
        if (streak < std::numeric_limits<std::uint32_t>::max()) ++streak;
    };
    for (;;) {
        if (sleep_or_stop(t_.escalation_tick)) return;
        const auto folders = folder_ids();
        if (folders.empty()) continue;
        // Looked at before the idle time, so a write lock held too long is acted on even while the
        // run reports progress. Whatever the force-fail brings, the tick ends here.
        if (auto trigger = engine::scanner::diagnose_stuck_write_holder(heartbeat_, false)) {
            VLOG_WARN(kTarget, "[scan] supervisor_escalation trigger={} held_ms={}", trigger->reason,
                      trigger->held_ms);
            generation_->fetch_add(1);
            reclaim_->store(true);
            force_finalize_->store(true);
            progress_.request_cancel();
            auto n = engine::db::force_fail_stuck_running_jobs(lib_, folders, "scan supervisor escalation",
                                                               t_.force_fail_wait);
            if (!n)
                VLOG_ERROR(kTarget, "[local-core] scan supervisor escalation mass-fail failed: {}",
                           n.error().text());
            else if (*n > 0)
                VLOG_WARN(kTarget, "[local-core] scan supervisor escalation force-finalized {} stuck job(s)",
                          *n);
            else
                record_miss("[local-core] scan supervisor escalation force-fail missed (write mutex busy)",
                            streak, false);
            continue;
        }
        core::SteadyTime last;
        {
            std::lock_guard lk(m_);
            last = last_progress_;
        }
        const auto idle =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - last);
        if (idle < t_.idle_limit) {
            streak = 0;
            continue;
        }
        // With a limit of 5, streaks 1 to 4 defer the reclaim and the fifth falls through to it.
        // The streak then stays at or above the limit, so there is no new deferral until progress,
        // or a writer outside its budget, sets it back to 0.
        if (engine::scanner::write_holder_within_budget(heartbeat_, t_.bounded_writer_cap)) {
            bump();
            if (below_limit()) {
                VLOG_INFO(kTarget,
                          "[local-core] scan supervisor: deferring reclaim — bounded writer active (held ≤ "
                          "{}s cap, "
                          "streak={}/{})",
                          t_.bounded_writer_cap.count() / 1000, streak, t_.defer_streak_limit);
                continue;
            }
            VLOG_ERROR(kTarget,
                       "[local-core] scan supervisor: writer defer streak hit {} — escalating force-finalize",
                       t_.defer_streak_limit);
        } else {
            streak = 0;
        }
        VLOG_WARN(kTarget, "[local-core] scan supervisor: no progress for {}s — reclaiming stuck jobs",
                  idle.count());
        generation_->fetch_add(1);
        reclaim_->store(true);
        auto outcome = engine::db::force_fail_running_jobs_for_supervisor(
            lib_, folders, "scan supervisor: idle 180s", t_.reclaim_wait);
        if (!outcome) {
            VLOG_WARN(kTarget, "[local-core] scan supervisor reclaim failed: {}", outcome.error().text());
            continue;
        }
        if (outcome->kind == engine::db::ForceFailOutcome::Reclaimed) {
            if (outcome->reclaimed > 0)
                VLOG_WARN(kTarget, "[local-core] scan supervisor reclaimed {} stuck job(s)",
                          outcome->reclaimed);
            // A completed reclaim counts as progress even if it found no job, so the idle time
            // starts again instead of a reclaim at the next tick.
            touch();
            continue;
        }
        // Reached when the reclaim could not get the write connection. A streak that hit the limit
        // above fails below_limit() here and escalates; a streak of 0 means that the writer came
        // into its budget after the first look, which earns one more deferral.
        if (engine::scanner::write_holder_within_budget(heartbeat_, t_.bounded_writer_cap) && below_limit()) {
            bump();
            VLOG_WARN(kTarget,
                      "[local-core] scan supervisor: write mutex busy — deferring force-finalize (bounded "
                      "writer under "
                      "{}s cap, streak={}/{})",
                      t_.bounded_writer_cap.count() / 1000, streak, t_.defer_streak_limit);
            // Nothing was failed, so the drain, which reads this cell as refuse_commits, is let go
            // on.
            reclaim_->store(false);
            continue;
        }
        VLOG_ERROR(kTarget,
                   "[local-core] scan supervisor: write mutex busy — escalating force-finalize (streak={})",
                   streak);
        force_finalize_->store(true);
        progress_.request_cancel();
        auto n = engine::db::force_fail_stuck_running_jobs(lib_, folders, "scan supervisor force-finalize",
                                                           t_.force_fail_wait);
        if (!n)
            VLOG_ERROR(kTarget, "[local-core] scan supervisor force-finalize mass-fail failed: {}",
                       n.error().text());
        else if (*n > 0)
            VLOG_WARN(kTarget, "[local-core] scan supervisor force-finalized {} stuck job(s)", *n);
        else
            record_miss("[local-core] scan supervisor force-finalize reclaimed 0 jobs under writer pressure",
                        streak, true);
    }
}

}  // namespace velmora::library
