#pragma once
// The desktop program's own folder scanner (`scan_library`): walks the page's
// library sources, keeps unchanged files out of metadata reading through the
// library index, reads the rest on a small pool and streams track records to
// the page in `scan-batch` events. It never touches the engine's catalog.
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

#include "commands/records_args.hpp"
#include "commands/records_scan.hpp"
#include "core/event_sink.hpp"
#include "library/scan/library_index_db.hpp"

namespace velmora::library {
class CoverCache;
}

namespace velmora::app {

struct AppScannerTimings {
    std::chrono::milliseconds access_check_timeout{5000};
    std::size_t batch_size = 500;   // records per scan-batch event
    std::size_t index_chunk = 500;  // rows per index transaction
    std::size_t channel_capacity = 1000;
    std::uint32_t progress_every = 50;  // records between reading_metadata events
    unsigned max_threads = 8;
    library::LibraryIndexTimings index;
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

// A source's access check on its own thread, bounded by the timeout.
class ThreadedAccessCheck final : public SourceAccessCheck {
  public:
    explicit ThreadedAccessCheck(std::chrono::milliseconds timeout) : timeout_(timeout) {}
    bool scan_access_check(const std::string& path) override;

  private:
    std::chrono::milliseconds timeout_;
};

struct ScanRunResult {
    commands::ScanSummary summary;
    // Index keys of the walked files per source (offline sources left out).
    std::map<std::string, std::vector<std::string>> scanned_paths_by_source;
};

// Case-preserving index key: the path text without trailing '/'.
std::string index_key_for(const std::filesystem::path& path);

// Tags and audio facts of one file; the skeleton record when the tag reader
// rejects it; none when it cannot be read at all (or a DSD container fails).
struct FolderCover {
    std::string path;
    std::optional<std::string> hash;
};
std::optional<commands::TrackFileMetadata> read_track_metadata(const std::filesystem::path& path,
                                                               const std::optional<FolderCover>& cover,
                                                               std::atomic<std::uint32_t>& metadata_failures,
                                                               library::CoverCache& covers);
// The cover-cache key of a folder cover image file, or none.
std::optional<std::string> cache_cover_image_file(const std::filesystem::path& file,
                                                  library::CoverCache& covers);

class AppScanner {
  public:
    AppScanner(library::CoverCache& covers, SourceAccessCheck& access, ScanAccount& account,
               std::filesystem::path app_data_dir, AppScannerTimings timings = {});

    // The `scan_library` command body: older `paths` become sources with new ids.
    // Progress and batches go to `events` (every window's page).
    ScanRunResult scan_library(std::optional<std::vector<commands::ScanSource>> sources,
                               std::optional<std::vector<std::string>> paths, core::EventSink& events);
    ScanRunResult run_library_scanner(const std::vector<commands::ScanSource>& sources,
                                      library::LibraryIndex* index,
                                      const std::set<std::string>& force_full_sources,
                                      core::EventSink& events);
    // `cancel_scan`
    void cancel();

  private:
    struct RunState;
    void walk_source(RunState& run, const commands::ScanSource& source, std::size_t source_index,
                     library::LibraryIndex* index, bool use_index);
    // One audio file the walk found: unchanged (by the index, when given) or
    // queued for metadata reading, and its index row kept.
    void note_audio_file(RunState& run, const commands::ScanSource& source, std::size_t source_index,
                         library::LibraryIndex* index, const std::filesystem::path& p, std::int64_t mtime_ns,
                         std::int64_t size);
    ScanRunResult run_metadata_extraction(RunState& run, const std::vector<commands::ScanSource>& sources,
                                          library::LibraryIndex* index);
    static void emit_progress(RunState& run, const commands::ScanProgress& p);
    ScanRunResult finish_without_extraction(RunState& run, bool incremental);

    library::CoverCache& covers_;
    SourceAccessCheck& access_;
    ScanAccount& account_;
    std::filesystem::path app_data_dir_;
    AppScannerTimings timings_;
    std::atomic<bool> cancel_flag_{false};
};

}  // namespace velmora::app
