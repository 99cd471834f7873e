// Coded migrations: steps that repair data while the schema moves on.
#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "core/engine_event.hpp"
#include "engine/db/local_library.hpp"
#include "engine/db/migrate.hpp"
#include "engine/db/migration_state.hpp"
#include "engine/db/path_key.hpp"

namespace velmora::engine::db {

namespace {

constexpr const char* kLibraryTarget = "velmora_local::library";

// Wraps the cause as a StepFailure, so that a coded step can return it directly from any exit.
std::unexpected<MigrationError> step_fail(const std::string& version, std::string cause) {
    return std::unexpected(MigrationError::step(version, std::move(cause)));
}

// Records which part of a step is running in the migration state kept for the catalog path;
// without a path nothing is recorded. For version V and the name repair_va_albums the text is
// migration:V:repair_va_albums.
void phase(const std::optional<std::filesystem::path>& db_path, const std::string& version,
           std::string_view name) {
    if (db_path) record_migration_phase(*db_path, version, fmt::format("migration:{}:{}", version, name));
}

// Without the album identity services only the unique identity index goes;
// the post-scan album pass splits mixed albums and refreshes keys later.
SqlStatus drop_identity_unique_index(Database& db, const std::string&) {
    // The unused timestamp parameter lets step 015 call this in the same way as the refresh
    // service. IF EXISTS makes it harmless when the index was never created.
    return db.execute_batch("DROP INDEX IF EXISTS idx_albums_identity_key_unique;");
}

}  // namespace

// Works in two passes: the first computes the key of each file and remembers those that differ,
// the second writes them. A second run finds no differences and changes nothing.
MigResult<void> migrate_013_native_absolute_paths(Database& db, const std::string& version,
                                                  const std::optional<std::filesystem::path>& db_path,
                                                  const MigrationServices&) {
    phase(db_path, version, "repair_native_paths");
    // Taken once, so that all rows repaired by this run carry the same updated_at.
    std::string now = now_timestamp_text();
    // Linux paths are already native: only the path keys are filled. Rows are
    // never merged here, so no spelling of one file can swallow another.
    std::vector<std::pair<std::int64_t, std::string>> updates;
    {
        // The query lives in its own block and has gone out of scope before the first update, so
        // no row is changed under a cursor that is still walking the table.
        auto st = db.prepare("SELECT id, absolute_path, path_key FROM files");
        if (!st) return step_fail(version, "prepare files path repair: " + st.error().message);
        auto rows_read = for_each_row(*st, [&](auto& row) {
            std::string key = path_key_for(row.text(1));
            // A NULL key counts as different and gets filled. A row whose key already matches is
            // left out, which also keeps its updated_at.
            auto stored = row.opt_text(2);
            if (!stored || *stored != key) updates.emplace_back(row.int64(0), std::move(key));
        });
        if (!rows_read) return step_fail(version, "query files path repair: " + rows_read.error().message);
    }
    std::uint64_t repaired = 0;
    for (const auto& [id, key] : updates) {
        // The parameters are bound by number, not by their order in the text: ?1 is the id in the
        // WHERE clause, ?2 the key and ?3 the timestamp.
        if (auto r =
                db.execute("UPDATE files SET path_key = ?2, updated_at = ?3 WHERE id = ?1", {id, key, now});
            !r)
            return step_fail(version, fmt::format("update files id={}: {}", id, r.error().message));
        ++repaired;
    }
    // The merged and jobs counts are fixed at zero because this step only fills keys on files;
    // just the repaired count varies.
    VEVENT_INFO(
        kLibraryTarget, "[library] migration 013: native absolute_path separator repair complete",
        {{"files_merged", "0"}, {"files_repaired", std::to_string(repaired)}, {"jobs_repaired", "0"}});
    return {};
}

// Failure of the repair does not fail the step: it is logged as a warning and the step still
// reports success, so later migrations can go on.
MigResult<void> migrate_014_repair_va_misfiled_albums(Database& db, const std::string& version,
                                                      const std::optional<std::filesystem::path>& db_path,
                                                      const MigrationServices& services) {
    phase(db_path, version, "repair_va_albums");
    const auto& repair = services.repair_va_misfiled_albums;
    // A missing service is turned into an error value, so it takes the same warning path as a
    // repair that ran and failed, and an empty function is never called.
    SqlResult<std::uint64_t> r =
        repair ? repair(db) : std::unexpected(SqliteError{0, "album identity services not registered"});
    if (r) {
        VEVENT_INFO(kLibraryTarget,
                    fmt::format("[library] migration {}: {} complete", version, "repair VA-misfiled albums"),
                    {{"repaired", std::to_string(*r)}});
    } else {
        VEVENT_WARN(
            kLibraryTarget,
            fmt::format("[library] migration {}: {} failed — library will continue with unrepaired data",
                        version, "repair VA-misfiled albums"),
            {{"error", r.error().message}});
    }
    return {};
}

// Removes the uniqueness rules on albums by rebuilding the table, then has the identity keys
// refreshed. The rebuild is skipped when no unique index is left, but the refresh, or its
// fallback, runs in both cases.
MigResult<void> migrate_015_album_media_class_identity(Database& db, const std::string& version,
                                                       const std::optional<std::filesystem::path>& db_path,
                                                       const MigrationServices& services) {
    phase(db_path, version, "album_media_class_identity");
    std::string now = now_timestamp_text();
    // The count takes in UNIQUE constraints written in the table, which SQLite backs with
    // automatic indexes, as well as indexes created separately. The integer primary key adds none,
    // so the rebuilt table counts 0. The column name is quoted because unique is an SQL keyword.
    auto uniques = db.query_int("SELECT COUNT(*) FROM pragma_index_list('albums') WHERE \"unique\" = 1");
    if (!uniques) return step_fail(version, "check albums unique index: " + uniques.error().message);
    if (*uniques > 0) {
        // SQLite cannot drop a table's UNIQUE constraint with ALTER TABLE, so the rows are copied
        // to a new table that takes over the name. Ids are copied too, since other tables and the
        // search index refer to them. The search table and its triggers go first and return after
        // the rename; the closing rebuild command fills the index from the copied rows. With
        // foreign keys enforced, DROP TABLE would first delete the rows and fire the child tables'
        // delete actions, so this text depends on enforcement being off.
        static constexpr const char* kRebuild = R"SQL(
DROP TRIGGER IF EXISTS albums_fts_ai;
DROP TRIGGER IF EXISTS albums_fts_ad;
DROP TRIGGER IF EXISTS albums_fts_au;
DROP TABLE IF EXISTS albums_fts;
CREATE TABLE albums_new (
    id INTEGER PRIMARY KEY,
    title TEXT NOT NULL,
    sort_title TEXT NOT NULL,
    album_artist_id INTEGER REFERENCES artists(id) ON DELETE SET NULL,
    year INTEGER,
    date TEXT,
    disc_count INTEGER,
    track_count INTEGER,
    artwork_id INTEGER REFERENCES artwork(id) ON DELETE SET NULL,
    musicbrainz_release_id TEXT,
    replaygain_album_gain REAL,
    replaygain_album_peak REAL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    user_edited INTEGER NOT NULL DEFAULT 0,
    enrichment_attempted_at TEXT,
    label TEXT,
    country TEXT,
    release_date TEXT,
    cover_art_url TEXT,
    genre TEXT,
    cover_art_thumb_hash TEXT,
    identity_key TEXT
);
INSERT INTO albums_new (id, title, sort_title, album_artist_id, year, date, disc_count, track_count, artwork_id,
    musicbrainz_release_id, replaygain_album_gain, replaygain_album_peak, created_at, updated_at, user_edited,
    enrichment_attempted_at, label, country, release_date, cover_art_url, genre, cover_art_thumb_hash, identity_key)
SELECT id, title, sort_title, album_artist_id, year, date, disc_count, track_count, artwork_id,
    musicbrainz_release_id, replaygain_album_gain, replaygain_album_peak, created_at, updated_at, user_edited,
    enrichment_attempted_at, label, country, release_date, cover_art_url, genre, cover_art_thumb_hash, identity_key
FROM albums;
DROP TABLE albums;
ALTER TABLE albums_new RENAME TO albums;
CREATE INDEX IF NOT EXISTS idx_albums_title ON albums(title);
CREATE INDEX IF NOT EXISTS idx_albums_album_artist_id ON albums(album_artist_id);
CREATE INDEX IF NOT EXISTS idx_albums_created_at ON albums(created_at);
CREATE INDEX IF NOT EXISTS idx_albums_identity_key ON albums(identity_key);
CREATE VIRTUAL TABLE IF NOT EXISTS albums_fts USING fts5(title, content='albums', content_rowid='id');
CREATE TRIGGER IF NOT EXISTS albums_fts_ai AFTER INSERT ON albums BEGIN
    INSERT INTO albums_fts(rowid, title) VALUES (new.id, new.title);
END;
CREATE TRIGGER IF NOT EXISTS albums_fts_ad AFTER DELETE ON albums BEGIN
    INSERT INTO albums_fts(albums_fts, rowid, title) VALUES ('delete', old.id, old.title);
END;
CREATE TRIGGER IF NOT EXISTS albums_fts_au AFTER UPDATE ON albums BEGIN
    INSERT INTO albums_fts(albums_fts, rowid, title) VALUES ('delete', old.id, old.title);
    INSERT INTO albums_fts(rowid, title) VALUES (new.id, new.title);
END;
INSERT INTO albums_fts(albums_fts) VALUES('rebuild');
)SQL";
        if (auto r = db.execute_batch(kRebuild); !r)
            return step_fail(version, "rebuild albums without title/artist unique: " + r.error().message);
        VEVENT_INFO(
            kLibraryTarget,
            fmt::format("[library] migration {}: dropped albums UNIQUE(title, album_artist_id)", version));
    }
    // Comes after the rebuild, when no unique index on title and artist can reject a change to the
    // rows. The same timestamp serves the whole refresh.
    const auto& refresh = services.refresh_album_media_class_identity;
    auto r = refresh ? refresh(db, now) : drop_identity_unique_index(db, now);
    if (!r) return step_fail(version, "refresh album media-class identity keys: " + r.error().message);
    return {};
}

// Unlike 014, this step is strict: a missing service, a failed count or a failed repair fails the
// migration with its own cause text.
MigResult<void> migrate_027_repair_identity_fragments(Database& db, const std::string& version,
                                                      const std::optional<std::filesystem::path>& db_path,
                                                      const MigrationServices& services) {
    phase(db_path, version, "repair_identity_fragments");
    std::string now = now_timestamp_text();
    const auto& count = services.count_identity_fragment_groups;
    const auto& repair = services.repair_identity_fragments;
    // Both are tested before either is called, because calling an empty std::function throws, and
    // so that no repair starts when only one is present.
    if (!count || !repair) return step_fail(version, "album identity services not registered");
    // Must precede the repair, which changes what is counted. The number is used only in the log
    // entry, yet a failing count still stops the step before any data is touched.
    auto before = count(db);
    if (!before)
        return step_fail(version, "count identity fragment groups before repair: " + before.error().message);
    auto counts = repair(db, now);
    if (!counts) return step_fail(version, "repair identity fragments: " + counts.error().message);
    VEVENT_INFO("velmora_local::db::migrate", "[migration] identity fragment repair complete",
                {{"version", version},
                 {"fragments_before", std::to_string(*before)},
                 {"groups_merged", std::to_string(counts->groups_merged)},
                 {"albums_collapsed", std::to_string(counts->albums_collapsed)}});
    return {};
}

namespace {

// The two tables with comparison chains where their checks listed values.
// Column lists and defaults are unchanged; every row keeps its id.
constexpr const char* kValueChecksRebuild = R"SQL(
CREATE TABLE files_rebuilt (
    id INTEGER PRIMARY KEY,
    folder_id INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
    absolute_path TEXT NOT NULL UNIQUE,
    relative_path TEXT NOT NULL,
    file_name TEXT NOT NULL,
    extension TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    modified_at TEXT NOT NULL,
    content_hash TEXT,
    status TEXT NOT NULL DEFAULT 'present'
        CHECK (status = 'present' OR status = 'missing' OR status = 'error'),
    last_scanned_at TEXT,
    error_message TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    path_key TEXT
);
INSERT INTO files_rebuilt (id, folder_id, absolute_path, relative_path, file_name, extension, size_bytes,
    modified_at, content_hash, status, last_scanned_at, error_message, created_at, updated_at, path_key)
  SELECT id, folder_id, absolute_path, relative_path, file_name, extension, size_bytes,
    modified_at, content_hash, status, last_scanned_at, error_message, created_at, updated_at, path_key
  FROM files;
DROP TABLE files;
ALTER TABLE files_rebuilt RENAME TO files;
CREATE TABLE scan_jobs_rebuilt (
    id INTEGER PRIMARY KEY,
    folder_id INTEGER REFERENCES folders(id) ON DELETE SET NULL,
    file_id INTEGER REFERENCES files(id) ON DELETE SET NULL,
    file_path TEXT,
    job_type TEXT NOT NULL
        CHECK (job_type = 'scan_file' OR job_type = 'read_tags' OR job_type = 'extract_artwork'
               OR job_type = 'hash_file' OR job_type = 'artwork_repair' OR job_type = 'enrich_artist'
               OR job_type = 'enrich_album' OR job_type = 'enrich_artist_wiki'
               OR job_type = 'enrich_album_art' OR job_type = 'enrich_album_qobuz'),
    status TEXT NOT NULL DEFAULT 'pending'
        CHECK (status = 'pending' OR status = 'running' OR status = 'complete' OR status = 'failed'
               OR status = 'skipped'),
    attempt_count INTEGER NOT NULL DEFAULT 0,
    max_attempts INTEGER NOT NULL DEFAULT 3,
    last_error TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    worker_id INTEGER
);
INSERT INTO scan_jobs_rebuilt (id, folder_id, file_id, file_path, job_type, status, attempt_count, max_attempts,
    last_error, created_at, updated_at, worker_id)
  SELECT id, folder_id, file_id, file_path, job_type, status, attempt_count, max_attempts,
    last_error, created_at, updated_at, worker_id
  FROM scan_jobs;
DROP TABLE scan_jobs;
ALTER TABLE scan_jobs_rebuilt RENAME TO scan_jobs;
CREATE UNIQUE INDEX idx_scan_jobs_enrich_dedup ON scan_jobs(job_type, file_path)
    WHERE (job_type = 'enrich_artist' OR job_type = 'enrich_album' OR job_type = 'enrich_artist_wiki'
           OR job_type = 'enrich_album_art' OR job_type = 'enrich_album_qobuz') AND file_path IS NOT NULL;
)SQL";

}  // namespace

// SQLite checks `x IN (three or more constants)` through a lookup table that
// it builds anew on every execution of the statement, so each insert into
// files and scan_jobs paid for up to four of them: most of a cold walk's
// write time. The same values pass as before.
MigResult<void> migrate_028_value_checks_by_comparison(Database& db, const std::string& version,
                                                       const std::optional<std::filesystem::path>& db_path,
                                                       const MigrationServices&) {
    // The order is fixed: save the index and trigger texts, rebuild both tables, then run the
    // saved texts. Dropping a table deletes its indexes and triggers from the schema, so they
    // could not be listed afterwards.
    phase(db_path, version, "value_checks_by_comparison");
    // The rebuild drops the tables' indexes and triggers: each comes back as
    // it was (the path-key uniqueness index only where dedupe had made it),
    // bar the enrichment dedup index, which the rebuild states anew.
    std::vector<std::string> kept;
    {
        // Automatic indexes, such as the one behind UNIQUE on absolute_path, have NULL sql and
        // return with the new table, so they are filtered out. The dedup index is excluded because
        // the rebuild creates it, and a second CREATE with that name would fail. Triggers are
        // matched by the table they are attached to; those on other tables survive by themselves.
        auto st = db.prepare(
            "SELECT sql FROM sqlite_master WHERE type IN ('index', 'trigger') AND tbl_name IN ('files', "
            "'scan_jobs') AND sql IS NOT NULL AND name <> 'idx_scan_jobs_enrich_dedup' ORDER BY rowid");
        if (!st) return step_fail(version, "list indexes: " + st.error().message);
        if (auto walked = for_each_row(*st, [&](auto& row) { kept.push_back(row.text(0)); }); !walked)
            return step_fail(version, "list indexes: " + walked.error().message);
    }
    // The copy goes through the new checks, so a row with a status or job type outside the chains
    // fails the whole step. As in 015, dropping files with foreign keys enforced would fire delete
    // actions in its child tables, so enforcement has to be off here as well.
    if (auto r = db.execute_batch(kValueChecksRebuild); !r) return step_fail(version, r.error().message);
    // The saved texts name files and scan_jobs, so they can run only after the renames. Recreating
    // the triggers last also means that none of them fires for the copied rows.
    for (const auto& sql : kept)
        if (auto r = db.execute_batch(sql); !r) return step_fail(version, "recreate: " + r.error().message);
    return {};
}

namespace {

// The value checks that the scan's other tables still list, as the catalog's
// texts wrote them.
struct ListedCheck {
    // Table, column, and the values in the order in which the stored schema text lists them; order
    // and spelling matter because the text is matched exactly.
    const char* table;
    const char* column;
    std::vector<const char*> values;

    // Builds the text to search for. For artwork it gives CHECK (source IN ('embedded', 'folder',
    // 'external')), with one space after each comma. A stored text that differs even in spacing or
    // case is not found. Values are quoted without escaping, so they must not contain a quote.
    std::string listed() const {
        std::string list;
        for (const char* v : values) list += fmt::format("{}'{}'", list.empty() ? "" : ", ", v);
        return fmt::format("CHECK ({} IN ({}))", column, list);
    }
    // Builds the replacement. For artwork it gives CHECK (source = 'embedded' OR source = 'folder'
    // OR source = 'external'). It accepts the same rows as the list, NULL included: both forms
    // then yield NULL, which a CHECK lets pass.
    std::string chained() const {
        std::string chain;
        for (const char* v : values)
            chain += fmt::format("{}{} = '{}'", chain.empty() ? "" : " OR ", column, v);
        return fmt::format("CHECK ({})", chain);
    }
};

// Built once on first use and then shared; step 033 walks it twice, first to rewrite the texts and
// then to read the tables back.
const std::vector<ListedCheck>& listed_checks() {
    static const std::vector<ListedCheck> checks = {
        {"tracks", "status", {"present", "missing", "error"}},
        {"albums", "status", {"present", "missing", "error"}},
        {"track_artists", "role", {"performer", "composer", "conductor", "remixer", "featured"}},
        {"artwork", "source", {"embedded", "folder", "external"}},
    };
    return checks;
}

}  // namespace

// The tracks, albums, credits and artwork that a scan writes paid for the
// same lookup table as files did before 028, on every row: a track insert
// built one per row. These tables are parents of many others and carry most
// of the catalog's triggers, so instead of a rebuild the equivalent check is
// written into the stored table text, as SQLite allows for a check that every
// row already meets; the schema's version moves on so that every connection
// reads it again.
MigResult<void> migrate_033_value_checks_in_place(Database& db, const std::string& version,
                                                  const std::optional<std::filesystem::path>& db_path,
                                                  const MigrationServices&) {
    phase(db_path, version, "value_checks_in_place");
    // Read before the edits, as the new version is derived from this value.
    auto schema_version = db.query_int("PRAGMA schema_version");
    if (!schema_version) return step_fail(version, "schema version: " + schema_version.error().message);
    // SQLite refuses direct updates of sqlite_master unless this is on. It is a setting of the
    // connection, not part of the transaction, so a rollback would not turn it off again.
    if (auto r = db.execute_batch("PRAGMA writable_schema = ON;"); !r)
        return step_fail(version, r.error().message);
    std::int64_t changed = 0;
    // From here on errors are kept instead of returned, so that every path reaches the statement
    // that switches writable_schema off.
    std::optional<std::string> failed;
    for (const auto& check : listed_checks()) {
        // The instr condition limits the update to texts that contain the listed form. A table
        // already converted, or whose check is worded otherwise, is left alone and adds 0 to the
        // count, so a repeated run does nothing.
        auto n = db.execute(
            "UPDATE sqlite_master SET sql = replace(sql, ?1, ?2) WHERE type = 'table' AND name = ?3 AND "
            "instr(sql, ?1) > 0",
            {check.listed(), check.chained(), std::string(check.table)});
        if (!n) {
            failed = fmt::format("{}: {}", check.table, n.error().message);
            break;
        }
        changed += *n;
    }
    // The version moves by one however many tables changed: with 2 texts rewritten and a version
    // of 40 it becomes 41. With none changed it stays, sparing other connections a needless reload
    // of the schema.
    if (!failed && changed > 0)
        if (auto r = db.execute_batch(fmt::format("PRAGMA schema_version = {};", *schema_version + 1)); !r)
            failed = "schema version: " + r.error().message;
    // Runs after success and failure alike. Its own error is reported only when there is no
    // earlier one, so the first cause is the one that reaches the caller.
    if (auto r = db.execute_batch("PRAGMA writable_schema = OFF;"); !r && !failed) failed = r.error().message;
    if (failed) return step_fail(version, *failed);
    // Each table is read with its new text, so that a text that does not
    // parse fails here, inside the migration's transaction.
    for (const auto& check : listed_checks())
        if (auto r = db.execute_batch(fmt::format("SELECT 1 FROM {} LIMIT 0;", check.table)); !r)
            return step_fail(version, fmt::format("{}: {}", check.table, r.error().message));
    return {};
}

}  // namespace velmora::engine::db
