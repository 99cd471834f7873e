#pragma once
// The walk of one library folder (or of its changed subtrees): a depth-first
// pre-order stream of directories, files and errors. Every blocking call
// (listing, entry metadata, directory identity) runs on a helper thread with
// the walker's time-out, so a hung share costs one time-out per call, never
// the scan. Links are never followed, hidden names are skipped, and a
// directory reached twice (bind mounts, repeated subtrees) is entered once,
// by its (device, inode) identity; within a scan run too, when its walks
// share one RunWalkedDirs.
//
// One walker per pass, driven by the scan's thread only; it reads the cancel
// flag of the scan's progress (which outlives it) before each directory and
// each listed entry.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "engine/db/scan_skips.hpp"
#include "engine/scanner/io_helpers.hpp"
#include "engine/scanner/progress.hpp"

namespace velmora::engine::scanner {

enum class WalkErrorKind : std::uint8_t {
    DirListingTimedOut = 0,
    DirListingFailed = 1,
    EntryMetadataTimedOut = 2,
    EntryMetadataFailed = 3,
};

struct WalkEntry {
    enum class Kind { Dir, File, Error };
    Kind kind = Kind::Dir;
    std::filesystem::path path;
    // File; a Dir below the walk's starting points too (empty for those)
    std::string modified_at;
    std::uint64_t size_bytes = 0;
    // Error: its text (shown and stored as the detail), its code (what it
    // is classified by, see classify_probe_code) and its kind.
    std::string message;
    std::string code;
    WalkErrorKind error_kind = WalkErrorKind::DirListingFailed;
};

// The blocking bodies the walker runs on helper threads. Defaults are the
// real system calls; tests substitute a body that blocks like a dead share.
struct WalkIo {
    std::function<CodedIoResult<std::vector<std::string>>(const std::filesystem::path&, const std::string&)>
        read_dir = read_dir_body;
    std::function<CodedIoResult<EntryMetadata>(const std::filesystem::path&, const std::string&)>
        entry_metadata = entry_metadata_body;
    std::function<CodedIoResult<DirIdentity::Inode>(const std::filesystem::path&, const std::string&)>
        identity = dir_identity_body;
};

// A call that failed as the walk hands it on: the call's error, and whether
// the walk stopped waiting for it (its time-out) rather than the call
// answering with a failure of its own (which may be the system's time-out).
struct WalkFailure {
    core::Error error;
    bool unanswered = false;
};
template <class T>
using WalkAnswer = std::expected<T, WalkFailure>;

// The directories a scan run's walks entered, by (device, inode), with the
// path each was entered by: one that another source reaches by another path
// (a bind mount of the same files) is walked once in the run. The same path
// again (nested sources, a retried listing) is no second copy. Any thread.
class RunWalkedDirs {
  public:
    // False: the directory was entered by another path in this run.
    bool enter(const DirIdentity::Inode& id, const std::string& path);

  private:
    std::mutex m_;
    std::unordered_map<DirIdentity, std::string, DirIdentityHash> entered_;
};

// One directory's listing and metadata in flight on a helper thread.
struct DirBatch;

class FsWalk {
  public:
    static FsWalk for_root(const ScanProgress& progress, std::filesystem::path root,
                           std::chrono::nanoseconds io_timeout = std::chrono::seconds(60), WalkIo io = {});
    // `shallow`: the subtrees' own entries only, none of their subdirectories.
    static FsWalk for_subtrees(const ScanProgress& progress, std::filesystem::path root,
                               std::vector<std::filesystem::path> subtrees,
                               std::chrono::nanoseconds io_timeout = std::chrono::seconds(60), WalkIo io = {},
                               bool shallow = false);

    FsWalk(FsWalk&&) noexcept;
    FsWalk& operator=(FsWalk&&) noexcept;
    // Read-ahead listings still in flight are told to stop, and the walk's
    // helper threads are joined (see HelperThreads for the one exception).
    ~FsWalk();

    // The next entry; none when exhausted or cancelled (and ever after).
    std::optional<WalkEntry> next();
    // Directories the run's other walks entered are not entered again.
    void share_run_dirs(std::shared_ptr<RunWalkedDirs> dirs) { run_dirs_ = std::move(dirs); }
    // Every entry of the directories listed so far was handed out: the next
    // call lists another.
    bool between_listings() const noexcept { return ready_.empty(); }

  private:
    struct Pending {
        std::filesystem::path path;
        std::optional<DirIdentity> identity;
        // Its listing, started ahead while the caller handles earlier entries.
        std::shared_ptr<DirBatch> batch;
        // Its time as its parent's listing read it (empty for a starting point).
        std::string modified_at;
    };
    FsWalk() = default;
    DirIdentity identity_of(const std::filesystem::path& dir);
    void read_one(Pending dir);
    // Starts the listings of the next directories on the stack, a group at a
    // time, so that the walk seldom waits for a helper thread.
    void read_ahead();
    // One helper reading each batch's listing and its entries' metadata in
    // turn (skipping those taken meanwhile); false when none could be started.
    bool start_listings(std::vector<std::shared_ptr<DirBatch>> group);
    // The listing, and in `metas` its entries' metadata in listing order (a
    // hidden name's is a failure of its own code; shorter than the listing
    // when the scan is cancelled), read by one helper thread. The time-outs count from
    // this call, whenever the batch was started.
    WalkAnswer<std::vector<std::string>> list_and_read(std::shared_ptr<DirBatch> batch,
                                                       std::vector<WalkAnswer<EntryMetadata>>& metas);
    // Continues `out` (the answers so far) to the end of `entries`.
    std::vector<WalkAnswer<EntryMetadata>> read_metadata(const std::vector<std::string>& entries,
                                                         std::vector<WalkAnswer<EntryMetadata>> out);
    bool collect(DirBatch& batch, std::size_t from, std::size_t count,
                 std::vector<WalkAnswer<EntryMetadata>>& out);

    const ScanProgress* progress_ = nullptr;
    std::vector<Pending> stack_;
    std::deque<WalkEntry> ready_;
    std::optional<std::vector<std::string>> filter_;
    bool shallow_ = false;
    std::chrono::nanoseconds timeout_{std::chrono::seconds(60)};
    std::unordered_set<DirIdentity, DirIdentityHash> visited_;
    std::shared_ptr<RunWalkedDirs> run_dirs_;
    WalkIo io_;
    // The walk's own helper threads ("walk-io"), joined when the walk goes;
    // declared last so that they go first, after the batches are abandoned.
    std::unique_ptr<HelperThreads> helpers_;
};

inline std::optional<WalkEntry> fs_walk_dir(FsWalk& walk) {
    return walk.next();
}

// Category of a probe failure by its code: the system's or the runner's
// time-out, refused access, or (any other code, or none) unreadable.
db::ScanSkipCategory classify_probe_code(std::string_view code);

}  // namespace velmora::engine::scanner
