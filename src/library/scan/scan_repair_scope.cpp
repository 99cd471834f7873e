// Which albums a scan's scoped repairs look at: the ones written since the
// repairs last ended well, as the catalog noted them.
#include <algorithm>
#include <string>
#include <unordered_set>

#include "engine/db/library_error.hpp"
#include "engine/db/repair_scope.hpp"
#include "engine/identity/compilations.hpp"
#include "engine/identity/identity_key.hpp"
#include "library/scan/scan_passes.hpp"

namespace velmora::library {

namespace {

// The Various Artists albums of `folder_albums` whose repair weighs the rows
// of a noted title: the misfiled-album repair looks at every album whose
// folded title is the album's normalised title or it with a leading "the ".
engine::db::LibResult<std::unordered_set<std::int64_t>> va_albums_of_titles(
    const engine::db::LocalLibrary& lib, const std::vector<std::int64_t>& folder_albums,
    const std::vector<std::string>& titles) {
    std::unordered_set<std::int64_t> out;
    if (titles.empty() || folder_albums.empty()) return out;
    const std::unordered_set<std::string> noted(titles.begin(), titles.end());
    auto conn = lib.read_conn();
    auto va = engine::identity::find_various_artists_id(*conn);
    if (!va) return engine::db::sql_fail(va.error());
    if (!*va) return out;
    auto st = conn->prepare(
        "SELECT id, title FROM albums WHERE album_artist_id = ?1 AND id IN (SELECT value FROM "
        "json_each(?2))");
    if (!st) return engine::db::sql_fail(st.error());
    const std::vector<engine::db::SqlValue> params{**va, engine::db::json_int_array(folder_albums)};
    if (auto b = st->bind_all(params); !b) return engine::db::sql_fail(b.error());
    auto walked = for_each_row(*st, [&](auto& row) {
        const auto norm = engine::identity::normalize_identity_text(row.text(1));
        if (noted.contains(norm) || noted.contains("the " + norm)) out.insert(row.int64(0));
    });
    if (!walked) return engine::db::sql_fail(walked.error());
    return out;
}

}  // namespace

core::Result<RunRepairScope> run_repair_scope(const engine::db::LocalLibrary& lib,
                                              const std::vector<std::int64_t>& in_folders) {
    auto folder_albums = engine::db::album_ids_for_folders(lib, in_folders);
    if (!folder_albums) return std::unexpected(engine::db::as_error(folder_albums.error()));
    engine::db::NotedRepairs noted;
    {
        auto w = lib.write_conn();
        auto claimed = engine::db::claim_repair_scope(*w);
        if (!claimed) return std::unexpected(claimed.error());
        noted = std::move(*claimed);
    }
    RunRepairScope out;
    out.claimed = true;
    out.every_album = noted.every_album;
    auto others = lib.read_conn()->query_int(
        "SELECT COUNT(*) FROM folders WHERE id NOT IN (SELECT value FROM json_each(?1))",
        {engine::db::json_int_array(in_folders)});
    out.whole_catalog = others && *others == 0;
    if (noted.every_album) {
        auto all = lib.read_conn()->query_int("SELECT COUNT(*) FROM albums");
        out.albums = std::move(*folder_albums);
        out.complete = !out.albums.empty() && all && static_cast<std::uint64_t>(*all) <= out.albums.size();
        return out;
    }
    // Noted albums with no present track in the run's folders lie in other
    // folders (repaired by their scans) or have nothing left to repair.
    out.complete = out.whole_catalog;
    auto siblings = va_albums_of_titles(lib, *folder_albums, noted.titles);
    if (!siblings) return std::unexpected(engine::db::as_error(siblings.error()));
    for (auto id : *folder_albums)
        if (std::binary_search(noted.albums.begin(), noted.albums.end(), id) || siblings->contains(id))
            out.albums.push_back(id);
    return out;
}

core::Status settle_run_repair_scope(const engine::db::LocalLibrary& lib, const RunRepairScope& scope) {
    if (!scope.claimed) return {};
    auto w = lib.write_conn();
    return engine::db::settle_repair_scope(*w, scope.albums, scope.whole_catalog);
}

}  // namespace velmora::library
