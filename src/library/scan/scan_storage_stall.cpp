/*
 * Counts storage stalls per library source and runs a folder walk on a thread of its own, so that
 * a scan can stop waiting for dead storage. A recorded stall raises the source's count and, past a
 * threshold, sets a deadline that the queries compare with the injected clock. Constructing a
 * worker starts its walk; the caller polls or awaits the single answer, and then join_walk_worker
 * either lets the worker be destroyed, which joins its thread, or parks it in the straggler list.
 */
#include "library/scan/scan_storage_stall.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/log.hpp"
#include "core/runtime.hpp"

namespace velmora::library {
namespace {
constexpr const char* kSupervisorTarget = "velmora_connector_core::scan_supervisor";
}

std::uint32_t SessionBackoffRegistry::record_storage_stall(const std::string& source_id,
                                                           const std::string& path) {
    const auto detail = fmt::format("Storage isn't responding at {}", path);
    std::lock_guard lk(m_);
    auto& e = entries_[source_id];
    // Stops at the 32-bit maximum; a wrap to 0 would read as a source that did not stall.
    if (e.stall_count < std::numeric_limits<std::uint32_t>::max()) ++e.stall_count;
    e.detail = detail;
    // With the default threshold of 2, the first two stalls set no deadline, the third sets now
    // plus 1800 s, and a later one moves the deadline out again.
    if (e.stall_count > t_.stalls_before_backoff) e.backoff_until = now_() + t_.backoff;
    return e.stall_count;
}

bool SessionBackoffRegistry::session_backoff_active(const std::string& source_id) const {
    std::lock_guard lk(m_);
    auto it = entries_.find(source_id);
    // An expired deadline stays in the entry and merely compares as past. The count stays too, so
    // the next stall backs the source off again at once.
    return it != entries_.end() && it->second.backoff_until && *it->second.backoff_until > now_();
}

std::optional<std::string> SessionBackoffRegistry::session_backoff_detail(
    const std::string& source_id) const {
    std::lock_guard lk(m_);
    auto it = entries_.find(source_id);
    if (it == entries_.end()) return std::nullopt;
    return it->second.detail;
}

std::vector<SourceStall> SessionBackoffRegistry::session_backoffs_snapshot() const {
    std::vector<SourceStall> out;
    std::lock_guard lk(m_);
    const auto now = now_();
    for (const auto& [id, e] : entries_) {
        const bool pending = e.backoff_until && *e.backoff_until > now;
        // Lists a source with one or two stalls as well, with 0 seconds remaining; an entry
        // cleared by clear_session_backoff_for_source has count 0 and no deadline and drops out.
        if (!pending && e.stall_count == 0) continue;
        std::uint64_t remaining = 0;
        if (pending)
            remaining = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(*e.backoff_until - now).count());
        out.push_back({id, e.detail, remaining, e.stall_count});
    }
    return out;
}

bool SessionBackoffRegistry::any_session_backoff_active() const {
    for (const auto& s : session_backoffs_snapshot())
        if (s.backoff_remaining_secs > 0) return true;
    return false;
}

bool SessionBackoffRegistry::clear_session_backoff_for_source(const std::string& source_id) {
    std::lock_guard lk(m_);
    auto it = entries_.find(source_id);
    if (it == entries_.end()) return false;
    // The entry keeps its detail text, so session_backoff_detail still answers after this;
    // session_backoff_active is the test for a running backoff.
    it->second.backoff_until.reset();
    it->second.stall_count = 0;
    return true;
}

bool SessionBackoffRegistry::clear_session_backoffs() {
    {
        std::lock_guard lk(m_);
        entries_.clear();
    }
    force_fail_misses_.store(0);
    return scan_stuck_.exchange(false);
}

WalkWorker::WalkWorker(std::function<WalkResult()> walk)
    : thread_("scan-walk", core::HelperLimits{}),
      pending_(core::start_on_helpers<WalkResult>(
          thread_,
          [walk = std::move(walk)]() -> core::IoResult<WalkResult> {
              try {
                  return walk();
              } catch (const std::exception& e) {
                  // A failed walk leaves no result: the run recovers it from the catalog.
                  VLOG_ERROR(kSupervisorTarget, "[local-core] walk worker failed: {}", e.what());
                  return std::unexpected(std::string(e.what()));
              }
          },
          core::IoTimeout::max())) {}

WalkWorker::~WalkWorker() = default;  // the thread's stop joins it

std::optional<WalkResult> WalkWorker::try_result() {
    return await_result(std::chrono::milliseconds(0));
}

std::optional<WalkResult> WalkWorker::await_result(std::chrono::milliseconds timeout) {
    // The answer is moved out, so it is handed over once. A walk that ended in an exception uses
    // up that one answer too and yields nullopt, the same as a walk still running; finished()
    // tells the two apart.
    if (taken_ || !pending_.ended_within(timeout)) return std::nullopt;
    taken_ = true;
    auto r = pending_.wait_coded();
    if (!r) return std::nullopt;
    return std::move(*r);
}

bool WalkWorker::wait_finished(std::chrono::milliseconds timeout) const {
    return pending_.ended_within(timeout);
}

bool WalkWorker::finished() const {
    return pending_.ended_within(std::chrono::milliseconds(0));
}

void WalkStragglers::keep(std::unique_ptr<WalkWorker> w) {
    std::lock_guard lk(m_);
    workers_.push_back(std::move(w));
}

void WalkStragglers::reap_finished() {
    std::vector<std::unique_ptr<WalkWorker>> done;
    {
        std::lock_guard lk(m_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            if ((*it)->finished()) {
                done.push_back(std::move(*it));
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // joined here, outside the lock
}

std::size_t WalkStragglers::size() const {
    std::lock_guard lk(m_);
    return workers_.size();
}

void join_walk_worker(std::unique_ptr<WalkWorker> worker, std::chrono::milliseconds timeout,
                      const std::string& label, WalkStragglers& stragglers) {
    if (!worker) return;
    if (worker->wait_finished(timeout)) return;  // joined by the destructor, at once
    VLOG_ERROR(kSupervisorTarget, "[local-core] walk thread join timed out after {}s — detaching ({})",
               std::chrono::duration_cast<std::chrono::seconds>(timeout).count(), label);
    stragglers.keep(std::move(worker));
}

}  // namespace velmora::library
