// The directory browser's sub-folder rows over a real folder tree.
#include <gtest/gtest.h>

#include <fstream>

#include "library/sources/subfolders.hpp"
#include "support/temp_env.hpp"

namespace velmora::library::test {
namespace {

namespace fs = std::filesystem;

TEST(SubfoldersTest, DirectoriesOnlyMarkedByTheirFirstEntriesAndSortedByName) {
    velmora::test::TempEnv env;
    const fs::path root = env.root() / "browse";
    // Created out of order, so the sorting has work to do. The hidden .cache must not show up
    // among the rows.
    for (const char* d : {"beta", "Alpha", "alpha2", ".cache", "late", "named"})
        fs::create_directories(root / d);
    // A plain file beside the folders gives no row.
    std::ofstream(root / "notes.txt") << "x";
    // Upper case on purpose: the extension is matched without regard to case.
    std::ofstream(root / "Alpha" / "track.FLAC") << "x";
    // Files whose names only look near music.
    for (const char* f : {"mp3.txt", "cover.flac.jpg", "flacs"}) std::ofstream(root / "late" / f) << "x";
    // A name without a dot is compared whole.
    fs::create_directories(root / "named" / "flac");

    const auto rows = list_subfolders(root);
    std::vector<std::string> names;
    for (const auto& r : rows) names.push_back(r.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha2", "beta", "late", "named"}));
    // "named" has music although its only entry, flac, is a directory: the entry's name decides,
    // not its type.
    struct Want {
        std::string name;
        bool music;
    } wants[] = {{"Alpha", true}, {"alpha2", false}, {"beta", false}, {"late", false}, {"named", true}};
    for (const auto& w : wants) {
        auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.name == w.name; });
        ASSERT_NE(it, rows.end()) << w.name;
        EXPECT_EQ(it->has_music, w.music) << w.name;
        EXPECT_EQ(it->path, (root / w.name).string());
        EXPECT_TRUE(it->modified.has_value());
    }
    // A folder that is not there gives no rows instead of an error.
    EXPECT_TRUE(list_subfolders(root / "missing").empty());
}

}  // namespace
}  // namespace velmora::library::test
