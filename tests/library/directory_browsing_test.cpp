// Folder picker listing of a temporary tree against a real catalog, the top
// level from a mount table, and the path helpers.
#include <gtest/gtest.h>

#include <fstream>

#include "catalog_fixture.hpp"
#include "core/runtime.hpp"
#include "library/assembly/read_commands.hpp"
#include "library/sources/directory_paths.hpp"

namespace velmora::library::test {
namespace {

namespace fs = std::filesystem;

// Stands in for the readiness check and reports the engine as initialised. `path` must be set
// before a command asks for the database, which `SetUp` does first.
struct ReadyCatalog : CatalogReadiness {
    fs::path path;
    fs::path catalog_db_path() override { return path; }
    bool engine_initialised() override { return true; }
};

// Creates a file of `bytes` letters, empty by default. The parent directory must already exist,
// because an output stream does not create it.
void touch(const fs::path& p, std::size_t bytes = 0) {
    std::ofstream(p) << std::string(bytes, 'x');
}

// Members are destroyed in reverse order, so `commands` and `gov` go before the catalog, readiness
// object and runtime they were built from. Both are optional because they can be built only once
// `SetUp` knows the paths.
struct Browsing : ::testing::Test {
    TestCatalog cat;
    ReadyCatalog ready;
    core::Runtime rt{"browse-rt", 1, 1};
    std::optional<ReadGovernance> gov;
    std::optional<LibraryReadCommands> commands;
    fs::path root;

    void SetUp() override {
        ready.path = cat.db_path;
        gov.emplace(cat.scan, ready);
        root = cat.env.support() / "tree";
        // All picker roots point into the temporary tree, so the mounts and home of the machine
        // running the test do not show up. Nothing is created here; a test makes the directories
        // it needs.
        PickerRoots roots{.home = root / "home",
                          .user = "ann",
                          .mountinfo = root / "mountinfo",
                          .media_root = root / "media",
                          .mnt_root = root / "mnt"};
        commands.emplace(rt, *cat.catalog, *gov, ready, roots);
    }
};

TEST_F(Browsing, FoldersFirstWithCatalogCountsAndLetterCaseKept) {
    // `A` and `a` must be two directories, so this test needs a case-sensitive file system.
    fs::create_directories(root / "lib" / "A");
    fs::create_directories(root / "lib" / "a");
    fs::create_directories(root / "lib" / "Zed");
    touch(root / "lib" / "b.flac", 7);
    // The dot file is absent from the expected rows: hidden names are left out of a listing.
    touch(root / "lib" / ".hidden");
    touch(root / "lib" / "a.txt", 3);
    cat.exec(kGoldenCatalogSql);
    const std::string lib = (root / "lib").string();
    // Moves the golden catalog's tracks under the two folders that differ only in case. Each
    // should count its own 2 tracks; matching paths without regard to case would give 4 for both.
    cat.exec("UPDATE files SET absolute_path = replace(absolute_path, '/music/A/', '" + lib +
             "/A/'); UPDATE files SET absolute_path = replace(absolute_path, '/music/B/', '" + lib +
             "/a/');");

    auto listing = commands->list_directory("  " + lib + "  ");
    ASSERT_TRUE(listing) << listing.error().message;
    EXPECT_EQ((*listing)["path"], lib);
    EXPECT_EQ((*listing)["parent"], (root).string());
    struct Row {
        std::string name;
        bool dir;
        core::OrderedJson albums, tracks, size;
    };
    // Folders come before files, and each group sorts without regard to case, so `a` stands before
    // `Zed`. A folder without tracks counts 0, while null marks a value that does not apply:
    // counts for a file, size for a folder.
    std::vector<Row> expected{{"A", true, 1, 2, nullptr},
                              {"a", true, 2, 2, nullptr},
                              {"Zed", true, 0, 0, nullptr},
                              {"a.txt", false, nullptr, nullptr, 3},
                              {"b.flac", false, nullptr, nullptr, 7}};
    const auto& entries = (*listing)["entries"];
    ASSERT_EQ(entries.size(), expected.size()) << entries.dump();
    // `A` and `a` sort equal; they keep the order the file system gave.
    if (entries[0]["name"] == "a") std::swap(expected[0], expected[1]);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& e = entries[i];
        EXPECT_EQ(e["name"], expected[i].name) << i;
        EXPECT_EQ(e["isDirectory"], expected[i].dir) << i;
        EXPECT_EQ(e["albumCount"], expected[i].albums) << expected[i].name;
        EXPECT_EQ(e["trackCount"], expected[i].tracks) << expected[i].name;
        EXPECT_EQ(e["sizeBytes"], expected[i].size) << expected[i].name;
        EXPECT_EQ(e["path"], lib + "/" + expected[i].name);
        EXPECT_TRUE(e["modifiedUnix"].is_number()) << expected[i].name;
    }
    // Declared key order, as the page reads it.
    std::vector<std::string> keys;
    for (auto it = entries[0].begin(); it != entries[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "isDirectory", "sizeBytes", "modifiedUnix",
                                              "albumCount", "trackCount"}));
}

TEST_F(Browsing, ErrorsAndSentinels) {
    // The marker is refused with its own message, not looked up as a relative path.
    auto sentinel = commands->list_directory("__velmora_rescan_network__");
    ASSERT_FALSE(sentinel);
    EXPECT_EQ(sentinel.error().message, "UNC prompt sentinel reached list_directory — frontend bug");
    touch(cat.env.support() / "plain.txt");
    auto file = commands->list_directory((cat.env.support() / "plain.txt").string());
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message, "Not a directory: " + (cat.env.support() / "plain.txt").string());
    auto missing = commands->list_directory("/nonexistent-velmora-dir");
    ASSERT_FALSE(missing);
    // Only the start is compared, as the rest is the reason for the failure.
    EXPECT_TRUE(missing.error().message.starts_with("Cannot access path \"/nonexistent-velmora-dir\": "))
        << missing.error().message;
}

TEST_F(Browsing, TopLevelListsRootHomeMediaMntAndNetworkMounts) {
    fs::create_directories(root / "home");
    // Removable media are looked for under the media root in a folder named after the user, here
    // `ann`.
    fs::create_directories(root / "media" / "ann" / "USB STICK");
    fs::create_directories(root / "mnt" / "data");
    fs::create_directories(root / "mnt" / "nas");
    const std::string nas = (root / "mnt" / "nas").string();
    // The last row has no optional field before the dash, so the file system type must be found
    // from the dash and not by counting columns. `\040` is an escaped space and must come out as
    // one in the path.
    std::ofstream(root / "mountinfo")
        << "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        << "90 22 0:50 / " << nas << " rw,relatime shared:40 - cifs //nas/music rw,vers=3.0\n"
        << "91 22 0:51 / /srv/my\\040share rw - nfs4 nas:/share rw\n";
    // The top level is recognised whatever the letter case, the kind of slash or a doubled slash.
    for (const char* sentinel : {"", "/Volumes", "//VOLUMES", "\\volumes"}) {
        auto listing = commands->list_directory(sentinel);
        ASSERT_TRUE(listing) << listing.error().message;
        EXPECT_EQ((*listing)["path"], "");
        EXPECT_TRUE((*listing)["parent"].is_null());
        std::vector<std::string> paths, names;
        for (const auto& e : (*listing)["entries"]) {
            paths.push_back(e["path"]);
            names.push_back(e["name"]);
            EXPECT_TRUE(e["albumCount"].is_null());
        }
        // `nas` is both a folder under the mnt root and a mount table row, yet it is listed once.
        // The share outside that root follows at the end.
        EXPECT_EQ(paths, (std::vector<std::string>{"/", (root / "home").string(),
                                                   (root / "media" / "ann" / "USB STICK").string(),
                                                   (root / "mnt" / "data").string(), nas, "/srv/my share"}))
            << sentinel;
        // Connected shares name the share they reach.
        EXPECT_EQ(names[4], nas + " \u2192 //nas/music (Network)");
        EXPECT_EQ(names[5], "/srv/my share \u2192 nas:/share (Network)");
    }
}

TEST(PickerPaths, ParentsAndNormalisation) {
    // An empty parent and no parent differ: `/` leads up to the top level, whose path is empty,
    // while the top level itself has nothing above it. A trailing slash is ignored, so
    // `/Music/Rock/` gives `/Music`.
    struct Case {
        const char* display;
        std::optional<std::string> parent;
    };
    for (const auto& c : {Case{"/", ""}, Case{"/Music", "/"}, Case{"/Music/Rock/", "/Music"},
                          Case{"", std::nullopt}, Case{"relative", std::nullopt}})
        EXPECT_EQ(parent_display_path(c.display), c.parent) << c.display;
    EXPECT_EQ(normalize_input_path("  /Music/A  "), "/Music/A");
    EXPECT_EQ(normalize_input_path("/volumes"), "");
    EXPECT_TRUE(is_picker_sentinel(" __velmora_unc_prompt__ "));
    // Sentinels are matched as whole names; sharing the prefix is not enough.
    EXPECT_FALSE(is_picker_sentinel("__velmora_other__"));
}

}  // namespace
}  // namespace velmora::library::test
