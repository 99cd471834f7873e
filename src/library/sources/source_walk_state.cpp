/*
 * Turns the end of a source walk into an outcome in the source's record, and later judges from
 * that record whether the walk still stands. The recording methods work out the outcome first and
 * go to the store only when there may be something to write; the callback they pass edits the
 * loaded list and returns whether it changed. The predicates need only a record and compare the
 * folder's time now with the recorded one.
 */
#include "library/sources/source_walk_state.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/time_format.hpp"
#include "library/read/path_range.hpp"

namespace velmora::library {

namespace {
constexpr const char* kTarget = "velmora_connector_core::local_library::source_walk_state";

// Only these two values rule a source out; any other status counts as reachable.
bool reachable(const LibrarySourceEntry& s) {
    return s.status != "offline" && s.status != "unmounted";
}

// The pointer leads into the caller's list, so use it only inside the update callback. Null means
// no record has the id, which the callers treat as nothing to change.
LibrarySourceEntry* find_source(std::vector<LibrarySourceEntry>& list, const std::string& id) {
    auto it = std::ranges::find(list, id, &LibrarySourceEntry::id);
    return it == list.end() ? nullptr : &*it;
}

// Applies one outcome to its record; false when outcome and folder time are
// what the record already holds (nothing to write).
bool apply_outcome(LibrarySourceEntry& s, const std::string& walked_path, const std::string& outcome,
                   std::int64_t files_found, const core::Clock& clock, std::string_view line) {
    // An empty walked path keeps the stored one. The path is set before the time is read, so the
    // time belongs to the folder that was walked.
    if (!walked_path.empty() && walked_path != s.path) s.path = walked_path;
    const auto mtime = folder_mtime_secs(s.path);
    // A repeat of the same outcome at the same folder time leaves last_walk_at as it was. Two
    // unreadable times also compare equal.
    if (s.last_walk_outcome == outcome && s.last_walk_folder_mtime == mtime) return false;
    VLOG_INFO(kTarget, "[source-walk] {} outcome={} source_id={} files_found={} mtime={}", line, outcome,
              s.id, files_found, optional_debug(mtime));
    s.last_walk_at = core::format_rfc3339(clock.now(), false);
    s.last_walk_outcome = outcome;
    // May store none when the folder cannot be read; folder_unchanged_since_walk then answers
    // false, so the walk is not taken as current.
    s.last_walk_folder_mtime = mtime;
    return true;
}
}  // namespace

std::string optional_debug(const std::optional<std::int64_t>& v) {
    return v ? fmt::format("Some({})", *v) : "None";
}
std::string optional_debug(const std::optional<std::string>& v) {
    return v ? fmt::format("Some(\"{}\")", *v) : "None";
}

std::optional<std::string> source_walk_outcome(std::string_view status, std::int64_t files_found,
                                               bool stalled) {
    // Tested first, so a stall overrides a "complete" status.
    if (stalled || status == "stalled") return "stalled";
    if (status == "complete") return files_found <= 0 ? "empty" : "indexed";
    // A cancelled walk with 12 files is "indexed"; with 0 files it records nothing, because a walk
    // cut short cannot show that the folder is empty.
    if (status == "cancelled" && files_found >= 1) return "indexed";
    return std::nullopt;
}

std::optional<std::int64_t> folder_mtime_secs(const std::filesystem::path& folder) {
    struct stat sb {};
    if (::stat(folder.c_str(), &sb) != 0 || sb.st_mtim.tv_sec < 0) return std::nullopt;
    return static_cast<std::int64_t>(sb.st_mtim.tv_sec);
}

bool folder_unchanged_since_walk(const LibrarySourceEntry& s) {
    if (!s.last_walk_folder_mtime) return false;
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::canonical(s.path, ec);
    if (ec) folder = s.path;
    const auto now = folder_mtime_secs(folder);
    // Equality, not order: a folder time older than the recorded one is a change too.
    return !now || *now == *s.last_walk_folder_mtime;
}

bool completed_walk_unchanged(const LibrarySourceEntry& s) {
    if (!reachable(s)) return false;
    // A "stalled" walk, or a record without an outcome, is never current.
    if (s.last_walk_outcome != "indexed" && s.last_walk_outcome != "empty") return false;
    return folder_unchanged_since_walk(s);
}

core::Result<std::int64_t> count_present_files_under(Database& conn, const std::string& path) {
    // A path range rather than LIKE: paths keep their letter case and "%" or
    // "_" in a folder name are plain characters.
    const SubtreeRange range = subtree_range(path);
    auto n = conn.query_int(
        "SELECT COUNT(*)\n         FROM files\n         WHERE status = 'present' AND absolute_path >= ?1 AND "
        "absolute_path < ?2",
        {range.low, range.high});
    if (!n) return core::fail(fmt::format("count source files failed for {}: {}", path, n.error().message));
    return *n;
}

bool confirmed_empty_source(const LibrarySourceEntry& s) {
    // The folder is looked up last, only for a reachable source recorded as empty.
    return reachable(s) && s.last_walk_outcome == "empty" && folder_unchanged_since_walk(s);
}

std::uint64_t count_confirmed_empty_sources(LibrarySourcesReader& sources) {
    auto list = sources.load_library_sources();
    if (!list) return 0;
    return static_cast<std::uint64_t>(std::ranges::count_if(*list, confirmed_empty_source));
}

core::Status SourceWalkState::record_source_walk_outcome(const std::string& source_id,
                                                         const std::string& walked_path,
                                                         std::int64_t files_found, const std::string& status,
                                                         bool stalled) {
    const auto outcome = source_walk_outcome(status, files_found, stalled);
    if (!outcome) return {};
    return store_.update("record_source_walk_outcome", [&](std::vector<LibrarySourceEntry>& list) {
        auto* s = find_source(list, source_id);
        // A source no longer in the list gives false, not an error.
        return s && apply_outcome(*s, walked_path, *outcome, files_found, clock_, "recorded");
    });
}

core::Status SourceWalkState::record_scan_walk_outcomes(const std::vector<SourceWalkResult>& results) {
    if (results.empty()) return {};
    return store_.update("record_scan_walk_outcomes", [&](std::vector<LibrarySourceEntry>& list) {
        bool changed = false;
        for (const auto& r : results) {
            const auto outcome = source_walk_outcome(r.status, r.files_found, false);
            if (!outcome) continue;
            auto* s = find_source(list, r.source_id);
            if (!s) continue;
            // apply_outcome stands left of the || so that it runs for each result; the other way
            // round, the first change would skip the rest.
            changed = apply_outcome(*s, r.path, *outcome, r.files_found, clock_, "batch recorded") || changed;
        }
        return changed;
    });
}

core::Status SourceWalkState::clear_source_walk_state(const std::string& source_id) {
    return store_.update("clear_source_walk_state", [&](std::vector<LibrarySourceEntry>& list) {
        auto* s = find_source(list, source_id);
        if (!s) return false;
        // The three fields go together: with no outcome and no folder time, neither
        // completed_walk_unchanged nor confirmed_empty_source can hold.
        s->last_walk_at.reset();
        s->last_walk_outcome.reset();
        s->last_walk_folder_mtime.reset();
        return true;
    });
}

}  // namespace velmora::library
