#include "library/catalog/catalog_generation_watch.hpp"

#include <sqlite3.h>

#include "engine/db/sqlite.hpp"

namespace velmora::library {
namespace {

std::atomic<std::uint64_t> g_commits{0};
std::atomic<std::uint64_t> g_notices{0};

int on_commit(void*) {
    g_commits.fetch_add(1, std::memory_order_acq_rel);
    return 0;  // go on with the commit
}

}  // namespace

void count_catalog_commits(engine::db::Database& db) {
    if (db.is_open()) sqlite3_commit_hook(db.raw(), &on_commit, nullptr);
}

void note_catalog_changed() noexcept {
    g_notices.fetch_add(1, std::memory_order_acq_rel);
}

CatalogGenerationWatch::CatalogGenerationWatch(std::filesystem::path db_path,
                                               CatalogGenerationTimings timings)
    : probe_(std::move(db_path)), timings_(timings) {
    const auto commits = g_commits.load();
    seen_commits_ = commits;
    landed_commits_ = commits;
    seen_notices_ = g_notices.load();
}

std::int64_t CatalogGenerationWatch::clock_ns() const noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

CatalogGenerationWatch::Now CatalogGenerationWatch::now() noexcept {
    const auto commits = g_commits.load(std::memory_order_acquire);
    const auto notices = g_notices.load(std::memory_order_acquire);
    if (seen_commits_.exchange(commits) != commits) value_.fetch_add(1);
    if (seen_notices_.exchange(notices) != notices) value_.fetch_add(1);
    const auto t = clock_ns();
    const bool unlanded = landed_commits_.load() != commits;
    if (unlanded) {
        std::int64_t zero = 0;
        unlanded_since_ns_.compare_exchange_strong(zero, t);
    }
    Now out;
    const int ready = ready_.load();
    const auto age = std::chrono::nanoseconds(t - looked_ns_.load());
    out.ready = ready == 1;
    out.look_needed = ready != 1 || age > timings_.stale_after;
    out.look_due = unlanded || age > timings_.refresh_after;
    if (out.ready && !unlanded) out.generation = value_.load();
    return out;
}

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
    const auto commits = g_commits.load(std::memory_order_acquire);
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
            landed_commits_ = commits;
            unlanded_since_ns_ = 0;
        }
        ready_ = v ? 1 : 0;
        looked_ns_ = t;
    }
}

}  // namespace velmora::library
