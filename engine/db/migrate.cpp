#include "engine/db/migrate.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/ascii.hpp"
#include "core/engine_event.hpp"
#include "core/text.hpp"
#include "engine/db/migration_state.hpp"

namespace velmora::engine::db {

namespace {

constexpr const char* kMigrateTarget = "velmora_local::db::migrate";

struct Probe {
    const char* version;
    const char* table;
    const char* column;
};
constexpr Probe kPhantomProbes[] = {
    {"003_user_edited", "albums", "user_edited"},
    {"003_user_edited", "artists", "user_edited"},
    {"003_user_edited", "tracks", "user_edited"},
    {"021_albums_status", "albums", "status"},
    {"022_track_original_date", "tracks", "original_date"},
    {"023_album_release_group", "albums", "musicbrainz_release_group_id"},
    {"024_scan_run_incomplete", "scan_runs", "dirs_skipped"},
    {"026_enrichment_terminal", "albums", "enrichment_failure_count"},
};

constexpr std::pair<const char*, const char*> kRequiredColumns[] = {
    {"files", "status"},
    {"tracks", "status"},
    {"tracks", "original_date"},
    {"scan_runs", "dirs_skipped"},
    {"albums", "musicbrainz_release_group_id"},
    {"albums", "status"},
    {"albums", "title"},
    {"albums", "enrichment_failure_count"},
    {"albums", "enrichment_terminal_reason"},
    {"artists", "enrichment_failure_count"},
    {"artists", "enrichment_terminal_reason"},
    {"folders", "path"},
    {"schema_migrations", "version"},
};

constexpr const char* kBootstrap =
    "CREATE TABLE IF NOT EXISTS schema_migrations (version TEXT PRIMARY KEY, applied_at TEXT NOT NULL "
    "DEFAULT "
    "(strftime('%Y-%m-%dT%H:%M:%fZ', 'now')));";

using Clock = std::chrono::steady_clock;

std::int64_t ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

void boot_timing(std::string_view message, std::string_view phase, std::string_view detail, std::int64_t ms) {
    VEVENT_INFO("velmora_local::boot_e4", message,
                {{"phase", std::string(phase)},
                 {"duration_ms", std::to_string(ms)},
                 {"detail", std::string(detail)}});
}

std::unexpected<MigrationError> step_fail(const std::string& version, std::string cause) {
    return std::unexpected(MigrationError::step(version, std::move(cause)));
}

using core::trim;

SqlResult<bool> is_recorded(Database& db, const std::string& version) {
    auto v = db.query_int("SELECT EXISTS(SELECT 1 FROM schema_migrations WHERE version = ?1)", {version});
    if (!v) return std::unexpected(v.error());
    return *v != 0;
}

MigResult<void> apply_sql_batch(Database& db, const Migration& m) {
    auto pieces = split_migration_statements(m.sql);
    bool all_add_column =
        !pieces.empty() && std::all_of(pieces.begin(), pieces.end(),
                                       [](const std::string& p) { return parse_add_column(p).has_value(); });
    if (!all_add_column) {
        if (auto r = db.execute_batch(m.sql); !r) return step_fail(m.version, r.error().message);
        return {};
    }
    for (const auto& piece : pieces) {
        auto ac = parse_add_column(piece);
        if (!ac) return std::unexpected(MigrationError{MigrationError::InvalidStatement, {}, piece});
        if (auto r = ensure_column(db, ac->table, ac->column, ac->declaration); !r)
            return step_fail(m.version, fmt::format("ADD COLUMN {}.{} failed: {}", ac->table, ac->column,
                                                    r.error().message));
    }
    return {};
}

void rollback_quietly(Database& db) {
    if (db.in_transaction()) (void)db.execute_batch("ROLLBACK;");
}

}  // namespace

std::string MigrationError::text() const {
    switch (kind) {
        case StepFailure:
            return fmt::format("migration {} failed: {}", version, cause);
        case Watchdog:
            return fmt::format("migration {} timed out at phase {}", version, cause);
        case InvalidStatement:
            return fmt::format("invalid ADD COLUMN migration statement: {}", cause);
    }
    return cause;
}

SqlResult<bool> column_exists(Database& db, std::string_view table, std::string_view column) {
    // Both names are bound: the table name reaches the table-valued pragma as
    // a parameter rather than as SQL text.
    auto n = db.query_int("SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name = ?2",
                          {std::string(table), std::string(column)});
    if (!n) return std::unexpected(n.error());
    return *n > 0;
}

namespace {
bool plain_identifier(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    });
}
}  // namespace

SqlStatus ensure_column(Database& db, std::string_view table, std::string_view column,
                        std::string_view decl) {
    // Identifiers cannot be bound; only plain names reach the statement text.
    if (!plain_identifier(table) || !plain_identifier(column))
        return std::unexpected(
            SqliteError{1, fmt::format("invalid identifier in ADD COLUMN: {}.{}", table, column)});
    auto exists = column_exists(db, table, column);
    if (!exists) return std::unexpected(exists.error());
    if (*exists) return {};
    return db.execute_batch(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, decl));
}

std::optional<AddColumn> parse_add_column(std::string_view statement) {
    std::string lower = core::ascii_lower(statement);
    if (lower.size() <= 11 || !lower.starts_with("alter table ")) return std::nullopt;
    auto add = lower.find(" add column ", 12);
    if (add == std::string::npos) return std::nullopt;
    std::string_view table = trim(statement.substr(12, add - 12));
    std::string_view rest = statement.substr(add + 12);
    auto space = rest.find(' ');
    std::string_view column = space == std::string_view::npos ? rest : rest.substr(0, space);
    std::string_view decl = space == std::string_view::npos ? std::string_view{} : trim(rest.substr(space));
    if (table.empty() || column.empty() || decl.empty()) return std::nullopt;
    return AddColumn{std::string(table), std::string(column), std::string(decl)};
}

std::vector<std::string> split_migration_statements(std::string_view sql) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= sql.size()) {
        auto semi = sql.find(';', start);
        std::string_view piece =
            sql.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
        // Comment lines are dropped line by line: a comment above a statement
        // must not hide the statement from the ADD COLUMN check.
        std::string kept;
        std::size_t ls = 0;
        while (ls <= piece.size()) {
            auto nl = piece.find('\n', ls);
            std::string_view line =
                piece.substr(ls, nl == std::string_view::npos ? std::string_view::npos : nl - ls);
            if (!trim(line).starts_with("--")) {
                if (!kept.empty()) kept += '\n';
                kept += line;
            }
            if (nl == std::string_view::npos) break;
            ls = nl + 1;
        }
        std::string_view t = trim(kept);
        if (!t.empty()) out.emplace_back(t);
        if (semi == std::string_view::npos) break;
        start = semi + 1;
    }
    return out;
}

MigResult<void> set_foreign_keys(Database& db, bool on, const std::string& version) {
    const char* value = on ? "ON" : "OFF";
    if (auto r = db.execute_batch(fmt::format("PRAGMA foreign_keys={};", value)); !r)
        return std::unexpected(MigrationError::step(
            version, fmt::format("PRAGMA foreign_keys={}: {}", value, r.error().message)));
    return {};
}

SchemaIntegrityReport inspect_schema_integrity(Database& db) {
    SchemaIntegrityReport r;
    for (const auto& [table, column] : kRequiredColumns) {
        auto e = column_exists(db, table, column);
        if (!e)
            r.missing.push_back(fmt::format("{}.{} (probe error: {})", table, column, e.error().message));
        else if (!*e)
            r.missing.push_back(fmt::format("{}.{}", table, column));
    }
    auto n = db.query_int("SELECT COUNT(*) FROM schema_migrations");
    r.applied_migrations = n && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
    r.expected_migrations = catalog_migrations().size();
    r.healthy = r.missing.empty();
    return r;
}

std::string schema_integrity_message(const SchemaIntegrityReport& r) {
    if (r.healthy) return {};
    if (r.applied_migrations > 0) {
        std::string list;
        for (std::size_t i = 0; i < r.missing.size(); ++i) list += (i ? ", " : "") + r.missing[i];
        return fmt::format(
            "Your local library database is missing required schema ({}). Velmora will rebuild the catalog "
            "automatically — your music files on disk are not affected.",
            list);
    }
    return "Your local library database was never upgraded to the current schema. Velmora will rebuild it "
           "automatically — your music files on disk are not affected.";
}

namespace {

// A migration recorded while its column is missing (an old build's
// phantom record) is unrecorded, so the loop below applies it again.
MigResult<void> repair_phantom_migrations(Database& db) {
    for (const auto& p : kPhantomProbes) {
        auto recorded = is_recorded(db, p.version);
        if (!recorded || !*recorded) continue;
        auto table =
            db.query_int("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1)",
                         {std::string(p.table)});
        if (!table) return step_fail("unknown", table.error().message);
        if (*table == 0) continue;
        auto col = column_exists(db, p.table, p.column);
        if (!col)
            return step_fail(p.version, fmt::format("failed probing {}.{} for phantom repair: {}", p.table,
                                                    p.column, col.error().message));
        if (*col) continue;
        if (auto r = db.execute("DELETE FROM schema_migrations WHERE version = ?1", {std::string(p.version)});
            !r)
            return step_fail(p.version,
                             fmt::format("failed unrecording phantom migration {} ({}.{} missing): {}",
                                         p.version, p.table, p.column, r.error().message));
        VEVENT_INFO(kMigrateTarget, "unrecorded phantom migration — column missing, will re-apply",
                    {{"version", p.version}, {"table", p.table}, {"column", p.column}});
    }
    return {};
}

// After a migration that ran with foreign keys off: any violation it left fails it.
MigResult<void> check_foreign_keys(Database& db, const std::string& version) {
    auto st = db.prepare("PRAGMA foreign_key_check;");
    if (!st) return step_fail(version, "prepare foreign_key_check: " + st.error().message);
    std::vector<std::string> rows;
    if (auto walked = for_each_row(*st,
                                   [&](auto& row) {
                                       rows.push_back(fmt::format("{} rowid={} -> {}", row.text(0),
                                                                  row.int64(1), row.text(2)));
                                   });
        !walked)
        return step_fail(version, "foreign_key_check query: " + walked.error().message);
    if (!rows.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < rows.size(); ++i) joined += (i ? "; " : "") + rows[i];
        return step_fail(version,
                         fmt::format("foreign_key_check reported {} violation(s) after migration: {}",
                                     rows.size(), joined));
    }
    return {};
}

MigResult<void> create_lookup_indexes(Database& db) {
    // The walk asks for a file's open tag read before it queues one, and
    // deletes all of a file's tag reads when it queues one again (a file has
    // a few jobs: the file index finds them); the materialiser asks for an
    // album's open artwork job (from the album's tracks); the relinks look
    // for a folder's rows of one size; the compilation test of every
    // materialised track looks albums up by their folded title, and for
    // user-edited albums. The drain counts a folder's open tag reads many
    // times a second. Without these each of those scanned a whole table (or
    // every open job) once per file or per poll.
    for (const auto& [name, sql] : std::initializer_list<std::pair<const char*, const char*>>{
             {"scan_jobs_open_read_tags_folder_index",
              "CREATE INDEX IF NOT EXISTS idx_scan_jobs_open_read_tags_folder ON scan_jobs(folder_id, "
              "file_id) "
              "WHERE job_type = 'read_tags' AND status IN ('pending', 'running');"},
             // Finished jobs are kept, and deleting a file sets their file_id
             // (and a folder's, their folder_id) to null: without plain
             // indexes every file deleted scanned the whole job history.
             // A scan asks a folder for its jobs of one status many times;
             // by folder alone each question read the folder's whole history
             // (every file's finished tag read), by folder and status it
             // reads only the open or failed ones.
             {"scan_jobs_file_index", "CREATE INDEX IF NOT EXISTS idx_scan_jobs_file ON scan_jobs(file_id);"},
             {"scan_jobs_folder_status_index",
              "CREATE INDEX IF NOT EXISTS idx_scan_jobs_folder_status ON scan_jobs(folder_id, status, "
              "job_type); DROP INDEX IF EXISTS idx_scan_jobs_folder;"},
             {"albums_user_edited_index",
              "CREATE INDEX IF NOT EXISTS idx_albums_user_edited ON albums(id) WHERE user_edited = 1;"},
             {"scan_jobs_open_artwork_index",
              "CREATE INDEX IF NOT EXISTS idx_scan_jobs_open_artwork ON scan_jobs(file_id) "
              "WHERE job_type = 'extract_artwork' AND status IN ('pending', 'running');"},
             {"files_folder_size_index",
              "CREATE INDEX IF NOT EXISTS idx_files_folder_size ON files(folder_id, size_bytes);"},
             {"albums_folded_title_index",
              "CREATE INDEX IF NOT EXISTS idx_albums_folded_title ON albums(lower(trim(title)));"}})
        if (auto r = db.execute_batch(sql); !r) {
            // An index only speeds questions up: one the disk has no room for
            // yet leaves the catalog as it was (a replaced index is dropped
            // only after its successor is made) and is made at a later open.
            if ((r.error().code & 0xff) != SQLITE_FULL) return step_fail(name, r.error().message);
            VEVENT_WARN(kMigrateTarget, "lookup index not made — disk full; a later open makes it",
                        {{"index", name}});
        }
    return {};
}

}  // namespace

MigResult<std::uint32_t> run_migrations(Database& db, const std::optional<std::filesystem::path>& db_path,
                                        const MigrationTimings& t, const MigrationServices& services) {
    auto run_start = Clock::now();
    std::chrono::seconds budget{0};
    if (db_path) {
        budget = t.watchdog_budget.value_or(
            std::chrono::seconds(migration_watchdog_budget_secs(catalog_file_size(*db_path))));
    }

    auto boot = Clock::now();
    if (auto r = db.execute_batch(kBootstrap); !r)
        return step_fail("schema_migrations_bootstrap", r.error().message);
    if (db_path)
        boot_timing("schema migrations bootstrap", "schema_verify", "schema_migrations_bootstrap",
                    ms_since(boot));

    if (auto r = repair_phantom_migrations(db); !r) return std::unexpected(r.error());

    std::uint32_t applied = 0;
    for (const auto& m : catalog_migrations()) {
        auto recorded = is_recorded(db, m.version);
        if (!recorded)
            return step_fail(m.version, "failed checking migration record: " + recorded.error().message);
        if (*recorded) continue;
        if (m.ready && !m.ready(services)) {
            // Stays unrecorded, so a later open that has what it needs runs it.
            VEVENT_INFO(kMigrateTarget, "database migration deferred — its services are not present yet",
                        {{"version", m.version}});
            continue;
        }

        auto step_start = Clock::now();
        if (db_path && Clock::now() - run_start >= budget) {
            std::string phase = fmt::format("migration:{}:watchdog", m.version);
            record_migration_timed_out(*db_path, m.version, phase);
            return std::unexpected(MigrationError{MigrationError::Watchdog, m.version, phase});
        }
        if (db_path)
            record_migration_phase(*db_path, m.version, fmt::format("migration:{}:start", m.version));

        const bool fk_off = m.foreign_keys_off;
        if (fk_off) {
            if (auto r = set_foreign_keys(db, false, m.version); !r) return std::unexpected(r.error());
        }
        // IMMEDIATE takes the write lock first, so the record check below and
        // the migration are one unit: a second migrator waits here and then
        // finds the record instead of running the migration again.
        auto txn = Transaction::begin(db, Transaction::Mode::Immediate);
        if (!txn) return step_fail(m.version, "failed opening migration transaction: " + txn.error().message);
        auto again = is_recorded(db, m.version);
        if (!again) {
            txn->rollback();
            return step_fail(m.version, "failed checking migration record: " + again.error().message);
        }
        if (*again) {
            txn->rollback();
            if (fk_off) {
                if (auto r = set_foreign_keys(db, true, m.version); !r) return std::unexpected(r.error());
            }
            continue;
        }

        MigResult<void> body = m.coded ? m.coded(db, m.version, db_path, services) : apply_sql_batch(db, m);
        if (!body) {
            txn->rollback();
            return std::unexpected(body.error());
        }
        if (db_path)
            record_migration_phase(*db_path, m.version, fmt::format("migration:{}:commit", m.version));
        if (auto r = db.execute("INSERT INTO schema_migrations(version) VALUES (?1)", {m.version}); !r) {
            txn->rollback();
            return step_fail(m.version, "failed recording migration: " + r.error().message);
        }
        if (auto r = txn->commit(); !r)
            return step_fail(m.version, "failed committing migration: " + r.error().message);
        rollback_quietly(db);

        if (fk_off) {
            if (auto r = check_foreign_keys(db, m.version); !r) return std::unexpected(r.error());
            if (auto r = set_foreign_keys(db, true, m.version); !r) return std::unexpected(r.error());
        }

        ++applied;
        if (db_path) boot_timing("migration step applied", "migration_step", m.version, ms_since(step_start));
        VEVENT_INFO(kMigrateTarget, "applied database migration",
                    {{"version", m.version}, {"applied", std::to_string(applied)}});
    }

    if (auto r = create_lookup_indexes(db); !r) return std::unexpected(r.error());

    if (db_path) {
        auto report = inspect_schema_integrity(db);
        if (!report.healthy) {
            std::string list = "[";
            for (std::size_t i = 0; i < report.missing.size(); ++i)
                list += (i ? ", " : "") + fmt::format("\"{}\"", report.missing[i]);
            list += "]";
            return step_fail("schema_verify_post_migrate",
                             "post-migration schema verify failed missing=" + list);
        }
        boot_timing("post-migration schema verify ok", "schema_verify", "post_migrate_ok", 0);
    }
    return applied;
}

}  // namespace velmora::engine::db
