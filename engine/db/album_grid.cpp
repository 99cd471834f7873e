#include "engine/db/album_grid.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "engine/db/derived_rows_hold.hpp"
#include "engine/db/schema_probe.hpp"
#include "engine/db/trigger_texts.hpp"

namespace velmora::engine::db {

namespace {

// An album is on the grid while one of its tracks is present: the tracks of
// a deleted folder stay, missing, for relinking, but show nothing to play.
std::string has_tracks(const std::string& alias) {
    return fmt::format("EXISTS (SELECT 1 FROM tracks tx WHERE tx.album_id = {}.id AND tx.status = 'present')",
                       alias);
}

// No present track of `album` but the row `self` (the one that changes).
std::string no_other_present(const std::string& album, const std::string& self) {
    return fmt::format(
        "NOT EXISTS (SELECT 1 FROM tracks t WHERE t.album_id = {} AND t.id != {} AND t.status = 'present')",
        album, self);
}

std::string blank_key(const std::string& key) {
    return fmt::format("({0} IS NULL OR TRIM({0}) = '')", key);
}

constexpr const char* kTable = R"SQL(
CREATE TABLE IF NOT EXISTS album_grid (
    album_id INTEGER PRIMARY KEY,
    artist_sort TEXT NOT NULL,
    sort_title TEXT
);
CREATE INDEX IF NOT EXISTS idx_album_grid_order ON album_grid(artist_sort, sort_title, album_id);
CREATE TABLE IF NOT EXISTS album_grid_block (
    artist_sort TEXT NOT NULL,
    sort_title TEXT NOT NULL,
    album_id INTEGER NOT NULL,
    n INTEGER NOT NULL,
    PRIMARY KEY (artist_sort, sort_title, album_id)
) WITHOUT ROWID;
)SQL";

// The grid's display order cut into blocks: each block row holds the first
// key of its run (the first block the lowest possible key) and how many grid
// rows lie between it and the next block's key. A deep page adds up a few
// hundred counts and walks at most one block's rows, instead of every row
// before its offset. Blocks split past twice their size and go when empty.
constexpr int kBlockRows = 256;
constexpr const char* kFirstBlock = "'', '', -9223372036854775808";

// The block that holds the grid key (a, t, i).
std::string block_of(const std::string& a, const std::string& t, const std::string& i) {
    return fmt::format(
        "(SELECT b.artist_sort, b.sort_title, b.album_id FROM album_grid_block b "
        "WHERE (b.artist_sort, b.sort_title, b.album_id) <= ({}, {}, {}) "
        "ORDER BY b.artist_sort DESC, b.sort_title DESC, b.album_id DESC LIMIT 1)",
        a, t, i);
}

std::string count_in_block(const char* row, int delta) {
    return fmt::format(
        "  UPDATE album_grid_block SET n = n + ({0}) WHERE (artist_sort, sort_title, album_id) = {1};\n",
        delta,
        block_of(fmt::format("{}.artist_sort", row), fmt::format("{}.sort_title", row),
                 fmt::format("{}.album_id", row)));
}

// The rows of the albums selected by `where` (over albums a), as they
// belong in the grid.
std::string insert_rows(const std::string& where) {
    return fmt::format(
        "INSERT OR REPLACE INTO album_grid(album_id, artist_sort, sort_title) "
        "SELECT a.id, COALESCE(ar.sort_name, ''), a.sort_title FROM albums a "
        "LEFT JOIN artists ar ON ar.id = a.album_artist_id WHERE ({}) AND {};\n",
        where, canonical_album_condition("a"));
}

// Recomputes album `id` and the albums sharing its identity key `key`
// (SQL expressions of the trigger's row).
std::string refresh_group(const std::string& id, const std::string& key) {
    const std::string group = fmt::format("NOT {} AND a.identity_key = {}", blank_key(key), key);
    return fmt::format(
        "  DELETE FROM album_grid WHERE album_id = {0} OR album_id IN (SELECT a.id FROM albums a WHERE "
        "{1});\n"
        "  {2}",
        id, group, insert_rows(fmt::format("a.id = {} OR ({})", id, group)));
}

std::string refresh_artist(const std::string& id) {
    return fmt::format(
        "  UPDATE album_grid SET artist_sort = COALESCE((SELECT sort_name FROM artists WHERE id = {0}), '') "
        "WHERE album_id IN (SELECT id FROM albums WHERE album_artist_id = {0});\n",
        id);
}

std::vector<TriggerText> triggers() {
    std::vector<TriggerText> out;
    auto trigger = [&out](const char* name, const char* event, const std::string& when,
                          const std::string& body) {
        const std::string full = fmt::format("trg_album_grid_{}", name);
        out.push_back({full, fmt::format("CREATE TRIGGER {} AFTER {} FOR EACH ROW{} BEGIN\n{}END", full,
                                         event, when.empty() ? "" : " WHEN " + when, body)});
    };
    const std::string key_of = "(SELECT identity_key FROM albums WHERE id = {})";
    // A track changes the grid only when it is its album's first or last
    // present one; a held bulk write refreshes its albums once at its end.
    trigger("track_insert", "INSERT ON tracks",
            derived_rows_live() + " AND NEW.album_id IS NOT NULL AND NEW.status = 'present' AND " +
                no_other_present("NEW.album_id", "NEW.id"),
            refresh_group("NEW.album_id", fmt::format(fmt::runtime(key_of), "NEW.album_id")));
    trigger("track_delete", "DELETE ON tracks",
            "OLD.album_id IS NOT NULL AND OLD.status = 'present' AND " +
                no_other_present("OLD.album_id", "OLD.id"),
            refresh_group("OLD.album_id", fmt::format(fmt::runtime(key_of), "OLD.album_id")));
    // A folder gone (its tracks missing) or back (present again, relinked).
    trigger("track_status", "UPDATE OF status ON tracks",
            "NEW.album_id IS NOT NULL AND OLD.status IS NOT NEW.status AND (OLD.status = 'present' OR "
            "NEW.status = 'present') AND " +
                no_other_present("NEW.album_id", "NEW.id"),
            refresh_group("NEW.album_id", fmt::format(fmt::runtime(key_of), "NEW.album_id")));
    // A move changes the grid only when the old album loses its last present
    // track or the new one gains its first: a disc split moves hundreds.
    trigger(
        "track_move", "UPDATE OF album_id ON tracks",
        "OLD.album_id IS NOT NEW.album_id AND ((OLD.album_id IS NOT NULL AND OLD.status = 'present' AND " +
            no_other_present("OLD.album_id", "OLD.id") +
            ") OR (NEW.album_id IS NOT NULL AND NEW.status = 'present' AND " +
            no_other_present("NEW.album_id", "NEW.id") + "))",
        refresh_group("OLD.album_id", fmt::format(fmt::runtime(key_of), "OLD.album_id")) +
            refresh_group("NEW.album_id", fmt::format(fmt::runtime(key_of), "NEW.album_id")));
    trigger("album_insert", "INSERT ON albums",
            "EXISTS (SELECT 1 FROM tracks t WHERE t.album_id = NEW.id AND t.status = 'present')",
            refresh_group("NEW.id", "NEW.identity_key"));
    trigger("album_update", "UPDATE OF id, identity_key, sort_title, album_artist_id ON albums",
            "OLD.id IS NOT NEW.id OR OLD.identity_key IS NOT NEW.identity_key OR OLD.sort_title IS NOT "
            "NEW.sort_title OR OLD.album_artist_id IS NOT NEW.album_artist_id",
            refresh_group("OLD.id", "OLD.identity_key") + refresh_group("NEW.id", "NEW.identity_key"));
    trigger("album_delete", "DELETE ON albums", "", refresh_group("OLD.id", "OLD.identity_key"));
    // An artist without albums (every new one, as a rule) has no grid rows
    // to refresh: the gate spares the update's own cost on each insert.
    const std::string has_albums = "EXISTS (SELECT 1 FROM albums WHERE album_artist_id = {})";
    trigger("artist_insert", "INSERT ON artists", fmt::format(fmt::runtime(has_albums), "NEW.id"),
            refresh_artist("NEW.id"));
    trigger("artist_update", "UPDATE OF id, sort_name ON artists",
            "OLD.id IS NOT NEW.id OR OLD.sort_name IS NOT NEW.sort_name",
            refresh_artist("OLD.id") + refresh_artist("NEW.id"));
    trigger("artist_delete", "DELETE ON artists", fmt::format(fmt::runtime(has_albums), "OLD.id"),
            refresh_artist("OLD.id"));
    trigger("row_insert", "INSERT ON album_grid", "", count_in_block("NEW", 1));
    trigger("row_delete", "DELETE ON album_grid", "", count_in_block("OLD", -1));
    trigger("row_move", "UPDATE OF artist_sort, sort_title, album_id ON album_grid",
            "OLD.artist_sort IS NOT NEW.artist_sort OR OLD.sort_title IS NOT NEW.sort_title OR "
            "OLD.album_id IS NOT NEW.album_id",
            count_in_block("OLD", -1) + count_in_block("NEW", 1));
    const std::string this_block =
        "WHERE (artist_sort, sort_title, album_id) = (NEW.artist_sort, NEW.sort_title, NEW.album_id);\n";
    // The rows from the block's kBlockRows-th on move to a new block.
    trigger("block_split", "UPDATE OF n ON album_grid_block", fmt::format("NEW.n > {}", 2 * kBlockRows),
            fmt::format("  INSERT INTO album_grid_block(artist_sort, sort_title, album_id, n) "
                        "SELECT g.artist_sort, g.sort_title, g.album_id, NEW.n - {0} FROM album_grid g "
                        "WHERE (g.artist_sort, g.sort_title, g.album_id) >= "
                        "(NEW.artist_sort, NEW.sort_title, NEW.album_id) "
                        "ORDER BY g.artist_sort, g.sort_title, g.album_id LIMIT 1 OFFSET {0};\n"
                        "  UPDATE album_grid_block SET n = {0} {1}",
                        kBlockRows, this_block));
    // An empty block's range joins the block before it; the first one stays.
    trigger("block_empty", "UPDATE OF n ON album_grid_block",
            fmt::format("NEW.n = 0 AND (NEW.artist_sort, NEW.sort_title, NEW.album_id) != ({})", kFirstBlock),
            "  DELETE FROM album_grid_block " + this_block);
    return out;
}

}  // namespace

std::string canonical_album_condition(const std::string& alias) {
    return fmt::format(
        "{0} AND ({1} OR NOT EXISTS (SELECT 1 FROM albums b WHERE b.identity_key = {2}.identity_key "
        "AND b.id < {2}.id AND {3}))",
        has_tracks(alias), blank_key(alias + ".identity_key"), alias, has_tracks("b"));
}

std::string album_grid_page_ctes(const std::string& limit, const std::string& offset) {
    return fmt::format(
        "start AS (SELECT artist_sort, sort_title, album_id, {1} - (upto - n) AS skip FROM "
        "(SELECT artist_sort, sort_title, album_id, n, SUM(n) OVER (ORDER BY artist_sort, sort_title, "
        "album_id "
        "ROWS UNBOUNDED PRECEDING) AS upto FROM album_grid_block) WHERE upto > {1} ORDER BY upto LIMIT 1),\n"
        // The blocks' counts add up to the grid's size: a few hundred rows
        // instead of counting every grid row on each page.
        "page AS (SELECT g.album_id AS id, g.artist_sort, g.sort_title, (SELECT SUM(n) FROM "
        "album_grid_block) "
        "AS total "
        "FROM album_grid g WHERE (g.artist_sort, g.sort_title, g.album_id) >= "
        "(SELECT artist_sort, sort_title, album_id FROM start) ORDER BY g.artist_sort, g.sort_title, "
        "g.album_id "
        "LIMIT {0} OFFSET COALESCE((SELECT skip FROM start), 0))\n",
        limit, offset);
}

std::optional<AlbumGridBlocks::Start> AlbumGridBlocks::start_of(std::int64_t offset) const {
    auto it = std::upper_bound(blocks.begin(), blocks.end(), offset,
                               [](std::int64_t o, const Block& b) { return o < b.upto; });
    if (it == blocks.end()) return std::nullopt;
    const std::int64_t before = it == blocks.begin() ? 0 : std::prev(it)->upto;
    return Start{&*it, offset - before};
}

std::int64_t AlbumGridBlocks::rows_of(const Block& block) const {
    return &block == &blocks.front() ? block.upto : block.upto - (&block - 1)->upto;
}

core::Result<std::vector<AlbumGridBlocks::Key>> read_album_grid_steps(Database& db,
                                                                      const AlbumGridBlocks& grid,
                                                                      const AlbumGridBlocks::Block& block,
                                                                      std::int64_t stride) {
    auto st = db.prepare_cached(
        "SELECT artist_sort, sort_title, album_id FROM album_grid "
        "WHERE (artist_sort, sort_title, album_id) >= (?1, ?2, ?3) "
        "ORDER BY artist_sort, sort_title, album_id LIMIT ?4");
    if (!st) return core::fail(fmt::format("read album grid steps failed: {}", st.error().message));
    const SqlValue params[] = {block.key.artist_sort, block.key.sort_title, block.key.album_id,
                               grid.rows_of(block)};
    if (auto b = st->bind_all(params); !b)
        return core::fail(fmt::format("read album grid steps failed: {}", b.error().message));
    std::vector<AlbumGridBlocks::Key> out;
    std::int64_t row = 0;
    if (auto walked = for_each_row(*st,
                                   [&](auto& r) {
                                       if (row++ % stride == 0)
                                           out.push_back({r.value(0), r.value(1), r.value(2)});
                                   });
        !walked)
        return core::fail(fmt::format("read album grid steps failed: {}", walked.error().message));
    return out;
}

core::Result<std::vector<std::int64_t>> read_album_grid_ids(Database& db, const AlbumGridBlocks::Key& key,
                                                            std::int64_t skip, std::int64_t limit) {
    auto st = db.prepare_cached(
        "SELECT album_id FROM album_grid WHERE (artist_sort, sort_title, album_id) >= (?1, ?2, ?3) "
        "ORDER BY artist_sort, sort_title, album_id LIMIT ?4 OFFSET ?5");
    if (!st) return core::fail(fmt::format("read album grid ids failed: {}", st.error().message));
    const SqlValue params[] = {key.artist_sort, key.sort_title, key.album_id, limit, skip};
    if (auto b = st->bind_all(params); !b)
        return core::fail(fmt::format("read album grid ids failed: {}", b.error().message));
    std::vector<std::int64_t> out;
    out.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 0, 1000)));
    if (auto walked = for_each_row(*st, [&](auto& r) { out.push_back(r.int64(0)); }); !walked)
        return core::fail(fmt::format("read album grid ids failed: {}", walked.error().message));
    return out;
}

core::Result<std::vector<std::int64_t>> read_album_grid_order(Database& db) {
    auto st = db.prepare_cached("SELECT album_id FROM album_grid ORDER BY artist_sort, sort_title, album_id");
    if (!st) return core::fail(fmt::format("read album grid order failed: {}", st.error().message));
    std::vector<std::int64_t> out;
    if (auto walked = for_each_row(*st, [&](auto& r) { out.push_back(r.int64(0)); }); !walked)
        return core::fail(fmt::format("read album grid order failed: {}", walked.error().message));
    return out;
}

core::Result<AlbumGridBlocks> read_album_grid_blocks(Database& db) {
    auto st = db.prepare_cached(
        "SELECT artist_sort, sort_title, album_id, n FROM album_grid_block "
        "ORDER BY artist_sort, sort_title, album_id");
    if (!st) return core::fail(fmt::format("read album grid blocks failed: {}", st.error().message));
    AlbumGridBlocks out;
    if (auto walked =
            for_each_row(*st,
                         [&](auto& row) {
                             out.total += row.int64(3);
                             out.blocks.push_back({{row.value(0), row.value(1), row.value(2)}, out.total});
                         });
        !walked)
        return core::fail(fmt::format("read album grid blocks failed: {}", walked.error().message));
    return out;
}

core::Status rebuild_album_grid(Database& db) {
    const std::string blocks = fmt::format(
        "INSERT INTO album_grid_block(artist_sort, sort_title, album_id, n) "
        "SELECT {1}, MIN({0}, (SELECT COUNT(*) FROM album_grid));\n"
        "INSERT INTO album_grid_block(artist_sort, sort_title, album_id, n) "
        "SELECT artist_sort, sort_title, album_id, MIN({0}, total - rn) FROM "
        "(SELECT artist_sort, sort_title, album_id, "
        "row_number() OVER (ORDER BY artist_sort, sort_title, album_id) - 1 AS rn, COUNT(*) OVER () AS total "
        "FROM album_grid) WHERE rn > 0 AND rn % {0} = 0;\n",
        kBlockRows, kFirstBlock);
    if (auto r = db.execute_batch("DELETE FROM album_grid_block;\nDELETE FROM album_grid;\n" +
                                  insert_rows("1") + blocks);
        !r)
        return core::fail(fmt::format("album grid rebuild failed: {}", r.error().message));
    return {};
}

SqlStatus write_held_album_grid(Database& conn) {
    if (!catalog_table_exists(conn, "album_grid")) return {};
    // The albums of the held tracks and those sharing their identity keys,
    // as refresh_group recomputes them; a row already as it belongs is left
    // alone, so that a further batch of an album does not rewrite its row.
    static const std::string with = fmt::format(
        "WITH touched(id) AS (SELECT DISTINCT t.album_id FROM ({0}) h CROSS JOIN tracks t ON t.id = h.id "
        "WHERE t.album_id IS NOT NULL), "
        "grp(id) AS (SELECT id FROM touched UNION SELECT a.id FROM touched CROSS JOIN albums b ON b.id = "
        "touched.id CROSS JOIN albums a ON a.identity_key = b.identity_key WHERE NOT {1}), "
        "wanted(id, artist_sort, sort_title) AS (SELECT a.id, COALESCE(ar.sort_name, ''), a.sort_title FROM "
        "grp CROSS JOIN albums a ON a.id = grp.id LEFT JOIN artists ar ON ar.id = a.album_artist_id WHERE "
        "{2}) ",
        held_tracks_sql(), blank_key("b.identity_key"), canonical_album_condition("a"));
    static const std::string statements[] = {
        with +
            "DELETE FROM album_grid WHERE album_id IN (SELECT id FROM grp) AND NOT EXISTS (SELECT 1 FROM "
            "wanted w WHERE w.id = album_grid.album_id AND w.artist_sort = album_grid.artist_sort AND "
            "w.sort_title IS album_grid.sort_title)",
        with +
            "INSERT INTO album_grid(album_id, artist_sort, sort_title) SELECT id, artist_sort, sort_title "
            "FROM wanted w WHERE NOT EXISTS (SELECT 1 FROM album_grid g WHERE g.album_id = w.id)"};
    for (const auto& sql : statements)
        if (auto r = conn.execute(sql); !r) return std::unexpected(r.error());
    return {};
}

core::Status ensure_album_grid(Database& db) {
    return ensure_derived_tables(db,
                                 {.what = "album grid",
                                  .savepoint = "album_grid_setup",
                                  .tables_sql = kTable,
                                  .table_a = "album_grid",
                                  .table_b = "album_grid_block",
                                  .prefix = "trg_album_grid_"},
                                 triggers(), [&] { return rebuild_album_grid(db); });
}

}  // namespace velmora::engine::db
