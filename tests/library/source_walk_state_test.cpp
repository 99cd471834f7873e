// Each source's last walk in the sources file: the outcome rule, when the
// file is (not) written, the completed-walk and confirmed-empty tests over
// real folders, and the present-file count over a real catalog.
#include <gtest/gtest.h>

#include <filesystem>

#include "catalog_fixture.hpp"
#include "library/sources/source_walk_state.hpp"
#include "source_fixtures.hpp"

namespace velmora::library::test {
namespace {

namespace fs = std::filesystem;

// The file clock may count from another epoch than Unix time, so the seconds go through from_sys.
// The recorded folder times below are plain Unix seconds.
void set_mtime(const fs::path& p, std::int64_t secs) {
    fs::last_write_time(
        p, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(secs))));
}

TEST(UnitSourceWalkState, OutcomeRule) {
    struct Case {
        const char* status;
        std::int64_t files;
        bool stalled;
        std::optional<std::string> outcome;
    };
    // The stall flag wins over "complete", and status "stalled" wins over nine files. A complete
    // walk is "empty" at zero or a negative count. A cancelled walk counts only when it found
    // files. Failed and incomplete walks give no outcome even with four files.
    const std::vector<Case> cases{
        {"complete", 0, true, "stalled"},   {"stalled", 0, false, "stalled"},
        {"stalled", 9, false, "stalled"},   {"complete", 0, false, "empty"},
        {"complete", -1, false, "empty"},   {"complete", 1, false, "indexed"},
        {"cancelled", 3, false, "indexed"}, {"cancelled", 0, false, std::nullopt},
        {"failed", 4, false, std::nullopt}, {"incomplete", 4, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.status) + " " + std::to_string(c.files));
        EXPECT_EQ(source_walk_outcome(c.status, c.files, c.stalled), c.outcome);
    }
}

TEST(IntegrationSourceWalkState, RecordsReplacesAndSkipsUnchangedWalks) {
    velmora::test::TempEnv env;
    const auto folder = env.root() / "Music";
    fs::create_directories(folder);
    set_mtime(folder, 1'700'000'000);
    MemorySourcesStore store;
    // The stored path of s1 differs from the walked one by its trailing slash; a record finds its
    // source by id.
    store.list = {source("s1", folder.string() + "/"), source("s2", "/elsewhere")};
    auto clock = fixed_clock(1'738'314'300);  // 2025-01-31T09:05:00Z
    // Assigning a new clock further down changes the times that walks records, so walks refers to
    // this variable and keeps no copy of its first value.
    SourceWalkState walks(store, clock);

    // A cancelled walk without files records nothing and reads nothing.
    ASSERT_TRUE(walks.record_source_walk_outcome("s1", folder.string(), 0, "cancelled", false));
    // The outcome is settled before the sources are loaded; without one there is nothing to store.
    EXPECT_EQ(store.reads, 0);

    ASSERT_TRUE(walks.record_source_walk_outcome("s1", folder.string(), 0, "complete", false));
    auto s1 = store.snapshot()[0];
    EXPECT_EQ(s1.path, folder.string());  // the walked path replaces the one with a trailing "/"
    EXPECT_EQ(s1.last_walk_outcome, "empty");
    EXPECT_EQ(s1.last_walk_at, "2025-01-31T09:05:00Z");
    EXPECT_EQ(s1.last_walk_folder_mtime, 1'700'000'000);
    EXPECT_EQ(store.writes, 1);

    // The same walk again, folder unchanged: no write, the time stays.
    clock = fixed_clock(1'738'400'000);
    // The clock has moved on by 85,700 seconds, but outcome, path and folder time equal what is
    // stored. A later time alone is no reason to write.
    ASSERT_TRUE(walks.record_source_walk_outcome("s1", folder.string(), 0, "complete", false));
    EXPECT_EQ(store.writes, 1);
    EXPECT_EQ(store.snapshot()[0].last_walk_at, "2025-01-31T09:05:00Z");

    // Files found now: "indexed" with a new time.
    ASSERT_TRUE(walks.record_source_walk_outcome("s1", folder.string(), 12, "complete", false));
    EXPECT_EQ(store.snapshot()[0].last_walk_outcome, "indexed");
    EXPECT_EQ(store.snapshot()[0].last_walk_at, "2025-02-01T08:53:20Z");
    EXPECT_EQ(store.writes, 2);

    // Unknown ids: success, no write; a batch of them likewise.
    ASSERT_TRUE(walks.record_source_walk_outcome("nope", "/x", 1, "complete", false));
    ASSERT_TRUE(
        walks.record_scan_walk_outcomes({{"nope", "/x", "complete", 1}, {"nada", "/y", "stalled", 0}}));
    ASSERT_TRUE(walks.clear_source_walk_state("nope"));
    EXPECT_EQ(store.writes, 2);

    // A batch reads once and writes once for two changes.
    const int reads = store.reads;
    // The third entry names s1 again, but a failed walk has no outcome, so it leaves the "stalled"
    // of the first entry in place.
    ASSERT_TRUE(walks.record_scan_walk_outcomes({{"s1", folder.string(), "stalled", 0},
                                                 {"s2", "/elsewhere", "complete", 3},
                                                 {"s1", "", "failed", 1}}));
    EXPECT_EQ(store.reads, reads + 1);
    EXPECT_EQ(store.writes, 3);
    EXPECT_EQ(store.snapshot()[0].last_walk_outcome, "stalled");
    EXPECT_EQ(store.snapshot()[1].last_walk_outcome, "indexed");
    EXPECT_EQ(store.snapshot()[1].last_walk_folder_mtime, std::nullopt);  // no such folder

    // Clearing writes even when the fields are already absent.
    ASSERT_TRUE(walks.clear_source_walk_state("s2"));
    // Two clears, the second with nothing to remove, take the count from 3 to 5. Recording skips
    // an unchanged write; clearing a known id does not.
    ASSERT_TRUE(walks.clear_source_walk_state("s2"));
    EXPECT_EQ(store.writes, 5);
    EXPECT_EQ(store.snapshot()[1].last_walk_outcome, std::nullopt);
    EXPECT_EQ(store.snapshot()[1].last_walk_at, std::nullopt);

    store.read_error = "read library_sources.json: boom";
    auto failed = walks.record_source_walk_outcome("s1", folder.string(), 1, "complete", false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "read library_sources.json: boom");
}

TEST(IntegrationSourceWalkState, CompletedWalksAndConfirmedEmptySources) {
    velmora::test::TempEnv env;
    const auto a = env.root() / "a", b = env.root() / "b";
    fs::create_directories(a);
    fs::create_directories(b);
    set_mtime(a, 1'600'000'000);
    set_mtime(b, 1'600'000'000);
    // Builds a source at p with a recorded walk. mtime is the folder time that the walk saw, not
    // the present one.
    auto walked = [](std::string id, const fs::path& p, std::string status,
                     std::optional<std::string> outcome, std::optional<std::int64_t> mtime) {
        auto s = source(std::move(id), p.string(), std::move(status));
        s.last_walk_outcome = std::move(outcome);
        s.last_walk_folder_mtime = mtime;
        return s;
    };
    // completed is the answer for the single source; empty says whether it also adds to the count.
    // An "indexed" walk is completed but adds nothing.
    struct Case {
        LibrarySourceEntry s;
        bool completed;
        bool empty;
    };
    // The folder time must be equal, so one second less in "changed" is enough to fail. Offline
    // and unmounted sources fail even with a matching time, while "pending" passes. Without a
    // recorded time there is nothing to compare. The first entry is used again after the loop.
    const std::vector<Case> cases{
        {walked("empty", a, "online", "empty", 1'600'000'000), true, true},
        {walked("indexed", a, "online", "indexed", 1'600'000'000), true, false},
        {walked("changed", a, "online", "empty", 1'599'999'999), false, false},
        {walked("stalled", a, "online", "stalled", 1'600'000'000), false, false},
        {walked("offline", a, "offline", "empty", 1'600'000'000), false, false},
        {walked("unmounted", a, "unmounted", "empty", 1'600'000'000), false, false},
        {walked("no mtime", a, "online", "empty", std::nullopt), false, false},
        {walked("never", a, "online", std::nullopt, std::nullopt), false, false},
        // A folder that cannot be read now counts as unchanged.
        {walked("gone", env.root() / "gone", "pending", "empty", 5), true, true},
    };
    MemorySourcesStore store;
    std::uint64_t empties = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.s.id);
        EXPECT_EQ(completed_walk_unchanged(c.s), c.completed);
        store.list.push_back(c.s);
        empties += c.empty ? 1 : 0;
    }
    EXPECT_EQ(count_confirmed_empty_sources(store), empties);
    // Touching the folder makes its empty walk stale.
    set_mtime(a, 1'600'000'100);
    EXPECT_FALSE(completed_walk_unchanged(cases[0].s));
    // Folder a has moved away from its recorded time, so of the two counted before, "empty" and
    // "gone", only "gone" remains.
    EXPECT_EQ(count_confirmed_empty_sources(store), 1u);
    store.read_error = "unreadable";
    // An unreadable list counts as zero and reports no error, although store.list still holds the
    // entries.
    EXPECT_EQ(count_confirmed_empty_sources(store), 0u);
    (void)b;
}

TEST(IntegrationSourceWalkState, PresentFilesUnderAFolderKeepCaseAndWildcards) {
    TestCatalog cat;
    // Five files are present and one is missing. The folders A, a, AB and A% differ by case, by a
    // longer name, or by a character that SQL LIKE treats as a wildcard.
    cat.exec(R"SQL(
INSERT INTO folders(id, path, label, created_at, updated_at) VALUES (1, '/m', 'm', 'T', 'T');
INSERT INTO files(id, folder_id, absolute_path, relative_path, file_name, extension, size_bytes, modified_at, status)
VALUES (1, 1, '/m/A/1.flac', '1', '1', 'flac', 1, 'T', 'present'),
       (2, 1, '/m/A/2.flac', '2', '2', 'flac', 1, 'T', 'present'),
       (3, 1, '/m/A/3.flac', '3', '3', 'flac', 1, 'T', 'missing'),
       (4, 1, '/m/a/1.flac', '1', '1', 'flac', 1, 'T', 'present'),
       (5, 1, '/m/AB/1.flac', '1', '1', 'flac', 1, 'T', 'present'),
       (6, 1, '/m/A%/1.flac', '1', '1', 'flac', 1, 'T', 'present');
)SQL");
    auto db = cat.read();
    // "/m/A" counts files 1 and 2: file 3 is missing, and 4 to 6 sit in other folders. Trailing
    // slashes are dropped, but a trailing backslash stays part of the name and matches nothing. As
    // a LIKE pattern "/m/_" would fit /m/A and /m/a; taken literally it finds none.
    const std::vector<std::pair<std::string, std::int64_t>> cases{
        {"/m/A", 2},  {"/m/A/", 2}, {"/m/A///", 2}, {"/m/a", 1},
        {"/m/A%", 1}, {"/m/_", 0},  {"/m", 5},      {"/m/A\\", 0},
    };
    for (const auto& [path, n] : cases) {
        SCOPED_TRACE(path);
        auto count = count_present_files_under(db, path);
        ASSERT_TRUE(count) << count.error().message;
        EXPECT_EQ(*count, n);
    }
}

}  // namespace
}  // namespace velmora::library::test
