#pragma once
// Walk preparation: the fixed skip rules for each walked file, the per-file
// preparation (resolved path, size and time, relative path, canonical
// extension, optional content hash, the choice of the file whose artwork is
// probed), the pending batch, and the deferral of directories whose listing
// timed out. Runs on the scan's thread; a preparation that reads the file
// (content hash) or resolves its path runs on a helper thread with a time-out.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/guarded.hpp"
#include "engine/db/local_library.hpp"
#include "engine/db/scan_registry.hpp"
#include "engine/scanner/changed_folders.hpp"
#include "engine/scanner/file_status.hpp"
#include "engine/scanner/folder_times.hpp"
#include "engine/scanner/io_helpers.hpp"
#include "engine/scanner/new_path_relinker.hpp"
#include "engine/scanner/pacing.hpp"
#include "engine/scanner/progress.hpp"
#include "engine/scanner/scanner_timings.hpp"
#include "engine/scanner/stall_signals.hpp"
#include "engine/scanner/walk_types.hpp"

namespace velmora::engine::scanner {

// A picture found for a file (embedded or beside it).
struct Picture {
    std::string source;
    std::string mime_type;
    std::vector<std::uint8_t> data;
};

// What the artwork subsystem lends the walk-time probe. The walk only
// decides which file of an album folder is probed and hands that probe to
// the file's tag read, which takes the embedded picture from its own open of
// the file, else the folder's sidecar cover. Without hooks no picture is
// found and no file is probed for artwork.
struct WalkArtworkHooks {
    // The first sidecar cover candidate beside the file (the key of the probe cache).
    std::function<std::optional<std::string>(const std::filesystem::path&)> first_sidecar_candidate;
    std::function<db::LibResult<std::optional<Picture>>(const std::filesystem::path&)> read_embedded_artwork;
    std::function<db::LibResult<std::optional<Picture>>(const std::filesystem::path&)> harvest_sidecar_covers;
    // Hashes the picture, finds its artwork row, writes the thumbnail.
    std::function<std::optional<WalkArtworkProbe>(const db::LocalLibrary&, const Picture&)>
        probe_artwork_picture;
    // The tag read takes its file's embedded pictures up to this many bytes
    // each, and keeps the first that this brings under the harvest cap.
    std::size_t embedded_picture_cap = 0;
    std::function<std::optional<Picture>(std::vector<Picture>)> fit_embedded_pictures;
    // Called after a handed tag read that parsed the file's pictures and
    // found none that fits, with the file's status from the read's own open
    // (taken before the read parsed a byte): the later artwork probes then
    // take the file (and, with no sidecar cover either, its folders) as
    // probed while it stays unchanged.
    std::function<void(const std::filesystem::path&, const FileStatus&)> remember_missing_art;
};

// The extract-artwork job's guarded read: the embedded picture, else the
// sidecar cover, on one helper thread; none when neither exists.
IoResult<std::optional<Picture>> artwork_io_read(const IoHelpers& io, const WalkArtworkHooks& hooks,
                                                 const std::filesystem::path& file, IoTimeout timeout);

// Sidecar covers already credited or known to be on an album with art: a
// file beside one is not probed again; and the files (by absolute path)
// whose probe a walk handed to their tag read. One per scan, owned by the
// scan run and shared with its walks and its tag reads.
class WalkArtProbeCache {
  public:
    bool contains(const std::string& key) const;
    void add(const std::string& key);
    void hand_to_tag_read(const std::string& absolute_path);
    bool handed_to_tag_read(const std::string& absolute_path) const;

  private:
    mutable core::Guarded<std::set<std::string>> keys_;
    mutable core::Guarded<std::unordered_set<std::string>> handed_;
};

// `cache`: none: every file is asked about its album's art.
void credit_sidecar_cover(const WalkArtworkHooks& hooks, WalkArtProbeCache* cache,
                          const std::filesystem::path& file);
db::LibResult<bool> should_probe_walk_artwork(const WalkArtworkHooks& hooks, WalkArtProbeCache* cache,
                                              const db::LocalLibrary& lib, const std::filesystem::path& file);

std::string canonical_audio_extension(std::string_view ext);
using db::is_double_extension_artifact;
using db::is_double_extension_artifact_name;

// `artwork`: the walk's artwork hooks (none: no artwork probe); a probe is
// handed to the file's tag read through `art_cache` (none: no probe).
db::LibResult<PreparedScanFile> prepare_scan_file(const db::LocalLibrary& lib, const IoHelpers& io,
                                                  const std::filesystem::path& root,
                                                  const std::filesystem::path& file,
                                                  std::optional<WalkFileMeta> meta, ScanMode mode,
                                                  const ScannerTimings& t = {},
                                                  const WalkArtworkHooks* artwork = nullptr,
                                                  WalkArtProbeCache* art_cache = nullptr);
// The same; `file` is taken over (as the prepared file's path) only when the
// preparation succeeds, so a caller still has it to report a failure.
db::LibResult<PreparedScanFile> prepare_scan_file(const db::LocalLibrary& lib, const IoHelpers& io,
                                                  const std::filesystem::path& root,
                                                  std::filesystem::path&& file,
                                                  std::optional<WalkFileMeta> meta, ScanMode mode,
                                                  const ScannerTimings& t = {},
                                                  const WalkArtworkHooks* artwork = nullptr,
                                                  WalkArtProbeCache* art_cache = nullptr);

// Everything one folder walk threads through preparation and apply.
class WalkCheckpointer;
class WalkApplier;

struct WalkContext {
    db::LocalLibrary lib;
    // The scan's progress, lent by its owner for the walk's duration.
    ScanProgress& progress;
    // Where the walk's blocking calls other than the listing run.
    IoHelpers helpers;
    std::filesystem::path root;
    std::int64_t folder_id = 0;
    std::int64_t scan_run_id = 0;
    ScanMode scan_mode = 0;
    ScanRunCounts counts;
    SeenPathKeys seen_path_keys;
    PendingBatch batch;
    WalkBatchState batch_state{100};
    std::vector<std::filesystem::path> retry_dirs;
    ScannerTimings timings;
    // The library's interactive-read pacing: the batch cap and the pause between batches.
    const ScanPacing* pacing = &unpaced();
    // None: a new path is only matched by size and time.
    const NewPathRelinker* relinker = nullptr;
    // Lent by the artwork subsystem for this walk (none: no artwork probe).
    const WalkArtworkHooks* artwork = nullptr;
    // The scan run's probe cache (none: no probe).
    std::shared_ptr<WalkArtProbeCache> art_cache;
    // The scan owner's finalize heartbeat, beaten at every committed chunk (none: not recorded).
    std::shared_ptr<FinalizeHeartbeat> heartbeat;
    // The folders of files this walk added, changed or queued work for (none: not recorded).
    std::shared_ptr<ChangedFolders> changed_folders;
    // Only the listed directories' own entries are walked, none below them.
    bool shallow = false;
    // Hashes of (size, modified_at) of the folder's rows, read when the walk
    // first meets a new path: a miss rules a relink out, a hit is confirmed in SQL.
    std::optional<std::unordered_set<std::uint64_t>> relink_candidates;
    // Of the same rows, those the walk has not found at a walked path, counted
    // by size: a new path is only offered to a relink while one of them has
    // its size. A row found at a walked path is that file's, not one a new
    // path may have moved from; without this a folder of same-sized files
    // looked at every one of them for every new path.
    std::unordered_map<std::int64_t, std::int64_t> unseen_sizes;
    // Rows found at a walked path or written by this walk.
    std::unordered_set<std::int64_t> seen_rows;
    // Move detection: paths of present rows that a new file may have been
    // moved from, checked (entry metadata, links not followed) on a helper
    // thread while the walk holds no write lock (a chunk that finds such
    // paths lets go of it first); only those known gone may be relinked.
    // Tests substitute a check that hangs like a dead share.
    std::function<CodedIoResult<EntryMetadata>(const std::filesystem::path&, const std::string&)> move_check =
        entry_metadata_body;
    std::unordered_set<std::string> move_checked;
    std::unordered_set<std::string> moved_away;
    // Runs the walk's checkpoints aside (none: on the write connection, in line).
    WalkCheckpointer* checkpointer = nullptr;
    // Writes full batches on a thread of its own (none: the walk writes them).
    WalkApplier* applier = nullptr;
    // The folder whose files are being prepared, and the recorded folder
    // times the writes compare with (used by the writes alone).
    WalkedFolder walked_folder;
    // That folder's audio files: those the scan reads, and those of a
    // format it does not read.
    std::uint64_t folder_read = 0, folder_unread = 0;
    RecordedFolderTimes folder_times;
};

// One walked file: skipped, failed (recorded) or queued; a full batch is
// applied. Fails only when that apply fails.
db::LibStatus walk_prepare(WalkContext& ctx, std::filesystem::path file, std::optional<WalkFileMeta> meta);
void defer_timed_out_dir(WalkContext& ctx, const std::filesystem::path& dir, std::string_view error);

}  // namespace velmora::engine::scanner
