/*
 * Decides whether a set of trigger-maintained tables still matches what the code expects, and
 * recreates its triggers and rows when it does not. The check counts the two tables and compares
 * stored trigger texts with the wanted ones. The setup then creates tables, swaps triggers and
 * calls the caller's rebuild. Both steps share one map of the triggers found, so the check has to
 * run before the setup.
 */
#include "engine/db/trigger_texts.hpp"

#include <fmt/format.h>

#include "engine/db/derived_rows_hold.hpp"
#include "engine/db/schema_setup.hpp"

namespace velmora::engine::db {

core::Result<std::map<std::string, std::string>> read_trigger_texts(Database& db, std::string_view prefix) {
    std::string pattern;
    for (char c : prefix) {
        // In LIKE an underscore matches any character, so it is escaped: "trg_a_" becomes
        // "trg\_a\_%" and cannot match "trg_ab1".
        if (c == '_' || c == '%' || c == '\\') pattern += '\\';
        pattern += c;
    }
    pattern += '%';
    auto st =
        db.prepare("SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND name LIKE ?1 ESCAPE '\\'");
    if (!st) return core::fail(fmt::format("trigger check failed: {}", st.error().message));
    if (auto b = st->bind(1, pattern); !b)
        return core::fail(fmt::format("trigger check failed: {}", b.error().message));
    std::map<std::string, std::string> out;
    if (auto walked =
            for_each_row(*st, [&](auto& row) { out.emplace(row.text(0), row.opt_text(1).value_or("")); });
        !walked)
        return core::fail(fmt::format("trigger check failed: {}", walked.error().message));
    return out;
}

bool same_trigger_texts(const std::map<std::string, std::string>& present,
                        const std::vector<TriggerText>& wanted) {
    // Equal sizes plus every wanted name found rule out extras, provided the wanted names are
    // distinct; a leftover trigger under the prefix therefore counts as a difference.
    if (present.size() != wanted.size()) return false;
    for (const auto& t : wanted) {
        auto it = present.find(t.name);
        if (it == present.end() || it->second != t.sql) return false;
    }
    return true;
}

std::string replace_triggers_sql(const std::map<std::string, std::string>& present,
                                 const std::vector<TriggerText>& wanted) {
    std::string sql;
    // Drops come before creates because CREATE TRIGGER fails on a name still in use. Names go in
    // unquoted, so they must be plain identifiers.
    for (const auto& [name, text] : present) sql += "DROP TRIGGER IF EXISTS " + name + ";\n";
    for (const auto& t : wanted) sql += t.sql + ";\n";
    return sql;
}

core::Status ensure_derived_tables(Database& db, const DerivedTables& d,
                                   const std::vector<TriggerText>& wanted,
                                   const std::function<core::Status()>& rebuild) {
    // The triggers' WHEN clauses read the hold's table.
    if (auto t = ensure_derived_rows_table(db); !t) return t;
    std::map<std::string, std::string> present;
    return set_up_under_write_lock(
        db, d.what, d.savepoint,
        [&]() -> core::Result<bool> {
            auto tables =
                db.query_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN (?1, ?2)",
                             {std::string(d.table_a), std::string(d.table_b)});
            if (!tables)
                return core::fail(fmt::format("{} check failed: {}", d.what, tables.error().message));
            auto read = read_trigger_texts(db, d.prefix);
            if (!read) return std::unexpected(read.error());
            // Kept outside the lambda: the setup below drops exactly these triggers.
            present = std::move(*read);
            return *tables != 2 || !same_trigger_texts(present, wanted);
        },
        [&]() -> core::Status {
            // Tables come first, since a trigger cannot be created on a table that does not exist.
            if (auto r = db.execute_batch(std::string(d.tables_sql) + replace_triggers_sql(present, wanted));
                !r)
                return core::fail(fmt::format("{} setup failed: {}", d.what, r.error().message));
            // The new triggers are already active here, so the rebuild's own writes fire them.
            return rebuild();
        });
}

}  // namespace velmora::engine::db
