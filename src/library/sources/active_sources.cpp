/*
 * Keeps the synced source paths in a JSON file and carries out the folder sync that fills it. The
 * sync joins the requested paths with the configured ones, normalises them, adds each to the
 * engine's library and writes the file last, so a new list reaches the disk only once every folder
 * was accepted. Reading is lenient about a missing file but strict about text that does not parse.
 * The album count stands apart and only queries the catalog.
 */
#include "library/sources/active_sources.hpp"

#include <limits>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/state_file.hpp"
#include "engine/db/library_error.hpp"
#include "engine/db/local_library.hpp"
#include "library/catalog/local_core.hpp"
#include "library/sources/library_path_util.hpp"

namespace fs = std::filesystem;

namespace velmora::library {
namespace {
constexpr const char* kTarget = "velmora_connector_core::local_core_adapter";
}

std::string serialize_active_sources(const ActiveSourceState& state) {
    core::OrderedJson j = core::OrderedJson::object();
    // The key must equal the one parse_active_sources requires, or a written list could not be
    // read back.
    j["active_paths"] = state.active_paths;
    return j.dump(2);
}

core::Result<ActiveSourceState> parse_active_sources(std::string_view text) {
    auto v = core::parse_json(text);
    if (!v) return std::unexpected(v.error());
    auto rr = core::RecordReader::open(*v, "struct ActiveSourceState", {"active_paths"});
    if (!rr) return std::unexpected(rr.error());
    auto paths = rr->required<std::vector<std::string>>("active_paths");
    if (!paths) return std::unexpected(paths.error());
    return ActiveSourceState{std::move(*paths)};
}

core::Status write_active_sources_file(const fs::path& file, const ActiveSourceState& state) {
    std::string text;
    try {
        // An exception while the text is built becomes an error result before the file is touched,
        // so the previous list stays on disk.
        text = serialize_active_sources(state);
    } catch (const std::exception& e) {
        return core::fail(fmt::format("failed serializing active source state: {}", e.what()));
    }
    if (auto w = core::write_file_atomic(file, text); !w)
        return core::fail(fmt::format("failed writing {}: {}", file.string(), w.error().message));
    return {};
}

core::Status clear_active_sources_file(const std::filesystem::path& file) {
    return write_active_sources_file(file, ActiveSourceState{});
}

core::Result<ActiveSourceState> read_active_sources_file(const fs::path& file) {
    std::error_code ec;
    // A missing file, or one whose status cannot be queried, counts as an empty list instead of an
    // error.
    if (auto st = fs::status(file, ec); ec || !fs::exists(st)) return ActiveSourceState{};
    auto text = core::read_file_text(file);
    if (!text) return core::fail(fmt::format("failed reading {}: {}", file.string(), text.error().message));
    // A successful read can still carry no text, which also means an empty list.
    if (!*text) return ActiveSourceState{};
    auto parsed = parse_active_sources(**text);
    if (!parsed)
        return core::fail(fmt::format("failed parsing {}: {}", file.string(), parsed.error().message));
    return parsed;
}

core::Result<std::vector<std::string>> sync_local_core_folders(LocalCore& core, LibrarySourcesReader& sources,
                                                               const std::vector<std::string>& paths) {
    std::vector<std::string> work = paths;
    // When the configured sources cannot be loaded, the sync goes on with the requested paths
    // alone.
    if (auto configured = sources.load_library_sources()) {
        for (auto& s : *configured) {
            if (s.path.find_first_not_of(" \t\r\n\f\v") == std::string::npos) continue;
            // Another listed folder that is gone (moved, unmounted) does not
            // stop the scan of the ones asked for.
            if (auto n = normalize_library_path(s.path); !n) {
                VLOG_WARN(kTarget, "[local-core] listed source {} left out of the active paths: {}", s.id,
                          n.error().message);
                continue;
            }
            work.push_back(s.path);
        }
    }
    // The requested paths did not pass the check above, so an error here ends the sync before the
    // engine is opened.
    auto normalized = normalize_library_paths(work);
    if (!normalized) return normalized;
    auto engine = core.ensure_local_core();
    if (!engine) return std::unexpected(engine.error());
    const auto& lib = (*engine)->library();
    // Re-enabling is best effort: a failure is logged and the adds below still run.
    if (auto n = lib.reenable_available_folders(); !n)
        VLOG_WARN(kTarget, "[local-core] folder re-enable before sync failed: {}", n.error().text());
    else if (*n > 0)
        VLOG_INFO(kTarget, "[local-core] re-enabled {} folder row(s) before path sync", *n);
    for (const auto& p : *normalized) {
        // The first refused folder ends the sync; the file keeps its previous list because it is
        // written after this loop.
        if (auto r = lib.add_folder(p, std::nullopt); !r)
            return core::fail(fmt::format("failed to add local-core folder {}: {}", p, r.error().text()));
    }
    if (auto w = write_active_sources_file(core.local_core_sources_path(), ActiveSourceState{*normalized});
        !w)
        return std::unexpected(w.error());
    return normalized;
}

core::Result<std::uint32_t> count_catalog_albums(const engine::db::LocalLibrary& engine) {
    // The album browse list has one row per album; counted in one statement
    // rather than paged through (a scan counts several times, and paging read
    // every album row each time).
    auto n = engine.read_conn()->query_int("SELECT COUNT(*) FROM albums");
    if (!n) return engine::db::fail_step("failed listing local-core albums", n.error());
    // The unsigned cast sends a negative value over the limit as well: -1 becomes
    // 18446744073709551615 and fails instead of wrapping to a plausible count.
    if (static_cast<std::uint64_t>(*n) > std::numeric_limits<std::uint32_t>::max())
        return core::fail("album count overflow");
    return static_cast<std::uint32_t>(*n);
}

}  // namespace velmora::library
