/*
 * Checks how names become fingerprints and stable ids, how ids and catalog rows are looked up from
 * each other, how ids are recorded singly or in a batch, and how the schema is probed. The
 * fingerprint tests are pure calls. The others each build their own Catalog, fill it with raw SQL
 * or the recording functions, and query it through a write connection. Expected ids are mostly
 * rebuilt with the fingerprint functions, so the literal digest in the known-vector test is what
 * pins the hash itself.
 */
#include <sqlite3.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db_test_support.hpp"
#include "engine/db/catalog_additions.hpp"
#include "engine/db/schema_probe.hpp"
#include "engine/db/stable_ids.hpp"
#include "support/temp_env.hpp"

namespace velmora::engine::db {
namespace {

using Catalog = test::AdditionsCatalog;

// A leading "the" goes only when whitespace and more text follow it, and only once: "the the"
// keeps its second word, while "Theatre" and "The-Band" are merely lower-cased. Compatibility
// forms fold to plain letters, and lower-casing looks at position, so a capital sigma ending a
// word becomes the final form U+03C2.
TEST(FingerprintTest, NormalisationTable) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"The Beatles", "beatles"},
        {"THE BEATLES", "beatles"},
        {"  the \t Beatles\u3000 ", "beatles"},
        {"Theatre of Tragedy", "theatre of tragedy"},
        {"The", "the"},
        {"the the", "the"},
        {"The-Band", "the-band"},
        {"\uFF21\uFF22\uFF23", "abc"},                             // full-width ABC
        {"\uFB01ne", "fine"},                                      // ligature fi
        {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},  // final sigma
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_fingerprint_text(c.in), c.out) << c.in;
}

// A fingerprint is the first 16 hex digits of the SHA-1 of the normalised text. Changing
// normalisation, separator or field order changes the ids derived from it, so they would no longer
// match those already stored.
TEST(FingerprintTest, KnownVectors) {
    // SHA-1("abc") begins a9993e364706816a.
    for (const char* name : {"ABC", "  abc ", "\uFF21\uFF22\uFF23"}) {
        EXPECT_EQ(artist_fingerprint(name), "a9993e364706816a") << name;
        EXPECT_EQ(format_stable_id("artist", artist_fingerprint(name)), "local:artist:a9993e364706816a");
    }
    // Fields are joined with the 0x1f byte. A missing year leaves its field empty but keeps the
    // separator before it.
    EXPECT_EQ(fingerprint_digest("artist\x1ftitle\x1f"),
              album_fingerprint("Artist", "The Title", std::nullopt));
    // The literal is split because a hex escape takes in every hex digit after it: written
    // together, the 0 would become part of the escape.
    EXPECT_EQ(fingerprint_digest("artist\x1ftitle\x1f"
                                 "0"),
              album_fingerprint("Artist", "Title", 0));
    // A missing year and year 0 are different albums, whereas the missing track numbers below hash
    // as 0.
    EXPECT_NE(album_fingerprint("A", "T", std::nullopt), album_fingerprint("A", "T", 0));
    EXPECT_EQ(fingerprint_digest("x\x1f-5\x1f"
                                 "0\x1fsong"),
              track_fingerprint("x", -5, std::nullopt, "Song"));
    EXPECT_EQ(track_fingerprint("fp", std::nullopt, std::nullopt, "t"), track_fingerprint("fp", 0, 0, "t"));
    EXPECT_NE(track_fingerprint("fp", 1, 1, "t"), track_fingerprint("fp", 0, 0, "t"));
    // "local:album:" is 12 characters and the digest 16, giving 28.
    EXPECT_EQ(format_stable_id("album", album_fingerprint("a", "b", 1)).size(), 28u);
}

TEST(StableIdLookupTest, ResolveOrderDirectAliasLegacy) {
    Catalog c;
    // The rows overlap on purpose, so that the row number returned shows which table answered:
    // 'alias-1' gives 8 through the alias table but would give 7 through the legacy one.
    c.exec(
        "INSERT INTO stable_ids VALUES ('local:album:aaaa', 'album', 7, 'aaaa', 0),"
        " ('local:album:bbbb', 'album', 8, 'bbbb', 0), ('local:track:aaaa', 'track', 9, 'aaaa', 0),"
        " ('42', 'album', 11, 'x', 0);"
        "INSERT INTO stable_id_aliases VALUES ('alias-1', 'local:album:bbbb', 0),"
        " ('local:album:aaaa', 'local:album:bbbb', 0);"
        "INSERT INTO legacy_id_map VALUES ('old-1', 'local:album:aaaa', 'album', 0),"
        " ('alias-1', 'local:album:aaaa', 'album', 0), ('gone', 'local:album:zzzz', 'album', 0),"
        " ('old-t', 'local:album:aaaa', 'track', 0);");
    auto w = c.lib.write_conn();
    struct Case {
        const char* type;
        const char* id;
        std::optional<std::int64_t> row;
    } cases[] = {
        {"album", "local:album:aaaa", 7},             // direct wins over the alias of the same text
        {"album", "alias-1", 8},                      // alias wins over the legacy row of the same text
        {"album", "old-1", 7},                        // legacy
        {"album", "gone", std::nullopt},              // legacy target no longer stored
        {"track", "local:album:aaaa", std::nullopt},  // other entity type
        {"track", "old-t", 7},                        // the legacy row's own type is what is compared
        {"album", "42", 11},                          // looked up as text, never a row number
        {"album", "7", std::nullopt},
    };
    // An unknown id is a successful result holding no row; the error side is kept for a failed
    // query.
    for (const auto& k : cases) {
        auto r = resolve_stable_id_or_alias(*w, k.type, k.id);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, k.row) << k.type << " " << k.id;
    }
}

// Text that is wholly a signed integer is returned as it stands, even though this catalog holds no
// such row. Anything else is looked up, and here finding nothing is an error rather than an empty
// result.
TEST(StableIdLookupTest, ResolveStableIdReadsNumbersWithoutLookup) {
    Catalog c;
    auto w = c.lib.write_conn();
    EXPECT_EQ(*resolve_stable_id(*w, "album", "42"), 42);
    EXPECT_EQ(*resolve_stable_id(*w, "album", "+42"), 42);
    EXPECT_EQ(*resolve_stable_id(*w, "album", "-7"), -7);
    auto bad = resolve_stable_id(*w, "album", "42a");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "album not found (42a): Query returned no rows");
    EXPECT_FALSE(resolve_stable_id(*w, "track", ""));
}

// SQLite calls this as each statement starts to run; ctx is the counter handed over at
// registration, which must outlive the tracing.
int count_statements(unsigned, void* ctx, void*, void*) {
    ++*static_cast<int*>(ctx);
    return 0;
}

// Three statements for 1201 ids fits groups of 401 to 600 filled in turn. Only even rows are
// stored, so 2 to 1200 yield 600 entries and odd ids are simply absent from the map.
TEST(StableIdLookupTest, BatchOf1201IdsRunsThreeStatements) {
    Catalog c;
    c.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1300)"
        " INSERT INTO stable_ids SELECT 'local:track:' || i, 'track', i, 'f', 0 FROM n WHERE i % 2 = 0;");
    std::vector<std::int64_t> ids;
    for (int i = 1; i <= 1201; ++i) ids.push_back(i);
    auto w = c.lib.write_conn();
    int statements = 0;
    sqlite3_trace_v2(w->raw(), SQLITE_TRACE_STMT, count_statements, &statements);
    auto m = fetch_stable_ids_batch(*w, "track", ids);
    // Tracing stops before the checks so that later queries cannot add to the count.
    sqlite3_trace_v2(w->raw(), 0, nullptr, nullptr);
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(statements, 3);
    EXPECT_EQ(m->size(), 600u);
    EXPECT_EQ(m->at(1200), "local:track:1200");
    statements = 0;
    sqlite3_trace_v2(w->raw(), SQLITE_TRACE_STMT, count_statements, &statements);
    // An empty list must return before building any SQL.
    EXPECT_TRUE(fetch_stable_ids_batch(*w, "track", {})->empty());
    sqlite3_trace_v2(w->raw(), 0, nullptr, nullptr);
    EXPECT_EQ(statements, 0);
    EXPECT_EQ(*fetch_stable_id(*w, "track", 2), "local:track:2");
    EXPECT_EQ(*fetch_stable_id(*w, "track", 3), std::nullopt);
}

// The expected values show what the positional numbers mean: 1999 enters the album digest, 1 and 2
// the track digest, and 3, 4 and 5 are the artist, album and track rows. Both artist names
// normalise to "band".
TEST(StableIdLookupTest, MaterialisedIdsMatchTheDerivedOnes) {
    Catalog c;
    MaterializedIdentity m{"Band", "The Band", "Album", 1999, 1, 2, "Song", 3, 4, 5, 100};
    {
        auto w = c.lib.write_conn();
        ASSERT_TRUE(record_materialized_stable_ids(*w, m));
        ASSERT_TRUE(record_materialized_stable_ids(*w, m));  // ignored the second time
        std::string album_fp = album_fingerprint("Band", "Album", 1999);
        EXPECT_EQ(*fetch_stable_id(*w, "album", 4), format_stable_id("album", album_fp));
        EXPECT_EQ(*fetch_stable_id(*w, "artist", 3), format_stable_id("artist", artist_fingerprint("band")));
        EXPECT_EQ(*fetch_stable_id(*w, "track", 5),
                  format_stable_id("track", track_fingerprint(album_fp, 1, 2, "song")));
        // Without the table, recording has nowhere to write and still reports success.
        ASSERT_TRUE(w->execute_batch("DROP TABLE stable_ids"));
        EXPECT_TRUE(record_materialized_stable_ids(*w, m));
    }
}

// A batch's track identifiers are written together at its end, in key order;
// what is kept is still what writing them one at a time kept: the first
// identifier recorded for a track, the first track recorded for an
// identifier, and a track identified before the batch keeps its own.
TEST(StableIdLookupTest, ABatchsTrackIdsKeepWhatTheFirstRecordedNamed) {
    Catalog c;
    auto w = c.lib.write_conn();
    ASSERT_TRUE(w->execute_batch(
        "INSERT INTO stable_ids VALUES ('local:track:0000000000000001', 'track', 9, 'old', 1)"));
    MaterializedIdWriter batch(*w);
    auto track = [](std::int64_t row, const char* title) {
        // Album and positions are the same for all, so the title alone separates the digests.
        // Callers pass a temporary string's pointer, so record must take what it needs before
        // returning.
        return MaterializedIdentity{"Band", "Band", "Album", 2001, 1, 1, title, 3, 4, row, 100};
    };
    // 50 tracks, more than one statement's group of rows.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(batch.record(track(10 + i, fmt::format("Song {}", i).c_str())));
    ASSERT_TRUE(batch.record(track(10, "Renamed")));             // a second name for track 10
    ASSERT_TRUE(batch.record(track(70, "Song 3")));              // the name of track 13
    ASSERT_TRUE(batch.record(track(9, "Song 99")));              // identified before the batch
    EXPECT_EQ(*fetch_stable_id(*w, "track", 10), std::nullopt);  // not before the batch's end
    ASSERT_TRUE(batch.flush());
    const std::string album_fp = album_fingerprint("Band", "Album", 2001);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(*fetch_stable_id(*w, "track", 10 + i),
                  format_stable_id("track", track_fingerprint(album_fp, 1, 1, fmt::format("Song {}", i))))
            << i;
    EXPECT_EQ(*fetch_stable_id(*w, "track", 70), std::nullopt);
    EXPECT_EQ(*fetch_stable_id(*w, "track", 9), "local:track:0000000000000001");
    EXPECT_TRUE(batch.flush());  // nothing left to write
    // The 50 new tracks plus the seeded row 9 make 51; the three conflicting records add none.
    EXPECT_EQ(*w->query_int("SELECT COUNT(*) FROM stable_ids WHERE entity_type = 'track'"), 51);
}

// A missing table reads as having no columns. The UNION text has six columns with 'id' second, the
// shape of SQLite's table_info rows, so splicing it in could make the probe answer true.
TEST(SchemaProbeTest, TableNameIsBoundNotSpliced) {
    Catalog c;
    c.exec("CREATE TABLE \"it's\" (a INTEGER, \"b'c\" TEXT);");
    auto w = c.lib.write_conn();
    EXPECT_TRUE(table_has_column(*w, "it's", "a"));
    EXPECT_TRUE(table_has_column(*w, "it's", "b'c"));
    EXPECT_FALSE(table_has_column(*w, "it's", "z"));
    EXPECT_FALSE(table_has_column(*w, "missing", "a"));
    // A name that would break out of a quoted literal names no table.
    EXPECT_FALSE(table_has_column(*w, "albums') UNION SELECT 1,'id',3,4,5,6 --", "id"));
    EXPECT_TRUE(catalog_table_exists(*w, "it's"));
    EXPECT_FALSE(catalog_table_exists(*w, "nope"));
}

}  // namespace
}  // namespace velmora::engine::db
