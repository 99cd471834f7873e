#include "engine/db/track_search.hpp"

namespace velmora::engine::db {

SqlStatus hold_search_entries(Database& conn) {
    for (const char* mark : {"INSERT OR IGNORE INTO tracks_fts_held(track_id) VALUES (0)",
                             "INSERT OR IGNORE INTO albums_fts_held(album_id) VALUES (0)"})
        if (auto r = conn.execute(mark); !r) return std::unexpected(r.error());
    return {};
}

SqlStatus write_held_search_entries(Database& conn) {
    // The marks go first: the entries' own inserts must not be held again.
    // The held rows lead (CROSS JOIN keeps them outside): otherwise the
    // planner may walk every row of the catalog for each batch.
    for (const char* sql :
         {"DELETE FROM tracks_fts_held WHERE track_id = 0", "DELETE FROM albums_fts_held WHERE album_id = 0",
          "INSERT INTO tracks_fts(rowid, title) SELECT t.id, t.title FROM tracks_fts_held h "
          "CROSS JOIN tracks t ON t.id = h.track_id",
          "INSERT INTO albums_fts(rowid, title) SELECT a.id, a.title FROM albums_fts_held h "
          "CROSS JOIN albums a ON a.id = h.album_id",
          "DELETE FROM tracks_fts_held", "DELETE FROM albums_fts_held"})
        if (auto r = conn.execute(sql); !r) return std::unexpected(r.error());
    return {};
}

}  // namespace velmora::engine::db
