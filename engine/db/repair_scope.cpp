/*
 * Keeps two note tables, album ids and folded titles, that triggers fill, and turns them into the
 * work list of a repair run. The setup installs tables and triggers, a claim marks the notes and
 * reads them, and a settle deletes claimed notes after the repairs. The claimed column ties these
 * steps together: a write that meets a claimed note sets it back to 0, so the settle that follows
 * leaves it for the next run. A bulk write that held back the insert triggers has its albums noted
 * by one set-based step instead.
 */
#include "engine/db/repair_scope.hpp"

#include <array>
#include <string>

#include <fmt/format.h>

#include "engine/db/derived_rows_hold.hpp"
#include "engine/db/library_error.hpp"
#include "engine/db/schema_probe.hpp"
#include "engine/db/schema_setup.hpp"
#include "engine/db/sqlite.hpp"

namespace velmora::engine::db {

namespace {

// The note that stands for every album.
constexpr std::int64_t kEveryAlbum = -1;

// claimed is 0 for a note made or renewed since the last claim and 1 for one a run has taken. The
// primary keys keep one row per album or title, however many writes touch it.
constexpr const char* kTablesSql = R"SQL(
CREATE TABLE IF NOT EXISTS catalog_repair_albums (
    album_id INTEGER PRIMARY KEY,
    claimed INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS catalog_repair_titles (
    title TEXT PRIMARY KEY,
    claimed INTEGER NOT NULL DEFAULT 0
);
)SQL";

// A note already there is left alone unless claimed: a scan's writes touch
// an album many times, and an unchanged row keeps its page out of the log.
// (No conflict clause: the statement that fires a trigger overrides it.)
std::string note(std::string_view table, std::string_view column, std::string_view value) {
    // With album 7 as the value: no row yet, and the INSERT adds it with claimed 0; a row with
    // claimed 1, and the UPDATE reopens it; a row with claimed 0, and neither statement writes. A
    // NULL value, such as the album of a track without one, matches neither statement.
    return fmt::format(
        "INSERT INTO {0} ({1}) SELECT {2} WHERE {2} IS NOT NULL AND NOT EXISTS (SELECT 1 FROM {0} WHERE {1} "
        "= "
        "{2}); UPDATE {0} SET claimed = 0 WHERE {1} = {2} AND claimed = 1;",
        table, column, value);
}

std::string note_album(std::string_view id) {
    return note("catalog_repair_albums", "album_id", id);
}

std::string note_title(std::string_view title) {
    // Folded in SQL, so " Blue " and "blue" share one note. The claim folds current titles with
    // the same expression, and the two must stay alike for its UNION to merge them.
    return note("catalog_repair_titles", "title", fmt::format("lower(trim({}))", title));
}

// One trigger as data. The body must end in a semicolon, because trigger_sql puts END right after
// it; an empty `when` leaves the WHEN clause out.
struct Trigger {
    const char* name;
    const char* event;
    const char* table;
    std::string body;
    std::string when = {};
};

// The albums of an artist whose name changed: the misfiled-album repair
// reads credits by name.
std::string note_albums_of_renamed_artist() {
    // UPDATE OF name fires whenever a statement sets the column, even to the same text. The IS NOT
    // comparison, which also handles NULL, then makes both halves of the UNION empty.
    const std::string albums =
        "SELECT id FROM albums WHERE album_artist_id = NEW.id AND OLD.name IS NOT NEW.name UNION SELECT "
        "t.album_id FROM track_artists ta JOIN tracks t ON t.id = ta.track_id WHERE ta.artist_id = NEW.id "
        "AND "
        "t.album_id IS NOT NULL AND OLD.name IS NOT NEW.name";
    return fmt::format(
        "INSERT INTO catalog_repair_albums (album_id) SELECT id FROM ({0}) WHERE id NOT IN (SELECT album_id "
        "FROM catalog_repair_albums); UPDATE catalog_repair_albums SET claimed = 0 WHERE claimed = 1 AND "
        "album_id IN ({0});",
        albums);
}

std::array<Trigger, 9> triggers() {
    const std::string track_album = "(SELECT album_id FROM tracks WHERE id = NEW.track_id)";
    // A credit row carries no album, so it is looked up through its track. If the track is already
    // gone this yields NULL and notes nothing; the track's own delete trigger notes the album.
    const std::string old_track_album = "(SELECT album_id FROM tracks WHERE id = OLD.track_id)";
    // The name identifies a trigger in the database. Changing a body makes the installed one
    // Stale, and it is replaced quietly; a new name counts as Missing and marks every album for
    // repair. On an album update the CASE yields the old title only if it changed, otherwise NULL,
    // which notes nothing. The new title needs no note, since the claim reads current titles of
    // noted albums.
    return {{
        {"trg_repair_scope_albums_insert", "INSERT", "albums", note_album("NEW.id")},
        {"trg_repair_scope_albums_update", "UPDATE", "albums",
         note_album("NEW.id") + note_title("CASE WHEN OLD.title IS NOT NEW.title THEN OLD.title END")},
        {"trg_repair_scope_albums_delete", "DELETE", "albums", note_title("OLD.title")},
        // A held bulk write notes its albums once at its end.
        {"trg_repair_scope_tracks_insert", "INSERT", "tracks", note_album("NEW.album_id"),
         derived_rows_live()},
        {"trg_repair_scope_tracks_update", "UPDATE", "tracks",
         note_album("NEW.album_id") + note_album("OLD.album_id")},
        {"trg_repair_scope_tracks_delete", "DELETE", "tracks", note_album("OLD.album_id")},
        {"trg_repair_scope_track_artists_insert", "INSERT", "track_artists", note_album(track_album),
         derived_rows_live()},
        {"trg_repair_scope_track_artists_delete", "DELETE", "track_artists", note_album(old_track_album)},
        {"trg_repair_scope_artists_rename", "UPDATE OF name", "artists", note_albums_of_renamed_artist()},
    }};
}

// This text is both executed and compared with the sql column of sqlite_master, so it is written
// the way SQLite stores it, without IF NOT EXISTS or a closing semicolon. A change of spacing
// alone makes installed triggers Stale.
std::string trigger_sql(const Trigger& t) {
    return fmt::format("CREATE TRIGGER {} AFTER {} ON {}{} BEGIN {} END", t.name, t.event, t.table,
                       t.when.empty() ? "" : " WHEN " + t.when, t.body);
}

enum class TriggerState { Current, Stale, Missing };

// A trigger of a table the catalog lacks counts as current.
core::Result<TriggerState> trigger_state(Database& db, const Trigger& t) {
    // SQLite refuses a trigger on a table that does not exist, so reporting Missing here would
    // make the setup fail.
    if (!catalog_table_exists(db, t.table)) return TriggerState::Current;
    auto st = db.prepare("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?1");
    if (!st) return fail_step("repair scope probe failed", st.error());
    if (auto b = st->bind(1, std::string(t.name)); !b)
        return fail_step("repair scope probe failed", b.error());
    // Two layers come back: the outer one is a failed read, the inner one is empty when no such
    // trigger exists. A NULL sql value becomes "" and so counts as Stale.
    auto text = one_row(*st, [](Statement& r) { return r.opt_text(0).value_or(""); });
    if (!text) return fail_step("repair scope probe failed", text.error());
    if (!*text) return TriggerState::Missing;
    return **text == trigger_sql(t) ? TriggerState::Current : TriggerState::Stale;
}

auto failed(std::string_view what, const SqliteError& error) {
    return fail_step(fmt::format("repair scope {} failed", what), error);
}

}  // namespace

core::Status ensure_repair_scope(Database& db) {
    if (auto t = ensure_derived_rows_table(db); !t) return t;
    auto needed = [&]() -> core::Result<bool> {
        if (!catalog_table_exists(db, "catalog_repair_albums")) return true;
        for (const auto& t : triggers()) {
            auto state = trigger_state(db, t);
            if (!state) return std::unexpected(state.error());
            if (*state != TriggerState::Current) return true;
        }
        return false;
    };
    auto create = [&]() -> core::Status {
        if (auto r = db.execute_batch(kTablesSql); !r) return failed("setup", r.error());
        bool went_unnoted = false;
        for (const auto& t : triggers()) {
            // Read again rather than carried over from the probe above, so only triggers that are
            // out of date at this moment are replaced.
            auto state = trigger_state(db, t);
            if (!state) return std::unexpected(state.error());
            if (*state == TriggerState::Current) continue;
            went_unnoted = went_unnoted || *state == TriggerState::Missing;
            if (auto r =
                    db.execute_batch(fmt::format("DROP TRIGGER IF EXISTS {};\n{};", t.name, trigger_sql(t)));
                !r)
                return failed("trigger", r.error());
        }
        // Writes made while a note was missing went unnoted; one of an
        // earlier text noted them.
        if (!went_unnoted) return {};
        // The mark is an ordinary row with id -1. Replacing it with claimed 0 also reopens a mark
        // that a running repair has claimed, so that run's settle cannot delete it.
        if (auto r =
                db.execute("INSERT OR REPLACE INTO catalog_repair_albums (album_id, claimed) VALUES (?1, 0)",
                           {kEveryAlbum});
            !r)
            return failed("mark", r.error());
        return {};
    };
    return set_up_under_write_lock(db, "repair scope", "repair_scope_setup", needed, create);
}

SqlStatus write_held_repair_scope(Database& conn) {
    if (!catalog_table_exists(conn, "catalog_repair_albums")) return {};
    // Built on the first call only, so held_tracks_sql() has to give the same text every time. In
    // SQLite, CROSS JOIN fixes the join order: the held ids drive, and each track is looked up
    // from them.
    static const std::string albums = fmt::format(
        "SELECT DISTINCT t.album_id FROM ({}) h CROSS JOIN tracks t ON t.id = h.id WHERE t.album_id IS NOT "
        "NULL",
        held_tracks_sql());
    // The same two steps as note(), for a whole set. With held albums 3 (no note), 5 (claimed) and
    // 8 (unclaimed), 3 is inserted, 5 is reopened and 8 is not written.
    static const std::string statements[] = {
        fmt::format(
            "INSERT INTO catalog_repair_albums (album_id) SELECT album_id FROM ({}) WHERE album_id NOT "
            "IN (SELECT album_id FROM catalog_repair_albums)",
            albums),
        fmt::format("UPDATE catalog_repair_albums SET claimed = 0 WHERE claimed = 1 AND album_id IN ({})",
                    albums)};
    // No transaction is opened here; whether both statements take effect together is up to the
    // caller's.
    for (const auto& sql : statements)
        if (auto r = conn.execute(sql); !r) return std::unexpected(r.error());
    return {};
}

core::Result<NotedRepairs> claim_repair_scope(Database& db) {
    NotedRepairs out;
    // Without the table no write can have been noted, so the only complete answer is every album.
    if (!catalog_table_exists(db, "catalog_repair_albums")) {
        out.every_album = true;
        return out;
    }
    // Immediate mode takes the write lock at the start, so no other connection can add a note
    // between the marking and the reading. Such a note would be listed while still unclaimed.
    auto tx = Transaction::begin(db, Transaction::Mode::Immediate);
    if (!tx) return failed("claim", tx.error());
    for (const char* sql : {"UPDATE catalog_repair_albums SET claimed = 1 WHERE claimed = 0",
                            "UPDATE catalog_repair_titles SET claimed = 1 WHERE claimed = 0"})
        if (auto r = db.execute(sql); !r) return failed("claim", r.error());
    auto ids = query_int_column(db, "SELECT album_id FROM catalog_repair_albums ORDER BY album_id");
    if (!ids) return failed("read", ids.error());
    // The mark becomes a flag and never an album id: notes -1, 4 and 9 give every_album and the
    // albums 4 and 9.
    for (auto id : *ids)
        if (id == kEveryAlbum)
            out.every_album = true;
        else
            out.albums.push_back(id);
    // The join supplies the current titles of noted albums. A deleted album has no row left to
    // join, which is why the triggers saved its title. UNION drops titles found on both sides.
    auto st = db.prepare(
        "SELECT lower(trim(a.title)) FROM albums a JOIN catalog_repair_albums n ON n.album_id = a.id WHERE "
        "a.title IS NOT NULL UNION SELECT title FROM catalog_repair_titles");
    if (!st) return failed("read", st.error());
    if (auto walked = for_each_row(*st, [&](auto& row) { out.titles.push_back(row.text(0)); }); !walked)
        return failed("read", walked.error());
    // The list is handed out only after the commit, so a caller never works from a claim that was
    // not stored.
    if (auto r = tx->commit(); !r) return failed("claim", r.error());
    return out;
}

core::Status settle_repair_scope(Database& db, const std::vector<std::int64_t>& repaired,
                                 bool whole_catalog) {
    if (!catalog_table_exists(db, "catalog_repair_albums")) return {};
    auto tx = Transaction::begin(db, Transaction::Mode::Immediate);
    if (!tx) return failed("settle", tx.error());
    if (whole_catalog) {
        for (const char* sql : {"DELETE FROM catalog_repair_albums WHERE claimed = 1",
                                "DELETE FROM catalog_repair_titles WHERE claimed = 1"})
            if (auto r = db.execute(sql); !r) return failed("settle", r.error());
    } else {
        // The ids travel as one JSON array, so the statement is the same for a list of any length.
        // Take claimed notes -1, 4, 6 and 9, repaired albums 4 and 9, and no present track in 6:
        // the rows 4, 6 and 9 go, and -1 stays. Had 4 been written to since the claim, its claimed
        // would be 0 and it would stay too.
        if (auto r = db.execute(
                "DELETE FROM catalog_repair_albums WHERE claimed = 1 AND album_id <> ?2 AND (album_id IN "
                "(SELECT value FROM json_each(?1)) OR NOT EXISTS (SELECT 1 FROM tracks t WHERE t.album_id = "
                "catalog_repair_albums.album_id AND t.status = 'present'))",
                {json_int_array(repaired), kEveryAlbum});
            !r)
            return failed("settle", r.error());
    }
    if (auto r = tx->commit(); !r) return failed("settle", r.error());
    return {};
}

}  // namespace velmora::engine::db
