#pragma once
// Schema probes used before touching optional catalog tables and columns.
// Both answer false on any failure: the statement that follows then reports
// the real error.
#include <string_view>

namespace velmora::engine::db {

class Database;

bool catalog_table_exists(Database& db, std::string_view table) noexcept;
// The table name is bound as a parameter, never spliced into the SQL text.
bool table_has_column(Database& db, std::string_view table, std::string_view column) noexcept;

}  // namespace velmora::engine::db
