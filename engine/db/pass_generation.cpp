/*
 * Maintains a change counter inside the catalog database, together with the marks and kept results
 * that are compared with it. Setup creates the tables and then adds the missing triggers, after
 * which SQLite itself raises the counter on writes and this code only reads and arms it. The
 * lookups tell a failed query, reported as an error, from a missing table or row, reported as an
 * empty optional. The write functions expect setup to have run, as they do not check for their
 * tables.
 */
#include "engine/db/pass_generation.hpp"

#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "engine/db/schema_probe.hpp"
#include "engine/db/schema_setup.hpp"
#include "engine/db/sqlite.hpp"

namespace velmora::engine::db {

namespace {

// The CHECK allows a single counter row. INSERT OR IGNORE seeds it once at generation 1, armed,
// and leaves an existing count alone, so running this batch again resets nothing.
constexpr const char* kTablesSql = R"SQL(
CREATE TABLE IF NOT EXISTS catalog_generation (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    generation INTEGER NOT NULL,
    armed INTEGER NOT NULL
);
INSERT OR IGNORE INTO catalog_generation (id, generation, armed) VALUES (1, 1, 1);
CREATE TABLE IF NOT EXISTS catalog_pass_marks (
    pass TEXT PRIMARY KEY,
    generation INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS catalog_kept_reads (
    name TEXT PRIMARY KEY,
    generation INTEGER NOT NULL,
    body TEXT NOT NULL
);
)SQL";

// What the whole-catalog passes read to decide what to repair.
constexpr std::array<const char*, 8> kWatched = {"albums",        "artists",       "tracks",       "files",
                                                 "album_artists", "track_artists", "track_genres", "artwork"};
constexpr std::array<const char*, 3> kEvents = {"INSERT", "UPDATE", "DELETE"};

// Gives names such as trg_catalog_generation_albums_insert. Setup looks for a trigger by name
// only, so a changed trigger body under an unchanged name would not reach catalogs that already
// have the trigger.
std::string trigger_name(std::string_view table, std::string_view event) {
    return core::ascii_lower(fmt::format("trg_catalog_generation_{}_{}", table, event));
}

}  // namespace

core::Status ensure_catalog_generation(Database& db) {
    if (auto r = db.execute_batch(kTablesSql); !r)
        return core::fail(fmt::format("catalog generation setup failed: {}", r.error().message));
    // (trigger name, event, table) of each trigger still missing.
    std::vector<std::array<std::string, 3>> missing;
    // Fills the list that create works from, so it has to run before create. Clearing first lets
    // it be called again without listing a trigger twice, which would make the plain CREATE
    // TRIGGER fail.
    auto find_missing = [&]() -> core::Result<bool> {
        missing.clear();
        for (const char* table : kWatched) {
            if (!catalog_table_exists(db, table)) continue;
            for (const char* event : kEvents) {
                std::string name = trigger_name(table, event);
                auto present = db.query_int(
                    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name = ?1", {name});
                if (!present)
                    return core::fail(
                        fmt::format("catalog generation probe failed: {}", present.error().message));
                if (*present == 0) missing.push_back({std::move(name), event, table});
            }
        }
        return !missing.empty();
    };
    auto create = [&]() -> core::Status {
        for (const auto& [name, event, table] : missing) {
            // The WHEN clause limits the cost to one raise per arming. At generation 7 and armed,
            // the first changed row sets 8 and disarms; a thousand further rows leave it at 8;
            // after the next arming, the next change sets 9. Names are formatted in because SQL
            // cannot bind identifiers, and they come from the fixed lists above.
            auto r = db.execute_batch(fmt::format(
                "CREATE TRIGGER {0} AFTER {1} ON {2} "
                "WHEN (SELECT armed FROM catalog_generation WHERE id = 1) = 1 BEGIN "
                "UPDATE catalog_generation SET generation = generation + 1, armed = 0 WHERE id = 1; END;",
                name, event, table));
            if (!r)
                return core::fail(fmt::format("catalog generation trigger failed: {}", r.error().message));
        }
        // Unlike the triggers, this does not test armed: a counter at 5 and disarmed still becomes
        // 6, so marks and kept reads made at 5 no longer match.
        if (auto r = db.execute(
                "UPDATE catalog_generation SET generation = generation + 1, armed = 0 WHERE id = 1");
            !r)
            return core::fail(fmt::format("catalog generation raise failed: {}", r.error().message));
        return {};
    };
    return set_up_under_write_lock(db, "catalog generation", "catalog_generation_setup", find_missing,
                                   create);
}

core::Result<std::optional<std::int64_t>> read_catalog_generation(Database& db) {
    if (!catalog_table_exists(db, "catalog_generation")) return std::optional<std::int64_t>{};
    auto v = db.query_value("SELECT generation FROM catalog_generation WHERE id = 1");
    if (!v) return core::fail(fmt::format("catalog generation read failed: {}", v.error().message));
    // No row, or a value that is not an integer, counts as having no generation rather than as an
    // error.
    if (!*v || !std::holds_alternative<std::int64_t>(**v)) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>{std::get<std::int64_t>(**v)};
}

// The order of read, then arm, matters. Read 4, arm, and a write raises to 5, so a mark at 4 no
// longer matches. Armed first, a write could raise 4 to 5 and disarm; the pass would then read 5,
// and later writes would leave it at 5 unnoticed. A counter already armed is left unchanged.
core::Status arm_catalog_generation(Database& db) {
    if (auto r = db.execute("UPDATE catalog_generation SET armed = 1 WHERE id = 1 AND armed = 0"); !r)
        return core::fail(fmt::format("catalog generation arm failed: {}", r.error().message));
    return {};
}

core::Result<std::optional<std::int64_t>> catalog_pass_generation(Database& db, std::string_view pass) {
    if (!catalog_table_exists(db, "catalog_pass_marks")) return std::optional<std::int64_t>{};
    auto v = db.query_value("SELECT generation FROM catalog_pass_marks WHERE pass = ?1", {std::string(pass)});
    if (!v) return core::fail(fmt::format("catalog pass mark read failed: {}", v.error().message));
    if (!*v || !std::holds_alternative<std::int64_t>(**v)) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>{std::get<std::int64_t>(**v)};
}

// The generation must be the value read before the pass began, not the current one. If a write
// raised 4 to 5 during the pass, a mark at 4 makes it run again, while a mark at 5 would hide that
// write.
core::Status record_catalog_pass(Database& db, std::string_view pass, std::int64_t generation) {
    auto r = db.execute(
        "INSERT INTO catalog_pass_marks (pass, generation) VALUES (?1, ?2) "
        "ON CONFLICT(pass) DO UPDATE SET generation = excluded.generation",
        {std::string(pass), generation});
    if (!r) return core::fail(fmt::format("catalog pass mark write failed: {}", r.error().message));
    return {};
}

// Returns the stored body whatever its age; the caller must compare its generation with the
// current counter before using it.
core::Result<std::optional<KeptRead>> read_kept_read(Database& db, std::string_view name) {
    if (!catalog_table_exists(db, "catalog_kept_reads")) return std::optional<KeptRead>{};
    auto st = db.prepare("SELECT generation, body FROM catalog_kept_reads WHERE name = ?1");
    if (!st) return core::fail(fmt::format("kept read lookup failed: {}", st.error().message));
    if (auto b = st->bind(1, std::string(name)); !b)
        return core::fail(fmt::format("kept read lookup failed: {}", b.error().message));
    auto row = one_row(*st, [](Statement& r) -> std::optional<KeptRead> {
        if (r.is_null(0) || r.is_null(1)) return std::nullopt;
        return KeptRead{r.int64(0), r.text(1)};
    });
    if (!row) return core::fail(fmt::format("kept read lookup failed: {}", row.error().message));
    if (!*row) return std::optional<KeptRead>{};
    return std::move(**row);
}

// One statement replaces generation and body together, so an old body can never stand beside a new
// generation. Each name keeps only its latest result.
core::Status keep_read(Database& db, std::string_view name, std::int64_t generation, std::string_view body) {
    auto r = db.execute(
        "INSERT INTO catalog_kept_reads (name, generation, body) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(name) DO UPDATE SET generation = excluded.generation, body = excluded.body",
        {std::string(name), generation, std::string(body)});
    if (!r) return core::fail(fmt::format("kept read write failed: {}", r.error().message));
    return {};
}

}  // namespace velmora::engine::db
