#pragma once
// The triggers a catalog module owns, compared by the text SQLite keeps of
// them: a trigger of an earlier build's text is replaced like a missing one.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "engine/db/sqlite.hpp"

namespace velmora::engine::db {

struct TriggerText {
    std::string name;
    std::string sql;  // as sqlite_master keeps it: "CREATE TRIGGER name ..." without a final ';'
};

// The triggers whose names start with `prefix` (a plain identifier prefix),
// name: text.
core::Result<std::map<std::string, std::string>> read_trigger_texts(Database& db, std::string_view prefix);

// Whether `present` holds exactly `wanted`, each of the same text.
bool same_trigger_texts(const std::map<std::string, std::string>& present,
                        const std::vector<TriggerText>& wanted);

// The statements that drop `present` and create `wanted`.
std::string replace_triggers_sql(const std::map<std::string, std::string>& present,
                                 const std::vector<TriggerText>& wanted);

// Derived tables kept by triggers: `tables_sql` creates the tables named
// `table_a` and `table_b`; when either is missing or the triggers named from
// `prefix` are not `wanted`, they are replaced under the write lock and the
// rows recomputed by `rebuild` (writes may have gone past them, or triggers
// of an earlier text kept other rows). Tables, triggers and rows come
// together or not at all; failures read "<what> check failed: ..." and
// "<what> setup failed: ...".
struct DerivedTables {
    std::string_view what, savepoint, tables_sql, table_a, table_b, prefix;
};
core::Status ensure_derived_tables(Database& db, const DerivedTables& d,
                                   const std::vector<TriggerText>& wanted,
                                   const std::function<core::Status()>& rebuild);

}  // namespace velmora::engine::db
