#pragma once
// The catalog generation as the local server reads it on its io threads:
// an atomic number moved by the library's catalog commits (a commit hook on
// every catalog write connection), by its catalog-changed notices, and by a look
// at the catalog itself (CatalogGeneration: a replaced file, a commit by
// another process) that runs on the blocking pool, awaited only when the
// last look is old.
//
// A commit hook runs before its commit is visible: until a look sees the
// catalog move (data_version), answers are rendered afresh and not kept, so
// none rendered from the old rows is kept under the new number.
//
// Any thread. look() is blocking (one look at a time).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

#include "library/catalog/catalog_generation.hpp"

namespace velmora::engine::db {
class Database;
}

namespace velmora::library {

// One library's catalog commits and catalog-changed notices, counted for its
// watch. Owned by the library; outlives every connection it hooks.
class CatalogChangeCounters {
  public:
    // Counts the connection's commits. Call right after opening a catalog
    // write connection.
    void count_commits(engine::db::Database& db);
    // A catalog-changed notice: whatever it announces is committed.
    void note_changed() noexcept { notices_.fetch_add(1, std::memory_order_acq_rel); }

    std::uint64_t commits() const noexcept { return commits_.load(std::memory_order_acquire); }
    std::uint64_t notices() const noexcept { return notices_.load(std::memory_order_acquire); }

  private:
    static int on_commit(void* self);

    std::atomic<std::uint64_t> commits_{0};
    std::atomic<std::uint64_t> notices_{0};
};

struct CatalogGenerationTimings {
    // A look older than this is renewed in the background.
    std::chrono::milliseconds refresh_after{100};
    // Older than this (or never made, or the catalog missing), the reader waits for a new look.
    std::chrono::milliseconds stale_after{1000};
    // A hooked commit no look saw land within this long was rolled back.
    std::chrono::milliseconds unlanded_after{1000};
};

class CatalogGenerationWatch {
  public:
    CatalogGenerationWatch(std::filesystem::path db_path, const CatalogChangeCounters& changes,
                           CatalogGenerationTimings timings = {});

    struct Now {
        bool ready = false;                       // the catalog file was there at the last look
        std::optional<std::uint64_t> generation;  // nullopt: render afresh, keep nothing
        bool look_needed = false;                 // wait for look() before trusting this
        bool look_due = false;                    // start a look in the background
    };
    // Never blocks.
    Now now() noexcept;
    // Blocking: stat and data_version (after any look under way).
    void look();
    // Claims the one background look: true when the caller is to run
    // background_look() (on the blocking pool), false while one is pending.
    bool claim_background_look() noexcept;
    void background_look();

  private:
    std::int64_t clock_ns() const noexcept;

    CatalogGeneration probe_;
    const CatalogChangeCounters& changes_;
    const CatalogGenerationTimings timings_;
    std::atomic<std::uint64_t> value_{1};
    std::atomic<std::uint64_t> seen_commits_{0}, seen_notices_{0};
    // Hooked commits counted when a look last saw the catalog move.
    std::atomic<std::uint64_t> landed_commits_{0};
    std::atomic<std::int64_t> unlanded_since_ns_{0};
    std::atomic<int> ready_{-1};  // -1: never looked
    std::atomic<std::int64_t> looked_ns_{0};
    std::atomic<bool> looking_{false};
    std::mutex look_mutex_;
    std::optional<std::uint64_t> last_probe_;  // under look_mutex_
};

}  // namespace velmora::library
