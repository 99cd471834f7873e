// The page's library sources: list, add one or many (a folder of many
// sibling folders becomes one source), remove (its catalog rows first),
// clear a source's catalog rows, and replace the whole set of folders.
// Every change reads, edits and writes the sources file under the file's
// one lock of this process.
#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "app/desktop_library.hpp"
#include "app/library_command_log.hpp"
#include "app/library_maintenance.hpp"
#include "app/library_sources_file.hpp"
#include "commands/records_sources.hpp"
#include "core/hash.hpp"
#include "core/log.hpp"
#include "engine/db/catalog_additions.hpp"
#include "engine/db/schema_probe.hpp"
#include "library/maintenance/cleanup.hpp"
#include "library/sources/library_path_util.hpp"
#include "library/sources/source_entry.hpp"
#include "shell/app_state_lock.hpp"

namespace velmora::app {

namespace fs = std::filesystem;
using library::LibrarySourceEntry;

namespace {
constexpr const char* kPathsTarget = "velmora_connector_core::set_library_paths";

core::Json source_json(const LibrarySourceEntry& e) {
    return core::Json(source_record(e).to_json());
}

// Another listed source holds this one's folder: its rows are that
// source's too, and stay.
bool covered_by_another(const std::vector<LibrarySourceEntry>& list, const LibrarySourceEntry& source) {
    // The id test keeps a source from covering itself. With /music and /music/jazz both listed,
    // the second is covered and the first is not. Two entries with different ids and the same path
    // cover each other.
    return std::any_of(list.begin(), list.end(), [&](const LibrarySourceEntry& e) {
        return e.id != source.id && library::library_path_is_or_under(source.path, e.path);
    });
}

// A folder inside another listed folder is walked with it: it is no source
// of its own (the first of equal folders stays).
void collapse_nested(std::vector<LibrarySourceEntry>& next, std::vector<std::string>& paths) {
    // next and paths run in parallel, so both lose the same index. After an erase i stays put,
    // because the following entry has moved into its place. For /a/b, /a, /a: /a/b goes at i = 0,
    // the first /a stays since its equal comes later, and the second goes at i = 1 because j = 0
    // is before it.
    for (std::size_t i = 0; i < next.size();) {
        bool inside = false;
        for (std::size_t j = 0; j < next.size() && !inside; ++j)
            inside = j != i && library::library_path_is_or_under(next[i].path, next[j].path) &&
                     (next[i].path != next[j].path || j < i);
        if (inside) {
            VLOG_INFO(kPathsTarget, "[set_library_paths] \"{}\" lies in another listed folder", next[i].path);
            next.erase(next.begin() + static_cast<std::ptrdiff_t>(i));
            paths.erase(paths.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
}

core::Json outcome_json(const library::SourceEntryOutcome& o) {
    // A missing scan path is sent as an explicit null, so the key is there in each reply.
    return core::Json{{"reused", o.reused},
                      {"scan_path", o.scan_path ? core::Json(*o.scan_path) : core::Json(nullptr)},
                      {"source", source_json(o.source)},
                      {"success", o.success}};
}
}  // namespace

core::Json LibraryMaintenance::list_sources() {
    LibraryCommandRun run("local_library_list_sources");
    auto list = sources_.load_library_sources();
    core::Json views = core::Json::array();
    // An unreadable list gives the page an empty array rather than an error, and an entry without
    // a stored status is shown as online.
    if (list)
        for (const auto& e : *list)
            views.push_back(core::Json{{"id", e.id},
                                       {"label", e.label},
                                       {"machineId", nullptr},
                                       {"path", e.path},
                                       {"sourceType", "local"},
                                       {"status", e.status.empty() ? std::string("online") : e.status}});
    core::Result<core::Json> out = core::Json{{"sources", std::move(views)}, {"success", true}};
    return *run.finish(std::move(out));
}

core::Result<core::Json> LibraryMaintenance::add_source(const commands::LocalLibrarySourceMutation& input) {
    LibraryCommandRun run("local_library_add_source");
    auto body = [&]() -> core::Result<core::Json> {
        // Starts as a failure, so an edit that never ran can't pass for an added source.
        core::Result<library::SourceEntryOutcome> outcome = core::fail("library sources not read");
        auto st = sources_.update("local_library_add_source", [&](std::vector<LibrarySourceEntry>& list) {
            outcome = library::add_library_source_entry(list, {input.path, input.id, input.label});
            // Answers whether the list changed: a source that was already there is reused and
            // gives nothing new to write.
            return outcome && !outcome->reused;
        });
        // Two failures are kept apart: st speaks for the sources file, outcome for the entry
        // itself.
        if (!st) return std::unexpected(st.error());
        if (!outcome) return std::unexpected(outcome.error());
        return outcome_json(*outcome);
    };
    return run.finish(body());
}

core::Result<core::Json> LibraryMaintenance::add_sources(const commands::LocalLibraryAddSourcesInput& input) {
    LibraryCommandRun run("local_library_add_sources");
    VLOG_INFO(kLibraryCommandsTarget, "[Scan] local_library_add_sources payload count={}",
              input.sources.size());
    auto body = [&]() -> core::Result<core::Json> {
        std::vector<std::string> paths;
        for (const auto& m : input.sources) paths.push_back(m.path);
        core::Json results = core::Json::array();
        // Starts as success and carries a refusal out of the callback, whose bool can only say
        // whether to write.
        core::Status added;
        auto st = sources_.update("local_library_add_sources", [&](std::vector<LibrarySourceEntry>& list) {
            // Runs before any entry is added, so the loop sees folders as they will be stored and
            // not as they were sent.
            auto collapsed = library::collapse_folder_of_folders(paths);
            if (!collapsed) {
                added = std::unexpected(collapsed.error());
                return false;
            }
            bool changed = false;
            for (const auto& p : *collapsed) {
                auto outcome = library::add_library_source_entry(list, {p});
                if (!outcome) {
                    // One refused path ends the whole call: no change is reported, and the results
                    // gathered for earlier paths are not returned.
                    added = std::unexpected(outcome.error());
                    return false;
                }
                // One new source is enough to need a write: reused, new, reused ends as true.
                changed = changed || !outcome->reused;
                results.push_back(outcome_json(*outcome));
            }
            return changed;
        });
        if (!st) return std::unexpected(st.error());
        if (!added) return std::unexpected(added.error());
        // Counts stored entries, not sent paths: if three sibling folders collapse into their
        // parent, the count is 1. It is taken before results is moved into the reply.
        const auto count = results.size();
        return core::Json{{"count", count}, {"results", std::move(results)}, {"success", true}};
    };
    return run.finish(body());
}

core::Result<core::Json> LibraryMaintenance::remove_source(const std::string& id) {
    LibraryCommandRun run("local_library_remove_source");
    // A scan walking the source goes on writing its rows after the clear:
    // the fence tells whoever finishes last to clear them.
    std::optional<std::string> path;
    // Has to be read while the source is still listed. It stays unset for an unknown id or a
    // folder that another source covers, and then the late clear below is skipped, so the other
    // source keeps its rows.
    if (auto list = sources_.load_library_sources())
        for (const auto& e : *list)
            if (e.id == id && !covered_by_another(*list, e)) path = e.path;
    auto& fence = library_.source_removals();
    // Begins before the first clear, so that a scan writing during the clear or the list edit
    // falls inside the removal.
    fence.begin_removal(id);
    // Its destructor runs on each way out, after the sources file has been edited. It holds
    // references to path and the fence, so it must stay declared after them.
    struct EndRemoval {
        library::SourceRemovals& fence;
        const std::string& id;
        const std::optional<std::string>& path;
        LibraryMaintenance& owner;
        // With no scan going (a scan's end or release does it), its rows go
        // again and its folder row with them.
        ~EndRemoval() {
            // Called outside the path test, so the removal is closed even when there is nothing to
            // clear. The rows are cleared here if the fence asks for it, or if no scan has claimed
            // the source and no scan command is in flight.
            const bool again = fence.end_removal(id);
            if (path &&
                (again || (!fence.claimed_by_scan(id) && !owner.library_.scan().scan_command_in_flight())))
                owner.clear_removed_source_rows(id, *path);
        }
    } end_removal{fence, id, path, *this};
    // Comes before the list edit because clear_source looks the source up by id and would no
    // longer find it afterwards. A failed clear is logged and the removal goes on.
    if (auto cleared = clear_source(id); !cleared)
        VLOG_WARN(kLibraryCommandsTarget, "clear_source before remove_source failed for {}: {}", id,
                  cleared.error().text());
    auto body = [&]() -> core::Result<core::Json> {
        std::size_t removed = 0;
        // Removing the last source may empty the list.
        auto st = sources_.update(
            "local_library_remove_source",
            [&](std::vector<LibrarySourceEntry>& list) {
                // Takes out each entry with this id, and the count goes to the page. Zero means
                // nothing to write and becomes the not-found error below.
                removed = std::erase_if(list, [&](const LibrarySourceEntry& e) { return e.id == id; });
                return removed > 0;
            },
            true);
        if (!st) return std::unexpected(st.error());
        if (removed == 0) return core::fail(fmt::format("source not found: {}", id));
        return core::Json{{"removed", removed}, {"success", true}};
    };
    return run.finish(body());
}

// Works from the path its caller saved, since the id has normally left the list by now and
// clear_source could not resolve it. Failures end in the log, as the caller is a destructor with
// no reply left to change.
void LibraryMaintenance::clear_removed_source_rows(const std::string& id, const std::string& path) {
    auto conn = library_.catalog().write_path().open_catalog_write_connection();
    // A connection that fails to open is folded into cleared, so the single warning below covers
    // it as well.
    auto cleared =
        conn ? library::clear_source_rows(
                   *conn, path, library::ArtworkFolders::for_support_dir(sources_.path().parent_path()))
             : core::Result<library::SourceRowsCleared>(std::unexpected(conn.error()));
    // Folder rows go only after the file rows were cleared without error, as it is that clear
    // which leaves folders empty.
    if (cleared && conn)
        if (auto folders = library::drop_emptied_source_folders(*conn, path); !folders)
            cleared = std::unexpected(folders.error());
    if (!cleared)
        VLOG_WARN(kLibraryCommandsTarget, "clearing rows a scan wrote during remove_source failed for {}: {}",
                  id, cleared.error().text());
    else if (cleared->files)
        VLOG_INFO(kLibraryCommandsTarget, "remove_source {} cleared {} file(s) a scan wrote meanwhile", id,
                  cleared->files);
}

core::Result<commands::SourceClearResult> LibraryMaintenance::clear_source(const std::string& source_id) {
    LibraryCommandRun run("local_library_clear_source");
    auto body = [&]() -> core::Result<commands::SourceClearResult> {
        auto conn = library_.catalog().write_path().open_catalog_write_connection();
        if (!conn) return std::unexpected(conn.error());
        auto& db = *conn;
        auto list = sources_.load_library_sources();
        std::optional<LibrarySourceEntry> source;
        if (list)
            for (const auto& e : *list)
                if (e.id == source_id) {
                    // Copied out of the list, so the entry can be used on its own for the rest of
                    // the call.
                    source = e;
                    break;
                }
        if (!source) return core::fail(fmt::format("source not found: {}", source_id));
        commands::SourceClearResult out;
        out.source_id = source_id;
        // The list is known to be readable here, since source could only be set from it. The
        // covered case is a success with its deletion counts left as they were.
        if (covered_by_another(*list, *source)) {
            VLOG_INFO(kLibraryCommandsTarget, "clear_source {}: its folder lies in another source, rows kept",
                      source_id);
            auto v = engine::db::read_catalog_version(db);
            if (!v) return std::unexpected(v.error());
            out.catalog_version = *v;
            return out;
        }
        // The artwork folders are derived from the directory that holds the sources file, so
        // moving that file moves them too.
        auto cleared = library::clear_source_rows(
            db, source->path, library::ArtworkFolders::for_support_dir(sources_.path().parent_path()));
        if (!cleared) return std::unexpected(cleared.error());
        out.tracks_deleted = cleared->tracks;
        out.files_deleted = cleared->files;
        out.albums_deleted = cleared->albums;
        out.artists_deleted = cleared->artists;
        out.artwork_deleted = cleared->artwork;
        // Read after the clear on the same connection, so the page gets the version that includes
        // these deletions.
        auto v = engine::db::read_catalog_version(db);
        if (!v) return std::unexpected(v.error());
        out.catalog_version = *v;
        return out;
    };
    return run.finish(body());
}

core::Status LibraryMaintenance::set_library_paths(const std::vector<std::string>& paths,
                                                   shell::AppStateLock& state) {
    // Swaps the in-memory folders under the state lock, which is held until the lambda returns. A
    // lock that can't be had is returned as an error and changes nothing.
    auto replace_paths = [&](std::vector<std::string> list) -> core::Status {
        auto g = state.lock_or_error();
        if (!g) return std::unexpected(g.error());
        (*g)->library_paths = std::move(list);
        return {};
    };
    if (paths.empty()) {
        VLOG_INFO(kPathsTarget,
                  "[set_library_paths] empty paths — updating in-memory library_paths only, not writing "
                  "library_sources.json");
        return replace_paths({});
    }
    // Keeps a failure of the in-memory swap apart from written, which speaks for the sources file.
    core::Status outcome;
    auto written = sources_.update("set_library_paths", [&](std::vector<LibrarySourceEntry>& current) {
        std::vector<LibrarySourceEntry> next;
        std::vector<std::string> canonical_paths;
        for (const auto& arg : paths) {
            std::error_code ec;
            // Resolves links and relative parts, so different spellings of a folder end as the
            // same text and can be matched with stored sources below. The folder must exist; the
            // error code form reports a missing one without throwing.
            const fs::path canonical = fs::canonical(arg, ec);
            if (ec) {
                VLOG_WARN(kPathsTarget, "[set_library_paths] skipping unresolvable path {}: {}", arg,
                          ec.message());
                continue;
            }
            const std::string text = canonical.string();
            VLOG_INFO(kPathsTarget, "[set_library_paths] allowed: \"{}\"", text);
            LibrarySourceEntry e;
            e.path = text;
            e.status = "online";
            // Matched by path, so a folder that is already stored keeps its id, label and share
            // details. A new id would cut it off from whatever refers to the source by the old
            // one.
            auto same = std::find_if(current.begin(), current.end(),
                                     [&](const LibrarySourceEntry& s) { return s.path == text; });
            if (same != current.end()) {
                e.id = same->id;
                e.label = same->label;
                e.smb_server = same->smb_server;
                e.smb_share = same->smb_share;
            } else {
                e.id = core::uuid_v4();
                // The last path part becomes the label: /srv/albums gives "albums", while the root
                // / has no file name and falls back to "Music".
                const auto name = canonical.filename().string();
                e.label = name.empty() ? "Music" : name;
            }
            next.push_back(std::move(e));
            canonical_paths.push_back(text);
        }
        // Needs both vectors filled in step, as the loop above does by pushing to them together.
        collapse_nested(next, canonical_paths);
        // Guards against a call in which no folder could be reached, such as an unmounted drive:
        // returning here leaves both the stored list and library_paths as they were. With no
        // stored sources there is nothing to protect, and the call goes on with empty lists.
        if (next.empty() && !current.empty()) {
            VLOG_WARN(kPathsTarget,
                      "[set_library_paths] all {} paths failed to resolve — keeping {} existing sources on "
                      "disk",
                      paths.size(), current.size());
            return false;
        }
        // Done before current is replaced, so a failed state lock leaves the stored list
        // untouched. The state lock is taken inside the sources file's update; code that needs
        // both should keep that order.
        outcome = replace_paths(std::move(canonical_paths));
        if (!outcome) return false;
        current = std::move(next);
        return true;
    });
    // Checked first, because a failed swap also stops the write and is the real cause to report.
    if (!outcome) return outcome;
    if (!written)
        VLOG_ERROR(kPathsTarget, "[set_library_paths] failed to write library_sources.json: {}",
                   written.error().text());
    return written;
}

}  // namespace velmora::app
