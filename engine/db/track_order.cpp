#include "engine/db/track_order.hpp"

#include <map>
#include <vector>

#include <fmt/format.h>

#include "engine/db/derived_rows_hold.hpp"
#include "engine/db/schema_probe.hpp"
#include "engine/db/trigger_texts.hpp"

namespace velmora::engine::db {

namespace {

constexpr const char* kTable = R"SQL(
CREATE TABLE IF NOT EXISTS track_order (
    track_id INTEGER PRIMARY KEY,
    k1 TEXT NOT NULL,
    k2 TEXT NOT NULL,
    k3 INTEGER NOT NULL,
    k4 INTEGER NOT NULL,
    k5 TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_track_order ON track_order(k1, k2, k3, k4, k5, track_id);
CREATE TABLE IF NOT EXISTS track_order_block (
    k1 TEXT NOT NULL,
    k2 TEXT NOT NULL,
    k3 INTEGER NOT NULL,
    k4 INTEGER NOT NULL,
    k5 TEXT NOT NULL,
    track_id INTEGER NOT NULL,
    n INTEGER NOT NULL,
    PRIMARY KEY (k1, k2, k3, k4, k5, track_id)
) WITHOUT ROWID;
)SQL";

// Each block row holds the first key of its run (the first block the lowest
// possible key) and how many rows lie between it and the next block's key:
// a deep page adds up the counts and walks at most one block's rows.
constexpr int kBlockRows = 256;
constexpr const char* kFirstBlock =
    "'', '', -9223372036854775808, -9223372036854775808, '', -9223372036854775808";

std::string key_of(const std::string& row) {
    return fmt::format("({0}.k1, {0}.k2, {0}.k3, {0}.k4, {0}.k5, {0}.track_id)", row);
}

// The block that holds the key of `row`.
std::string block_of(const std::string& row) {
    return fmt::format(
        "(SELECT b.k1, b.k2, b.k3, b.k4, b.k5, b.track_id FROM track_order_block b "
        "WHERE (b.k1, b.k2, b.k3, b.k4, b.k5, b.track_id) <= {} "
        "ORDER BY b.k1 DESC, b.k2 DESC, b.k3 DESC, b.k4 DESC, b.k5 DESC, b.track_id DESC LIMIT 1)",
        key_of(row));
}

std::string count_in_block(const char* row, int delta) {
    return fmt::format(
        "  UPDATE track_order_block SET n = n + ({0}) WHERE (k1, k2, k3, k4, k5, track_id) = {1};\n", delta,
        block_of(row));
}

// The rows of the tracks selected by `where` (over tracks t), as they
// belong in the order: a track whose file is gone is not listed.
std::string insert_rows(const std::string& where) {
    return fmt::format(
        "INSERT INTO track_order(track_id, k1, k2, k3, k4, k5) "
        "SELECT t.id, COALESCE(ar.name, ''), COALESCE(al.title, ''), COALESCE(t.disc_number, 0), "
        "COALESCE(t.track_number, 0), COALESCE(t.title, '') FROM tracks t LEFT JOIN albums al ON al.id = "
        "t.album_id LEFT JOIN artists ar ON ar.id = al.album_artist_id WHERE ({}) AND t.status = "
        "'present';\n",
        where);
}

// Recomputes the rows of the tracks selected by `where` (over tracks t).
std::string refresh(const std::string& where) {
    return fmt::format(
        "  DELETE FROM track_order WHERE track_id IN (SELECT t.id FROM tracks t WHERE {0});\n  {1}", where,
        insert_rows(where));
}

// The triggers by name, each with the text SQLite keeps of it.
std::vector<TriggerText> triggers() {
    std::vector<TriggerText> out;
    auto trigger = [&out](const char* name, const char* event, const std::string& when,
                          const std::string& body) {
        const std::string full = fmt::format("trg_track_order_{}", name);
        out.push_back({full, fmt::format("CREATE TRIGGER {} AFTER {} FOR EACH ROW{} BEGIN\n{}END", full,
                                         event, when.empty() ? "" : " WHEN " + when, body)});
    };
    const std::string of_album = "t.album_id = {}";
    const std::string of_artist = "t.album_id IN (SELECT id FROM albums WHERE album_artist_id = {})";
    // One row from the new track's own values: an INSERT from a SELECT into
    // a table with triggers goes through a temporary table, a cost paid on
    // every track a scan adds. A held bulk write adds its rows at its end.
    trigger(
        "track_insert", "INSERT ON tracks", derived_rows_live() + " AND NEW.status = 'present'",
        "  INSERT INTO track_order(track_id, k1, k2, k3, k4, k5) VALUES (NEW.id, COALESCE((SELECT ar.name "
        "FROM albums al JOIN artists ar ON ar.id = al.album_artist_id WHERE al.id = NEW.album_id), ''), "
        "COALESCE((SELECT al.title FROM albums al WHERE al.id = NEW.album_id), ''), "
        "COALESCE(NEW.disc_number, 0), COALESCE(NEW.track_number, 0), COALESCE(NEW.title, ''));\n");
    trigger("track_delete", "DELETE ON tracks", "", "  DELETE FROM track_order WHERE track_id = OLD.id;\n");
    trigger("track_update", "UPDATE OF id, title, disc_number, track_number, album_id, status ON tracks",
            "OLD.id IS NOT NEW.id OR OLD.title IS NOT NEW.title OR OLD.disc_number IS NOT "
            "NEW.disc_number OR OLD.track_number IS NOT NEW.track_number OR OLD.album_id IS NOT "
            "NEW.album_id OR OLD.status IS NOT NEW.status",
            "  DELETE FROM track_order WHERE track_id = OLD.id;\n" + refresh("t.id = NEW.id"));
    // A new album or artist has no tracks yet, as a rule: nothing to refresh.
    trigger("album_insert", "INSERT ON albums", "EXISTS (SELECT 1 FROM tracks t WHERE t.album_id = NEW.id)",
            refresh(fmt::format(fmt::runtime(of_album), "NEW.id")));
    trigger("album_update", "UPDATE OF id, title, album_artist_id ON albums",
            "OLD.id IS NOT NEW.id OR OLD.title IS NOT NEW.title OR OLD.album_artist_id IS NOT "
            "NEW.album_artist_id",
            refresh(fmt::format(fmt::runtime(of_album), "OLD.id")) +
                refresh(fmt::format(fmt::runtime(of_album), "NEW.id")));
    trigger("album_delete", "DELETE ON albums", "", refresh(fmt::format(fmt::runtime(of_album), "OLD.id")));
    trigger("artist_insert", "INSERT ON artists",
            "EXISTS (SELECT 1 FROM albums WHERE album_artist_id = NEW.id)",
            refresh(fmt::format(fmt::runtime(of_artist), "NEW.id")));
    trigger("artist_update", "UPDATE OF id, name ON artists",
            "OLD.id IS NOT NEW.id OR OLD.name IS NOT NEW.name",
            refresh(fmt::format(fmt::runtime(of_artist), "OLD.id")) +
                refresh(fmt::format(fmt::runtime(of_artist), "NEW.id")));
    trigger("artist_delete", "DELETE ON artists", "",
            refresh(fmt::format(fmt::runtime(of_artist), "OLD.id")));
    trigger("row_insert", "INSERT ON track_order", "", count_in_block("NEW", 1));
    trigger("row_delete", "DELETE ON track_order", "", count_in_block("OLD", -1));
    trigger("row_move", "UPDATE ON track_order", "", count_in_block("OLD", -1) + count_in_block("NEW", 1));
    const std::string this_block = "WHERE (k1, k2, k3, k4, k5, track_id) = " + key_of("NEW") + ";\n";
    // The rows from the block's kBlockRows-th on move to a new block.
    trigger("block_split", "UPDATE OF n ON track_order_block", fmt::format("NEW.n > {}", 2 * kBlockRows),
            fmt::format("  INSERT INTO track_order_block(k1, k2, k3, k4, k5, track_id, n) "
                        "SELECT o.k1, o.k2, o.k3, o.k4, o.k5, o.track_id, NEW.n - {0} FROM track_order o "
                        "WHERE {2} >= {3} "
                        "ORDER BY o.k1, o.k2, o.k3, o.k4, o.k5, o.track_id LIMIT 1 OFFSET {0};\n"
                        "  UPDATE track_order_block SET n = {0} {1}",
                        kBlockRows, this_block, key_of("o"), key_of("NEW")));
    // An empty block's range joins the block before it; the first one stays.
    trigger("block_empty", "UPDATE OF n ON track_order_block",
            fmt::format("NEW.n = 0 AND {} != ({})", key_of("NEW"), kFirstBlock),
            "  DELETE FROM track_order_block " + this_block);
    return out;
}

}  // namespace

core::Result<std::optional<TrackOrderStart>> track_order_start(Database& db, std::int64_t offset) {
    auto st = db.prepare_cached(
        "SELECT k1, k2, k3, k4, k5, track_id, n FROM track_order_block ORDER BY k1, k2, k3, k4, k5, "
        "track_id");
    if (!st) return core::fail(fmt::format("track order seek failed: {}", st.error().message));
    std::int64_t upto = 0;
    std::optional<TrackOrderStart> start;
    auto walked = for_each_row(*st, [&](auto& row) {
        const std::int64_t n = row.int64(6);
        upto += n;
        if (upto <= offset) return true;
        start = TrackOrderStart{.key = {}, .skip = offset - (upto - n)};
        for (int c = 0; c < 6; ++c) {
            if (c == 2 || c == 3 || c == 5)
                start->key.emplace_back(row.int64(c));
            else
                start->key.emplace_back(row.opt_text(c).value_or(""));
        }
        return false;
    });
    if (!walked) return core::fail(fmt::format("track order seek failed: {}", walked.error().message));
    return start;
}

std::string track_order_page_cte() {
    return "page AS (SELECT o.track_id AS id, o.k1, o.k2, o.k3, o.k4, o.k5 FROM track_order o "
           "WHERE (o.k1, o.k2, o.k3, o.k4, o.k5, o.track_id) >= (?3, ?4, ?5, ?6, ?7, ?8) "
           "ORDER BY o.k1, o.k2, o.k3, o.k4, o.k5, o.track_id LIMIT ?1 OFFSET ?2)\n";
}

std::string track_order_total_sql() {
    return "SELECT COALESCE(SUM(n), 0) FROM track_order_block";
}

core::Status rebuild_track_order(Database& db) {
    const std::string blocks = fmt::format(
        "INSERT INTO track_order_block(k1, k2, k3, k4, k5, track_id, n) "
        "SELECT {1}, MIN({0}, (SELECT COUNT(*) FROM track_order));\n"
        "INSERT INTO track_order_block(k1, k2, k3, k4, k5, track_id, n) "
        "SELECT k1, k2, k3, k4, k5, track_id, MIN({0}, total - rn) FROM "
        "(SELECT k1, k2, k3, k4, k5, track_id, "
        "row_number() OVER (ORDER BY k1, k2, k3, k4, k5, track_id) - 1 AS rn, COUNT(*) OVER () AS total "
        "FROM track_order) WHERE rn > 0 AND rn % {0} = 0;\n",
        kBlockRows, kFirstBlock);
    // The rows go in before the blocks exist: their count triggers find no
    // block to count in, and the blocks are then cut with their counts.
    if (auto r = db.execute_batch("DELETE FROM track_order_block;\nDELETE FROM track_order;\n" +
                                  insert_rows("1") + blocks);
        !r)
        return core::fail(fmt::format("track order rebuild failed: {}", r.error().message));
    return {};
}

SqlStatus write_held_track_order(Database& conn) {
    if (!catalog_table_exists(conn, "track_order")) return {};
    static const std::string sql = fmt::format(
        "INSERT INTO track_order(track_id, k1, k2, k3, k4, k5) "
        "SELECT t.id, COALESCE(ar.name, ''), COALESCE(al.title, ''), COALESCE(t.disc_number, 0), "
        "COALESCE(t.track_number, 0), COALESCE(t.title, '') FROM ({}) h CROSS JOIN tracks t ON t.id = h.id "
        "LEFT JOIN albums al ON al.id = t.album_id LEFT JOIN artists ar ON ar.id = al.album_artist_id "
        "WHERE t.status = 'present' AND NOT EXISTS (SELECT 1 FROM track_order o WHERE o.track_id = t.id)",
        held_tracks_sql());
    auto r = conn.execute(sql);
    if (!r) return std::unexpected(r.error());
    return {};
}

core::Status ensure_track_order(Database& db) {
    return ensure_derived_tables(db,
                                 {.what = "track order",
                                  .savepoint = "track_order_setup",
                                  .tables_sql = kTable,
                                  .table_a = "track_order",
                                  .table_b = "track_order_block",
                                  .prefix = "trg_track_order_"},
                                 triggers(), [&] { return rebuild_track_order(db); });
}

}  // namespace velmora::engine::db
