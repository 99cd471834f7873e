#pragma once
// The app-side scanner's own store: one row per audio file it has seen (size,
// modification time, the run that last saw it), so a later scan can pass over
// unchanged files. Separate from the engine's catalog: library_index.db in the
// app-data folder, one connection (the engine's SQLite wrapper) per handle
// behind the handle's mutex.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/db/sqlite.hpp"

namespace velmora::library {

struct LibraryIndexTimings {
    std::chrono::milliseconds busy_timeout{15000};
};

struct FileIndexRow {
    std::string file_path;
    std::string source_id;
    std::int64_t mtime_ns = 0;
    std::int64_t size_bytes = 0;
    std::int64_t last_scanned_at = 0;
    std::string scan_run_id;

    bool operator==(const FileIndexRow&) const = default;
};

struct LibraryIndexError {
    enum class Kind { Sqlite, Io } kind = Kind::Sqlite;
    std::string text;
    int sqlite_code = 0;  // primary result code for database errors

    // "sqlite: ..." or "io: ..."
    std::string message() const;
    // Only a damaged file justifies throwing the remembered files away.
    bool is_corrupt() const noexcept;
};

template <class T>
using IndexResult = std::expected<T, LibraryIndexError>;

inline constexpr const char* kLibraryIndexFileName = "library_index.db";

class LibraryIndex {
  public:
    ~LibraryIndex();
    LibraryIndex(const LibraryIndex&) = delete;
    LibraryIndex& operator=(const LibraryIndex&) = delete;

    static IndexResult<std::unique_ptr<LibraryIndex>> open(const std::filesystem::path& folder,
                                                           LibraryIndexTimings timings = {});
    // Recreates the file only when it is damaged; a busy or unopenable index
    // gives none and the caller scans without it.
    static std::unique_ptr<LibraryIndex> open_or_recover(const std::filesystem::path& folder,
                                                         LibraryIndexTimings timings = {});

    IndexResult<void> upsert_batch(std::span<const FileIndexRow> rows);
    IndexResult<std::optional<FileIndexRow>> lookup(const std::string& file_path);
    IndexResult<void> mark_seen(const std::string& scan_run_id, std::span<const std::string> paths);

    const std::filesystem::path& path() const noexcept { return path_; }

  private:
    LibraryIndex(std::filesystem::path path, std::unique_ptr<engine::db::Database> db);
    IndexResult<void> migrate();

    // One transaction over `count` runs of `sql` (a cached statement), each
    // with the parameters `params` gives for its index.
    IndexResult<void> write_batch(
        const char* sql, std::size_t count,
        const std::function<std::vector<engine::db::SqlValue>(std::size_t)>& params);

    std::filesystem::path path_;
    std::mutex m_;
    std::unique_ptr<engine::db::Database> db_;
};

}  // namespace velmora::library
