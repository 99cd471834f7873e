/*
 * Runs the catalog migrations on throwaway databases and checks the schema, the rows and the
 * records they leave. Most tests follow one path: migrate_to() replays the first entries of the
 * list to imitate an older catalog, rows or old objects are added by hand, run_migrations() does
 * the rest, and the result is compared with a count, a schema text or a query plan. The order
 * matters, because data added after the run would not pass through the migrations. Expected counts
 * are worked out from the length of the list, less 014 and 027 where these still wait for services
 * the test does not supply. Services are passed in as callbacks, so a test can count how often a
 * repair runs.
 */
#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db_test_support.hpp"
#include "engine/db/album_grid.hpp"
#include "engine/db/catalog_additions.hpp"
#include "engine/db/migrate.hpp"
#include "engine/db/migration_state.hpp"
#include "support/temp_env.hpp"

namespace velmora::engine::db {
namespace {

using test::Events;

// A fresh, unmigrated catalog with one open write connection. The order of the members matters:
// `path` is built from `env`, and `db`, declared last, is closed first, before the temporary
// folder goes away.
struct Catalog {
    velmora::test::TempEnv env;
    std::filesystem::path path = env.support() / "local-core" / "velmora-local.sqlite";
    Database db;
    Catalog() {
        // SQLite creates a missing database file but not a missing folder, so this has to come
        // before the open.
        std::filesystem::create_directories(path.parent_path());
        db = std::move(*open_write_connection(path));
    }
    // For queries that yield a single integer, such as a COUNT; the result is dereferenced without
    // a check, so the query must succeed.
    std::int64_t count(const std::string& sql) { return *db.query_int(sql); }
};

// Applies the first `n` entries of the migration list the way an older build
// did, recording each.
void migrate_to(Database& db, std::size_t n) {
    // The replay goes around run_migrations(), so it has to make the table of records itself.
    ASSERT_TRUE(
        db.execute_batch("CREATE TABLE IF NOT EXISTS schema_migrations (version TEXT PRIMARY KEY, applied_at "
                         "TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')));"));
    const auto& list = catalog_migrations();
    for (std::size_t i = 0; i < n; ++i) {
        const auto& m = list[i];
        if (m.foreign_keys_off) {
            ASSERT_TRUE(db.execute_batch("PRAGMA foreign_keys=OFF;"));
        }
        ASSERT_TRUE(db.execute_batch("BEGIN;"));
        if (m.coded) {
            // Coded migrations get empty services here, so one that depends on them cannot do its
            // work.
            const bool ran = static_cast<bool>(m.coded(db, m.version, std::nullopt, MigrationServices{}));
            // A failure counts as waiting only if the migration has a readiness test and that test
            // says no. Any other failure falls through to the assertion below.
            if (!ran && m.ready && !m.ready(MigrationServices{})) {
                // Waits for its services, as the older build left it.
                ASSERT_TRUE(db.execute_batch("ROLLBACK; PRAGMA foreign_keys=ON;"));
                // Skips the record too, so the version stays pending for a later run. The rollback
                // line had to switch foreign keys on again, because the end of the loop is not
                // reached.
                continue;
            }
            ASSERT_TRUE(ran) << m.version;
        } else {
            auto r = db.execute_batch(m.sql);
            ASSERT_TRUE(r) << m.version << ": " << r.error().message;
        }
        // Recorded in the same transaction as the change itself, so a catalog never holds one
        // without the other.
        ASSERT_TRUE(db.execute("INSERT INTO schema_migrations(version) VALUES (?1)", {m.version}));
        ASSERT_TRUE(db.execute_batch("COMMIT; PRAGMA foreign_keys=ON;"));
    }
}

// The number of migrations before `version` in the list.
std::size_t position_of(std::string_view version) {
    // The result can go straight to migrate_to(), which then stops just before `version`: 014 is
    // at index 13, and migrate_to(db, 13) applies 001 to 013.
    const auto& list = catalog_migrations();
    const auto it =
        std::find_if(list.begin(), list.end(), [&](const auto& m) { return m.version == version; });
    // EXPECT and not ASSERT, because a failed ASSERT returns without a value, which a function
    // with a result cannot do.
    EXPECT_NE(it, list.end()) << version;
    return static_cast<std::size_t>(it - list.begin());
}

// The plan of `sql` names `index` and reads no table whole.
void expect_searches(Database& db, const std::string& sql, const std::string& index) {
    // SQLite describes the plan without running the query; the readable step is the fourth column,
    // read as text(3) below.
    auto st = db.prepare("EXPLAIN QUERY PLAN " + sql);
    ASSERT_TRUE(st) << sql;
    std::string plan;
    ASSERT_TRUE(for_each_row(*st, [&](auto& row) {
        // SELECT EXISTS (...) has no table of its own and shows up as a constant-row scan. It
        // reads no table, so it is dropped before the check for "SCAN ".
        if (row.text(3) != "SCAN CONSTANT ROW") plan += row.text(3) + "; ";
    }));
    // The space after the name stops a longer name from matching, as idx_scan_jobs_open_read_tags
    // is the start of idx_scan_jobs_open_read_tags_folder. "INDEX " also matches a covering index.
    EXPECT_NE(plan.find("INDEX " + index + " "), std::string::npos) << sql << " -> " << plan;
    // Stricter than "no table scan": walking a whole index is also written as SCAN and fails here.
    EXPECT_EQ(plan.find("SCAN "), std::string::npos) << sql << " -> " << plan;
}

// A question an index served, its answer, and the index that should serve it.
struct Question {
    const char* sql;
    // Compared with the first column of the only row; an EXISTS question answers 1 or 0.
    std::int64_t answer;
    const char* index;
};

// Rows every schema since 001 accepts.
void seed_v1(Database& db) {
    // The two files differ only in the case of one letter, so a migration that folded case would
    // make them collide. Both tracks are on the one album, and the single job belongs to file 1
    // and takes its status from the column's default.
    ASSERT_TRUE(db.execute_batch(R"SQL(
INSERT INTO folders (id, path) VALUES (1, '/music');
INSERT INTO files (id, folder_id, absolute_path, relative_path, file_name, extension, size_bytes, modified_at)
  VALUES (1, 1, '/music/A/a.flac', 'A/a.flac', 'a.flac', 'flac', 10, '2024-01-01T00:00:00Z'),
         (2, 1, '/music/A/A.flac', 'A/A.flac', 'A.flac', 'flac', 10, '2024-01-01T00:00:00Z');
INSERT INTO artists (id, name, sort_name) VALUES (1, 'Band', 'Band');
INSERT INTO albums (id, title, sort_title, album_artist_id, created_at, updated_at) VALUES (1, 'Album', 'Album', 1,
  '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z');
INSERT INTO tracks (id, file_id, title, sort_title, album_id) VALUES (1, 1, 'One', 'One', 1), (2, 2, 'Two', 'Two', 1);
INSERT INTO scan_runs (id, folder_id, started_at, status) VALUES (1, 1, '2024-01-01T00:00:00Z', 'complete');
INSERT INTO scan_jobs (folder_id, file_id, file_path, job_type) VALUES (1, 1, '/music/A/a.flac', 'read_tags');
)SQL"));
}

// Gives 1 once the repair is recorded and 0 while it is pending.
constexpr const char* k014 =
    "SELECT COUNT(*) FROM schema_migrations WHERE version = '014_repair_va_misfiled_albums'";
constexpr const char* k027 =
    "SELECT COUNT(*) FROM schema_migrations WHERE version = '027_repair_identity_fragments'";

// Without the album identity services the VA repair (014) and the fragment
// repair (027) stay pending, quietly, and run at the first open that has them.
TEST(MigrationTest, FreshCatalogMigratesOnceAndStaysPut) {
    Catalog c;
    Events::clear();
    auto applied = run_migrations(c.db, c.path);
    ASSERT_TRUE(applied) << applied.error().text();
    // Every migration but the two repairs that need their services.
    EXPECT_EQ(*applied, catalog_migrations().size() - 2);
    EXPECT_EQ(c.count(k014), 0);
    EXPECT_EQ(c.count(k027), 0);
    // Waiting for services is not a failure, so nothing may be logged as one.
    EXPECT_TRUE(Events::matching("repair VA-misfiled albums failed").empty());
    auto report = inspect_schema_integrity(c.db);
    // Two pending repairs do not make the schema unhealthy.
    EXPECT_TRUE(report.healthy);
    EXPECT_EQ(report.applied_migrations, catalog_migrations().size() - 2);
    EXPECT_EQ(schema_integrity_message(report), "");
    // Taken before the second run, which must leave the schema text exactly as it is.
    std::string before = test::schema_text(c.path);

    auto again = run_migrations(c.db, c.path);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
    EXPECT_EQ(test::schema_text(c.path), before);

    int repairs = 0, fragment_repairs = 0;
    MigrationServices services;
    services.repair_va_misfiled_albums = [&](Database&) -> SqlResult<std::uint64_t> {
        ++repairs;
        return 0;
    };
    // Even with no fragment groups to repair, the repair callback below is still called once and
    // the migration recorded.
    services.count_identity_fragment_groups = [](Database&) -> SqlResult<std::uint32_t> { return 0; };
    services.repair_identity_fragments = [&](Database&,
                                             const std::string&) -> SqlResult<FragmentRepairCounts> {
        ++fragment_repairs;
        return FragmentRepairCounts{};
    };
    auto later = run_migrations(c.db, c.path, {}, services);
    // Same services again: this run must find both repairs recorded and call neither. That is why
    // the counters are checked only after both runs.
    auto last = run_migrations(c.db, c.path, {}, services);
    ASSERT_TRUE(later) << later.error().text();
    EXPECT_EQ(*later, 2u);
    EXPECT_EQ(*last, 0u);
    EXPECT_EQ(repairs, 1);
    EXPECT_EQ(fragment_repairs, 1);
    EXPECT_EQ(c.count(k014), 1);
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM schema_migrations"),
              static_cast<std::int64_t>(catalog_migrations().size()));
}

TEST(MigrationTest, FinalSchemaHasTheDocumentedShape) {
    Catalog c;
    ASSERT_TRUE(run_migrations(c.db, c.path));
    // No title/artist uniqueness on albums after the 015 rebuild.
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM pragma_index_list('albums') WHERE \"unique\" = 1"), 0);
    // Each name must occur exactly once; the two in the next loop must be gone from the final
    // schema.
    for (const char* idx :
         {"idx_albums_album_artist_sort_title", "idx_albums_status", "idx_scan_skips_unresolved_path",
          "idx_scan_jobs_enrich_dedup", "idx_staged_tags_folder_id", "idx_walk_file_artwork_hash"})
        EXPECT_EQ(c.count(fmt::format("SELECT COUNT(*) FROM sqlite_master WHERE name = '{}'", idx)), 1)
            << idx;
    for (const char* idx : {"idx_albums_sort_title", "idx_albums_year_sort_title"})
        EXPECT_EQ(c.count(fmt::format("SELECT COUNT(*) FROM sqlite_master WHERE name = '{}'", idx)), 0)
            << idx;
    // Two identical albums would break a uniqueness rule on title and artist, and the two scan
    // runs show that 'cancelled' and 'incomplete' are allowed states.
    ASSERT_TRUE(c.db.execute_batch(R"SQL(
INSERT INTO folders (id, path) VALUES (1, '/m');
INSERT INTO albums (title, sort_title, created_at, updated_at) VALUES ('Same', 'Same', 'x', 'x'), ('Same', 'Same', 'x', 'x');
INSERT INTO scan_runs (folder_id, started_at, status) VALUES (1, 'x', 'cancelled'), (1, 'x', 'incomplete');
)SQL"));
    // The times are left out. They have no default, so the insert must be refused.
    EXPECT_FALSE(c.db.execute_batch("INSERT INTO albums (title, sort_title) VALUES ('No', 'Times');"));
    // Nothing above wrote to the search table directly, so both hits show that it follows inserts
    // into albums.
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM albums_fts WHERE albums_fts MATCH 'Same'"), 2);
    // scan_skips ids are never reused.
    ASSERT_TRUE(c.db.execute_batch(
        "INSERT INTO scan_skips (file_path, reason_code, category, first_seen_at, last_seen_at) VALUES "
        "('/a.flac', 'x', 'other', 't', 't'); DELETE FROM scan_skips; INSERT INTO scan_skips (file_path, "
        "reason_code, category, first_seen_at, last_seen_at) VALUES ('/b.flac', 'x', 'other', 't', 't');"));
    // The first row got id 1 and was deleted. A plain rowid table would give 1 out again once
    // empty; here the next row gets 2.
    EXPECT_EQ(c.count("SELECT id FROM scan_skips"), 2);
}

TEST(MigrationTest, EveryIntermediateVersionReachesTheSameSchema) {
    Catalog fresh;
    ASSERT_TRUE(run_migrations(fresh.db, fresh.path));
    const std::string expected = test::schema_text(fresh.path);
    ASSERT_FALSE(expected.empty());
    const std::size_t total = catalog_migrations().size();
    // Starts at 1 because the catalog above already covers a start from nothing, and stops before
    // `total`, where nothing would remain to apply.
    for (std::size_t n = 1; n < total; ++n) {
        Catalog c;
        migrate_to(c.db, n);
        // Seeded after the replay and before the run, so the rows pass through every migration
        // still to come.
        seed_v1(c.db);
        auto applied = run_migrations(c.db, c.path);
        ASSERT_TRUE(applied) << "from " << n << ": " << applied.error().text();
        // 014 and 027 wait for the album identity services unless the older
        // build ran them.
        const bool ran_014 = n > 13;
        const bool reached_027 = n > 26;  // an older build left it waiting, out of the remaining count
        // 014 and 027 are taken off only while they are still among the remaining entries. From n
        // = 5 both are, giving total - 7; from n = 20 only 027 is, giving total - 21; from n = 30
        // neither is, giving total - 30.
        EXPECT_EQ(*applied, total - n - (ran_014 ? 0 : 1) - (reached_027 ? 0 : 1)) << "from " << n;
        EXPECT_EQ(test::schema_text(c.path), expected)
            << "from version " << catalog_migrations()[n - 1].version;
        // Data survives the rebuilds; case-distinct files keep distinct keys.
        EXPECT_EQ(c.count("SELECT COUNT(*) FROM tracks"), 2);
        // Keys are filled for rows that exist when 013 runs. From n = 13 on the seeding comes
        // after it and sets no key itself, so there is nothing to count.
        if (n < 13) {
            EXPECT_EQ(c.count("SELECT COUNT(DISTINCT path_key) FROM files"), 2);
        }
        // The seeded run is older than this column or does not set it, so it must come out with 0
        // and not NULL.
        EXPECT_EQ(c.count("SELECT COUNT(*) FROM scan_runs WHERE dirs_skipped = 0"), 1);
        EXPECT_EQ(test::integrity_check(c.path), "ok\n");
    }
}

// A catalog an older build opened holds partial copies of the queue's file
// index: they go, and each question they served still finds its rows through
// an index rather than by reading the whole queue.
TEST(MigrationTest, TheQueuesPartialIndexesGoAndTheirQuestionsStillSearchAnIndex) {
    Catalog c;
    const std::size_t at = position_of("034_lean_scan_queue_indexes");
    migrate_to(c.db, at);
    seed_v1(c.db);
    // The replay does not make these indexes, so they are added by hand. The two extra jobs for
    // file 2 are traps: one has the right type but is finished, the other is open but of another
    // type, and a question that dropped either condition would count them.
    ASSERT_TRUE(c.db.execute_batch(R"SQL(
CREATE INDEX idx_scan_jobs_open_read_tags ON scan_jobs(file_id) WHERE job_type = 'read_tags' AND status IN ('pending', 'running');
CREATE INDEX idx_scan_jobs_read_tags_file ON scan_jobs(file_id) WHERE job_type = 'read_tags';
CREATE INDEX idx_scan_jobs_open_read_tags_folder ON scan_jobs(folder_id, file_id) WHERE job_type = 'read_tags' AND status IN ('pending', 'running');
INSERT INTO scan_jobs (folder_id, file_id, file_path, job_type, status) VALUES
  (1, 2, '/music/A/A.flac', 'read_tags', 'complete'), (1, 2, '/music/A/A.flac', 'extract_artwork', 'pending');
)SQL"));
    auto applied = run_migrations(c.db, c.path);
    ASSERT_TRUE(applied) << applied.error().text();
    // Nothing to take off here: 014 and 027 lie before the starting point, so they are not among
    // the remaining entries.
    EXPECT_EQ(*applied, catalog_migrations().size() - at);
    for (const char* gone :
         {"idx_scan_jobs_open_read_tags", "idx_scan_jobs_read_tags_file", "idx_files_modified_at"})
        EXPECT_EQ(c.count(fmt::format("SELECT COUNT(*) FROM sqlite_master WHERE name = '{}'", gone)), 0)
            << gone;
    // File 1 has its seeded job, which counts as open, so the first answer is 1. File 2 has only a
    // finished read_tags job, so the second is 0 while the third, which ignores the status, is 1.
    // The two folder questions see file 1 alone.
    const Question questions[] = {
        {"SELECT EXISTS (SELECT 1 FROM scan_jobs WHERE file_id = 1 AND job_type = 'read_tags' AND status IN "
         "('pending', 'running'))",
         1, "idx_scan_jobs_file"},
        {"SELECT EXISTS (SELECT 1 FROM scan_jobs WHERE file_id = 2 AND job_type = 'read_tags' AND status IN "
         "('pending', 'running'))",
         0, "idx_scan_jobs_file"},
        {"SELECT COUNT(*) FROM scan_jobs WHERE file_id = 2 AND job_type = 'read_tags'", 1,
         "idx_scan_jobs_file"},
        {"SELECT EXISTS (SELECT 1 FROM scan_jobs WHERE folder_id = 1 AND job_type = 'read_tags' AND status "
         "IN "
         "('pending', 'running') AND file_id IS NOT NULL)",
         1, "idx_scan_jobs_open_read_tags_folder"},
        {"SELECT COUNT(DISTINCT file_id) FROM scan_jobs WHERE folder_id IN (1) AND job_type = 'read_tags' "
         "AND "
         "status IN ('pending', 'running') AND file_id IS NOT NULL",
         1, "idx_scan_jobs_open_read_tags_folder"},
    };
    // Both checks are needed: the right answer could come from reading the whole table, and a good
    // plan says nothing about the answer.
    for (const auto& q : questions) {
        EXPECT_EQ(c.count(q.sql), q.answer) << q.sql;
        expect_searches(c.db, q.sql, q.index);
    }
}

// A catalog an older build opened holds indexes that only copy another
// index of their table (a prefix of a wider one, a unique constraint's): they
// go, are not made again at the next open, and each question they served
// answers the same over the index that holds them.
TEST(MigrationTest, CopiedIndexesGoAndTheirQuestionsStillSearchAnIndex) {
    Catalog c;
    const std::size_t at = position_of("035_lean_catalog_write_indexes");
    migrate_to(c.db, at);
    seed_v1(c.db);
    // No migration up to this point makes stable_ids, so the test creates it. Its UNIQUE
    // constraint already brings an index on the same two columns that idx_stable_ids_lookup
    // covers.
    ASSERT_TRUE(c.db.execute_batch(R"SQL(
CREATE TABLE stable_ids (stable_id TEXT PRIMARY KEY, entity_type TEXT NOT NULL, row_id INTEGER NOT NULL,
  fingerprint TEXT NOT NULL, created_at INTEGER NOT NULL, UNIQUE(entity_type, row_id));
CREATE INDEX idx_stable_ids_lookup ON stable_ids(entity_type, row_id);
INSERT INTO stable_ids VALUES ('t1', 'track', 1, 'f1', 0), ('t2', 'track', 2, 'f2', 0), ('a1', 'album', 1, 'f3', 0);
)SQL"));
    // Makes sure the copies are there to begin with; otherwise finding them gone at the end would
    // prove nothing.
    for (const char* copy : {"idx_tracks_album_id", "idx_albums_album_artist_id", "idx_stable_ids_lookup"})
        ASSERT_EQ(c.count(fmt::format("SELECT COUNT(*) FROM sqlite_master WHERE name = '{}'", copy)), 1)
            << copy;
    auto applied = run_migrations(c.db, c.path);
    ASSERT_TRUE(applied) << applied.error().text();
    EXPECT_EQ(*applied, catalog_migrations().size() - at);
    // Stands for what the next open does after migrating. Were one of the copies still in its
    // list, it would come back here and the loop below would find it.
    ASSERT_TRUE(apply_catalog_schema_additions(c.db));
    for (const char* gone : {"idx_tracks_album_id", "idx_albums_album_artist_id", "idx_stable_ids_lookup"})
        EXPECT_EQ(c.count(fmt::format("SELECT COUNT(*) FROM sqlite_master WHERE name = '{}'", gone)), 0)
            << gone;
    // SQLite numbers its own indexes in the order of the constraints: the text primary key of
    // stable_ids takes 1, so UNIQUE(entity_type, row_id) is sqlite_autoindex_stable_ids_2. The
    // last question gives only the first column, which a wider index can still search.
    const Question questions[] = {
        {"SELECT COUNT(*) FROM tracks WHERE album_id = 1", 2, "idx_tracks_album_disc_track"},
        {"SELECT EXISTS (SELECT 1 FROM tracks t WHERE t.album_id = 1 AND t.id != 1 AND t.status = 'present')",
         1, "idx_tracks_album_disc_track"},
        {"SELECT COUNT(*) FROM albums WHERE album_artist_id = 1", 1, "idx_albums_album_artist_sort_title"},
        {"SELECT row_id FROM stable_ids WHERE entity_type = 'track' AND row_id = 2", 2,
         "sqlite_autoindex_stable_ids_2"},
        {"SELECT COUNT(*) FROM stable_ids WHERE entity_type = 'track'", 2, "sqlite_autoindex_stable_ids_2"},
    };
    for (const auto& q : questions) {
        EXPECT_EQ(c.count(q.sql), q.answer) << q.sql;
        expect_searches(c.db, q.sql, q.index);
    }
}

// A catalog an older build opened holds the change feed's triggers of the
// text that looked the version up and wrote it on every row: they take this
// build's text, and a row change still moves the version to its feed row.
TEST(MigrationTest, TheFeedTriggersOfAnEarlierTextAreReplacedAndStillMoveTheVersion) {
    Catalog c;
    const std::size_t at = position_of("036_catalog_version_held");
    migrate_to(c.db, at);
    seed_v1(c.db);
    // The insert of track 3 fires the old trigger and writes feed row 1, so the version stands at
    // 1 before the run. Files 3 and 4 are both added now, so that a track can be inserted after
    // the migration too.
    ASSERT_TRUE(c.db.execute_batch(R"SQL(
CREATE TABLE stable_ids (stable_id TEXT PRIMARY KEY, entity_type TEXT NOT NULL, row_id INTEGER NOT NULL,
  fingerprint TEXT NOT NULL, created_at INTEGER NOT NULL, UNIQUE(entity_type, row_id));
CREATE TABLE catalog_changes (version INTEGER PRIMARY KEY AUTOINCREMENT, entity_type TEXT NOT NULL,
  stable_id TEXT NOT NULL, op TEXT NOT NULL, at INTEGER NOT NULL);
INSERT INTO library_meta(key, value) VALUES ('catalog_version', '1');
CREATE TRIGGER trg_local_tracks_insert AFTER INSERT ON tracks FOR EACH ROW BEGIN
  INSERT INTO catalog_changes(entity_type, stable_id, op, at) VALUES ('track', COALESCE((SELECT stable_id FROM stable_ids WHERE entity_type = 'track' AND row_id = NEW.id), ''), 'insert', CAST(strftime('%s','now') AS INTEGER));
  UPDATE library_meta SET value = CAST(COALESCE((SELECT MAX(version) FROM catalog_changes), 1) AS TEXT) WHERE key = 'catalog_version';
END;
INSERT INTO files (id, folder_id, absolute_path, relative_path, file_name, extension, size_bytes, modified_at)
  VALUES (3, 1, '/music/A/c.flac', 'A/c.flac', 'c.flac', 'flac', 10, '2024-01-01T00:00:00Z'),
         (4, 1, '/music/A/d.flac', 'A/d.flac', 'd.flac', 'flac', 10, '2024-01-01T00:00:00Z');
INSERT INTO tracks (id, file_id, title, sort_title, album_id) VALUES (3, 3, 'Three', 'Three', 1);
)SQL"));
    auto applied = run_migrations(c.db, c.path);
    ASSERT_TRUE(applied) << applied.error().text();
    EXPECT_EQ(*applied, catalog_migrations().size() - at);
    // Only a trigger that was there is replaced; the others of the feed are not added. The
    // underscores are escaped because LIKE takes a bare one for any character.
    EXPECT_EQ(
        c.count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'trg\\_local\\_%' "
                "ESCAPE '\\'"),
        1);
    // Checks the stored text, since a trigger left as it was would still move the version and pass
    // the checks below.
    EXPECT_EQ(
        c.count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'trg_local_tracks_insert' AND sql LIKE "
                "'%catalog_version_held%' AND sql NOT LIKE '%MAX(version)%'"),
        1);
    // The second track insert under a trigger: one new feed row takes the feed to 2 rows, and the
    // version has to follow to 2.
    ASSERT_TRUE(c.db.execute_batch(
        "INSERT INTO tracks (id, file_id, title, sort_title) VALUES (4, 4, 'Four', 'Four');"));
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM catalog_changes"), 2);
    EXPECT_EQ(c.count("SELECT CAST(value AS INTEGER) FROM library_meta WHERE key = 'catalog_version'"), 2);
}

// The grid's move trigger of an earlier text ran on every moved track: it
// takes this build's gated text, and the grid's rows are recomputed.
TEST(MigrationTest, TheGridMoveTriggerOfAnEarlierTextIsReplacedAndTheGridRebuilt) {
    Catalog c;
    const std::size_t at = position_of("037_album_grid_move_gate");
    migrate_to(c.db, at);
    seed_v1(c.db);
    // Makes the grid table and its current triggers, one of which is then swapped for the older
    // text.
    ASSERT_TRUE(ensure_album_grid(c.db));
    // Emptying the grid by hand means that the row found at the end can only come from the
    // migration's rebuild.
    ASSERT_TRUE(c.db.execute_batch(R"SQL(
DROP TRIGGER trg_album_grid_track_move;
CREATE TRIGGER trg_album_grid_track_move AFTER UPDATE OF album_id ON tracks FOR EACH ROW
WHEN OLD.album_id IS NOT NEW.album_id BEGIN DELETE FROM album_grid; END;
DELETE FROM album_grid;
)SQL"));
    auto applied = run_migrations(c.db, c.path);
    ASSERT_TRUE(applied) << applied.error().text();
    EXPECT_EQ(*applied, catalog_migrations().size() - at);
    // Looks for the condition on the old status, which the earlier text lacks, and for the absence
    // of the statement that cleared the whole grid.
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'trg_album_grid_track_move' AND sql "
                      "LIKE '%OLD.status = ''present''%' AND sql NOT LIKE '%DELETE FROM album_grid;%'"),
              1);
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM album_grid WHERE album_id = 1"), 1);
}

TEST(MigrationTest, ConcurrentRunnersApplyEachMigrationOnce) {
    // Two connections racing without the migration lock: the record check
    // inside each migration's write transaction keeps them from doubling up.
    Catalog c;
    // A connection of its own, because SQLite's write lock works between connections; two threads
    // on one connection would not compete for it.
    Database other = std::move(*open_write_connection(c.path));
    MigResult<std::uint32_t> a, b;
    // Without a path run_migrations() does not take the migration lock, which leaves only the
    // database to keep the two runners apart.
    std::thread ta([&] { a = run_migrations(c.db, std::nullopt); });
    std::thread tb([&] { b = run_migrations(other, std::nullopt); });
    ta.join();
    tb.join();
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_TRUE(b) << b.error().text();
    // Every migration but the two repairs that need their services.
    const auto expected = catalog_migrations().size() - 2;
    // How the work is split depends on timing, so only the sum is fixed. A migration applied by
    // both would push it above the expected number.
    EXPECT_EQ(*a + *b, expected);
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM schema_migrations"), static_cast<std::int64_t>(expected));
}

TEST(MigrationTest, PhantomRecordIsUnrecordedAndReapplied) {
    Catalog c;
    ASSERT_TRUE(run_migrations(c.db, c.path));
    // A catalog that claims 023 and 003 while the columns are gone.
    ASSERT_TRUE(
        c.db.execute_batch("ALTER TABLE albums DROP COLUMN musicbrainz_release_group_id;"
                           "DROP INDEX idx_tracks_status; ALTER TABLE tracks DROP COLUMN user_edited;"
                           "CREATE INDEX idx_tracks_status ON tracks(status);"));
    Events::clear();
    auto applied = run_migrations(c.db, c.path);
    ASSERT_TRUE(applied) << applied.error().text();
    // Just the two whose columns are missing; the migrations between and after them keep their
    // records and are not run again.
    EXPECT_EQ(*applied, 2u);
    EXPECT_TRUE(*column_exists(c.db, "albums", "musicbrainz_release_group_id"));
    EXPECT_TRUE(*column_exists(c.db, "tracks", "user_edited"));
    auto phantom = Events::matching("unrecorded phantom migration — column missing, will re-apply");
    ASSERT_EQ(phantom.size(), 2u);
    // The order is that of the migration list, not of the damage: the albums column was dropped
    // first, yet 003 is reported before 023.
    EXPECT_EQ(phantom[0].fields["version"], "003_user_edited");
    EXPECT_EQ(phantom[0].fields["table"], "tracks");
    EXPECT_EQ(phantom[1].fields["version"], "023_album_release_group");
    EXPECT_EQ(phantom[1].fields["column"], "musicbrainz_release_group_id");
}

TEST(MigrationTest, AddColumnBatchesAreIdempotentEvenBehindComments) {
    // 026's columns added by someone else, 010's and 018's too: no record, no failure.
    Catalog c;
    // Stops right before 010, so the column added next is already there when the migration that
    // brings it runs. The second catalog does the same with 25 and 026.
    migrate_to(c.db, 9);
    ASSERT_TRUE(c.db.execute_batch("ALTER TABLE albums ADD COLUMN cover_art_thumb_hash TEXT;"));
    ASSERT_TRUE(run_migrations(c.db, c.path));
    // 014 and 027 wait for their services.
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM schema_migrations"),
              static_cast<std::int64_t>(catalog_migrations().size()) - 2);

    Catalog d;
    migrate_to(d.db, 25);
    // Adding a column that exists is an error in SQLite, so the migration has to notice both and
    // pass over them.
    ASSERT_TRUE(d.db.execute_batch(
        "ALTER TABLE albums ADD COLUMN enrichment_failure_count INTEGER NOT NULL DEFAULT 0;"
        "ALTER TABLE artists ADD COLUMN enrichment_failure_count INTEGER NOT NULL DEFAULT 0;"));
    auto applied = run_migrations(d.db, d.path);
    ASSERT_TRUE(applied) << applied.error().text();
    EXPECT_EQ(*applied, catalog_migrations().size() - 26);  // 026 and every one after it but 027
}

TEST(MigrationTest, StatementSplittingAndAddColumnParsing) {
    // The text is cut at semicolons, comments are removed, and pieces left with nothing but blanks
    // are dropped. Four pieces go in here and one statement comes out, without its semicolon.
    EXPECT_EQ(
        split_migration_statements("-- note\nALTER TABLE a ADD COLUMN b TEXT;\n;  ;\n-- only a comment;"),
        std::vector<std::string>{"ALTER TABLE a ADD COLUMN b TEXT"});
    struct Case {
        const char* text;
        std::optional<AddColumn> parsed;
    };
    // Keywords match in either case, and everything after the column name is kept as one
    // declaration. A column without a type is not recognised, although SQLite itself would accept
    // it.
    const Case cases[] = {
        {"ALTER TABLE albums ADD COLUMN genre TEXT", AddColumn{"albums", "genre", "TEXT"}},
        {"alter table  tracks  add column x INTEGER NOT NULL DEFAULT 0",
         AddColumn{"tracks", "x", "INTEGER NOT NULL DEFAULT 0"}},
        {"ALTER TABLE albums ADD COLUMN genre", std::nullopt},
        {"CREATE INDEX i ON t(c)", std::nullopt},
        {"ALTER TABLE", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_add_column(c.text), c.parsed) << c.text;

    Catalog cat;
    ASSERT_TRUE(run_migrations(cat.db, std::nullopt));
    EXPECT_TRUE(*column_exists(cat.db, "albums", "identity_key"));
    // The whole string is taken as a table name, and no table has it, so the answer is a plain no.
    // Pasted into the query as it is, the text would change what is asked.
    EXPECT_FALSE(*column_exists(cat.db, "albums') UNION SELECT 'identity_key", "identity_key"));
    // Something that is not a bare table name is refused before any statement runs; the next check
    // sees that files is still there.
    EXPECT_FALSE(ensure_column(cat.db, "albums; DROP TABLE files", "x", "TEXT"));
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'files'"), 1);
}

TEST(MigrationTest, SpentWatchdogStopsBeforeTheNextMigration) {
    Catalog c;
    MigrationTimings t;
    // No time at all, so the budget is spent at the check before the first migration and the test
    // does not depend on speed.
    t.watchdog_budget = std::chrono::seconds(0);
    auto r = run_migrations(c.db, c.path, t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "migration 001_schema timed out at phase migration:001_schema:watchdog");
    // The table of records is there but empty: the stop comes between migrations, not in the
    // middle of one.
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM schema_migrations"), 0);
    auto state = MigrationState::load(c.path);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, MigrationStatus::TimedOut);
    // The message gives the base budget of 1200 s, although the test lowered the limit to zero.
    EXPECT_EQ(state->abort_reason, "migration watchdog exceeded 1200s");
}

TEST(MigrationTest, ForeignKeyViolationAfter015FailsButStaysRecorded) {
    Catalog c;
    migrate_to(c.db, 14);
    // File 5 points to folder 99, which does not exist. Such a row can only get in with foreign
    // keys off, and they are switched on again so the run starts from the normal setting.
    ASSERT_TRUE(c.db.execute_batch(
        "PRAGMA foreign_keys=OFF; INSERT INTO folders (id, path) VALUES (1, '/m');"
        "INSERT INTO files (id, folder_id, absolute_path, relative_path, file_name, "
        "extension, size_bytes, modified_at) VALUES (5, 99, '/x/a.flac', 'a', 'a', 'flac', "
        "1, 't'); PRAGMA foreign_keys=ON;"));
    auto r = run_migrations(c.db, c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().text(),
        "migration 015_album_media_class_identity failed: foreign_key_check reported 1 violation(s) after "
        "migration: files rowid=5 -> folders");
    // The violation is found after the migration has been committed, so the run reports failure
    // but the version stays recorded and will not be applied a second time.
    EXPECT_EQ(
        c.count("SELECT COUNT(*) FROM schema_migrations WHERE version = '015_album_media_class_identity'"),
        1);
}

TEST(MigrationTest, PathKeysFillWithoutFoldingCase) {
    Catalog c;
    // Leaves 013, which fills the keys, as the next migration, so these rows are already there
    // when it runs.
    migrate_to(c.db, 12);
    ASSERT_TRUE(
        c.db.execute_batch("INSERT INTO folders (id, path) VALUES (1, '/m');"
                           "INSERT INTO files (folder_id, absolute_path, relative_path, file_name, "
                           "extension, size_bytes, modified_at) "
                           "VALUES (1, '/m/A.flac', 'A.flac', 'A.flac', 'flac', 1, 't'), (1, '/m/a.flac', "
                           "'a.flac', 'a.flac', 'flac', 1, "
                           "'t'), (1, '/m/b\\c.flac', 'b\\c.flac', 'b\\c.flac', 'flac', 1, 't');"));
    ASSERT_TRUE(run_migrations(c.db, c.path));
    // All three keys equal their paths exactly: A.flac and a.flac stay apart, and the backslash in
    // the third name is not turned into a slash.
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM files WHERE path_key = absolute_path"), 3);
}

// The value checks of files and scan_jobs and the enrichment dedup index are
// comparison chains since 028, those of tracks, albums, credits and artwork
// since 033: a catalog from before them and one after accept and refuse the
// same values, and the rebuild keeps every row.
TEST(MigrationTest, ValueChecksAcceptAndRefuseWhatTheirListsDid) {
    const auto& all = catalog_migrations();
    const std::size_t before_028 = static_cast<std::size_t>(
        std::find_if(all.begin(), all.end(),
                     [](const auto& m) { return m.version == "028_value_checks_by_comparison"; }) -
        all.begin());
    ASSERT_EQ(catalog_migrations()[before_028].version, "028_value_checks_by_comparison");
    // The two sides of the comparison: old_c stops before the rewritten checks, new_c has them
    // all. Every probe below goes to both.
    Catalog old_c;
    migrate_to(old_c.db, before_028);
    Catalog new_c;
    ASSERT_TRUE(run_migrations(new_c.db, new_c.path));
    for (Catalog* c : {&old_c, &new_c})
        ASSERT_TRUE(c->db.execute_batch("INSERT INTO folders (id, path) VALUES (1, '/m');"));

    // Whether the statement is accepted; nothing it does is kept.
    auto accepts = [](Database& db, const std::string& sql) {
        // ROLLBACK TO undoes the probe but leaves the savepoint open, so RELEASE must follow or
        // the savepoints would pile up. This keeps each probe independent, and ids and unique keys
        // can be used again by the next one.
        EXPECT_TRUE(db.execute_batch("SAVEPOINT probe;"));
        bool ok = static_cast<bool>(db.execute_batch(sql));
        EXPECT_TRUE(db.execute_batch("ROLLBACK TO probe; RELEASE probe;"));
        return ok;
    };
    // Written as SQL literals, quotes included. They vary case and blanks and bring in numbers,
    // blobs and NULL, where a list and a chain of comparisons could come to differ. A CHECK lets
    // NULL pass, so refusing it depends on the column being NOT NULL.
    const std::vector<std::string> odd = {
        "''",  "' pending'", "'Pending'",         "'PRESENT'",         "'present '",   "'x'",     "1",
        "0.5", "NULL",       "x'70656e64696e67'", "x'70726573656e74'", "'read_tags '", "'enrich'"};
    struct Column {
        const char* name;
        // The values the column must accept, as SQL literals; whatever else is tried must be
        // refused.
        std::vector<std::string> listed;
        const char* insert;  // {} is the value
    };
    // The position of scan_jobs.job_type matters: the duplicate test below reads its values as
    // columns[1]. Where a value needs parent rows, the insert creates them first and finds them
    // through last_insert_rowid() or the highest id.
    const std::vector<Column> columns = {
        {"files.status",
         {"'present'", "'missing'", "'error'"},
         "INSERT INTO files (folder_id, absolute_path, relative_path, file_name, extension, size_bytes, "
         "modified_at, status) VALUES (1, '/m/a.flac', 'a.flac', 'a.flac', 'flac', 1, 't', {})"},
        {"scan_jobs.job_type",
         {"'scan_file'", "'read_tags'", "'extract_artwork'", "'hash_file'", "'artwork_repair'",
          "'enrich_artist'", "'enrich_album'", "'enrich_artist_wiki'", "'enrich_album_art'",
          "'enrich_album_qobuz'"},
         "INSERT INTO scan_jobs (file_path, job_type) VALUES ('/m/a.flac', {})"},
        {"scan_jobs.status",
         {"'pending'", "'running'", "'complete'", "'failed'", "'skipped'"},
         "INSERT INTO scan_jobs (file_path, job_type, status) VALUES ('/m/a.flac', 'read_tags', {})"},
        {"tracks.status",
         {"'present'", "'missing'", "'error'"},
         "INSERT INTO files (folder_id, absolute_path, relative_path, file_name, extension, size_bytes, "
         "modified_at) VALUES (1, '/m/t.flac', 't.flac', 't.flac', 'flac', 1, 't');"
         "INSERT INTO tracks (file_id, title, sort_title, status) VALUES (last_insert_rowid(), 't', 't', "
         "{})"},
        {"albums.status",
         {"'present'", "'missing'", "'error'"},
         "INSERT INTO albums (title, sort_title, created_at, updated_at, status) VALUES ('a', 'a', 't', 't', "
         "{})"},
        {"track_artists.role",
         {"'performer'", "'composer'", "'conductor'", "'remixer'", "'featured'"},
         "INSERT INTO files (folder_id, absolute_path, relative_path, file_name, extension, size_bytes, "
         "modified_at) VALUES (1, '/m/t.flac', 't.flac', 't.flac', 'flac', 1, 't');"
         "INSERT INTO tracks (file_id, title, sort_title) VALUES (last_insert_rowid(), 't', 't');"
         "INSERT INTO artists (name, sort_name) VALUES ('n', 'n');"
         "INSERT INTO track_artists (track_id, artist_id, role) VALUES ((SELECT MAX(id) FROM tracks), "
         "last_insert_rowid(), {})"},
        {"artwork.source",
         {"'embedded'", "'folder'", "'external'"},
         "INSERT INTO artwork (source, mime_type, file_path, hash) VALUES ({}, 'image/jpeg', '/a.jpg', 'h')"},
    };
    for (const auto& col : columns) {
        std::vector<std::string> values = col.listed;
        values.insert(values.end(), odd.begin(), odd.end());
        for (const auto& v : values) {
            // The pattern comes from the table at run time, so fmt cannot check it while compiling
            // and has to be told so.
            const std::string sql = fmt::format(fmt::runtime(col.insert), v);
            // The expectation comes from the list alone and is the same for both catalogs, so they
            // are held to a common rule and not merely to each other. For files.status that is 3
            // listed and 13 odd values, 16 probes on each side.
            const bool listed = std::find(col.listed.begin(), col.listed.end(), v) != col.listed.end();
            EXPECT_EQ(accepts(old_c.db, sql), listed) << col.name << " = " << v << " (before)";
            EXPECT_EQ(accepts(new_c.db, sql), listed) << col.name << " = " << v << " (after)";
        }
    }
    // No table that the scan writes looks its values up in a list any more.
    EXPECT_EQ(new_c.count(
                  "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN ('files', "
                  "'scan_jobs', 'tracks', 'albums', 'track_artists', 'artwork') AND instr(sql, ' IN (') > 0"),
              0);
    EXPECT_EQ(new_c.count("SELECT COUNT(*) FROM pragma_integrity_check WHERE integrity_check <> 'ok'"), 0);
    // Two jobs of one type for one path: only the enrichment types are kept to one.
    for (const auto& type : columns[1].listed) {
        // {0} puts the same type in both rows, so the insert fails only if the two jobs may not
        // stand side by side.
        const std::string twice = fmt::format(
            "INSERT INTO scan_jobs (file_path, job_type) VALUES ('/m/a.flac', {0}), ('/m/a.flac', {0})",
            type);
        // The type still carries its SQL quote, so the prefix starts with one. It picks out five
        // of the ten types.
        const bool enrich = type.starts_with("'enrich");
        EXPECT_EQ(accepts(old_c.db, twice), !enrich) << type << " (before)";
        EXPECT_EQ(accepts(new_c.db, twice), !enrich) << type << " (after)";
    }

    // The rebuild keeps every row and every link to the rebuilt tables.
    Catalog c;
    migrate_to(c.db, before_028);
    seed_v1(c.db);
    // Fills columns that are otherwise empty or at their defaults, so that a rebuild which forgot
    // one or mixed up their order would show in the comparison.
    ASSERT_TRUE(c.db.execute_batch(
        "INSERT INTO scan_jobs (folder_id, file_id, file_path, job_type, status, attempt_count, last_error, "
        "worker_id) VALUES (1, 2, '/music/A/A.flac', 'enrich_album', 'failed', 3, 'boom', 4);"
        "UPDATE files SET status = 'missing', content_hash = 'h', error_message = 'e' WHERE id = 2;"
        "INSERT INTO staged_tags (file_id, folder_id, tags_json) VALUES (2, 1, '{}');"));
    // quote() turns NULL into the word NULL and keeps text apart from numbers. Without it a single
    // NULL column would make the joined text of the whole row NULL, and the row would vanish from
    // the dump.
    const std::string rows =
        "SELECT group_concat(r, ';') FROM (SELECT quote(id) || quote(folder_id) || quote(absolute_path) || "
        "quote(relative_path) || quote(file_name) || quote(extension) || quote(size_bytes) || "
        "quote(modified_at) || "
        "quote(content_hash) || quote(status) || quote(last_scanned_at) || quote(error_message) || "
        "quote(created_at) || quote(updated_at) || quote(path_key) AS r FROM files ORDER BY id) UNION ALL "
        "SELECT group_concat(r, ';') FROM (SELECT quote(id) || quote(folder_id) || quote(file_id) || "
        "quote(file_path) || quote(job_type) || quote(status) || quote(attempt_count) || quote(max_attempts) "
        "|| "
        "quote(last_error) || quote(created_at) || quote(updated_at) || quote(worker_id) AS r FROM scan_jobs "
        "ORDER BY id)";
    // Gives one line for files and one for scan_jobs. If the query cannot be prepared the result
    // is empty.
    auto dump = [&] {
        std::string out;
        auto st = c.db.prepare(rows);
        while (st && *st->step()) out += st->text(0) + "\n";
        return out;
    };
    const std::string seeded = dump();
    // Guards the comparison: two empty dumps would be equal as well, so the first must be seen to
    // hold the seeded data.
    ASSERT_NE(seeded.find("'boom'"), std::string::npos);
    ASSERT_TRUE(run_migrations(c.db, c.path));
    EXPECT_EQ(dump(), seeded);
    // Tracks and staged tags refer to files. If the rebuild dropped the old table with foreign
    // keys in force, these rows could go with it.
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM tracks"), 2);
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM staged_tags"), 1);
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
    // Deleting a file still reaches its tracks, staged tags and jobs.
    ASSERT_TRUE(c.db.execute_batch("DELETE FROM files WHERE id = 2;"));
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM tracks"), 1);
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM staged_tags"), 0);
    // The job of the deleted file stays, with its link set to NULL, while the track and the staged
    // tags are deleted. The other job belongs to file 1 and keeps its link, so the count is 1.
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM scan_jobs WHERE file_id IS NULL"), 1);
}

}  // namespace
}  // namespace velmora::engine::db
