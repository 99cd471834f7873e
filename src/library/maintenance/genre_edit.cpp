/*
 * Rewrites the genre links of the tracks on one album from a single free-text field. The text is
 * split into trimmed names, and a savepoint then wraps the relinking, in which each track loses
 * its old links and gets one per name. Genre rows are created on demand and looked up by name. An
 * error from any statement leaves through the savepoint, so its release is reached just when the
 * whole album succeeded.
 */
#include "library/maintenance/genre_edit.hpp"

#include <vector>

#include <fmt/format.h>

#include "engine/db/library_error.hpp"
#include "engine/db/schema_probe.hpp"
#include "library/read/query_support.hpp"

namespace velmora::library {

namespace db = engine::db;

namespace {

// Splits on comma, semicolon and slash and trims each piece. "Soul/ ;Funk" gives "Soul" and
// "Funk": the blank between the slash and the semicolon has no visible character and is dropped. A
// repeated name stays in the list twice.
std::vector<std::string> genre_list(const std::string& text) {
    std::vector<std::string> out;
    std::string piece;
    auto flush = [&] {
        auto b = piece.find_first_not_of(" \t\r\n\v\f");
        if (b != std::string::npos)
            out.push_back(piece.substr(b, piece.find_last_not_of(" \t\r\n\v\f") - b + 1));
        piece.clear();
    };
    for (char c : text) {
        if (c == ',' || c == ';' || c == '/')
            flush();
        else
            piece += c;
    }
    // The last name has no separator after it, so it needs its own flush.
    flush();
    return out;
}

core::Status relink(Database& conn, std::int64_t album_id, const std::vector<std::string>& genres) {
    std::vector<std::int64_t> tracks;
    auto listed =
        for_each_row(conn, "SELECT id FROM tracks WHERE album_id = ?1", std::vector<db::SqlValue>{album_id},
                     {"prepare tracks for genre", "query tracks for genre", "query tracks for genre"},
                     [&](const db::Statement& s) -> db::SqlStatus {
                         if (auto id = s.opt_int64(0)) tracks.push_back(*id);
                         return {};
                     });
    if (!listed) return listed;
    // The ids were gathered first, so no read of tracks is open while the links change.
    for (auto track : tracks) {
        if (auto r = conn.execute("DELETE FROM track_genres WHERE track_id = ?1", {track}); !r)
            return engine::db::fail_step("clear track genres", r.error());
        for (const auto& name : genres) {
            if (auto r = conn.execute("INSERT OR IGNORE INTO genres(name) VALUES (?1)", {name}); !r)
                return engine::db::fail_step("insert genre", r.error());
            // An ignored insert adds no row, so the id is looked up by name for new and existing
            // genres alike.
            auto id = conn.query_int("SELECT id FROM genres WHERE name = ?1", {name});
            if (!id) return engine::db::fail_step("lookup genre", id.error());
            if (auto r = conn.execute(
                    "INSERT OR IGNORE INTO track_genres(track_id, genre_id) VALUES (?1, ?2)", {track, *id});
                !r)
                return engine::db::fail_step("link track genre", r.error());
        }
    }
    return {};
}

}  // namespace

core::Status set_album_track_genres(Database& conn, std::int64_t album_id, const std::string& genre_text) {
    if (!db::catalog_table_exists(conn, "genres") || !db::catalog_table_exists(conn, "track_genres"))
        return {};
    const auto genres = genre_list(genre_text);
    // A text without names, such as " ; ", keeps the present links instead of clearing them.
    if (genres.empty()) return {};
    auto sp = db::Savepoint::begin(conn, "album_genre_edit");
    if (!sp) return std::unexpected(engine::db::as_error(sp.error()));
    auto st = relink(conn, album_id, genres);
    if (!st) return st;  // the savepoint rolls back
    if (auto r = sp->release(); !r) return std::unexpected(engine::db::as_error(r.error()));
    return {};
}

}  // namespace velmora::library
