#pragma once
// Statement plumbing shared by the back ends: the failing step's own text
// in front of the database's message.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/json.hpp"
#include "engine/db/library_error.hpp"
#include "engine/db/sqlite.hpp"

namespace velmora::library {

struct ListParams;

struct StepTexts {
    std::string_view prepare;  // "prepare x failed"
    std::string_view query;    // binding
    std::string_view row;      // stepping or reading a column
};

using RowReader = std::function<engine::db::SqlStatus(const engine::db::Statement&)>;

// Cached: the compiled statement stays with the connection for the next
// read of the same text (only for texts that do not vary with the input).
enum class Prepare { Once, Cached };

// Runs the statement and hands every row to `read`; "{step}: {db error}".
core::Status for_each_row(engine::db::Database& db, std::string_view sql,
                          std::span<const engine::db::SqlValue> params, const StepTexts& texts,
                          const RowReader& read, Prepare prepare = Prepare::Once);

// A count (first column of the only row). A failed count fails the read
// ("{what} failed: {db error}"): a 0 in its place would be kept as a fact.
core::Result<std::int64_t> count_of(engine::db::Database& db, std::string_view what, std::string_view sql,
                                    std::initializer_list<engine::db::SqlValue> params = {});

// The search needle of list parameters as a bound value (NULL: no filter).
engine::db::SqlValue search_needle(const std::optional<ListParams>& params);

// `answer` with `list` under "items" and under its own `key`: the page reads
// either, so the list is copied once and moved once, never copied twice.
core::Json with_items(core::Json answer, const char* key, core::Json list);

// "{step}: {cause's text}", keeping the cause's code.
using engine::db::fail_step;

}  // namespace velmora::library
