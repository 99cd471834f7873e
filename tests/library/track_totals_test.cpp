// The statistics' one pass over the tracks answers what the separate
// statements answered, on a real catalog whose formats tie, differ only in
// case or spaces, fall back to container and codec, or are missing; and it
// stands aside when a value would be added as a real.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "catalog_fixture.hpp"
#include "library/read/track_fields.hpp"
#include "library/read/track_totals.hpp"

namespace velmora::library::test {
namespace {

struct Separate {
    std::int64_t duration = 0, size = 0;
    std::vector<std::pair<std::string, std::int64_t>> by_format;
};

// The statements the statistics ran before the one pass.
Separate separate_statements(Database& db) {
    Separate out;
    out.duration = *db.query_int("SELECT COALESCE(SUM(duration_ms), 0) / 1000 FROM tracks");
    out.size = *db.query_int(
        "SELECT COALESCE(SUM(f.size_bytes), 0) FROM tracks t LEFT JOIN files f ON f.id = t.file_id");
    auto st = db.prepare(fmt::format(
        "SELECT UPPER(COALESCE(NULLIF(TRIM({}), ''), 'unknown')) AS fmt, COUNT(*) AS n FROM tracks t "
        "LEFT JOIN files f ON f.id = t.file_id GROUP BY fmt ORDER BY n DESC",
        kFormatLabelExpr));
    EXPECT_TRUE(st);
    while (st && *st->step()) out.by_format.emplace_back(st->text(0), st->int64(1));
    return out;
}

TEST(TrackTotals, OnePassAnswersAsTheSeparateStatements) {
    TestCatalog c;
    c.exec(kGoldenCatalogSql);
    // Ties of two, labels equal after case and spaces, aif/aifc, empty
    // extensions falling back to container then codec, a track without its
    // file row, NULL durations.
    std::string sql =
        "INSERT INTO files(id, folder_id, absolute_path, relative_path, file_name, extension, size_bytes, "
        "modified_at) VALUES ";
    const char* exts[] = {"'mp3'", "'MP3 '", "'aifc'", "'AIF'", "''",
                          "' '",   "'  '",   "'wav'",  "'ogg'", "'ogg'"};
    for (int i = 0; i < 40; ++i)
        sql += fmt::format("{}({}, 1, '/m/{}', '{}', '{}', {}, {}, 'T')", i ? ", " : "", 100 + i, i, i, i,
                           exts[i % 10], i % 7 == 0 ? 0 : 1000 + i);
    sql += "; INSERT INTO tracks(id, file_id, title, sort_title, duration_ms, container, codec) VALUES ";
    for (int i = 0; i < 40; ++i)
        sql += fmt::format("{}({}, {}, 't', 't', {}, {}, {})", i ? ", " : "", 100 + i, 100 + i,
                           i % 5 == 0 ? "NULL" : std::to_string(1000 * i + 7), i % 3 ? "'Mp4'" : "NULL",
                           i % 2 ? "' alac'" : "NULL");
    sql +=
        "; PRAGMA foreign_keys = OFF; INSERT INTO tracks(id, file_id, title, sort_title, duration_ms) "
        "VALUES (200, 9999, 'orphan', 'orphan', 5);";
    c.exec(sql);
    auto db = c.read();
    const Separate want = separate_statements(db);
    ASSERT_GT(want.by_format.size(), 4u);
    const auto got = read_track_totals(db);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->duration_ms / 1000, want.duration);
    EXPECT_EQ(got->size_bytes, want.size);
    std::vector<std::pair<std::string, std::int64_t>> by_format;
    for (const auto& f : got->by_format) by_format.emplace_back(f.format, f.count);
    EXPECT_EQ(by_format, want.by_format);

    // A duration stored as a real: the pass stands aside.
    c.exec("UPDATE tracks SET duration_ms = 1.5 WHERE id = 101");
    auto again = c.read();
    EXPECT_EQ(read_track_totals(again), std::nullopt);
}

}  // namespace
}  // namespace velmora::library::test
