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

core::Json outcome_json(const library::SourceEntryOutcome& o) {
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
        core::Result<library::SourceEntryOutcome> outcome = core::fail("library sources not read");
        auto st = sources_.update("local_library_add_source", [&](std::vector<LibrarySourceEntry>& list) {
            outcome = library::add_library_source_entry(list, {input.path, input.id, input.label});
            return outcome && !outcome->reused;
        });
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
        core::Status added;
        auto st = sources_.update("local_library_add_sources", [&](std::vector<LibrarySourceEntry>& list) {
            auto collapsed = library::collapse_folder_of_folders(paths);
            if (!collapsed) {
                added = std::unexpected(collapsed.error());
                return false;
            }
            bool changed = false;
            for (const auto& p : *collapsed) {
                auto outcome = library::add_library_source_entry(list, {p});
                if (!outcome) {
                    added = std::unexpected(outcome.error());
                    return false;
                }
                changed = changed || !outcome->reused;
                results.push_back(outcome_json(*outcome));
            }
            return changed;
        });
        if (!st) return std::unexpected(st.error());
        if (!added) return std::unexpected(added.error());
        const auto count = results.size();
        return core::Json{{"count", count}, {"results", std::move(results)}, {"success", true}};
    };
    return run.finish(body());
}

core::Result<core::Json> LibraryMaintenance::remove_source(const std::string& id) {
    LibraryCommandRun run("local_library_remove_source");
    if (auto cleared = clear_source(id); !cleared)
        VLOG_WARN(kLibraryCommandsTarget, "clear_source before remove_source failed for {}: {}", id,
                  cleared.error().text());
    auto body = [&]() -> core::Result<core::Json> {
        std::size_t removed = 0;
        // Removing the last source may empty the list.
        auto st = sources_.update(
            "local_library_remove_source",
            [&](std::vector<LibrarySourceEntry>& list) {
                removed = std::erase_if(list, [&](const LibrarySourceEntry& e) { return e.id == id; });
                return removed > 0;
            },
            true);
        if (!st) return std::unexpected(st.error());
        return core::Json{{"removed", removed}, {"success", true}};
    };
    return run.finish(body());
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
                    source = e;
                    break;
                }
        if (!source) return core::fail(fmt::format("source not found: {}", source_id));
        auto files = library::files_under_source(db, source->path);
        if (!files) return std::unexpected(files.error());
        commands::SourceClearResult out;
        out.source_id = source_id;
        auto version = [&]() -> core::Status {
            auto v = engine::db::read_catalog_version(db);
            if (!v) return std::unexpected(v.error());
            out.catalog_version = *v;
            return {};
        };
        if (files->empty()) {
            if (auto st = version(); !st) return std::unexpected(st.error());
            return out;
        }
        {
            // All of the source's rows go, or none: a failure part-way leaves
            // no half-removed album behind.
            auto tx = engine::db::Transaction::begin(db, engine::db::Transaction::Mode::Immediate);
            if (!tx) return core::fail(fmt::format("delete source files failed: {}", tx.error().message));
            const bool links = engine::db::catalog_table_exists(db, "track_artists");
            for (const auto id : *files) {
                if (links) {
                    auto r = db.execute(
                        "DELETE FROM track_artists WHERE track_id IN (SELECT id FROM tracks WHERE file_id = "
                        "?1)",
                        {id});
                    if (!r)
                        return core::fail(
                            fmt::format("delete source track_artists failed: {}", r.error().message));
                }
                auto t = db.execute("DELETE FROM tracks WHERE file_id = ?1", {id});
                if (!t) return core::fail(fmt::format("delete source tracks failed: {}", t.error().message));
                out.tracks_deleted += *t;
                auto f = db.execute("DELETE FROM files WHERE id = ?1", {id});
                if (!f) return core::fail(fmt::format("delete source files failed: {}", f.error().message));
                out.files_deleted += *f;
            }
            if (auto c = tx->commit(); !c)
                return core::fail(fmt::format("delete source files failed: {}", c.error().message));
        }
        auto albums = library::prune_orphan_albums(db);
        if (!albums) return std::unexpected(albums.error());
        out.albums_deleted = *albums;
        auto artists = library::prune_orphan_artists(db);
        if (!artists) return std::unexpected(artists.error());
        out.artists_deleted = *artists;
        auto artwork = library::prune_unreferenced_artwork(
            db, library::ArtworkFolders::for_support_dir(sources_.path().parent_path()));
        if (!artwork) return std::unexpected(artwork.error());
        out.artwork_deleted = *artwork;
        if (auto st = version(); !st) return std::unexpected(st.error());
        return out;
    };
    return run.finish(body());
}

core::Status LibraryMaintenance::set_library_paths(const std::vector<std::string>& paths,
                                                   shell::AppStateLock& state) {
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
    core::Status outcome;
    auto written = sources_.update("set_library_paths", [&](std::vector<LibrarySourceEntry>& current) {
        std::vector<LibrarySourceEntry> next;
        std::vector<std::string> canonical_paths;
        for (const auto& arg : paths) {
            std::error_code ec;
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
            auto same = std::find_if(current.begin(), current.end(),
                                     [&](const LibrarySourceEntry& s) { return s.path == text; });
            if (same != current.end()) {
                e.id = same->id;
                e.label = same->label;
                e.smb_server = same->smb_server;
                e.smb_share = same->smb_share;
            } else {
                e.id = core::uuid_v4();
                const auto name = canonical.filename().string();
                e.label = name.empty() ? "Music" : name;
            }
            next.push_back(std::move(e));
            canonical_paths.push_back(text);
        }
        if (next.empty() && !current.empty()) {
            VLOG_WARN(kPathsTarget,
                      "[set_library_paths] all {} paths failed to resolve — keeping {} existing sources on "
                      "disk",
                      paths.size(), current.size());
            return false;
        }
        outcome = replace_paths(std::move(canonical_paths));
        if (!outcome) return false;
        current = std::move(next);
        return true;
    });
    if (!outcome) return outcome;
    if (!written)
        VLOG_ERROR(kPathsTarget, "[set_library_paths] failed to write library_sources.json: {}",
                   written.error().text());
    return written;
}

}  // namespace velmora::app
