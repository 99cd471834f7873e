#pragma once
// LocalLibrary: the library engine's handle on the catalog. Cheap to copy;
// every copy shares one state (configuration, playback controller, the write
// connection and the read connection, each behind its own mutex, and the
// read-only flag) that lives until the last copy goes. Any thread may hold a
// copy; the two connection mutexes serialise all use of each connection.
// Code that holds both takes the write connection first.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "engine/db/connection.hpp"
#include "engine/db/library_error.hpp"
#include "engine/db/lock_liveness.hpp"
#include "engine/db/migrate.hpp"
#include "engine/db/playback.hpp"
#include "engine/db/post_scan_passes.hpp"

namespace velmora::engine::db {

class WalCheckpointer;

struct LibraryTimings {
    std::chrono::milliseconds migration_heartbeat{30'000};
    LockTimings locks;
    ConnectionTimings connections;
    // Stale running jobs: how long to try for the write connection.
    std::chrono::milliseconds stale_jobs_write_wait{60'000};
    std::chrono::milliseconds stale_jobs_write_slice{50};
};

struct LibraryConfig {
    std::filesystem::path db_path;
    std::filesystem::path artwork_dir;
    std::filesystem::path thumbs_dir;
    std::filesystem::path cover_cache_dir;
    std::uint32_t default_scan_workers = 4;
    LibraryTimings timings;

    // The service's layout under the support directory.
    static LibraryConfig for_support_dir(const std::filesystem::path& support);
};

// "<support>/local-core/velmora-local.sqlite".
std::filesystem::path local_core_db_path();

struct FolderRecord {
    std::int64_t id = 0;
    std::string path;
    std::optional<std::string> label;
    bool enabled = true;
    std::string created_at;
    std::string updated_at;
};

struct ScanRunRecord {
    std::int64_t id = 0;
    std::int64_t folder_id = 0;
    std::string started_at;
    std::optional<std::string> finished_at;
    std::string status;
    std::int64_t files_found = 0, files_added = 0, files_updated = 0, files_skipped = 0, files_failed = 0,
                 files_removed = 0, dirs_skipped = 0;
};

struct AlbumBrowseRow {
    std::int64_t id = 0;
    std::string title;
    std::string sort_title;
    std::optional<std::int64_t> album_artist_id;
    std::optional<std::string> artist_name;
    std::optional<std::int64_t> year;
    std::optional<std::string> date;
    std::optional<std::int64_t> disc_count;
    std::optional<std::int64_t> track_count;
    std::optional<std::int64_t> artwork_id;
    std::optional<std::string> artwork_url;  // "/artwork/<id>"
};

// What other subsystems give the catalog when it is opened: the post-scan
// repair passes and the services coded migrations call.
struct LibraryServices {
    PostScanPasses passes;
    MigrationServices migrations;
};

class LocalLibrary {
  public:
    // Full open: migration lock, run record, write connection, migrations
    // (with heartbeat), read connection. Blocks.
    static LibResult<LocalLibrary> create(LibraryConfig config, LibraryServices services = {});
    // Degraded open without migrations; writes fail in SQLite. `unchanging`:
    // the file's disk takes no write (see open_unchanging_read_connection).
    static LibResult<LocalLibrary> open_read_only(LibraryConfig config, LibraryServices services = {},
                                                  bool unchanging = false);

    const LibraryConfig& config() const noexcept;
    bool read_only() const noexcept;
    PlaybackController& playback() const noexcept;
    // The post-scan passes given at open.
    const PostScanPasses& passes() const noexcept;

    ReadConnGuard read_conn() const;
    WriteConnGuard write_conn(std::source_location loc = std::source_location::current()) const;
    std::optional<WriteConnGuard> try_write_conn_bounded(
        std::chrono::nanoseconds timeout, std::source_location loc = std::source_location::current()) const;
    // The same without the busy warning on time-out, for callers that retry
    // in short slices and report the whole wait themselves.
    std::optional<WriteConnGuard> try_write_conn_bounded_quiet(
        std::chrono::nanoseconds timeout, std::source_location loc = std::source_location::current()) const;
    // How long the write connection's guards have held it, summed.
    std::chrono::nanoseconds write_held() const noexcept;
    // The longest single hold of the write connection since the last restart.
    std::chrono::milliseconds longest_write_hold() const noexcept;
    void restart_longest_write_hold() const noexcept;
    // The write connection's log checkpointer (none when opened read-only).
    const WalCheckpointer* log_checkpointer() const noexcept;

    // Folder rows and queries.
    LibResult<FolderRecord> add_folder(const std::filesystem::path& path,
                                       std::optional<std::string> label) const;
    LibResult<FolderRecord> get_folder(std::int64_t id) const;
    LibResult<std::vector<FolderRecord>> list_folders() const;
    LibResult<std::uint64_t> disable_missing_folders() const;
    LibResult<std::uint64_t> reenable_available_folders() const;
    LibResult<std::optional<ScanRunRecord>> scan_run(std::optional<std::int64_t> id) const;
    LibResult<std::optional<ScanRunRecord>> latest_scan_run(std::int64_t folder_id) const;
    LibResult<std::vector<AlbumBrowseRow>> album_browse_page(std::uint64_t limit, std::uint64_t offset) const;

    // Post-scan repair passes (post_scan_passes.hpp), each returning the
    // given pass's result unchanged. Those given the write connection run
    // under the write lock; the others take their connections themselves. An
    // empty scope returns 0 at once; a pass not registered fails.
    LibResult<ArtworkSourceCounts> artwork_source_counts() const;
    LibResult<FileDedupeReport> dedupe_files() const;
    LibResult<AlbumDedupeReport> dedupe_albums() const;
    LibResult<SplitRowRepairReport> repair_split_album_artwork() const;
    LibResult<std::uint32_t> detect_compilations() const;
    // Over the albums of the scope only, when that pass is given.
    LibResult<std::uint32_t> detect_compilations(const AlbumScope& scope) const;
    LibResult<std::uint32_t> split_albums_by_disc(const AlbumScope& scope) const;
    LibResult<std::uint32_t> normalize_aiff_extensions() const;
    LibResult<CoverUrlRepairReport> clear_stale_cover_urls(const AlbumScope& scope) const;
    LibResult<PostPathRepairReport> run_post_path_repair_artwork_pass(
        const std::function<bool()>& reads_press = {}, const AlbumScope& scope = std::nullopt) const;
    LibResult<std::uint32_t> repair_va_misfiled_albums(const AlbumScope& scope) const;

    struct State;

  private:
    std::optional<WriteConnGuard> try_write_conn_bounded_impl(std::chrono::nanoseconds timeout,
                                                              const std::source_location& loc,
                                                              bool log) const;
    explicit LocalLibrary(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

LibResult<std::vector<std::int64_t>> album_ids_for_folders(const LocalLibrary& lib,
                                                           const std::vector<std::int64_t>& folder_ids);

// The absolute path to use for a library folder: canonical when it can be
// reached, else the given path when it exists; an I/O error otherwise.
LibResult<std::filesystem::path> resolve_folder_root(const std::filesystem::path& path);

// Current UTC time (the process clock, core::default_clock()) as RFC 3339
// with "+00:00" and 0, 3, 6 or 9 fraction digits.
std::string now_timestamp_text();
std::string timestamp_text(std::chrono::system_clock::time_point t);

}  // namespace velmora::engine::db
