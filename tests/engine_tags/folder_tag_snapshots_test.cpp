/*
 * Exercises an in-memory store of folder tag entries keyed by file path. Entries go in with put,
 * come back through find, and are counted through all; a second put under one path overwrites, and
 * clear leaves the store usable.
 */
#include "engine/tags/folder_tag_snapshots.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora::engine::tags {
namespace {

using namespace std::string_literals;

// Every kind of entry comes back as it was stored, texts of any byte and
// length included.
TEST(FolderTagSnapshots, EntriesComeBackAsStored) {
    // A missing album artist and an empty one are different values and must stay so. The s suffix
    // keeps the bytes after a NUL, which a plain literal would lose.
    const std::vector<FolderTagSnapshotEntry> cases = {
        {"Album", {"One", "Two"}, std::nullopt, false},
        {"", {}, std::nullopt, false},
        {"Sampler", {"A"}, "Various Artists", true},
        {"Empty album artist", {}, "", false},
        {std::string(300, 'x'),
         {std::string(128, 'y'), std::string(20000, 'z')},
         std::string(127, 'w'),
         true},
        {"nul\0inside"s, {"\0"s, "\xff\x80"s}, "tab\tand\nline"s, false},
    };
    FolderTagSnapshots snaps;
    // All entries go in before the first is read, so a put that damaged an earlier one would show.
    for (std::size_t i = 0; i < cases.size(); ++i)
        snaps.put("/music/" + std::to_string(i) + ".flac", cases[i]);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto path = "/music/" + std::to_string(i) + ".flac";
        ASSERT_TRUE(snaps.contains(path)) << path;
        EXPECT_EQ(snaps.find(path), cases[i]) << path;
    }
    EXPECT_EQ(snaps.all().size(), cases.size());
}

TEST(FolderTagSnapshots, ALaterSnapshotReplacesTheEarlierAndClearEmptiesAll) {
    FolderTagSnapshots snaps;
    snaps.put("/music/a.flac", {"First", {"X"}, std::nullopt, false});
    snaps.put("/music/a.flac", {"Second", {}, "Y", true});
    // The parentheses keep the macro from splitting the braces at their commas.
    EXPECT_EQ(snaps.find("/music/a.flac"), (FolderTagSnapshotEntry{"Second", {}, "Y", true}));
    EXPECT_FALSE(snaps.find("/music/b.flac"));
    snaps.clear();
    EXPECT_FALSE(snaps.contains("/music/a.flac"));
    EXPECT_TRUE(snaps.all().empty());
    snaps.put("/music/b.flac", {"Third", {}, std::nullopt, false});
    EXPECT_EQ(snaps.all().begin()->first, "/music/b.flac");
}

}  // namespace
}  // namespace velmora::engine::tags
