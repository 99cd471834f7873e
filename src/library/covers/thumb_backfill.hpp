#pragma once
// The thumbnail backfill: after a successful scan, every album with artwork
// or a cover URL ends with a thumbnail key whose file is a valid thumbnail,
// or with the placeholder key when no cover can be found. Up to three passes
// with growing pauses; each purges stub files, walks the albums in id order
// (url-only albums first) from a resume checkpoint, recovers cover bytes
// (cover cache, artwork file, folder image or embedded picture of the first
// track, cover URL), stores them and makes the thumbnail. The walk gives way
// while a scan holds the catalog or a catalog writer is busy, and pauses at
// a checkpoint after 80 yields in a row. A corpus marker lets an unchanged,
// complete catalog skip the purge and the walk.
//
// Owned by the desktop library object. Each run first waits for the
// window's first paint (the idle-after-first-paint gate, where the program
// has a window). One run at a time: a run asked for while one is going
// (or waiting at the gate) is skipped with a log line. The run is a coroutine on
// the runtime: every file and SQLite step runs on the blocking pool, every
// pause is a timer. stop() makes a running walk end at its next album.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "library/covers/cover_fetch.hpp"
#include "library/covers/thumb_backfill_bookkeeping.hpp"

namespace velmora::core {
class IdlePaintGate;
class Runtime;
}  // namespace velmora::core

namespace velmora::library {

class CatalogConnector;
class CatalogWritePath;
class CoverServing;
class CoverStore;
class ScanActivity;
struct CatalogWriterState;

struct ThumbBackfillTimings {
    // The pause after pass 1 and after pass 2.
    std::chrono::milliseconds pass_backoff[2] = {std::chrono::seconds(2), std::chrono::seconds(4)};
    std::chrono::milliseconds pressure_wait{250};
    std::chrono::milliseconds after_thumb{5};
    // A catalog writer held longer than this is pressure.
    std::chrono::milliseconds long_writer_hold{2000};
    std::uint32_t pressure_bound = 80;
};

struct BackfillAlbumRow {
    std::int64_t id = 0;
    std::string artwork_file_path;
    std::string artwork_hash;
    std::string cover_url;
    std::string artwork_source;
    std::optional<std::string> thumb_key;
};

class ThumbBackfill {
  public:
    struct Collaborators {
        core::Runtime& runtime;
        CoverStore& store;
        CoverServing& serving;
        CatalogWritePath& write_path;
        // Read-only connections (they wait while a peer migrates).
        CatalogConnector& connector;
        ScanActivity& scan;
        CatalogWriterState& writer;
        std::filesystem::path db_path;
        CoverFetchSettings fetch;
        // Awaited before each run's work (none: the program has no window).
        core::IdlePaintGate* paint_gate = nullptr;
    };
    ThumbBackfill(Collaborators c, ThumbBackfillTimings t = {});

    // Starts one run on the runtime (not awaited); skipped while one runs.
    void thumb_backfill_task();
    // One whole run: the purge duration of the last pass in ms, or the error.
    boost::asio::awaitable<core::Result<std::uint64_t>> thumb_cache_backfill();
    bool backfill_pressure_active();
    bool running() const noexcept { return running_->load(); }
    void stop() noexcept { stopping_.store(true); }

    // Blocking: the cover bytes of one album, counted by source in `counters`.
    std::optional<std::vector<std::uint8_t>> recover_album_thumb_source(engine::db::Database& conn,
                                                                        const BackfillAlbumRow& row,
                                                                        ThumbBackfillCounters& counters);

  private:
    struct Pass;
    struct Walk;
    enum class Step : std::uint8_t { Next, Made, Yield };

    core::Result<Pass> prepare_pass(int pass);
    core::Result<Walk> open_walk(const Pass& pass);
    Step step_row(Walk& w, const BackfillAlbumRow& row, int pass);
    // `only`: the albums that may get the placeholder (none: every album still missing a key).
    void placeholder_sweep(const std::optional<std::vector<std::int64_t>>& only);
    void terminal_report_and_marker();
    boost::asio::awaitable<core::Status> walk(Pass& pass, int number);

    Collaborators c_;
    ThumbBackfillTimings t_;
    ThumbBookkeeping books_;
    // Shared with the run's coroutine, whose frame may outlive this object
    // when the runtime is torn down with a run pending.
    std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> stopping_{false};
};

}  // namespace velmora::library
