/*
 * Exercises path-text helpers first, then the SQLite wrapper in a second group of tests. The path
 * tests run pure functions over literal inputs and compare exact bytes. The wrapper tests each
 * open their own in-memory database, so no rows pass between them. There, block scopes matter:
 * leaving a block ends a transaction or hands back a cached statement, and the checks after the
 * block rely on that.
 */
#include "engine/db/path_key.hpp"

#include <gtest/gtest.h>

#include "engine/db/scan_registry.hpp"

namespace velmora::engine::db {
namespace {

TEST(PathKeyTest, KeysNeverFoldCaseOrSeparators) {
    struct Case {
        const char* text;
        const char* key;
    };
    // Leading blanks and trailing slashes go, but a trailing space stays because it can belong to
    // a real file name. Input made only of slashes or blanks ends as an empty key.
    const Case cases[] = {
        {"/Music/A.flac", "/Music/A.flac"},
        {"/Music/a.flac", "/Music/a.flac"},
        {"/Music/Å.flac", "/Music/Å.flac"},
        {"  /Music/Rock/", "/Music/Rock"},
        {"/Music//", "/Music"},
        {"/Music/back\\slash.flac", "/Music/back\\slash.flac"},
        {"/Music/trailing space.flac ", "/Music/trailing space.flac "},
        {"///", ""},
        {"   ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(path_key_for(c.text), c.key) << c.text;
    EXPECT_NE(path_key_for("/m/A.flac"), path_key_for("/m/a.flac"));
}

TEST(PathKeyTest, NativeTextAndIoPath) {
    EXPECT_EQ(to_native_separators("\t /m/x\\y.flac"), "/m/x\\y.flac");
    EXPECT_EQ(to_native_separators(" \n "), "");
    // The byte 0xFF is never valid UTF-8, so it comes out as U+FFFD, the three bytes EF BF BD.
    EXPECT_EQ(native_path_string(std::filesystem::path(std::string("/m/\xff.flac"))), "/m/\xEF\xBF\xBD.flac");
    // A relative path stays relative; it is not resolved against the working directory.
    EXPECT_EQ(normalize_native_path("music/rock"), "music/rock");
    EXPECT_EQ(normalize_native_path("/m/a.flac"), "/m/a.flac");
}

TEST(PathKeyTest, SkipDetailIsCappedAt512Characters) {
    EXPECT_EQ(cap_skip_detail(std::nullopt), std::nullopt);
    std::string exact(512, 'x');
    EXPECT_EQ(cap_skip_detail(exact), exact);
    // The ellipsis counts towards the cap: 513 characters become 511 plus one ellipsis, 512 in
    // all.
    EXPECT_EQ(cap_skip_detail(std::string(513, 'x')), std::string(511, 'x') + "\xE2\x80\xA6");
    // Characters, not bytes: 600 two-byte letters.
    std::string wide;
    for (int i = 0; i < 600; ++i) wide += "\xC3\xA9";
    auto capped = *cap_skip_detail(wide);
    // 511 letters of two bytes plus a three-byte ellipsis make 1025 bytes, so the cap may exceed
    // 512 bytes.
    EXPECT_EQ(capped.size(), 511u * 2 + 3);
}

TEST(PathKeyTest, HousekeepingRule) {
    struct Case {
        const char* path;
        bool ignored;
    };
    // Matching ignores case for names and extensions. A parent folder can decide the result, as
    // with .AppleDouble, and a final audio extension alone does not keep a file.
    const Case cases[] = {{"/m/Thumbs.db", true},           {"/m/THUMBS.DB", true},
                          {"/m/desktop.ini", true},         {"/m/._song.flac", true},
                          {"/m/.hidden.mp3", true},         {"/m/Music.localized", true},
                          {"/m/song.flac", false},          {"/m/SONG.MP3", false},
                          {"/m/notes.txt", true},           {"/m/noext", true},
                          {"/m/.AppleDouble/a.flac", true}, {"/m/a.dsf", false},
                          {"/m/01 Song.flac.mp3", true},    {"/m/01 Song_wav.flac", true}};
    for (const auto& c : cases) EXPECT_EQ(is_ignored_housekeeping_path(c.path), c.ignored) << c.path;
}

}  // namespace
}  // namespace velmora::engine::db

#include "engine/db/sqlite.hpp"

namespace velmora::engine::db {
namespace {

TEST(SqliteWrapperTest, TransactionsRollBackUnlessCommitted) {
    auto db = *Database::open(":memory:", Database::kReadWrite | Database::kCreate);
    ASSERT_TRUE(db.execute_batch("CREATE TABLE t(x INTEGER);"));
    {
        auto tx = Transaction::begin(db);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(db.execute("INSERT INTO t VALUES (?1)", {std::int64_t{1}}));
    }
    // The uncommitted insert of 1 was undone when tx left its block, so the table is empty again.
    EXPECT_EQ(*db.query_int("SELECT COUNT(*) FROM t"), 0);
    {
        auto tx = Transaction::begin(db);
        ASSERT_TRUE(db.execute("INSERT INTO t VALUES (?1)", {std::int64_t{2}}));
        ASSERT_TRUE(tx->commit());
    }
    EXPECT_EQ(*db.query_int("SELECT x FROM t"), 2);
    // Wrong parameter counts and missing rows keep their texts.
    auto wrong = db.execute("SELECT ?1, ?2", {std::int64_t{1}});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "Wrong number of parameters passed to query. Got 1, needed 2");
    EXPECT_EQ(db.query_int("SELECT x FROM t WHERE x = 9").error().message, "Query returned no rows");
    EXPECT_EQ(db.execute_batch("SELEC 1").error().message, "near \"SELEC\": syntax error");
}

TEST(SqliteWrapperTest, CachedStatementsAreResetAndShared) {
    auto db = *Database::open(":memory:", Database::kReadWrite | Database::kCreate);
    ASSERT_TRUE(db.execute_batch("CREATE TABLE t(x INTEGER); INSERT INTO t VALUES (1), (2), (3);"));
    const char* sql = "SELECT x FROM t WHERE x >= ?1 ORDER BY x";
    {
        auto outer = db.prepare_cached(sql);
        ASSERT_TRUE(outer->bind(1, std::int64_t{2}));
        ASSERT_TRUE(*outer->step());
        // The same text while the first handle is live gets its own statement.
        auto inner = db.prepare_cached(sql);
        ASSERT_TRUE(inner->bind(1, std::int64_t{1}));
        ASSERT_TRUE(*inner->step());
        EXPECT_EQ(inner->int64(0), 1);
        // Had both handles shared one statement, running inner would have moved outer off its row
        // with value 2.
        EXPECT_EQ(outer->int64(0), 2);
    }
    // A returned statement comes back reset with no bindings left over.
    auto again = db.prepare_cached(sql);
    ASSERT_TRUE(again->bind(1, std::int64_t{3}));
    ASSERT_TRUE(*again->step());
    EXPECT_EQ(again->int64(0), 3);
    // Stepping past the last row also finishes the read. SQLite refuses to drop a table while a
    // statement is still reading, and this handle is still alive at the drop below.
    EXPECT_FALSE(*again->step());
    // Cached statements do not hold the table: it can be dropped.
    EXPECT_EQ(*db.query_int("SELECT COUNT(*) FROM t"), 3);
    EXPECT_TRUE(db.execute_batch("DROP TABLE t;"));
}

}  // namespace
}  // namespace velmora::engine::db
