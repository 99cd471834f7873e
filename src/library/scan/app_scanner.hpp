#pragma once
// The desktop program's own folder scanner (`scan_library`): walks the page's
// library sources, keeps unchanged files out of metadata reading through the
// library index, reads the rest on a small pool and streams track records to
// the page in batches. It never touches the engine's catalog.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/deadline_runner.hpp"
#include "library/scan/app_scan_records.hpp"
#include "library/scan/library_index_db.hpp"
#include "library/scan/scan_source.hpp"

namespace velmora::library {

class CoverCache;

struct AppScannerTimings {
    std::chrono::milliseconds access_check_timeout{5000};
    std::size_t batch_size = 500;   // records per scan-batch event
    std::size_t index_chunk = 500;  // rows per index transaction
    std::size_t channel_capacity = 1000;
    std::uint32_t progress_every = 50;  // records between reading_metadata events
    unsigned max_threads = 8;
    LibraryIndexTimings index;
};

// Reachability of a source folder before and after its walk.
class SourceAccessCheck {
  public:
    virtual ~SourceAccessCheck() = default;
    virtual bool scan_access_check(const std::string& path) = 0;
};

// What the scan command asks of the signed-in account: without a token, or
// for a source whose cloud track count is unknown or 0, the source is scanned
// in full.
class ScanAccount {
  public:
    virtual ~ScanAccount() = default;
    virtual bool has_sign_in_token() = 0;
    virtual std::optional<std::uint64_t> cloud_track_count(const std::string& source_id) = 0;
};

// A source's access check through the deadline runner, bounded by the timeout.
class ThreadedAccessCheck final : public SourceAccessCheck {
  public:
    ThreadedAccessCheck(core::IoHelpers probes, std::chrono::milliseconds timeout)
        : probes_(std::move(probes)), timeout_(timeout) {}
    bool scan_access_check(const std::string& path) override;

  private:
    core::IoHelpers probes_;
    std::chrono::milliseconds timeout_;
};

struct AppScanResult {
    AppScanSummary summary;
    // Index keys of the walked files per source (offline sources left out).
    std::map<std::string, std::vector<std::string>> scanned_paths_by_source;
};

// Case-preserving index key: the path text without trailing '/'.
std::string index_key_for(const std::filesystem::path& path);

// Tags and audio facts of one file; the skeleton record when the tag reader
// rejects it; none when it cannot be read at all (or a DSD container fails).
struct FolderCoverFile {
    std::string path;
    std::optional<std::string> hash;
};
std::optional<TrackFileMetadata> read_track_metadata(const std::filesystem::path& path,
                                                     const std::optional<FolderCoverFile>& cover,
                                                     std::atomic<std::uint32_t>& metadata_failures,
                                                     CoverCache& covers);
// The cover-cache key of a folder cover image file, or none.
std::optional<std::string> cache_cover_image_file(const std::filesystem::path& file, CoverCache& covers);

class AppScanner {
  public:
    AppScanner(CoverCache& covers, SourceAccessCheck& access, ScanAccount& account,
               std::filesystem::path app_data_dir, AppScannerTimings timings = {});

    // The `scan_library` command body: older `paths` become sources with new ids.
    // Progress and batches go to `events` (every window's page, in the program).
    AppScanResult scan_library(std::optional<std::vector<ScanSource>> sources,
                               std::optional<std::vector<std::string>> paths, AppScanEvents& events);
    AppScanResult run_library_scanner(const std::vector<ScanSource>& sources, LibraryIndex* index,
                                      const std::set<std::string>& force_full_sources, AppScanEvents& events);
    // `cancel_scan`
    void cancel();

  private:
    struct RunState;
    void walk_source(RunState& run, const ScanSource& source, std::size_t source_index, LibraryIndex* index,
                     bool use_index);
    // One audio file the walk found: unchanged (by the index, when given) or
    // queued for metadata reading, and its index row kept.
    void note_audio_file(RunState& run, const ScanSource& source, std::size_t source_index,
                         LibraryIndex* index, const std::filesystem::path& p, std::int64_t mtime_ns,
                         std::int64_t size);
    AppScanResult run_metadata_extraction(RunState& run, const std::vector<ScanSource>& sources,
                                          LibraryIndex* index);
    // The metadata reading's progress after `received` records, with a
    // diagnostics line at each new tenth.
    static void report_read_progress(RunState& run, std::uint32_t received, std::size_t album_count,
                                     std::uint32_t& last_decile);
    // Stamps the run's index rows and writes them in chunks.
    void update_index(RunState& run, LibraryIndex& index) const;
    static void log_scan_end(const RunState& run, const AppScanSummary& summary, std::uint32_t emitted,
                             float duration, unsigned threads);
    static void emit_progress(RunState& run, const AppScanProgress& p);
    AppScanResult finish_without_extraction(RunState& run, bool incremental);

    CoverCache& covers_;
    SourceAccessCheck& access_;
    ScanAccount& account_;
    std::filesystem::path app_data_dir_;
    AppScannerTimings timings_;
    std::atomic<bool> cancel_flag_{false};
};

}  // namespace velmora::library
