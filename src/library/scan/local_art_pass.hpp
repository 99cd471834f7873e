#pragma once
// The program's local art pass: albums with present tracks and no embedded
// or folder artwork get the cover beside their files (or inside their first
// file), in batches of 32 albums, each batch under the catalog writer;
// refused during a catalog reset or a scan of this process. A scan's
// materialization sweep starts it as a task that waits, on a timer, for that
// scan to end, then runs the pass over the albums of the folders that scan
// wrote in (or over every album) on the blocking pool.
//
// Owned by the desktop library object. The task's state is shared with its
// coroutine (atomics); at most one task waits for the scan's end and at most
// one pass runs at a time.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "engine/artwork/local_pass.hpp"
#include "library/scan/scan_passes.hpp"

namespace velmora::core {
class Runtime;
}

namespace velmora::library {

class LocalCore;
class ScanState;
class CatalogWriter;
class CatalogWritePath;
class CatalogEvents;

// A pass's counts: the engine's report summed over the batches.
using LocalArtPassMetrics = engine::artwork::FastLocalArtPassReport;

struct LocalArtPassTimings {
    // How often a waiting task looks whether this process's scan has ended.
    std::chrono::milliseconds scan_end_poll{5};
    // The rest at the end of each batch, writer still held.
    std::chrono::milliseconds batch_rest{2};
};

class LocalArtPass final : public LocalArtPassStarter {
  public:
    LocalArtPass(core::Runtime& runtime, LocalCore& core, ScanState& scan, CatalogWriter& writer,
                 CatalogWritePath& write_path, CatalogEvents& events, LocalArtPassTimings t = {});
    ~LocalArtPass() override;

    // Returns at once; the task runs on the runtime. A request while a task
    // already waits for the scan's end is covered by that task, whose pass
    // then looks at the folders of both (every album when either asks so).
    void local_art_pass_task(std::string reason,
                             std::optional<std::vector<std::string>> folders = std::nullopt) override;
    // The task: waits while a scan of this process or another pass runs,
    // then runs the pass over the requested albums on the blocking pool.
    boost::asio::awaitable<void> local_art_pass_after_scan(std::string reason);
    // Blocking. `album_ids` limits the candidates (none: every album).
    core::Result<LocalArtPassMetrics> run_local_art_pass(
        const std::optional<std::vector<std::int64_t>>& album_ids, const std::string& context);
    // A task is waiting for the scan (or a running pass) to end.
    bool waiting() const noexcept { return state_->waiting.load(); }
    // A task waits or a pass runs.
    bool busy() const noexcept { return state_->waiting.load() || state_->running.load(); }

  private:
    struct State {
        std::atomic<bool> waiting{false};
        std::atomic<bool> running{false};
        std::atomic<bool> stopping{false};
        // Tasks not yet ended: each uses this object until its end, so the
        // destructor waits for them (a waiting one ends at its next poll).
        std::mutex m;
        std::condition_variable ended;
        int tasks = 0;
        // What the requests a waiting task covers asked for, under `m`;
        // taken by the task once it stops waiting.
        bool scope_all = false;
        std::set<std::string> scope_folders;
    };
    // The requested albums' pass; none to run when the requests named no folder.
    core::Status run_requested_pass(bool all, const std::vector<std::string>& folders,
                                    const std::string& reason);
    // A whole-catalog pass's candidates, their first tracks and the count of
    // albums still without artwork, as read from one engine while the
    // catalog's generation stood at `generation`: until a write raises it, a
    // pass reads them here and asks only the file system whether a folder
    // changed. A new engine (a catalog reset opens one) starts over.
    struct Candidates {
        std::weak_ptr<const void> engine;
        std::int64_t generation = 0;
        std::vector<std::int64_t> albums;
        std::vector<engine::artwork::AlbumFirstTrack> firsts;
        bool firsts_read = false;  // else none is known without local art
        std::uint32_t pending = 0;
    };
    std::optional<Candidates> remembered(const std::shared_ptr<const void>& engine,
                                         std::optional<std::int64_t> generation);
    void remember(Candidates c);
    // The pass's candidates (those among `album_ids`, when given) and their
    // first tracks; `memory` tells whether they were remembered.
    core::Result<Candidates> read_candidates(const std::shared_ptr<const void>& engine,
                                             const engine::db::LocalLibrary& lib,
                                             const std::optional<std::vector<std::int64_t>>& album_ids,
                                             std::optional<std::int64_t> generation, bool& memory);

    core::Runtime& runtime_;
    LocalCore& core_;
    ScanState& scan_;
    CatalogWriter& writer_;
    CatalogWritePath& write_path_;
    CatalogEvents& events_;
    LocalArtPassTimings t_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::mutex candidates_m_;
    std::optional<Candidates> candidates_;
};

}  // namespace velmora::library
