#pragma once
// Each library source's last walk, kept in its record of the sources file:
// when it was recorded, what it found ("indexed", "empty" or "stalled") and
// the source folder's modification time then. The boot catalog scan and the
// quiet-open pass skip a source whose completed walk is still current; the
// statistics and the health status count the confirmed-empty ones.
//
// Every operation reads and writes the whole file through the store, whose
// lock serialises each read and each write; any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "library/catalog/catalog_services.hpp"

namespace velmora::library {

struct SourceWalkResult {
    std::string source_id;
    std::string path;
    std::string status;
    std::int64_t files_found = 0;
};

// What a walk of `status` that found `files_found` files records (none:
// nothing is recorded).
std::optional<std::string> source_walk_outcome(std::string_view status, std::int64_t files_found,
                                               bool stalled);

// Whole seconds since the epoch (links followed); none when unreadable or
// before the epoch.
std::optional<std::int64_t> folder_mtime_secs(const std::filesystem::path& folder);
// The folder's time equals the recorded one, or cannot be read now.
bool folder_unchanged_since_walk(const LibrarySourceEntry& s);
// A reachable source whose "indexed" or "empty" walk is still current.
bool completed_walk_unchanged(const LibrarySourceEntry& s);
// Present files whose path lies below `path` (trailing "/" ignored; letter
// case and "%"/"_" taken literally). Blocking, on the caller's connection.
core::Result<std::int64_t> count_present_files_under(Database& conn, const std::string& path);
// A reachable source whose last walk was empty and whose folder is unchanged.
bool confirmed_empty_source(const LibrarySourceEntry& s);
// Reachable sources whose last walk was empty and whose folder is unchanged;
// an unreadable file counts none.
std::uint64_t count_confirmed_empty_sources(LibrarySourcesReader& sources);
// "Some(<v>)" / "None", as the walk lines print optional values.
std::string optional_debug(const std::optional<std::int64_t>& v);
std::string optional_debug(const std::optional<std::string>& v);

class SourceWalkState {
  public:
    explicit SourceWalkState(LibrarySourcesStore& store, const core::Clock& clock = core::default_clock())
        : store_(store), clock_(clock) {}

    // One walked source, from the scan run; a stalled walk passes "stalled",
    // 0 files and the flag.
    core::Status record_source_walk_outcome(const std::string& source_id, const std::string& walked_path,
                                            std::int64_t files_found, const std::string& status,
                                            bool stalled);
    // A batch: the file is read once and written once, when something changed.
    core::Status record_scan_walk_outcomes(const std::vector<SourceWalkResult>& results);
    // Forgets the source's walk (a rescan of that source).
    core::Status clear_source_walk_state(const std::string& source_id);

  private:
    LibrarySourcesStore& store_;
    const core::Clock& clock_;
};

}  // namespace velmora::library
