#include "library/read/track_totals.hpp"

#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "library/read/track_fields.hpp"

namespace velmora::library {
namespace {

using engine::db::Database;
using engine::db::SqlValue;
using engine::db::Statement;

constexpr std::size_t kMaxRawFormats = 2000;  // four parameters each, well under SQLite's limit

// A raw column as SQLite would add it: the integer, or nullopt when the
// value is a real (or text that reads as one).
bool add_exact(const Statement& s, int col, std::int64_t& sum) {
    if (s.is_null(col)) return true;
    const std::int64_t i = s.int64(col);
    if (s.real(col) != static_cast<double>(i)) return false;
    sum += i;
    return true;
}

struct RawFormat {
    SqlValue extension, container, codec;
    std::int64_t count = 0;
};

SqlValue text_or_null(const Statement& s, int col) {
    return s.is_null(col) ? SqlValue() : SqlValue(s.text(col));
}

// Appends the raw value's key part: a NULL apart from every text.
void key_part(std::string& key, const Statement& s, int col) {
    if (s.is_null(col)) {
        key += '\x01';
        return;
    }
    key += '\x02';
    key += s.text_view(col);
    key += '\0';
}

}  // namespace

std::optional<TrackTotals> read_track_totals(Database& db) {
    TrackTotals out;
    std::vector<RawFormat> raw;
    std::unordered_map<std::string, std::size_t> index;
    auto st = db.prepare(
        "SELECT f.extension, t.container, t.codec, t.duration_ms, f.size_bytes FROM tracks t "
        "LEFT JOIN files f ON f.id = t.file_id");
    if (!st) return std::nullopt;
    std::string key, last_key;
    std::size_t last = 0;  // last_key's raw format (raw.size() before the first row)
    bool refused = false;  // a total out of range, or too many raw formats
    auto walked = for_each_row(*st, [&](Statement& row) {
        if (!add_exact(row, 3, out.duration_ms) || !add_exact(row, 4, out.size_bytes))
            return !(refused = true);
        key.clear();
        for (int col = 0; col < 3; ++col) key_part(key, row, col);
        // Neighbouring tracks mostly share their raw format: no lookup then.
        if (last == raw.size() || key != last_key) {
            auto [it, fresh] = index.try_emplace(key, raw.size());
            if (fresh) {
                if (raw.size() == kMaxRawFormats) return !(refused = true);
                raw.push_back({text_or_null(row, 0), text_or_null(row, 1), text_or_null(row, 2)});
            }
            last = it->second;
            last_key = key;
        }
        ++raw[last].count;
        return true;
    });
    if (!walked || refused) return std::nullopt;
    if (raw.empty()) return out;
    // The distinct raw values labelled, grouped and ordered by the
    // statistics' own statement shape (ties come out as they did there).
    std::string values;
    std::vector<SqlValue> params;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        values +=
            fmt::format("{}(?{}, ?{}, ?{}, ?{})", i ? ", " : "", 4 * i + 1, 4 * i + 2, 4 * i + 3, 4 * i + 4);
        params.insert(params.end(), {raw[i].extension, raw[i].container, raw[i].codec, raw[i].count});
    }
    const std::string sql = fmt::format(
        "WITH g(k, extension, container, codec, n) AS MATERIALIZED (SELECT ROW_NUMBER() OVER (), * FROM "
        "(VALUES {})) "
        "SELECT UPPER(COALESCE(NULLIF(TRIM({}), ''), 'unknown')) AS fmt, SUM(t.n) AS n FROM g t "
        "JOIN g f ON f.k = t.k GROUP BY fmt ORDER BY n DESC",
        values, kFormatLabelExpr);
    auto labels = db.prepare(sql);
    if (!labels || !labels->bind_all(params)) return std::nullopt;
    auto labelled = for_each_row(*labels, [&](Statement& row) {
        out.by_format.push_back({row.text(0), row.int64(1)});
    });
    if (!labelled) return std::nullopt;
    return out;
}

}  // namespace velmora::library
