/*
 * Keeps the derived rows of a bulk write on hold through one table, derived_rows_held, in which
 * the row with track id 0 is the mark and the others are noted tracks. ensure_derived_rows_hold
 * sets up the table and the noting triggers; hold_derived_rows then puts the mark into the
 * writer's transaction, and the triggers collect ids for as long as it stands.
 * write_held_derived_rows ends the hold: it removes the mark, runs the track order, album grid and
 * repair writers, and empties the table.
 */
#include "engine/db/derived_rows_hold.hpp"

#include <vector>

#include <fmt/format.h>

#include "engine/db/album_grid.hpp"
#include "engine/db/repair_scope.hpp"
#include "engine/db/schema_probe.hpp"
#include "engine/db/schema_setup.hpp"
#include "engine/db/track_order.hpp"
#include "engine/db/trigger_texts.hpp"

namespace velmora::engine::db {

namespace {

// Track id 0 is the hold's mark; every other row a noted track.
constexpr const char* kHeld = "EXISTS (SELECT 1 FROM derived_rows_held WHERE track_id = 0)";

// Only tables that exist get a trigger, since SQLite refuses to create one on a missing table. The
// credit trigger looks for the id first because track_id is the primary key: if inserting track 7
// noted it, two credits for track 7 add nothing and do not fail.
std::vector<TriggerText> note_triggers(Database& db) {
    std::vector<TriggerText> out;
    if (catalog_table_exists(db, "tracks"))
        out.push_back(
            {"trg_derived_hold_track",
             fmt::format("CREATE TRIGGER trg_derived_hold_track AFTER INSERT ON tracks FOR EACH ROW "
                         "WHEN {} BEGIN\n  INSERT INTO derived_rows_held(track_id) VALUES (NEW.id);\nEND",
                         kHeld)});
    // A credit's repair note is its track's album's.
    if (catalog_table_exists(db, "track_artists"))
        out.push_back(
            {"trg_derived_hold_credit",
             fmt::format(
                 "CREATE TRIGGER trg_derived_hold_credit AFTER INSERT ON track_artists FOR EACH ROW "
                 "WHEN {} AND NEW.track_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM derived_rows_held "
                 "WHERE track_id = NEW.track_id) BEGIN\n  INSERT INTO derived_rows_held(track_id) VALUES "
                 "(NEW.track_id);\nEND",
                 kHeld)});
    return out;
}

}  // namespace

std::string derived_rows_live() {
    return fmt::format("NOT {}", kHeld);
}

core::Status ensure_derived_rows_table(Database& db) {
    if (auto r = db.execute_batch(
            "CREATE TABLE IF NOT EXISTS derived_rows_held (track_id INTEGER PRIMARY KEY);\n");
        !r)
        return core::fail(fmt::format("derived rows hold setup failed: {}", r.error().message));
    return {};
}

core::Status ensure_derived_rows_hold(Database& db) {
    if (auto t = ensure_derived_rows_table(db); !t) return t;
    const auto wanted = note_triggers(db);
    // The first lambda fills this map and the second builds its replacement SQL from it, so the
    // check has to run before the setup.
    std::map<std::string, std::string> present;
    return set_up_under_write_lock(
        db, "derived rows hold", "derived_rows_hold_setup",
        [&]() -> core::Result<bool> {
            auto read = read_trigger_texts(db, "trg_derived_hold_");
            if (!read) return std::unexpected(read.error());
            present = std::move(*read);
            return !same_trigger_texts(present, wanted);
        },
        [&]() -> core::Status {
            if (auto r = db.execute_batch(replace_triggers_sql(present, wanted)); !r)
                return core::fail(fmt::format("derived rows hold setup failed: {}", r.error().message));
            return {};
        });
}

SqlStatus hold_derived_rows(Database& conn) {
    // Without the notes (a catalog set up by a build without them) a held
    // row would be lost: nothing is held then.
    auto notes = conn.query_int(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name IN ('trg_derived_hold_track', "
        "'trg_derived_hold_credit')");
    if (!notes) return std::unexpected(notes.error());
    // Both triggers are needed. A catalog with only the tracks trigger counts 1 and returns
    // success without a mark, so derived_rows_live stays true there.
    if (*notes != 2) return {};
    // OR IGNORE lets a second call in the same transaction find the mark in place and succeed.
    if (auto r = conn.execute("INSERT OR IGNORE INTO derived_rows_held(track_id) VALUES (0)"); !r)
        return std::unexpected(r.error());
    return {};
}

std::string held_tracks_sql() {
    return "SELECT track_id AS id FROM derived_rows_held WHERE track_id > 0";
}

SqlStatus write_held_derived_rows(Database& conn) {
    // Without the table no mark can have been set, and the DELETE below would fail.
    if (!catalog_table_exists(conn, "derived_rows_held")) return {};
    // The mark goes first: the rows written next fire their own triggers.
    if (auto r = conn.execute("DELETE FROM derived_rows_held WHERE track_id = 0"); !r)
        return std::unexpected(r.error());
    if (auto r = write_held_track_order(conn); !r) return r;
    if (auto r = write_held_album_grid(conn); !r) return r;
    if (auto r = write_held_repair_scope(conn); !r) return r;
    // The notes go last, after all three writers have succeeded; an earlier failure returns with
    // the mark gone but the notes still there, for the caller's rollback to undo.
    if (auto r = conn.execute("DELETE FROM derived_rows_held"); !r) return std::unexpected(r.error());
    return {};
}

}  // namespace velmora::engine::db
