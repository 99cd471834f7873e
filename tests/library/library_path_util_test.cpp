/*
 * Checks how library folder paths are cleaned, compared and reduced to a short list of roots. The
 * fixture builds a real folder tree for each test, because normalising follows links and reports
 * missing folders. Two tables cover single paths and containment; the later tests cover whole
 * lists, where duplicates merge, nested folders drop out and many siblings can fold into their
 * parent.
 */
#include "library/sources/library_path_util.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "support/captured_log.hpp"
#include "support/temp_env.hpp"

namespace fs = std::filesystem;

namespace velmora::library {
namespace {

class LibraryPaths : public ::testing::Test {
  protected:
    void SetUp() override {
        // The temporary folder is resolved first, so the strings built by p() match normalised
        // results even if that folder is itself reached through a link.
        root_ = fs::canonical(env_.root()) / "lib";
        // Music2 shares its first letters with Music, and music differs only in case, so these
        // tests need a file system that tells case apart.
        for (auto d : {"Music/Jazz", "Music2", "music", "Audio"}) fs::create_directories(root_ / d);
        fs::create_symlink(root_ / "Music", root_ / "link-to-music");
    }
    std::string p(const std::string& rel) const { return (root_ / rel).string(); }
    velmora::test::TempEnv env_;
    fs::path root_;
};

TEST_F(LibraryPaths, NormalisationTable) {
    struct Case {
        std::string in;
        std::string want;  // "!" + text: the error text
    };
    const Case cases[] = {
        {"   ", "!empty library path"},
        {"", "!empty library path"},
        {p("Music"), p("Music")},
        {"  " + p("Music") + "/ ", p("Music")},
        {p("Music") + "//Jazz/", p("Music/Jazz")},
        {p("Music/Jazz/.."), p("Music")},
        {p("music"), p("music")},  // case kept: a different folder on Linux
        {p("link-to-music"), p("Music")},
        {p("nope"), "!Cannot access path \"" + p("nope") +
                        "\": canonicalize: No such file or directory (os error Some(2))"},
    };
    for (const auto& c : cases) {
        auto r = normalize_library_path(c.in);
        // An expected path is absolute and starts with a slash, so the mark cannot be confused
        // with one.
        if (c.want.starts_with("!")) {
            ASSERT_FALSE(r) << c.in;
            EXPECT_EQ(r.error().message, c.want.substr(1));
        } else {
            ASSERT_TRUE(r) << c.in << ": " << r.error().message;
            EXPECT_EQ(*r, c.want);
        }
    }
}

TEST_F(LibraryPaths, ContainmentTable) {
    struct Case {
        std::string path, root;
        bool within;
    };
    // A root contains itself, but a parent is not within its child. Links are followed before
    // comparing, so link-to-music/Jazz counts as Music/Jazz.
    const Case cases[] = {
        {p("Music/Jazz"), p("Music"), true},
        {p("Music"), p("Music"), true},
        {p("Music") + "/", p("Music"), true},
        {p("Music2"), p("Music"), false},
        {p("Music"), p("Music/Jazz"), false},
        {p("music"), p("Music"), false},
        {p("link-to-music/Jazz"), p("Music"), true},
        {p("Music/Jazz"), "/", true},
        {"", p("Music"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(path_within_library_root(c.path, c.root), c.within) << c.path << " in " << c.root;
}

TEST_F(LibraryPaths, DistinctSortedRootsAndFirstError) {
    auto r = normalize_library_paths(
        {p("Music") + "/", "  ", p("Audio"), p("link-to-music"), p("music"), p("Music")});
    ASSERT_TRUE(r);
    // Six inputs leave three roots: the blank entry is skipped, and the two spellings of Music and
    // the link to it become one. Capitals sort before small letters, which puts Music ahead of
    // music.
    EXPECT_EQ(*r, (std::vector<std::string>{p("Audio"), p("Music"), p("music")}));
    // One missing folder fails the whole list, although Music before it resolves; the blank entry
    // adds no error of its own.
    auto bad = normalize_library_paths({p("Music"), p("gone"), "   "});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message.starts_with("Cannot access path")) << bad.error().message;
    EXPECT_EQ(keep_outermost_roots({p("Music/Jazz"), p("Music"), p("Audio")}),
              (std::vector<std::string>{p("Audio"), p("Music")}));
}

TEST_F(LibraryPaths, FolderOfFoldersCollapse) {
    std::vector<std::string> many;
    for (int i = 0; i < 25; ++i) {
        fs::create_directories(root_ / "Many" / fmt::format("a{:02}", i));
        many.push_back(p(fmt::format("Many/a{:02}", i)));
    }
    // The captured log already holds earlier text, so its length is kept and only what follows is
    // searched.
    const auto before = velmora::test::captured_text_log().size();
    auto collapsed = collapse_folder_of_folders(many);
    ASSERT_TRUE(collapsed);
    EXPECT_EQ(*collapsed, (std::vector<std::string>{p("Many")}));
    EXPECT_NE(velmora::test::captured_text_log().substr(before).find(
                  "[library] folder-of-folders collapse: 25 sibling folders → single source " + p("Many")),
              std::string::npos);

    // Skipping five from the back leaves a19 down to a00: twenty siblings in falling order. They
    // stay separate where 25 collapsed, and come back sorted.
    std::vector<std::string> twenty(many.rbegin() + 5, many.rend());
    auto kept = collapse_folder_of_folders(twenty);
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 20u);
    EXPECT_TRUE(std::is_sorted(kept->begin(), kept->end()));

    // One folder elsewhere: no collapse; nested entries still go.
    std::vector<std::string> mixed(many.begin(), many.begin() + 29 - 5);
    mixed.push_back(p("Audio"));
    mixed.push_back(p("Music"));
    mixed.push_back(p("Music/Jazz"));
    auto no_collapse = collapse_folder_of_folders(mixed);
    ASSERT_TRUE(no_collapse);
    // The range above takes 29 - 5 = 24 siblings, a00 to a23. Audio and Music bring the total to
    // 26, and Music/Jazz goes because Music covers it.
    EXPECT_EQ(no_collapse->size(), 24u + 2u);
}

}  // namespace
}  // namespace velmora::library
