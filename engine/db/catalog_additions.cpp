/*
 * Adds a change feed with a version number to the catalog, along with tables and columns that
 * other features need. Triggers on albums, artists and tracks append a row to catalog_changes and
 * copy its version into library_meta, where read_catalog_version finds it. A bulk write can first
 * place a row in catalog_version_held, which stops the copying; write_held_catalog_version then
 * sets the version once and removes that row. bump_catalog_version raises the version without a
 * feed row and moves the feed's sequence along with it.
 */
#include "engine/db/catalog_additions.hpp"

#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "engine/db/album_grid.hpp"
#include "engine/db/derived_rows_hold.hpp"
#include "engine/db/pass_generation.hpp"
#include "engine/db/repair_scope.hpp"
#include "engine/db/schema_probe.hpp"
#include "engine/db/sqlite.hpp"
#include "engine/db/stable_ids.hpp"
#include "engine/db/track_order.hpp"

namespace velmora::engine::db {

namespace {

constexpr const char* kLogTarget = "velmora_connector_core::local_library::commands";

// AUTOINCREMENT keeps SQLite from giving out a version again after the newest feed rows are
// deleted, and it provides the sqlite_sequence table that a bump writes to. UNIQUE(entity_type,
// row_id) allows one stable id per catalog row and gives the feed triggers an index for their
// lookup.
constexpr const char* kTablesSql = R"SQL(
CREATE TABLE IF NOT EXISTS stable_ids (
    stable_id TEXT PRIMARY KEY,
    entity_type TEXT NOT NULL,
    row_id INTEGER NOT NULL,
    fingerprint TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    UNIQUE(entity_type, row_id)
);
CREATE TABLE IF NOT EXISTS stable_id_aliases (
    fingerprint TEXT PRIMARY KEY,
    canonical_stable_id TEXT NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS legacy_id_map (
    legacy_id TEXT PRIMARY KEY,
    local_stable_id TEXT NOT NULL,
    entity_type TEXT NOT NULL,
    mapped_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS catalog_changes (
    version INTEGER PRIMARY KEY AUTOINCREMENT,
    entity_type TEXT NOT NULL,
    stable_id TEXT NOT NULL,
    op TEXT NOT NULL,
    at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS library_meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS catalog_version_held (
    id INTEGER PRIMARY KEY CHECK (id = 0),
    since INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS local_library_health (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    status TEXT NOT NULL,
    message TEXT,
    last_run_at INTEGER,
    mapped_legacy_count INTEGER NOT NULL DEFAULT 0,
    unresolved_legacy_count INTEGER NOT NULL DEFAULT 0
);
)SQL";

// The version follows each feed row (the row just inserted holds the highest
// version: the sequence never goes back), unless a bulk write holds it and
// sets it once at its end. unixepoch() is strftime('%s','now') as an integer,
// without the text.
std::string trigger_sql(std::string_view table, std::string_view entity, std::string_view event,
                        std::string_view op, std::string_view row) {
    // The feed's version column is its rowid, so last_insert_rowid() right after the insert is the
    // new version: feed row 42 sets the value to '42'. A row that has no stable id yet is recorded
    // with an empty one, since the column is NOT NULL.
    return fmt::format(
        "CREATE TRIGGER IF NOT EXISTS trg_local_{0}_{2} AFTER {3} ON {0} FOR EACH ROW BEGIN\n"
        "  INSERT INTO catalog_changes(entity_type, stable_id, op, at) VALUES ('{1}', "
        "COALESCE((SELECT stable_id FROM stable_ids WHERE entity_type = '{1}' AND row_id = {4}.id), ''), "
        "'{2}', unixepoch());\n"
        "  UPDATE library_meta SET value = CAST(last_insert_rowid() AS TEXT) "
        "WHERE key = 'catalog_version' AND NOT EXISTS (SELECT 1 FROM catalog_version_held);\n"
        "END;\n",
        table, entity, op, event, row);
}

// The name is kept beside the statement so that a refresh can look the trigger up and drop it.
struct FeedTrigger {
    std::string name;
    std::string sql;
};

std::vector<FeedTrigger> feed_triggers() {
    std::vector<FeedTrigger> out;
    for (auto [table, entity] : std::array<std::pair<const char*, const char*>, 3>{
             {{"albums", "album"}, {"artists", "artist"}, {"tracks", "track"}}}) {
        // A deleted row is only visible as OLD, so the delete triggers take the id from there. The
        // name built here must match the one inside trigger_sql, or a refresh would not find the
        // trigger.
        for (auto [event, op, row] : std::array<std::array<const char*, 3>, 3>{
                 {{"INSERT", "insert", "NEW"}, {"UPDATE", "update", "NEW"}, {"DELETE", "delete", "OLD"}}})
            out.push_back(
                {fmt::format("trg_local_{}_{}", table, op), trigger_sql(table, entity, event, op, row)});
    }
    return out;
}

// Each statement has IF NOT EXISTS, so running this batch leaves a trigger that is already there
// with its old text; refresh_change_feed_triggers is what replaces it.
std::string triggers_sql() {
    std::string out;
    for (const auto& t : feed_triggers()) out += t.sql;
    return out;
}

// SQLite's ADD COLUMN has no IF NOT EXISTS, so the column is looked up first. A NOT NULL column
// needs a default in `decl`, because existing rows must get a value.
core::Status add_column_if_missing(Database& db, std::string_view table, std::string_view column,
                                   std::string_view decl) {
    if (table_has_column(db, table, column)) return {};
    auto r = db.execute_batch(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, decl));
    if (!r) return core::fail(fmt::format("add {}.{}: {}", table, column, r.error().message));
    return {};
}

}  // namespace

core::Status ensure_artist_image_columns(Database& db) {
    if (auto r = add_column_if_missing(db, "artists", "image_url", "TEXT"); !r) return r;
    return add_column_if_missing(db, "artists", "image_source", "TEXT");
}

core::Status verify_enrichment_columns(Database& db) {
    constexpr std::array<std::pair<const char*, const char*>, 4> pairs{{
        {"albums", "enrichment_failure_count"},
        {"albums", "enrichment_terminal_reason"},
        {"artists", "enrichment_failure_count"},
        {"artists", "enrichment_terminal_reason"},
    }};
    // A table that does not exist yet passes; only a table present without one of its columns is
    // an error.
    for (auto [table, column] : pairs) {
        if (catalog_table_exists(db, table) && !table_has_column(db, table, column))
            return core::fail(fmt::format(
                "enrichment write schema missing {}.{} — 3-strike termination cannot run", table, column));
    }
    return {};
}

core::Status apply_catalog_schema_additions(Database& db) {
    if (auto r = db.execute_batch(kTablesSql); !r)
        return core::fail(fmt::format("schema setup failed: {}", r.error().message));
    // The triggers only UPDATE this row, so without the seed the version would not follow the
    // feed. OR IGNORE keeps the version of a catalog already in use.
    if (auto r = db.execute("INSERT OR IGNORE INTO library_meta(key, value) VALUES ('catalog_version', '1')");
        !r)
        return core::fail(fmt::format("seed catalog_version failed: {}", r.error().message));
    if (auto r = db.execute("INSERT OR IGNORE INTO local_library_health(id, status, message, last_run_at, "
                            "mapped_legacy_count, "
                            "unresolved_legacy_count) VALUES (1, 'unknown', NULL, NULL, 0, 0)");
        !r)
        return core::fail(fmt::format("seed local_library_health failed: {}", r.error().message));

    // Finds the first absent core table. One is enough to put off all the feed triggers, the album
    // grid, the track order and the derived-rows hold until a later call.
    const char* missing = nullptr;
    for (const char* t : {"albums", "artists", "tracks"})
        if (!missing && !catalog_table_exists(db, t)) missing = t;
    // Each branch runs its step in the condition, so the next is reached only when the one before
    // succeeded. An absent core table is no error, and the steps below still run.
    if (missing) {
        VLOG_DEBUG(kLogTarget, "deferring catalog triggers: core table {} not present yet", missing);
    } else if (auto r = db.execute_batch(triggers_sql()); !r) {
        return core::fail(fmt::format("trigger setup failed: {}", r.error().message));
    } else if (auto g = ensure_album_grid(db); !g) {
        return g;
    } else if (auto o = ensure_track_order(db); !o) {
        return o;
    } else if (auto h = ensure_derived_rows_hold(db); !h) {
        return h;
    }
    if (auto g = ensure_catalog_generation(db); !g) return g;
    if (auto n = ensure_repair_scope(db); !n) return n;

    (void)ensure_artist_image_columns(db);
    // The image and label columns are optional here: a failure to add them is ignored, while one
    // on the enrichment columns below ends the setup.
    if (catalog_table_exists(db, "albums")) (void)add_column_if_missing(db, "albums", "record_label", "TEXT");
    for (const char* table : {"albums", "artists"}) {
        if (!catalog_table_exists(db, table)) continue;
        if (auto r =
                add_column_if_missing(db, table, "enrichment_failure_count", "INTEGER NOT NULL DEFAULT 0");
            !r)
            return r;
        if (auto r = add_column_if_missing(db, table, "enrichment_terminal_reason", "TEXT"); !r) return r;
    }
    return verify_enrichment_columns(db);
}

core::Status refresh_change_feed_triggers(Database& db) {
    // The new trigger text reads catalog_version_held, so that table must exist before a trigger
    // with this text fires.
    std::string sql =
        "CREATE TABLE IF NOT EXISTS catalog_version_held (id INTEGER PRIMARY KEY CHECK (id = 0), since "
        "INTEGER NOT NULL);\n";
    for (const auto& t : feed_triggers()) {
        auto present =
            db.query_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name = ?1", {t.name});
        if (!present)
            return core::fail(fmt::format("feed trigger check failed: {}", present.error().message));
        // The drop is needed because CREATE TRIGGER IF NOT EXISTS would keep the old text. A
        // trigger that is absent stays absent.
        if (*present) sql += "DROP TRIGGER " + t.name + ";\n" + t.sql;
    }
    if (auto r = db.execute_batch(sql); !r)
        return core::fail(fmt::format("feed trigger refresh failed: {}", r.error().message));
    return {};
}

namespace {

bool has_feed(Database& conn) {
    return catalog_table_exists(conn, "catalog_changes") &&
           catalog_table_exists(conn, "catalog_version_held");
}

}  // namespace

// Notes the highest feed version before the bulk write. MAX without GROUP BY returns a row even
// for an empty feed, so the mark is then placed with since = 0.
SqlStatus hold_catalog_version(Database& conn) {
    if (!has_feed(conn)) return {};
    auto r = conn.execute(
        "INSERT OR REPLACE INTO catalog_version_held(id, since) SELECT 0, COALESCE(MAX(version), 0) FROM "
        "catalog_changes");
    if (!r) return std::unexpected(r.error());
    return {};
}

// The update reads `since`, so it must run before the mark is deleted. With since = 40 and a feed
// now at 45 the version becomes '45'; with the feed still at 40 it is left alone. Deleting the
// mark lets the triggers set the version again.
SqlStatus write_held_catalog_version(Database& conn) {
    if (!has_feed(conn)) return {};
    // Only when the hold wrote feed rows: a version raised past the feed by a
    // bump stays where it is, as it does when no row changes.
    for (const char* sql :
         {"UPDATE library_meta SET value = CAST((SELECT MAX(version) FROM catalog_changes) AS TEXT) WHERE "
          "key = 'catalog_version' AND (SELECT MAX(version) FROM catalog_changes) > (SELECT since FROM "
          "catalog_version_held)",
          "DELETE FROM catalog_version_held"})
        if (auto r = conn.execute(sql); !r) return std::unexpected(r.error());
    return {};
}

core::Result<std::int64_t> read_catalog_version(Database& db) {
    auto r = db.query_value("SELECT value FROM library_meta WHERE key = 'catalog_version'");
    if (!r) return core::fail(fmt::format("catalog_version read failed: {}", r.error().message));
    // A missing or NULL value reads as 1, the same version the setup seeds.
    if (!r->has_value() || std::holds_alternative<std::monostate>(**r)) return 1;
    std::string text;
    if (auto* s = std::get_if<std::string>(&**r))
        text = *s;
    else if (auto* i = std::get_if<std::int64_t>(&**r))
        return *i;
    else
        text = fmt::format("{}", std::get<double>(**r));
    if (auto v = core::parse_int_plus<std::int64_t>(text)) return *v;
    // Picks the message for a failed parse. Digits with at most a leading sign can only have
    // failed by range, so '99999999999999999999' is too large and the same with a minus too small.
    // '12a', '1-2' and a lone '-' keep the invalid digit message.
    std::string reason = "invalid digit found in string";
    if (text.empty())
        reason = "cannot parse integer from empty string";
    else if (text.find_first_not_of("+-0123456789") == std::string::npos && text.size() > 1 &&
             text.find_first_of("+-", 1) == std::string::npos)
        reason = text.front() == '-' ? "number too small to fit in target type"
                                     : "number too large to fit in target type";
    return core::fail(fmt::format("catalog_version parse failed for '{}': {}", text, reason));
}

core::Result<std::int64_t> bump_catalog_version(Database& db) {
    // A missing key starts at 1. Text that is no number casts to 0, so it also becomes 1.
    auto up = db.execute(
        "INSERT INTO library_meta(key, value) VALUES('catalog_version', '1') ON CONFLICT(key) DO UPDATE SET "
        "value = CAST(COALESCE(CAST(value AS INTEGER), 0) + 1 AS TEXT)");
    if (!up) return core::fail(fmt::format("catalog_version increment: {}", up.error().message));
    auto v = db.query_int("SELECT CAST(value AS INTEGER) FROM library_meta WHERE key = 'catalog_version'");
    if (!v) return core::fail(fmt::format("catalog_version read: {}", v.error().message));
    // Without this the next trigger could set the version back to a feed
    // row equal to the one just answered, and a client holding it would
    // never see that row.
    if (catalog_table_exists(db, "sqlite_sequence") && catalog_table_exists(db, "catalog_changes")) {
        // MAX only moves the sequence forward: with the version at 51 and the sequence at 50 it
        // becomes 51 and the next feed row gets 52, while a sequence already at 60 stays.
        auto seq =
            db.execute("UPDATE sqlite_sequence SET seq = MAX(seq, ?1) WHERE name = 'catalog_changes'", {*v});
        // SQLite adds a table's sequence row at its first insert, so for a feed that has had no
        // rows the update changes nothing and the row is inserted here.
        if (seq && *seq == 0)
            seq = db.execute("INSERT INTO sqlite_sequence(name, seq) VALUES ('catalog_changes', ?1)", {*v});
        if (!seq) return core::fail(fmt::format("catalog_version increment: {}", seq.error().message));
    }
    return *v;
}

}  // namespace velmora::engine::db
