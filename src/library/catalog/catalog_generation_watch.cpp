/*
 * Gives the local server a cheap number to key kept answers on, and decides when that number may
 * be used. Commit hooks and notices raise counters, now() turns counter changes into a new number
 * without touching the file, and look() probes the file to confirm that hooked commits have become
 * visible.
 */
#include "library/catalog/catalog_generation_watch.hpp"

#include <sqlite3.h>

#include "engine/db/sqlite.hpp"

namespace velmora::library {

int CatalogChangeCounters::on_commit(void* self) {
    static_cast<CatalogChangeCounters*>(self)->commits_.fetch_add(1, std::memory_order_acq_rel);
    return 0;  // go on with the commit
}

// SQLite holds one commit hook per connection, so this replaces a hook set earlier.
void CatalogChangeCounters::count_commits(engine::db::Database& db) {
    if (db.is_open()) sqlite3_commit_hook(db.raw(), &on_commit, this);
}

CatalogGenerationWatch::CatalogGenerationWatch(std::filesystem::path db_path,
                                               const CatalogChangeCounters& changes,
                                               CatalogGenerationTimings timings)
    : probe_(std::move(db_path)), changes_(changes), timings_(timings) {
    // Starts from the current counts, so commits made before the watch existed are not taken as
    // waiting to land.
    const auto commits = changes_.commits();
    seen_commits_ = commits;
    landed_commits_ = commits;
    seen_notices_ = changes_.notices();
}

std::int64_t CatalogGenerationWatch::clock_ns() const noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

CatalogGenerationWatch::Now CatalogGenerationWatch::now() noexcept {
    const auto commits = changes_.commits();
    const auto notices = changes_.notices();
    // The exchange lets callers that read the same new count move the number only once.
    if (seen_commits_.exchange(commits) != commits) value_.fetch_add(1);
    if (seen_notices_.exchange(notices) != notices) value_.fetch_add(1);
    const auto t = clock_ns();
    const bool unlanded = landed_commits_.load() != commits;
    if (unlanded) {
        std::int64_t zero = 0;
        // Set only from zero: later calls must not restart the clock, or a rolled-back commit
        // would never time out.
        unlanded_since_ns_.compare_exchange_strong(zero, t);
    }
    Now out;
    const int ready = ready_.load();
    const auto age = std::chrono::nanoseconds(t - looked_ns_.load());
    out.ready = ready == 1;
    out.look_needed = ready != 1 || age > timings_.stale_after;
    out.look_due = unlanded || age > timings_.refresh_after;
    // With the defaults, a look 300 ms old and no unlanded commit still gives a generation, with
    // look_due set but look_needed not.
    if (out.ready && !unlanded) out.generation = value_.load();
    return out;
}

// A caller that gets true must run background_look(), which clears the flag; until then each
// further claim is refused.
bool CatalogGenerationWatch::claim_background_look() noexcept {
    return !looking_.exchange(true);
}

void CatalogGenerationWatch::background_look() {
    look();
    looking_ = false;
}

void CatalogGenerationWatch::look() {
    std::lock_guard lk(look_mutex_);
    // Counted before the read: a commit hooked later is not taken as seen.
    const auto commits = changes_.commits();
    {
        const auto v = probe_.read();
        const auto t = clock_ns();
        if (v != last_probe_) {
            value_.fetch_add(1);
            last_probe_ = v;
            landed_commits_ = commits;
            unlanded_since_ns_ = 0;
        } else if (const auto since = unlanded_since_ns_.load();
                   since != 0 && std::chrono::nanoseconds(t - since) > timings_.unlanded_after) {
            // The probe has not moved for longer than the limit, so the commits are written off as
            // rolled back and answers can be kept again.
            landed_commits_ = commits;
            unlanded_since_ns_ = 0;
        }
        ready_ = v ? 1 : 0;
        looked_ns_ = t;
    }
}

}  // namespace velmora::library
