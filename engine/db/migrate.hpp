#pragma once
// The migration runner: brings an open catalog to the current schema through
// the ordered migration list. Runs on the opening thread, on the write
// connection, under the migration lock.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/db/sqlite.hpp"

namespace velmora::engine::db {

struct MigrationError {
    enum Kind { StepFailure, Watchdog, InvalidStatement } kind = StepFailure;
    std::string version;  // StepFailure, Watchdog
    std::string cause;    // StepFailure: the cause text; Watchdog: the phase; InvalidStatement: the statement
    std::string text() const;

    static MigrationError step(std::string version, std::string cause) {
        return {StepFailure, std::move(version), std::move(cause)};
    }
};

template <class T>
using MigResult = std::expected<T, MigrationError>;

struct FragmentRepairCounts {
    std::uint32_t groups_merged = 0;
    std::uint32_t albums_collapsed = 0;
};

// Services of the album identity subsystem that coded migrations call. The
// program gives them to the catalog when it opens it; without them 014 and
// 027 stay pending until an open that has them, and 015 only drops the
// unique identity index (the post-scan album pass does the rest).
struct MigrationServices {
    std::function<SqlResult<std::uint64_t>(Database&)> repair_va_misfiled_albums;
    std::function<SqlStatus(Database&, const std::string& now)> refresh_album_media_class_identity;
    // Step 027: fragment groups before the repair, and the repair itself.
    std::function<SqlResult<std::uint32_t>(Database&)> count_identity_fragment_groups;
    std::function<SqlResult<FragmentRepairCounts>(Database&, const std::string& now)>
        repair_identity_fragments;
};

// A coded step: write connection (inside the migration's transaction),
// version name, catalog path or none, the services it may call.
using CodedStep = std::function<MigResult<void>(
    Database&, const std::string&, const std::optional<std::filesystem::path>&, const MigrationServices&)>;

struct Migration {
    std::string version;
    std::string sql;  // empty for coded steps
    CodedStep coded;
    // When set and false, the migration stays pending (unrecorded) for now.
    std::function<bool(const MigrationServices&)> ready;
    // Runs with foreign keys off (a parent table is rebuilt), checked after.
    bool foreign_keys_off = false;
};

const std::vector<Migration>& catalog_migrations();

struct MigrationTimings {
    // Replaces the size-derived watchdog budget when set.
    std::optional<std::chrono::seconds> watchdog_budget;
};

MigResult<std::uint32_t> run_migrations(Database& db, const std::optional<std::filesystem::path>& db_path,
                                        const MigrationTimings& t = {},
                                        const MigrationServices& services = {});

SqlResult<bool> column_exists(Database& db, std::string_view table, std::string_view column);
SqlStatus ensure_column(Database& db, std::string_view table, std::string_view column, std::string_view decl);

struct AddColumn {
    std::string table, column, declaration;
    bool operator==(const AddColumn&) const = default;
};
std::optional<AddColumn> parse_add_column(std::string_view statement);
// Split at ";", strip comment lines, trim; empty pieces dropped.
std::vector<std::string> split_migration_statements(std::string_view sql);
MigResult<void> set_foreign_keys(Database& db, bool on, const std::string& version);

struct SchemaIntegrityReport {
    std::vector<std::string> missing;
    std::uint64_t applied_migrations = 0;
    std::uint64_t expected_migrations = 0;
    bool healthy = false;
};
SchemaIntegrityReport inspect_schema_integrity(Database& db);
std::string schema_integrity_message(const SchemaIntegrityReport& r);

// Coded steps (migration_repairs.cpp).
MigResult<void> migrate_013_native_absolute_paths(Database&, const std::string&,
                                                  const std::optional<std::filesystem::path>&,
                                                  const MigrationServices&);
MigResult<void> migrate_014_repair_va_misfiled_albums(Database&, const std::string&,
                                                      const std::optional<std::filesystem::path>&,
                                                      const MigrationServices&);
MigResult<void> migrate_015_album_media_class_identity(Database&, const std::string&,
                                                       const std::optional<std::filesystem::path>&,
                                                       const MigrationServices&);
MigResult<void> migrate_027_repair_identity_fragments(Database&, const std::string&,
                                                      const std::optional<std::filesystem::path>&,
                                                      const MigrationServices&);
MigResult<void> migrate_028_value_checks_by_comparison(Database&, const std::string&,
                                                       const std::optional<std::filesystem::path>&,
                                                       const MigrationServices&);
MigResult<void> migrate_033_value_checks_in_place(Database&, const std::string&,
                                                  const std::optional<std::filesystem::path>&,
                                                  const MigrationServices&);

}  // namespace velmora::engine::db
