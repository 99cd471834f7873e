// Mounted network shares as the folder picker offers them, from a mount
// table and a GVfs folder the test writes.
#include "platform/shares/mapped_drives.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/captured_log.hpp"
#include "support/temp_env.hpp"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

// Lists network shares from a mount table and a GVfs folder that the test writes itself. The table
// covers each way a row can be taken or passed over, and one of its rows leads to the GVfs folder,
// whose SMB entries become shares of their own. Later calls separate a table without shares, which
// is a success with an empty list, from a table that cannot be read, which is an error.
TEST(MappedDrives, NetworkSharesAreListedInTheMappedRowForm) {
    test::TempEnv tmp;
    const fs::path gvfs = tmp.root() / "gvfs";
    fs::create_directories(gvfs / "smb-share:server=nas,share=music,user=ann");
    fs::create_directories(gvfs / "smb-share:server=nas,share=audio");
    fs::create_directories(gvfs / "sftp:host=box");
    const fs::path table = tmp.root() / "mountinfo";
    // The temporary stream closes at the end of the statement, so the table is complete before it
    // is read. In it "\040" stands for a space, giving "/mnt/nas music". The cifs row without
    // leading slashes, the sshfs row and the garbage line are passed over.
    std::ofstream(table)
        << "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        << "40 22 0:40 / /mnt/nas\\040music rw,relatime shared:2 - cifs //nas/music rw,vers=3.1.1\n"
        << "41 22 0:41 / /mnt/odd rw - cifs nas-music rw\n"
        << "42 22 0:42 / /mnt/export/ rw - nfs4 nas:/export/flac rw\n"
        << "43 22 0:43 / /mnt/sshfs rw - fuse.sshfs box:/music rw\n"
        << "44 22 0:44 / " << gvfs.string() << " rw,nosuid - fuse.gvfsd-fuse gvfsd-fuse rw\n"
        << "garbage line\n";
    const auto from = test::captured_text_log().size();
    auto drives = list_mapped_drives(table);
    ASSERT_TRUE(drives) << drives.error().text();
    struct Row {
        std::string label, remote, path;
    };
    // Table rows come first, then GVfs entries sorted by name, so audio precedes music although it
    // was created later. The label drops the trailing slash of "/mnt/export/" while the path keeps
    // it, and the user part never reaches the remote name.
    std::vector<Row> want{
        {"/mnt/nas music \u2192 //nas/music (Network)", "//nas/music", "/mnt/nas music"},
        {"/mnt/export \u2192 nas:/export/flac (Network)", "nas:/export/flac", "/mnt/export/"},
        {(gvfs / "smb-share:server=nas,share=audio").string() + " \u2192 //nas/audio (Network)",
         "//nas/audio", (gvfs / "smb-share:server=nas,share=audio").string()},
        {(gvfs / "smb-share:server=nas,share=music,user=ann").string() + " \u2192 //nas/music (Network)",
         "//nas/music", (gvfs / "smb-share:server=nas,share=music,user=ann").string()}};
    ASSERT_EQ(drives->size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ((*drives)[i].label, want[i].label);
        EXPECT_EQ((*drives)[i].remote, want[i].remote);
        EXPECT_EQ((*drives)[i].path, want[i].path);
        EXPECT_EQ((*drives)[i].kind, "mapped");
    }
    EXPECT_NE(test::captured_text_log().find("mount table found 4 connected network share(s) in ", from),
              std::string::npos);

    std::ofstream(table, std::ios::trunc) << "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n";
    auto none = list_mapped_drives(table);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    auto missing = list_mapped_drives(tmp.root() / "absent");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text().starts_with("cannot read "));
}

}  // namespace
}  // namespace velmora::platform
