/*
 * Removes catalog rows that nothing refers to any more, along with the artwork images they own,
 * and clears the rows of one source. The prunes build on each other: albums without tracks go
 * first, then artists, then artwork, because each later test looks at the albums that are left.
 * clear_source_rows deletes a source's files and tracks in one transaction and then runs that
 * chain, and orphan_catalog_cleanup runs the same chain under the catalog writer guard.
 * drop_emptied_source_folders is a separate step that needs the file rows gone first.
 */
#include "library/maintenance/cleanup.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "core/log.hpp"
#include "engine/db/library_error.hpp"
#include "engine/db/schema_probe.hpp"
#include "library/read/path_range.hpp"
#include "library/read/query_support.hpp"

namespace velmora::library {

namespace db = engine::db;

namespace {

constexpr const char* kTarget = "velmora_connector_core::local_library::commands";

// Removes the entity rows and then their identifiers in one transaction:
// the delete trigger still finds each identifier, so the change feed names
// what went away.
core::Result<std::int64_t> prune_entities(Database& conn, const char* entity, const char* table,
                                          const std::string& orphan_test, const char* label) {
    auto tx = db::Transaction::begin(conn);
    if (!tx) return core::fail(fmt::format("prune orphan {} tx begin failed: {}", label, tx.error().message));
    // The ids are noted before the delete, because afterwards orphan_test can no longer find the
    // rows whose identifiers have to go.
    std::vector<std::int64_t> ids;
    const std::string ids_failed = fmt::format("prune orphan {} stable_ids failed", entity);
    auto listed =
        for_each_row(conn, fmt::format("SELECT id FROM {} {}", table, orphan_test), {},
                     {ids_failed, ids_failed, ids_failed}, [&](const db::Statement& s) -> db::SqlStatus {
                         ids.push_back(s.int64(0));
                         return {};
                     });
    if (!listed) return std::unexpected(listed.error());
    auto removed = conn.execute(fmt::format("DELETE FROM {} {}", table, orphan_test));
    if (!removed)
        return core::fail(fmt::format("prune orphan {} failed: {}", label, removed.error().message));
    // SQLite limits the parameters of one statement, so the ids go in chunks: 1,200 ids make
    // statements of 500, 500 and 200. A full chunk binds 501 values, the entity name included.
    for (std::size_t start = 0; start < ids.size(); start += 500) {
        std::size_t n = std::min<std::size_t>(500, ids.size() - start);
        std::vector<db::SqlValue> params{std::string(entity)};
        std::string marks;
        // SQLite numbers a plain ? one above the highest number so far. With the entity as ?1, the
        // ids take 2, 3 and so on, which is their order in params.
        for (std::size_t i = 0; i < n; ++i) {
            marks += i ? ",?" : "?";
            params.emplace_back(ids[start + i]);
        }
        auto r = conn.execute(
            fmt::format("DELETE FROM stable_ids WHERE entity_type = ?1 AND row_id IN ({})", marks), params);
        if (!r)
            return core::fail(
                fmt::format("prune orphan {} stable_ids failed: {}", entity, r.error().message));
    }
    if (auto c = tx->commit(); !c)
        return core::fail(fmt::format("prune orphan {} tx commit failed: {}", label, c.error().message));
    // Counts entity rows; the identifiers removed with them are not added.
    return *removed;
}

bool inside(const std::filesystem::path& file, const std::filesystem::path& folder) {
    std::error_code ec;
    auto root = std::filesystem::canonical(folder, ec);
    if (ec) return false;
    auto rel = file.lexically_relative(root);
    return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

// Only regular files inside our own folders are ever removed: a catalog
// row's path must not be able to delete anything else.
void remove_own_image(const std::filesystem::path& path, const ArtworkFolders& folders) {
    std::error_code ec;
    // Resolving first means that a symbolic link is judged by where its target lies. A path that
    // does not exist ends here quietly, and a failed removal is ignored as well, so an image
    // cannot fail the row's cleanup.
    auto real = std::filesystem::canonical(path, ec);
    if (ec || !std::filesystem::is_regular_file(real, ec)) return;
    if (!inside(real, folders.artwork_dir) && !inside(real, folders.cover_cache_dir)) return;
    std::filesystem::remove(real, ec);
}

}  // namespace

// The NULL filter in the subquery is needed: in SQL, NOT IN over a list that contains NULL is
// never true, so a single track without an album would keep all orphans alive.
core::Result<std::int64_t> prune_orphan_albums(Database& conn) {
    return prune_entities(conn, "album", "albums",
                          "WHERE id NOT IN (SELECT DISTINCT album_id FROM tracks WHERE album_id IS NOT NULL)",
                          "albums");
}

// An artist stays while an album or, where the table exists, a track credit names it. Prune albums
// first, as an orphaned album still in the table keeps its artist.
core::Result<std::int64_t> prune_orphan_artists(Database& conn) {
    std::string test =
        "WHERE id NOT IN (SELECT DISTINCT album_artist_id FROM albums WHERE album_artist_id IS NOT NULL)";
    // The table is looked up first because a statement naming a table that does not exist fails to
    // prepare.
    if (db::catalog_table_exists(conn, "track_artists"))
        test += " AND id NOT IN (SELECT DISTINCT artist_id FROM track_artists WHERE artist_id IS NOT NULL)";
    return prune_entities(conn, "artist", "artists", test, "artists");
}

// Returns success in three cases: the artwork is still used by an album, its row does not exist,
// or it was deleted. A caller that needs to know which has to look at the row itself.
core::Status delete_unreferenced_artwork(Database& conn, std::int64_t artwork_id,
                                         const ArtworkFolders& folders) {
    auto refs = conn.query_int("SELECT COUNT(*) FROM albums WHERE artwork_id = ?1", {artwork_id});
    if (!refs) return engine::db::fail_step("artwork ref count failed", refs.error());
    if (*refs >= 1) return {};
    auto st = conn.prepare("SELECT hash, COALESCE(file_path, '') FROM artwork WHERE id = ?1");
    if (!st) return engine::db::fail_step("artwork row read failed", st.error());
    if (auto b = st->bind(1, artwork_id); !b)
        return engine::db::fail_step("artwork row read failed", b.error());
    auto found = one_row(*st, [](auto& row) {
        return std::pair{row.opt_text(0).value_or(""), row.opt_text(1).value_or("")};
    });
    if (!found) return engine::db::fail_step("artwork row read failed", found.error());
    if (!*found) return {};
    const auto& [hash, file_path] = **found;
    (void)st->reset();
    // The row goes before the image, so a failed delete leaves the file in place for the row that
    // still names it.
    if (auto r = conn.execute("DELETE FROM artwork WHERE id = ?1", {artwork_id}); !r)
        return engine::db::fail_step("delete artwork row failed", r.error());
    if (!file_path.empty()) {
        remove_own_image(file_path, folders);
    } else if (!hash.empty() && hash.find('/') == std::string::npos) {
        // Without a stored path the image is looked for by its hash: ab12 tries ab12.jpg,
        // ab12.jpeg, ab12.png and ab12.webp, and names that do not exist are passed over. A hash
        // with a slash is not tried, as it would point into another directory.
        for (const char* ext : {"jpg", "jpeg", "png", "webp"})
            remove_own_image(folders.artwork_dir / fmt::format("{}.{}", hash, ext), folders);
    }
    return {};
}

core::Result<std::int64_t> prune_unreferenced_artwork(Database& conn, const ArtworkFolders& folders) {
    std::vector<std::int64_t> ids;
    auto st = conn.prepare("SELECT id FROM artwork");
    if (!st) return engine::db::fail_step("prepare artwork list failed", st.error());
    // Only a failed first step fails the pass; a later row error prunes
    // the ids read before it.
    bool first = true;
    auto walked = for_each_row(*st, [&](auto& row) {
        first = false;
        if (auto id = row.opt_int64(0)) ids.push_back(*id);
    });
    if (!walked && first) return engine::db::fail_step("query artwork ids failed", walked.error());
    // Overwriting the statement destroys it, so the read of artwork has ended before its rows are
    // deleted below.
    st = std::unexpected(db::SqliteError{});
    std::int64_t removed = 0;
    for (auto id : ids) {
        // delete_unreferenced_artwork does not say whether it deleted, so the row is counted on
        // both sides: 1 then 0 is a removal, 1 then 1 is artwork still in use.
        auto before = count_of(conn, "count artwork row", "SELECT COUNT(*) FROM artwork WHERE id = ?1", {id});
        if (!before) return std::unexpected(before.error());
        if (auto r = delete_unreferenced_artwork(conn, id, folders); !r) return std::unexpected(r.error());
        auto after = count_of(conn, "count artwork row", "SELECT COUNT(*) FROM artwork WHERE id = ?1", {id});
        if (!after) return std::unexpected(after.error());
        if (*before > 0 && *after == 0) ++removed;
    }
    return removed;
}

namespace {

constexpr std::size_t kJobChunk = 500;

// Trims white space at both ends before the range is built, so " /music " (first kept index 1,
// last 6, length 6) becomes "/music". Blank text is an error, which keeps an empty path from being
// turned into a range.
core::Result<SubtreeRange> source_range(const std::string& source_path) {
    auto b = source_path.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string::npos) return core::fail("source path is empty");
    auto e = source_path.find_last_not_of(" \t\r\n\v\f");
    return subtree_range(source_path.substr(b, e - b + 1));
}

}  // namespace

core::Result<std::vector<std::int64_t>> files_under_source(Database& conn, const std::string& source_path) {
    auto found = source_range(source_path);
    if (!found) return std::unexpected(found.error());
    const SubtreeRange& range = *found;
    std::vector<std::int64_t> ids;
    // Matches the folder path itself or a path from low up to, but not including, high; a range
    // comparison rather than a LIKE pattern, so % and _ in folder names have no special meaning.
    auto r = for_each_row(
        conn, "SELECT id FROM files WHERE absolute_path = ?1 OR (absolute_path >= ?2 AND absolute_path < ?3)",
        std::vector<db::SqlValue>{range.folder, range.low, range.high},
        {"prepare files under source failed", "query files under source failed",
         "query files under source failed"},
        [&](const db::Statement& s) -> db::SqlStatus {
            if (auto id = s.opt_int64(0)) ids.push_back(*id);
            return {};
        });
    if (!r) return std::unexpected(r.error());
    // The query promises no order, so the ids are sorted, which also brings equal ones together
    // for unique to drop.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// A folder row that a file still refers to is kept. Run this after clear_source_rows; run before
// it, the source's filled folders would stay.
core::Result<std::int64_t> drop_emptied_source_folders(Database& conn, const std::string& source_path) {
    auto range = source_range(source_path);
    if (!range) return std::unexpected(range.error());
    auto r = conn.execute(
        "DELETE FROM folders WHERE (path = ?1 OR (path >= ?2 AND path < ?3)) AND NOT EXISTS (SELECT 1 FROM "
        "files f WHERE f.folder_id = folders.id)",
        {range->folder, range->low, range->high});
    if (!r) return engine::db::fail_step("delete source folders failed", r.error());
    return *r;
}

// The file and track deletes are committed before the prunes start, so an error from a prune
// leaves those rows deleted while the counts are lost to the caller.
core::Result<SourceRowsCleared> clear_source_rows(Database& conn, const std::string& source_path,
                                                  const ArtworkFolders& folders) {
    auto files = files_under_source(conn, source_path);
    if (!files) return std::unexpected(files.error());
    SourceRowsCleared out;
    // A source without file rows returns zero counts and skips the prunes too.
    if (files->empty()) return out;
    {
        // Immediate takes the writer at the start, so waiting for another writer happens here and
        // not between the deletes.
        auto tx = db::Transaction::begin(conn, db::Transaction::Mode::Immediate);
        if (!tx) return engine::db::fail_step("delete source files failed", tx.error());
        // The job history stays; nulled here over the index, a chunk of
        // files per statement (a statement's journal stays small), instead
        // of by the schema at each file's delete.
        for (std::size_t start = 0; start < files->size(); start += kJobChunk) {
            // The last chunk takes what is left: 1,001 files give 500, 500 and 1.
            const std::size_t n = std::min(kJobChunk, files->size() - start);
            std::string sql = "UPDATE scan_jobs SET file_id = NULL WHERE file_id IN (";
            std::vector<db::SqlValue> ids;
            for (std::size_t k = 0; k < n; ++k) {
                sql += k ? ",?" : "?";
                ids.emplace_back((*files)[start + k]);
            }
            sql += ")";
            auto jobs = conn.execute(sql, ids);
            if (!jobs) return engine::db::fail_step("detach source scan jobs failed", jobs.error());
        }
        const bool links = db::catalog_table_exists(conn, "track_artists");
        for (const auto id : *files) {
            if (links) {
                // The credits go before the tracks, because the subquery finds them through the
                // track rows that the next statement deletes.
                auto r = conn.execute(
                    "DELETE FROM track_artists WHERE track_id IN (SELECT id FROM tracks WHERE file_id = ?1)",
                    {id});
                if (!r) return engine::db::fail_step("delete source track_artists failed", r.error());
            }
            auto t = conn.execute("DELETE FROM tracks WHERE file_id = ?1", {id});
            if (!t) return engine::db::fail_step("delete source tracks failed", t.error());
            out.tracks += *t;
            auto f = conn.execute("DELETE FROM files WHERE id = ?1", {id});
            if (!f) return engine::db::fail_step("delete source files failed", f.error());
            out.files += *f;
        }
        if (auto c = tx->commit(); !c) return engine::db::fail_step("delete source files failed", c.error());
    }
    // The block above has ended its transaction by now, which matters because prune_orphan_albums
    // begins one of its own on the same connection.
    auto albums = prune_orphan_albums(conn);
    if (!albums) return std::unexpected(albums.error());
    out.albums = *albums;
    auto artists = prune_orphan_artists(conn);
    if (!artists) return std::unexpected(artists.error());
    out.artists = *artists;
    auto artwork = prune_unreferenced_artwork(conn, folders);
    if (!artwork) return std::unexpected(artwork.error());
    out.artwork = *artwork;
    return out;
}

// A parked reset yields zero counts without taking the guard. Otherwise the guard is taken before
// the connection is opened and held until the function returns.
core::Result<OrphanCounts> CatalogCleanup::orphan_catalog_cleanup() {
    if (writer_.catalog_reset_parked()) return OrphanCounts{};
    auto guard = writer_.acquire_catalog_writer("orphan_catalog_cleanup");
    if (!guard) return std::unexpected(guard.error());
    auto conn = write_path_.open_catalog_write_connection();
    if (!conn) return std::unexpected(conn.error());
    OrphanCounts counts;
    // Wrapped in a lambda so that an early error return leaves just these steps, and the pause and
    // the close below run on failure as well.
    auto run = [&]() -> core::Status {
        auto albums = prune_orphan_albums(*conn);
        if (!albums) return std::unexpected(albums.error());
        counts.albums = *albums;
        auto artists = prune_orphan_artists(*conn);
        if (!artists) return std::unexpected(artists.error());
        counts.artists = *artists;
        auto artwork = prune_unreferenced_artwork(*conn, folders_);
        if (!artwork) return std::unexpected(artwork.error());
        counts.artwork = *artwork;
        return {};
    };
    const core::Status status = run();
    if (status && (counts.albums > 0 || counts.artists > 0))
        VLOG_INFO(kTarget, "[library] orphan cleanup removed albums={} artists={}", counts.albums,
                  counts.artists);
    // Both the pause and the close happen with the writer guard still held, so the next holder
    // does not start while this connection is open.
    std::this_thread::sleep_for(t_.settle_pause);
    conn->close();
    if (!status) return std::unexpected(status.error());
    return counts;
}

}  // namespace velmora::library
