/*
 * Keeps one mark per source id and numbers the removals as they end. Comparing a mark's number
 * with the count noted when the run started tells a removal during this run from an earlier one.
 */
#include "library/sources/source_removals.hpp"

namespace velmora::library {

void SourceRemovals::begin_removal(const std::string& source_id) {
    std::lock_guard lk(m_);
    // A count, so overlapping removals of one source keep it fenced until the last one ends.
    ++marks_[source_id].removing;
}

bool SourceRemovals::end_removal(const std::string& source_id) {
    std::lock_guard lk(m_);
    auto& mark = marks_[source_id];
    if (mark.removing > 0) --mark.removing;
    mark.removed_at = ++removals_;
    const bool again = mark.released_meanwhile && !mark.claimed;
    mark.released_meanwhile = false;
    return again;
}

void SourceRemovals::scan_started() {
    std::lock_guard lk(m_);
    run_started_at_ = removals_;
    // Drops marks that hold nothing. Removed sources stay, since an outdated list may still ask
    // for them.
    std::erase_if(marks_, [](const auto& e) {
        return e.second.removing == 0 && !e.second.claimed && e.second.removed_at == 0;
    });
}

bool SourceRemovals::claim_for_scan(const std::string& source_id, bool listed) {
    std::lock_guard lk(m_);
    auto& mark = marks_[source_id];
    if (mark.removing > 0) return false;
    if (mark.removed_at != 0) {
        // If the run started at count 2, removal 3 refuses the source even when listed; removal 2
        // only when it is not.
        if (mark.removed_at > run_started_at_ || !listed) return false;
        mark.removed_at = 0;
    }
    mark.claimed = true;
    return true;
}

bool SourceRemovals::removed_since_run_start(const std::string& source_id) {
    std::lock_guard lk(m_);
    auto it = marks_.find(source_id);
    return it != marks_.end() && it->second.removed_at > run_started_at_;
}

bool SourceRemovals::claimed_by_scan(const std::string& source_id) {
    std::lock_guard lk(m_);
    auto it = marks_.find(source_id);
    return it != marks_.end() && it->second.claimed;
}

bool SourceRemovals::release_from_scan(const std::string& source_id) {
    std::lock_guard lk(m_);
    auto it = marks_.find(source_id);
    if (it == marks_.end() || !it->second.claimed) return false;
    auto& mark = it->second;
    mark.claimed = false;
    if (mark.removing > 0) {
        mark.released_meanwhile = true;
        return false;
    }
    // A claim starts with this at 0, so any number means a removal ended while the scan held the
    // source.
    return mark.removed_at != 0;
}

}  // namespace velmora::library
