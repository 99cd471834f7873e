#pragma once
// The hash_file job (BLAKE3 of a file's content into files.content_hash, so
// that content relink recognises a moved file) and small catalog operations
// the scan shares: recording an unchanged folder's run, a folder's root, and
// whether an album's artwork came from the files themselves.
//
// Hashing streams the file through BLAKE3 on a helper thread (flat memory),
// bounded by ScannerTimings::hash; connections are never held while reading.
#include <cstdint>
#include <optional>
#include <string>

#include "engine/db/local_library.hpp"
#include "engine/scanner/io_helpers.hpp"
#include "engine/scanner/scanner_timings.hpp"

namespace velmora::engine::scanner {

struct HashFileResult {
    std::int64_t file_id = 0;
    std::string path;
    std::string content_hash;
};

inline constexpr const char* kMissingHashJobFile = "<missing hash job file>";

// The file is read on a thread of `io`.
db::LibStatus run_hash_file_job(const db::LocalLibrary& lib, const IoHelpers& io,
                                std::optional<std::int64_t> file_id, std::optional<std::string> file_path,
                                const ScannerTimings& t = {});
db::LibResult<HashFileResult> run_hash_file_job_parallel(const db::LocalLibrary& lib, const IoHelpers& io,
                                                         std::optional<std::int64_t> file_id,
                                                         std::optional<std::string> file_path,
                                                         const ScannerTimings& t = {});
db::LibStatus persist_content_hash(db::Database& conn, std::int64_t file_id, const std::string& hash);
// 64 lower-case hex digits of the file's BLAKE3, or the Io error for the path.
db::LibResult<std::string> hash_file_content(const IoHelpers& io, const std::string& path,
                                             const ScannerTimings& t = {});

// The run of a source whose walk was skipped because its freshness showed
// it unchanged: complete, started and finished at once, nothing changed.
db::LibResult<db::ScanRunRecord> record_scan_run(const db::LocalLibrary& lib, std::int64_t folder_id,
                                                 std::int64_t present_count);
bool is_unchanged_source_run(const db::ScanRunRecord& r);
db::LibResult<std::optional<std::string>> folder_path(const db::LocalLibrary& lib, std::int64_t folder_id);
db::LibResult<bool> album_has_local_artwork(const db::LocalLibrary& lib, std::int64_t album_id);

}  // namespace velmora::engine::scanner
