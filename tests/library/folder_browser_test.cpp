// The page's folder browser over a temporary tree: sub-folders only, sorted
// by lower-cased name, marked when one of their first 500 entries has an
// audio name; the top level from a mount table followed by the network
// rows; server roots answered with the server's shares; sentinels refused.
#include "library/sources/directory_browse.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "support/temp_env.hpp"

namespace fs = std::filesystem;

namespace velmora::library {
namespace {

// Checks directory listings against a tree in a temporary folder, a mount table written by the
// fixture and a fake source of network shares, so the host's own mounts and network do not matter.
// Everything goes through list_directory, whose argument decides whether it reads a folder, builds
// the top level, asks the share source about a server or refuses. The fake keeps each server path
// it is asked about, exactly as spelled, and answers only for one server. Rows are mostly compared
// as short strings with a star for music, which checks order, content and mark together.
struct Shares final : ShareRowSource {
    std::vector<std::string> asked;
    std::vector<ShareRow> rows{{"Network shares", "__velmora_section_network_shares__"},
                               {"Rescan", "__velmora_rescan_network__"},
                               {"NAS", "\\\\nas"},
                               {"Network share…", "__velmora_unc_prompt__"}};
    std::vector<ShareRow> list_network_share_rows() override { return rows; }
    core::Result<std::vector<ShareRow>> enumerate_server_shares(const std::string& path) override {
        asked.push_back(path);
        if (path != "\\\\nas") return core::fail("NetShareEnum failed with status 53");
        return std::vector<ShareRow>{{"Music", "\\\\nas\\Music"}, {"Backup", "\\\\nas\\Backup"}};
    }
};

void touch(const fs::path& p) {
    std::ofstream(p) << "x";
}

std::vector<std::string> names(const std::vector<FolderRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.name + (r.has_music ? "*" : ""));
    return out;
}

// Order matters here: root is computed from env, and shares is declared before the browser that
// uses it, so it is destroyed later.
struct FolderBrowser : ::testing::Test {
    velmora::test::TempEnv env;
    fs::path root = env.root() / "tree";
    Shares shares;
    std::optional<DirectoryBrowser> browser;
    void SetUp() override {
        fs::create_directories(root / "home");
        fs::create_directories(root / "mnt" / "disk");
        // The stream is a temporary that closes at the end of this statement, so the table is
        // complete before the browser is built. It holds the root disk, a cifs share mounted as
        // user guest and an nfs export; mnt/disk is left out and is just a folder.
        std::ofstream(root / "mountinfo")
            << "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
            << "41 1 0:37 / " << (root / "mnt" / "share").string() << " rw - cifs //guest@nas/Music rw\n"
            << "42 1 0:38 / " << (root / "mnt" / "nfs").string() << " rw - nfs4 server:/export rw\n";
        fs::create_directories(root / "mnt" / "share" / "Albums" / "One");
        touch(root / "mnt" / "share" / "Albums" / "One" / "01.flac");
        // The mounted share is one of the network rows.
        shares.rows.insert(shares.rows.begin() + 1,
                           ShareRow{"share → //nas/Music (Network)", (root / "mnt" / "share").string()});
        // The media folder is never created, so the top level also has to cope with a missing root
        // and gets no rows from it.
        browser.emplace(shares, DirectoryBrowseSettings{.mountinfo = root / "mountinfo",
                                                        .home = root / "home",
                                                        .user = "ann",
                                                        .media_root = root / "media",
                                                        .mnt_root = root / "mnt"});
    }
};

TEST_F(FolderBrowser, SubFoldersSortedByLowerCasedNameAndMarkedByTheirFirstEntries) {
    const auto lib = root / "lib";
    // Byte order would put "alpha" after "Zeta", so the expected list shows that case is ignored.
    // ".cache" must not appear, and the empty folder "Live.flac" is listed without a mark because
    // its own name does not count.
    for (const auto* d : {"Zeta", "alpha", "Beta", ".cache", "Live.flac", "Only files", "Late", "Empty"})
        fs::create_directories(lib / d);
    // The upper-case extension must still count as audio.
    touch(lib / "Zeta" / "Track.MP3");
    touch(lib / "song.flac");                            // files are not listed
    fs::create_directories(lib / "Beta" / "Live.flac");  // names decide, not types
    touch(lib / "Only files" / "notes.txt");
    // The only audio file of "Late" comes after its first 500 entries in
    // listing order (the file system's own order: names are tried until one lands there).
    for (int i = 0; i < 599; ++i) touch(lib / "Late" / fmt::format("a{:03}.txt", i));
    // Creates one audio file at a time and counts the entries listed before it. Below 500 the file
    // is removed and another name tried, so exactly one remains. With 599 text files its position
    // can be 0 to 599, and from 500 on it lies outside the entries examined.
    for (int k = 0;; ++k) {
        const auto audio = lib / "Late" / fmt::format("k{}.flac", k);
        touch(audio);
        std::size_t at = 0;
        for (const auto& e : fs::directory_iterator(lib / "Late")) {
            if (e.path() == audio) break;
            ++at;
        }
        if (at >= 500) break;
        fs::remove(audio);
    }
    fs::create_directory_symlink(lib / "alpha", lib / "link-to-alpha");  // the same folder twice

    // The spaces around the path have to be trimmed for the folder to be found.
    auto rows = browser->list_directory("  " + lib.string() + "  ");
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(names(*rows), (std::vector<std::string>{"alpha", "Beta*", "Empty", "Late", "Live.flac",
                                                      "Only files", "Zeta*"}));
    const auto& alpha = (*rows)[0];
    EXPECT_EQ(alpha.path, (lib / "alpha").string());
    EXPECT_TRUE(alpha.is_dir);
    ASSERT_TRUE(alpha.modified);
    // Expected in milliseconds since the Unix epoch. The file clock may count from another epoch,
    // hence the conversion through to_sys.
    const auto mtime = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::file_clock::to_sys(fs::last_write_time(lib / "alpha")).time_since_epoch());
    EXPECT_EQ(*alpha.modified, static_cast<std::uint64_t>(mtime.count()));

    auto files_only = browser->list_directory((lib / "Only files").string());
    ASSERT_TRUE(files_only);
    EXPECT_TRUE(files_only->empty());
}

TEST_F(FolderBrowser, TheTopLevelListsDrivesThenTheNetworkRows) {
    // An empty path and "volumes" with either kind of slash, one or two of them, in any case, all
    // mean the top level.
    for (const std::string top : {"", "/Volumes", "//VOLUMES", "\\volumes"}) {
        auto rows = browser->list_directory(top);
        ASSERT_TRUE(rows) << top;
        std::vector<std::string> paths;
        for (const auto& r : *rows) {
            paths.push_back(r.path);
            EXPECT_FALSE(r.has_music);
            EXPECT_FALSE(r.modified);
        }
        // A mounted share the network rows name is listed there only.
        EXPECT_EQ(paths, (std::vector<std::string>{
                             "/", (root / "home").string(), (root / "mnt" / "disk").string(),
                             (root / "mnt" / "nfs").string(), "__velmora_section_network_shares__",
                             (root / "mnt" / "share").string(), "__velmora_rescan_network__", "\\\\nas",
                             "__velmora_unc_prompt__"}))
            << top;
    }
}

TEST_F(FolderBrowser, AServerRootListsItsSharesAndAShareIsReadThroughItsMount) {
    auto shares_of = browser->list_directory("\\\\nas");
    ASSERT_TRUE(shares_of);
    ASSERT_EQ(shares_of->size(), 2u);
    EXPECT_EQ((*shares_of)[0], (FolderRow{"Music", "\\\\nas\\Music", true, false, std::nullopt}));
    auto refused = browser->list_directory("//other/");
    // The message from the share source is passed on unchanged. Forward slashes and the trailing
    // one do not stop "//other/" from being taken as a server root.
    EXPECT_EQ(refused.error().message, "NetShareEnum failed with status 53");
    EXPECT_EQ(shares.asked, (std::vector<std::string>{"\\\\nas", "//other/"}));

    // Matches the mount table's //guest@nas/Music although the case differs and the table names a
    // user. The rest, Albums, is read below the mount point, so the rows carry local paths.
    auto inside = browser->list_directory("\\\\NAS\\Music\\Albums");
    ASSERT_TRUE(inside) << inside.error().message;
    EXPECT_EQ(names(*inside), std::vector<std::string>{"One*"});
    EXPECT_EQ((*inside)[0].path, (root / "mnt" / "share" / "Albums" / "One").string());
    // The server offers Backup, but the mount table has no entry for it, so there is no folder to
    // read.
    auto unmounted = browser->list_directory("//nas/Backup");
    EXPECT_FALSE(unmounted);
}

TEST_F(FolderBrowser, SentinelsAndUnreadablePathsAreRefused) {
    // The first one has spaces around it, so trimming has to come before the comparison. The last
    // is a section name that the fixture's own rows do not contain.
    for (const std::string s : {" __velmora_unc_prompt__ ", "__velmora_rescan_network__",
                                "__velmora_smb_discovering__", "__velmora_section_discovered__"}) {
        auto r = browser->list_directory(s);
        ASSERT_FALSE(r) << s;
        EXPECT_EQ(r.error().message, "UNC prompt sentinel reached list_directory — frontend bug");
    }
    touch(root / "plain.txt");
    auto file = browser->list_directory((root / "plain.txt").string());
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message, "Not a directory: " + (root / "plain.txt").string());
    EXPECT_FALSE(browser->list_directory((root / "missing").string()));
}

}  // namespace
}  // namespace velmora::library
