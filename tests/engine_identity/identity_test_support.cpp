/*
 * Inserts catalog rows directly through SQL, so a test can set up artists, albums, tracks and
 * artwork without scanning files, then reads them back as text. An album needs its artist's id and
 * a track its album's id, so rows are built in that order. A failed main insert throws, which ends
 * the test at the builder. File and artwork names draw on one shared counter, which keeps them
 * distinct within a fixture.
 */
#include "identity_test_support.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "engine/db/path_key.hpp"

namespace velmora::engine::identity::test {

// The id is looked up by name because an ignored insert leaves last_insert_rowid at some earlier
// row.
std::int64_t Rows::artist(const std::string& name) const {
    auto w = lib->write_conn();
    auto r = w->execute("INSERT OR IGNORE INTO artists (name, sort_name) VALUES (?1, ?1)", {name});
    if (!r) throw std::runtime_error(r.error().text());
    auto id = w->query_int("SELECT id FROM artists WHERE name = ?1", {name});
    if (!id) throw std::runtime_error(id.error().text());
    return *id;
}

std::int64_t Rows::album(const std::string& title, std::optional<std::int64_t> artist_id,
                         const std::string& extra_columns, const std::string& extra_values) const {
    auto w = lib->write_conn();
    // The extra columns and values are spliced in as SQL text, not bound, so the two lists must
    // match in length and order and string values must bring their own quotes, as in "'k', 1".
    auto r = w->execute(
        fmt::format("INSERT INTO albums (title, sort_title, album_artist_id, created_at, updated_at{}) "
                    "VALUES (?1, ?1, ?2, 't0', 't0'{})",
                    extra_columns.empty() ? "" : ", " + extra_columns,
                    extra_values.empty() ? "" : ", " + extra_values),
        {title, artist_id ? db::SqlValue{*artist_id} : db::SqlValue{}});
    if (!r) throw std::runtime_error(r.error().text());
    // Taken before the link row is inserted, since that insert can change the last rowid.
    std::int64_t id = w->last_insert_rowid();
    if (artist_id)
        (void)w->execute("INSERT INTO album_artists (album_id, artist_id, role) VALUES (?1, ?2, 'primary')",
                         {id, *artist_id});
    return id;
}

// Adds the file row first, because the track refers to it, and finally recounts the album's tracks
// with status 'present'. A track with another status is stored but leaves track_count as it was.
std::int64_t Rows::track(std::int64_t album_id, const TrackSpec& s) const {
    std::string name = fmt::format("f{:03}.flac", ++next_file);
    std::string path = (music / s.dir / name).string();
    std::int64_t file = add_file(path);
    // artist() takes a write connection of its own, so performers are resolved before this method
    // takes one.
    std::vector<std::int64_t> performer_ids;
    for (const auto& p : s.performers) performer_ids.push_back(artist(p));
    auto w = lib->write_conn();
    auto r = w->execute(
        "INSERT INTO tracks (file_id, title, sort_title, album_id, track_number, disc_number, is_dsd, "
        "status, "
        "user_edited, created_at, updated_at) VALUES (?1, ?2, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 't0', 't0')",
        {file, name, album_id, s.number ? db::SqlValue{*s.number} : db::SqlValue{},
         s.disc ? db::SqlValue{*s.disc} : db::SqlValue{}, std::int64_t{s.dsd}, s.status,
         std::int64_t{s.user_edited}});
    if (!r) throw std::runtime_error(r.error().text());
    std::int64_t id = w->last_insert_rowid();
    // A performer listed twice resolves to the same id, and OR IGNORE lets the repeated link pass.
    for (auto p : performer_ids)
        (void)w->execute(
            "INSERT OR IGNORE INTO track_artists (track_id, artist_id, role) VALUES (?1, ?2, 'performer')",
            {id, p});
    (void)w->execute(
        "UPDATE albums SET track_count = (SELECT COUNT(*) FROM tracks WHERE album_id = ?1 AND status = "
        "'present') WHERE id = ?1",
        {album_id});
    return id;
}

std::int64_t Rows::artwork(const std::string& source) const {
    auto w = lib->write_conn();
    auto r = w->execute(
        "INSERT INTO artwork (source, mime_type, file_path, hash) VALUES (?1, 'image/jpeg', ?2, ?2)",
        {source, fmt::format("art{}", ++next_file)});
    if (!r) throw std::runtime_error(r.error().text());
    return w->last_insert_rowid();
}

std::string Rows::text(const std::string& sql) const {
    auto s = strings(sql);
    return s.empty() ? "<none>" : s.front();
}

// Writes one line per row, such as "albums|7|X|~", with ~ for NULL so that it differs from empty
// text. Equal dumps before and after a pass show that it changed none of these tables.
std::string Rows::dump() const {
    std::string out;
    auto conn = lib->read_conn();
    for (const char* table : {"albums", "tracks", "files", "artists", "album_artists", "track_artists",
                              "scan_jobs", "scan_skips", "stable_ids"}) {
        // A table the catalog lacks is skipped, as preparing a SELECT on it would fail.
        auto exists = conn->query_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1",
                                      {std::string(table)});
        if (!exists || *exists == 0) continue;
        // The fixed order keeps dumps comparable, since SQLite promises none without ORDER BY.
        // Sorting by position needs at least three columns in each listed table.
        auto st = conn->prepare(fmt::format("SELECT * FROM {} ORDER BY 1, 2, 3", table));
        if (!st) throw std::runtime_error(st.error().text());
        for (;;) {
            // The outer result reports failure, and the inner false marks the end of the rows.
            auto more = st->step();
            if (!more) throw std::runtime_error(more.error().text());
            if (!*more) break;
            out += table;
            for (int c = 0; c < st->column_count(); ++c)
                out += "|" + (st->is_null(c) ? std::string("~") : st->text(c));
            out += "\n";
        }
    }
    return out;
}

}  // namespace velmora::engine::identity::test
