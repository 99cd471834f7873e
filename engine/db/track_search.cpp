#include "engine/db/track_search.hpp"

namespace velmora::engine::db {

SqlStatus hold_track_search_entries(Database& conn) {
    if (auto r = conn.execute("INSERT OR IGNORE INTO tracks_fts_held(track_id) VALUES (0)"); !r)
        return std::unexpected(r.error());
    return {};
}

SqlStatus write_held_track_search_entries(Database& conn) {
    // The mark goes first: the entries' own insert must not be held again.
    if (auto r = conn.execute("DELETE FROM tracks_fts_held WHERE track_id = 0"); !r)
        return std::unexpected(r.error());
    // The held rows lead (CROSS JOIN keeps them outside): otherwise the
    // planner may walk every track of the catalog for each batch.
    if (auto r =
            conn.execute("INSERT INTO tracks_fts(rowid, title) SELECT t.id, t.title FROM tracks_fts_held h "
                         "CROSS JOIN tracks t ON t.id = h.track_id");
        !r)
        return std::unexpected(r.error());
    if (auto r = conn.execute("DELETE FROM tracks_fts_held"); !r) return std::unexpected(r.error());
    return {};
}

}  // namespace velmora::engine::db
