#pragma once
// Whether a library folder can have changed since its last quiet scan: a
// small fingerprint per folder (root time, present-file count, a digest over
// up to 32 sample files, when it was recorded) in library_meta under
// "scan_fingerprint:<folder id>", decided into unchanged / incremental
// (changed subtrees from the directory tree) / full walk. A quiet answer is
// only given once every present file's size and time still match its row
// (a tag rewritten in place moves no folder time): the folders of files
// that differ are walked. With every file compared, an incremental walk
// lists only the directories whose own entries can differ: those whose time
// moved, new ones, gone ones and those of files that differ. Runs on the
// caller's thread; file-system reads go through helper threads.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/db/local_library.hpp"
#include "engine/scanner/dir_tree.hpp"
#include "engine/scanner/scanner_timings.hpp"

namespace velmora::engine::scanner {

struct SourceFreshnessSnapshot {
    std::string root_modified_at;
    std::int64_t present_file_count = 0;
    std::string sample_digest;
    std::string recorded_at;
    bool operator==(const SourceFreshnessSnapshot&) const = default;
};

struct FreshnessOutcome {
    enum class Kind { Unchanged, FullWalk, Incremental };
    Kind kind = Kind::FullWalk;
    std::vector<std::filesystem::path> changed_subtrees;  // Incremental only
    // Incremental only: each listed directory's own entries are walked, none
    // below it. Given once every present file was compared with its row, so
    // that a file changed in place lists its folder.
    bool shallow = false;
};

std::string freshness_meta_key(std::int64_t folder_id);
std::string serialize_freshness(const SourceFreshnessSnapshot& s);
core::Result<SourceFreshnessSnapshot> parse_freshness(std::string_view json);

// File-system reads run on threads of `io`.
db::LibResult<FreshnessOutcome> check_source_freshness(const db::LocalLibrary& lib, const IoHelpers& io,
                                                       std::int64_t folder_id,
                                                       const std::filesystem::path& root,
                                                       const ScannerTimings& t = {},
                                                       const DirTreeReader& reader = read_capture_dir);
db::LibResult<std::optional<SourceFreshnessSnapshot>> load_freshness_snapshot(const db::LocalLibrary& lib,
                                                                              std::int64_t folder_id);
db::LibStatus store_freshness_snapshot(const db::LocalLibrary& lib, std::int64_t folder_id,
                                       const SourceFreshnessSnapshot& s);
db::LibResult<SourceFreshnessSnapshot> compute_freshness_snapshot(const db::LocalLibrary& lib,
                                                                  const IoHelpers& io, std::int64_t folder_id,
                                                                  const std::filesystem::path& root,
                                                                  const ScannerTimings& t = {});
db::LibResult<std::string> freshness_sample_digest(const db::LocalLibrary& lib, const IoHelpers& io,
                                                   std::int64_t folder_id, const std::filesystem::path& root,
                                                   const ScannerTimings& t = {});
db::LibResult<std::string> read_root_modified_at(const IoHelpers& io, const std::filesystem::path& root,
                                                 const ScannerTimings& t = {});
db::LibStatus refresh_freshness_snapshot(const db::LocalLibrary& lib, std::int64_t folder_id);
// `tree`: the directory tree as captured once the walk ended (none: it is
// captured here). A tree taken before the scan's last writes can only show
// more to walk next time, never hide a change made since the walk.
db::LibStatus commit_freshness_after_scan(const db::LocalLibrary& lib, const IoHelpers& io,
                                          std::int64_t folder_id, const std::filesystem::path& root,
                                          const ScannerTimings& t = {},
                                          std::optional<DirTreeSnapshot> tree = std::nullopt);
// The same after a scan that skipped the source's walk because its freshness
// showed it unchanged: its snapshot was refreshed then and the stored tree is
// the one its check compared with, so only a missing or empty tree is
// captured.
db::LibStatus commit_freshness_after_unchanged_scan(const db::LocalLibrary& lib, const IoHelpers& io,
                                                    std::int64_t folder_id, const std::filesystem::path& root,
                                                    const ScannerTimings& t = {});
db::LibResult<FreshnessOutcome> decide_from_dir_tree(const db::LocalLibrary& lib, const IoHelpers& io,
                                                     std::int64_t folder_id,
                                                     const std::filesystem::path& root,
                                                     const ScannerTimings& t = {},
                                                     const DirTreeReader& reader = read_capture_dir);

db::LibResult<std::int64_t> count_present_files(const db::LocalLibrary& lib, std::int64_t folder_id);
db::LibResult<std::int64_t> count_pending_read_tags(const db::LocalLibrary& lib, std::int64_t folder_id);
db::LibResult<std::int64_t> count_unmaterialized_present_files(const db::LocalLibrary& lib,
                                                               std::int64_t folder_id);

}  // namespace velmora::engine::scanner
