/*
 * Checks how a library's directory tree is captured, compared with an earlier capture, turned into
 * JSON and kept in the catalog. The fixture builds a small tree with fixed times; its tests
 * capture it, move some times and look at which directories the diff names. Tables cover the time
 * and path comparisons. The JSON tests hold the writer to the text of a real JSON document and the
 * reader to what it accepts or refuses, and the last test stores and loads a snapshot through
 * library_meta.
 */
#include "engine/scanner/dir_tree.hpp"

#include <optional>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/json.hpp"
#include "engine/scanner/mtime_compare.hpp"
#include "scanner_test_support.hpp"

namespace velmora::engine::scanner {
namespace {

namespace fs = std::filesystem;
using test::set_mtime;

// The order of the members matters: root is built from env, so env has to come first. Members are
// destroyed in reverse, so the temporary directory goes before the helper threads.
struct DirTree : ::testing::Test {
    HelperThreads io{kIoHelperThreadName, IoHelperTimings{}.stop_wait};
    velmora::test::TempEnv env;
    fs::path root = env.root() / "lib";
    // Creating a directory also moves its parent's time to now. A test that needs a known time on
    // the parent has to set it after this call.
    void mk(const std::string& rel, std::int64_t t = 1'700'000'000) {
        fs::create_directories(root / rel);
        set_mtime(root / rel, t);
    }
    void SetUp() override {
        fs::create_directories(root);
        for (auto d : {"Rock/Album", "Jazz", ".git"}) fs::create_directories(root / d);
        // The times are set only once every directory exists, since each creation touches the
        // parent's time. The root comes under the same rule.
        for (auto d : {"Rock/Album", "Rock", "Jazz", ".git"}) set_mtime(root / d, 1'700'000'000);
        set_mtime(root, 1'700'000'000);
    }
    // Keeps the order the diff returns, so that the tests can check it as well as the contents.
    std::vector<std::string> diff(const DirTreeSnapshot& prev) {
        auto r = diff_dir_tree(io, root, prev);
        EXPECT_TRUE(r) << r.error().text();
        std::vector<std::string> out;
        for (auto& p : *r) out.push_back(p.string());
        return out;
    }
};

// Directories are read in runs, several side by side: a tree wider than one
// run, and runs that a slow share cuts short (a quarter of the time-out
// each), still record every directory exactly once.
TEST_F(DirTree, RunsOfReadsRecordEveryDirectoryOnce) {
    for (int a = 0; a < 30; ++a)
        for (int b = 0; b < 20; ++b)
            fs::create_directories(root / ("A" + std::to_string(a)) / std::to_string(b));
    auto expected = capture_dir_tree(io, root);
    ASSERT_TRUE(expected) << expected.error().text();
    // The fixture gives 4 directories (the root, Jazz, Rock and Rock/Album), the loops 30 artists
    // and 30 times 20 albums, 634 in all. The .git directory is not among them.
    EXPECT_EQ(expected->entries.size(), 4u + 30u + 600u);
    std::atomic<int> reads{0}, reading{0}, most_at_once{0};
    DirTreeReader slow = [&](const std::string& dir) {
        ++reads;
        const int now = ++reading;
        // Raises the recorded maximum without a lock. A failed exchange reloads seen, so the loop
        // ends either when this value is stored or when another thread has stored one at least as
        // high.
        for (int seen = most_at_once.load(); now > seen && !most_at_once.compare_exchange_weak(seen, now);) {
        }
        // Holds each read open for a moment, so that reads can overlap and the runs take long
        // enough to meet the shortened time-out.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --reading;
        return read_capture_dir(dir);
    };
    auto cut = capture_dir_tree(io, root, std::chrono::milliseconds(400), slow);
    ASSERT_TRUE(cut) << cut.error().text();
    // Only the entries are compared, because the two captures are recorded at different moments.
    EXPECT_EQ(cut->entries, expected->entries);
    // One read for each directory: what a run cut short leaves over is read later, and nothing is
    // read twice.
    EXPECT_EQ(reads.load(), 634);
    EXPECT_GT(most_at_once.load(), 1);
}

TEST_F(DirTree, CaptureRecordsEveryVisibleDirectoryWithItsTime) {
    auto snap = capture_dir_tree(io, root);
    ASSERT_TRUE(snap) << snap.error().text();
    std::vector<std::string> keys;
    for (auto& [k, v] : snap->entries) keys.push_back(k);
    // Keys are relative to the root, whose own key is the empty string. The hidden .git is left
    // out.
    EXPECT_EQ(keys, (std::vector<std::string>{"", "Jazz", "Rock", "Rock/Album"}));
    EXPECT_EQ(snap->entries.at("Rock"), "2023-11-14T22:13:20+00:00");
}

TEST_F(DirTree, NewSubdirectoryReportsOnlyItsChangedParent) {
    auto before = *capture_dir_tree(io, root);
    mk("Rock/New", 1'700'000'100);
    // Set by hand because creating New moved Rock's time to the present. New is not in the earlier
    // snapshot and is not reported itself: its parent stands for it.
    set_mtime(root / "Rock", 1'700'000'100);
    EXPECT_EQ(diff(before), (std::vector<std::string>{(root / "Rock").string()}));
}

TEST_F(DirTree, TwoSiblingsComeBackInKeyOrder) {
    auto before = *capture_dir_tree(io, root);
    // Rock is changed first but reported second, so the order comes from the keys and not from the
    // changes.
    set_mtime(root / "Rock", 1'700'000'100);
    set_mtime(root / "Jazz", 1'700'000'100);
    EXPECT_EQ(diff(before), (std::vector<std::string>{(root / "Jazz").string(), (root / "Rock").string()}));
}

TEST_F(DirTree, RootChangeKeepsRootAndChangedDescendants) {
    auto before = *capture_dir_tree(io, root);
    set_mtime(root, 1'700'000'100);
    set_mtime(root / "Rock" / "Album", 1'700'000'100);
    // The root does not swallow the changed album below it, and Rock, unchanged between the two,
    // is not reported.
    EXPECT_EQ(diff(before), (std::vector<std::string>{root.string(), (root / "Rock/Album").string()}));
}

TEST_F(DirTree, LocalToleranceIsBelowThreeWholeSeconds) {
    auto before = *capture_dir_tree(io, root);
    // The third argument is nanoseconds. A shift of 2.9 s counts as 2 whole seconds and is
    // tolerated, while 3 s is a change.
    set_mtime(root / "Rock", 1'700'000'002, 900'000'000);  // 2.9 s
    EXPECT_TRUE(diff(before).empty());
    set_mtime(root / "Rock", 1'700'000'003);
    EXPECT_EQ(diff(before).size(), 1u);
}

TEST(ModifiedAt, EquivalenceTable) {
    // A local path tolerates less than 3 s in both functions. On a network path times are
    // equivalent up to 5 s, so 6 s is not, yet modified_at_unchanged still accepts 6 s and even a
    // full hour. A time that cannot be read never matches a valid one.
    struct Case {
        const char* a;
        const char* b;
        const char* path;
        bool equivalent;
        bool unchanged;
    } cases[] = {
        {"2025-03-01T09:15:02+00:00", "2025-03-01T09:15:02+00:00", "/m/a.flac", true, true},
        {"2025-03-01T09:15:00+00:00", "2025-03-01T09:15:02.900+00:00", "/m/a.flac", true, true},
        {"2025-03-01T09:15:00+00:00", "2025-03-01T09:15:03+00:00", "/m/a.flac", false, false},
        {"2025-03-01T09:15:00+00:00", "2025-03-01T09:15:05+00:00", "//nas/m/a.flac", true, true},
        {"2025-03-01T09:15:00+00:00", "2025-03-01T09:15:06+00:00", "//nas/m/a.flac", false, true},
        {"2025-03-01T09:15:00+00:00", "2025-03-01T10:15:00+00:00", "smb://nas/a.flac", false, true},
        {"garbage", "2025-03-01T09:15:00+00:00", "/m/a.flac", false, false},
        // 585 years apart, the same instant once wrapped by a nanosecond clock.
        {"9999-12-31T23:59:59+00:00", "1816-03-30T05:56:07+00:00", "/m/a.flac", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(modified_at_equivalent(c.a, c.b, c.path), c.equivalent)
            << c.a << " " << c.b << " " << c.path;
        EXPECT_EQ(modified_at_unchanged(c.a, c.b, c.path), c.unchanged) << c.a << " " << c.b << " " << c.path;
    }
}

TEST(PathInSubtrees, Table) {
    // Matching goes by whole path segments and by case: Albums shares the prefix of Album but is
    // not inside it.
    std::vector<std::string> subs{"/music/Rock/Album"};
    struct Case {
        const char* path;
        bool in;
    } cases[] = {
        {"/music/Rock/Album/CD1", true},
        {"/music/Rock/Albums", false},
        {"/music/Rock/Album", true},
        {"/music/rock/album/cd1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(path_in_subtrees(c.path, subs), c.in) << c.path;
    // An empty list sets no limit, so every path is inside. Trailing slashes on a subtree are
    // ignored.
    EXPECT_TRUE(path_in_subtrees("/anything", {}));
    EXPECT_TRUE(path_in_subtrees("/music/Rock/Album/CD1", {"/music/Rock/Album//"}));
    // Invalid bytes are replaced on both sides before comparing.
    EXPECT_TRUE(path_in_subtrees("/music/Bad\xff/CD1", {"/music/Bad\xff"}));
    // The byte ff becomes the replacement character, ef bf bd in UTF-8, so a subtree already
    // written with that character matches too. The segment rule still holds afterwards, as the
    // next name with an extra s shows.
    EXPECT_TRUE(path_in_subtrees("/music/Bad\xff", {"/music/Bad\xff"}));
    EXPECT_TRUE(path_in_subtrees("/music/Bad\xff/CD1", {"/music/Bad\xef\xbf\xbd"}));
    EXPECT_FALSE(path_in_subtrees("/music/Bad\xffs/CD1", {"/music/Bad\xff"}));
}

TEST(DirTreeJson, RoundTripAndReaderErrors) {
    DirTreeSnapshot s{{{"", "2025-02-27T18:40:11+00:00"}, {"Rock/Album", "2025-03-01T09:15:02.500+00:00"}},
                      "2025-03-02T00:00:00+00:00"};
    auto text = serialize_dir_tree(s);
    EXPECT_EQ(
        text,
        "{\"entries\":{\"\":{\"modified_at\":\"2025-02-27T18:40:11+00:00\"},\"Rock/Album\":{\"modified_at\":"
        "\"2025-03-01T09:15:02.500+00:00\"}},\"recorded_at\":\"2025-03-02T00:00:00+00:00\"}");
    EXPECT_EQ(*parse_dir_tree(text), s);
    // Field order is free and unknown fields are ignored. The next line gives the same structure
    // as arrays, with the fields taken by position.
    EXPECT_EQ(*parse_dir_tree(R"({"recorded_at":"r","x":1,"entries":{}})"), (DirTreeSnapshot{{}, "r"}));
    EXPECT_EQ(*parse_dir_tree(R"([{"a":["t"]},"r"])"), (DirTreeSnapshot{{{"a", "t"}}, "r"}));
    EXPECT_EQ(parse_dir_tree(R"({"entries":{}})").error().text(), "missing field `recorded_at`");
    // A repeated top-level field is refused, whereas a repeated directory key inside entries is
    // accepted and the last one wins.
    EXPECT_NE(parse_dir_tree(R"({"entries":{},"recorded_at":"a","recorded_at":"b"})")
                  .error()
                  .text()
                  .find("duplicate field `recorded_at`"),
              std::string::npos);
}

// The stored text is the catalog's: written piece by piece, it is the text the
// JSON document of the same tree dumps, for odd keys and for a library of
// many folders alike.
TEST(DirTreeJson, TextIsTheDocumentsText) {
    // Builds the reference text through the JSON library. The ordered type keeps fields as
    // inserted, so entries must be added before recorded_at to match the writer.
    auto document_text = [](const DirTreeSnapshot& s) {
        core::OrderedJson entries = core::OrderedJson::object();
        for (const auto& [k, v] : s.entries) entries[k] = core::OrderedJson{{"modified_at", v}};
        core::OrderedJson j = core::OrderedJson::object();
        j["entries"] = std::move(entries);
        j["recorded_at"] = s.recorded_at;
        return core::dump_compact(j);
    };
    DirTreeSnapshot many{{}, "2025-03-02T00:00:00+00:00"};
    // Gives 300 artists with ten albums each. The album number alone makes each key unique, so
    // emplace drops none of the 3000.
    for (int i = 0; i < 3000; ++i)
        many.entries.emplace("Artist " + std::to_string(i / 10) + "/Album " + std::to_string(i),
                             "2025-03-01T09:15:02." + std::to_string(i % 1000) + "+00:00");
    const std::vector<DirTreeSnapshot> trees = {
        {{}, "r"},
        {{{"", "t0"}}, ""},
        {{{"", "t0"},
          {"Caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac", "t1"},
          {"quote\"d", "t2"},
          {"back\\slash", "t3"},
          {"tab\tkey/\x01ctl", "t4"},
          {"bad\xff\xfe", "t\"5"}},
         "r\n"},
        many,
    };
    for (const auto& t : trees) EXPECT_EQ(serialize_dir_tree(t), document_text(t)) << t.entries.size();
}

// Trees as the scan writes them are read without a JSON document; every
// other text still gets the full reader's answer.
TEST(DirTreeJson, WrittenTreesReadAsTheFullReaderReadsThem) {
    // Every key here is valid UTF-8, since the reader refuses raw invalid bytes, as a case below
    // shows.
    const DirTreeSnapshot odd{{{"", "t0"},
                               {"Caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac", "t1"},
                               {"quote\"d", "t2"},
                               {"back\\slash", "t3"},
                               {"tab\tkey", "t4"}},
                              "r"};
    EXPECT_EQ(*parse_dir_tree(serialize_dir_tree(odd)), odd);
    EXPECT_EQ(*parse_dir_tree(serialize_dir_tree(DirTreeSnapshot{{}, "r"})), (DirTreeSnapshot{{}, "r"}));
    struct Case {
        std::string text;
        std::optional<DirTreeSnapshot> read;  // none: refused
    };
    // Extra spaces, an escaped key and an unknown field change nothing in the result. A time that
    // is a number, text after the closing brace, an invalid byte or a missing recorded_at makes
    // the whole text refused.
    const std::vector<Case> cases = {
        {R"({"entries":{"a":{"modified_at":"t"}},"recorded_at":"r"})", DirTreeSnapshot{{{"a", "t"}}, "r"}},
        {R"({ "entries" : { "a" : { "modified_at" : "t" } } , "recorded_at" : "r" })",
         DirTreeSnapshot{{{"a", "t"}}, "r"}},
        {R"({"entries":{"\u0061":{"modified_at":"t"}},"recorded_at":"r"})",
         DirTreeSnapshot{{{"a", "t"}}, "r"}},
        {R"({"entries":{"a":{"modified_at":"t","x":1}},"recorded_at":"r"})",
         DirTreeSnapshot{{{"a", "t"}}, "r"}},
        {R"({"entries":{"a":{"modified_at":"t"},"a":{"modified_at":"u"}},"recorded_at":"r"})",
         DirTreeSnapshot{{{"a", "u"}}, "r"}},
        {R"({"entries":{"a":{"modified_at":1}},"recorded_at":"r"})", std::nullopt},
        {R"({"entries":{"a":{"modified_at":"t"}},"recorded_at":"r"}x)", std::nullopt},
        {"{\"entries\":{\"bad\xff\":{\"modified_at\":\"t\"}},\"recorded_at\":\"r\"}", std::nullopt},
        {R"({"entries":{"a":{"modified_at":"t"}}})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_dir_tree(c.text);
        // Whether the text was read is compared first; the contents are compared only when both
        // sides have a tree.
        EXPECT_EQ(static_cast<bool>(got), c.read.has_value()) << c.text;
        if (got && c.read) {
            EXPECT_EQ(*got, *c.read) << c.text;
        }
    }
}

TEST(DirTreeStore, LoadStoreAndBadJson) {
    test::Catalog cat;
    auto none = load_dir_tree_snapshot(*cat.lib, cat.folder_id);
    ASSERT_TRUE(none);
    // Nothing stored yet is a success with an empty optional, not an error.
    EXPECT_FALSE(*none);
    EXPECT_FALSE(*dir_tree_snapshot_has_entries(*cat.lib, cat.folder_id));
    ASSERT_TRUE(store_dir_tree_snapshot(*cat.lib, cat.folder_id, DirTreeSnapshot{{}, "r"}));
    // A stored snapshot without directories answers the same as no snapshot at all.
    EXPECT_FALSE(*dir_tree_snapshot_has_entries(*cat.lib, cat.folder_id));
    DirTreeSnapshot s{{{"", "t"}}, "r"};
    // The second store replaces the first for the same folder, as the load below reads back only
    // this one.
    ASSERT_TRUE(store_dir_tree_snapshot(*cat.lib, cat.folder_id, s));
    EXPECT_EQ(**load_dir_tree_snapshot(*cat.lib, cat.folder_id), s);
    EXPECT_TRUE(*dir_tree_snapshot_has_entries(*cat.lib, cat.folder_id));
    (void)cat.lib->write_conn()->execute("UPDATE library_meta SET value = 'nope' WHERE key = ?1",
                                         {dir_tree_meta_key(cat.folder_id)});
    // Broken text makes this question answer false without an error, while loading the same row
    // fails.
    EXPECT_FALSE(*dir_tree_snapshot_has_entries(*cat.lib, cat.folder_id));
    auto bad = load_dir_tree_snapshot(*cat.lib, cat.folder_id);
    ASSERT_FALSE(bad);
    // Searching backwards from position 0 can only match at the start, so this checks the prefix
    // and leaves the parser's own words after it open.
    EXPECT_EQ(bad.error().text().rfind("database migration failed: invalid dir tree JSON for folder " +
                                           std::to_string(cat.folder_id) + ": ",
                                       0),
              0u);
}

}  // namespace
}  // namespace velmora::engine::scanner
