#include "engine/db/album_grid.hpp"

#include <fmt/format.h>

namespace velmora::engine::db {

namespace {

std::string has_tracks(const std::string& alias) {
    return fmt::format("EXISTS (SELECT 1 FROM tracks tx WHERE tx.album_id = {}.id)", alias);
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
)SQL";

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
        "  DELETE FROM album_grid WHERE album_id = {0} OR album_id IN (SELECT a.id FROM albums a WHERE {1});\n"
        "  {2}",
        id, group, insert_rows(fmt::format("a.id = {} OR ({})", id, group)));
}

std::string refresh_artist(const std::string& id) {
    return fmt::format(
        "  UPDATE album_grid SET artist_sort = COALESCE((SELECT sort_name FROM artists WHERE id = {0}), '') "
        "WHERE album_id IN (SELECT id FROM albums WHERE album_artist_id = {0});\n",
        id);
}

std::string triggers() {
    auto trigger = [](const char* name, const char* event, const std::string& when, const std::string& body) {
        return fmt::format("CREATE TRIGGER IF NOT EXISTS trg_album_grid_{} AFTER {} FOR EACH ROW{} BEGIN\n{}END;\n",
                           name, event, when.empty() ? "" : " WHEN " + when, body);
    };
    const std::string key_of = "(SELECT identity_key FROM albums WHERE id = {})";
    std::string out;
    // A track changes the grid only when it is its album's first or last.
    out += trigger("track_insert", "INSERT ON tracks",
                   "NEW.album_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM tracks t WHERE t.album_id = NEW.album_id "
                   "AND t.id != NEW.id)",
                   refresh_group("NEW.album_id", fmt::format(fmt::runtime(key_of), "NEW.album_id")));
    out += trigger("track_delete", "DELETE ON tracks",
                   "OLD.album_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM tracks t WHERE t.album_id = OLD.album_id)",
                   refresh_group("OLD.album_id", fmt::format(fmt::runtime(key_of), "OLD.album_id")));
    out += trigger("track_move", "UPDATE OF album_id ON tracks", "OLD.album_id IS NOT NEW.album_id",
                   refresh_group("OLD.album_id", fmt::format(fmt::runtime(key_of), "OLD.album_id")) +
                       refresh_group("NEW.album_id", fmt::format(fmt::runtime(key_of), "NEW.album_id")));
    out += trigger("album_insert", "INSERT ON albums", "EXISTS (SELECT 1 FROM tracks t WHERE t.album_id = NEW.id)",
                   refresh_group("NEW.id", "NEW.identity_key"));
    out += trigger("album_update", "UPDATE OF id, identity_key, sort_title, album_artist_id ON albums",
                   "OLD.id IS NOT NEW.id OR OLD.identity_key IS NOT NEW.identity_key OR OLD.sort_title IS NOT "
                   "NEW.sort_title OR OLD.album_artist_id IS NOT NEW.album_artist_id",
                   refresh_group("OLD.id", "OLD.identity_key") + refresh_group("NEW.id", "NEW.identity_key"));
    out += trigger("album_delete", "DELETE ON albums", "", refresh_group("OLD.id", "OLD.identity_key"));
    out += trigger("artist_insert", "INSERT ON artists", "", refresh_artist("NEW.id"));
    out += trigger("artist_update", "UPDATE OF id, sort_name ON artists",
                   "OLD.id IS NOT NEW.id OR OLD.sort_name IS NOT NEW.sort_name",
                   refresh_artist("OLD.id") + refresh_artist("NEW.id"));
    out += trigger("artist_delete", "DELETE ON artists", "", refresh_artist("OLD.id"));
    return out;
}

}  // namespace

std::string canonical_album_condition(const std::string& alias) {
    return fmt::format("{0} AND ({1} OR NOT EXISTS (SELECT 1 FROM albums b WHERE b.identity_key = {2}.identity_key "
                       "AND b.id < {2}.id AND {3}))",
                       has_tracks(alias), blank_key(alias + ".identity_key"), alias, has_tracks("b"));
}

core::Status rebuild_album_grid(Database& db) {
    if (auto r = db.execute_batch("DELETE FROM album_grid;\n" + insert_rows("1")); !r)
        return core::fail(fmt::format("album grid rebuild failed: {}", r.error().message));
    return {};
}

core::Status ensure_album_grid(Database& db) {
    // Any missing piece means writes may have gone past the grid.
    auto present = db.query_int(
        "SELECT COUNT(*) FROM sqlite_master WHERE (type = 'table' AND name = 'album_grid') OR "
        "(type = 'trigger' AND name LIKE 'trg\\_album\\_grid\\_%' ESCAPE '\\')");
    if (!present) return core::fail(fmt::format("album grid check failed: {}", present.error().message));
    if (*present == 10) return {};
    // The table, its triggers and its rows come together or not at all.
    if (auto r = db.execute_batch("SAVEPOINT album_grid_setup;"); !r)
        return core::fail(fmt::format("album grid setup failed: {}", r.error().message));
    core::Status st;
    if (auto r = db.execute_batch(std::string(kTable) + triggers()); !r)
        st = core::fail(fmt::format("album grid setup failed: {}", r.error().message));
    else
        st = rebuild_album_grid(db);
    if (!st) (void)db.execute_batch("ROLLBACK TO album_grid_setup;");
    (void)db.execute_batch("RELEASE album_grid_setup;");
    return st;
}

}  // namespace velmora::engine::db
