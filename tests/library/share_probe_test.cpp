// Reachability of library sources: the mount table read exactly, the names
// that may reach a program's arguments, the health key of sources on one
// share, the real file-system probe and the server's echo on loopback.
#include "library/sources/share_probe.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "support/temp_env.hpp"

namespace fs = std::filesystem;

namespace velmora::library {
namespace {

using namespace std::chrono_literals;

// Builds a table in the layout of /proc/self/mountinfo: the mount point is the fifth field, and
// the file-system type and device follow the lone "-". The "shared:N" field stands on some lines
// and is absent on others, so a reader has to find the "-" and cannot count columns from the left.
fs::path write_mountinfo(const fs::path& dir) {
    const auto p = dir / "mountinfo";
    // The stream is a temporary that closes at the end of this statement, so the table is complete
    // on disk before the path is returned. In the "\\040" pieces the file receives a backslash and
    // 040, which is how the kernel writes a space in a path.
    std::ofstream(p) << "1 0 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                     << "36 1 0:32 / /media/music2 rw,relatime shared:2 - cifs //nas/Other rw,vers=3.0\n"
                     << "37 1 0:33 / /media/music rw,relatime shared:3 - cifs //guest@nas/Music rw,vers=3.0\n"
                     << "38 1 0:34 / /mnt/nfs rw,relatime - nfs4 server:/export rw\n"
                     << "39 1 0:35 / /mnt/with\\040space rw - smb3 //srv/share\\040x/sub rw\n"
                     << "40 1 0:36 / /mnt/odd rw - cifs nodevice rw\n";
    return p;
}

TEST(ShareProbe, TheMountTableIsMatchedOnTheWholeMountPoint) {
    velmora::test::TempEnv env;
    const auto info = write_mountinfo(env.root());
    // Besides whole-name matching, the rows fix how a device is split: "//guest@nas/Music" loses
    // its user part, smb3 counts like cifs, and "//srv/share\040x/sub" is unescaped and keeps
    // everything after the server as the share name.
    const std::vector<std::pair<std::string, std::optional<ShareName>>> cases{
        // The /media/music2 line comes first and is not taken for /media/music.
        {"/media/music", ShareName{"nas", "Music"}},
        {"/media/music2", ShareName{"nas", "Other"}},
        {"/media", std::nullopt},
        {"/mnt/nfs", std::nullopt},  // not an SMB mount
        {"/mnt/with space", ShareName{"srv", "share x/sub"}},
        {"/mnt/odd", std::nullopt},  // a device part without "/"
    };
    for (const auto& [point, want] : cases) EXPECT_EQ(mount_table_lookup(point, info), want) << point;

    // The answer is the deepest mount that holds the path, cut at a folder boundary. "/" and
    // "/media/music" both hold the first path and the longer one wins. "/media/music2x/a" starts
    // with the letters of "/media/music2" but goes on with "x" rather than "/", so just "/" is
    // left.
    EXPECT_EQ(mount_point_for_path("/media/music/Albums/x.flac", info), fs::path("/media/music"));
    EXPECT_EQ(mount_point_for_path("/media/music2x/a", info), fs::path("/"));
    EXPECT_EQ(mount_point_for_path("/mnt/with space/a", info), fs::path("/mnt/with space"));
}

TEST(ShareProbe, OnlyPlainNamesMayReachAProgramsArguments) {
    // A name that starts with "-" would be read as an option by the program it is passed to, so it
    // is refused even when the rest is plain. Dots, colons and "%" have to pass, because IPv4 and
    // scoped IPv6 addresses are accepted as servers.
    for (const auto& [name, ok] : std::vector<std::pair<std::string, bool>>{{"nas", true},
                                                                            {"nas.local", true},
                                                                            {"192.0.2.7", true},
                                                                            {"fe80::1%eth0", true},
                                                                            {"-c9", false},
                                                                            {"nas;reboot", false},
                                                                            {"nas host", false},
                                                                            {"user@nas", false},
                                                                            {"", false}})
        EXPECT_EQ(valid_server_name(name), ok) << name;
    // Share names are looser than server names: an inner space and "$" are fine. A slash, a line
    // break, a leading "-" and the empty name are still refused.
    for (const auto& [name, ok] : std::vector<std::pair<std::string, bool>>{{"Music", true},
                                                                            {"My Music$", true},
                                                                            {"a/b", false},
                                                                            {"-o", false},
                                                                            {"x\ny", false},
                                                                            {"", false}})
        EXPECT_EQ(valid_share_name(name), ok) << name;
}

TEST(ShareProbe, SourcesOnOneShareShareTheirHealthKey) {
    // Only the path, server and share differ between the cases; the id and label are the same for
    // each, so a key that differs cannot come from them.
    auto src = [](std::string path, std::optional<std::string> server = {},
                  std::optional<std::string> share = {}) {
        return MonitoredSource{"id", fs::path(path), "L", std::move(server), std::move(share)};
    };
    // Backslash paths, slash paths and a mounted folder with a stored server and share all reduce
    // to one key of server and share. The folder below the share (rock, jazz) is dropped, which
    // lets one answer serve each source on it.
    EXPECT_EQ(source_health_key(src("\\\\nas\\music\\rock")), "unc:nas\\music");
    EXPECT_EQ(source_health_key(src("//nas/music/jazz")), "unc:nas\\music");
    EXPECT_EQ(source_health_key(src("/media/music/jazz", "nas", "music")), "unc:nas\\music");
    // A server without a share is not enough for a share key, so the source falls back to its own
    // path.
    EXPECT_EQ(source_health_key(src("/srv/music", "nas")), "/srv/music");
    EXPECT_TRUE(is_share_source(src("//nas/music")));
    EXPECT_TRUE(is_share_source(src("/media/music", "nas", "music")));
    EXPECT_FALSE(is_share_source(src("/srv/music")));
}

TEST(ShareProbe, TheProbeOpensAFoldersListingAndNothingElse) {
    velmora::test::TempEnv env;
    const auto dir = env.root() / "music";
    fs::create_directories(dir);
    std::ofstream(env.root() / "file.txt") << "x";
    // The probe returns an error code, so false means that the folder opened. The access check
    // further down has the opposite sense: there true means that it opened.
    EXPECT_FALSE(probe_source_path(dir));
    EXPECT_EQ(probe_source_path(env.root() / "missing"), std::errc::no_such_file_or_directory);
    EXPECT_EQ(probe_source_path(env.root() / "file.txt"), std::errc::not_a_directory);
    // With ProbeOp::Metadata a plain file is accepted, while the default operation just above
    // fails on the same file because it has no listing to open.
    EXPECT_FALSE(probe_source_path(env.root() / "file.txt", ProbeOp::Metadata));

    core::HelperThreads probes{"probe-test", core::HelperLimits{}};
    EXPECT_TRUE(scan_access_check(probes, dir.string(), 5s));
    EXPECT_FALSE(scan_access_check(probes, (env.root() / "missing").string(), 5s));
    EXPECT_FALSE(scan_access_check(probes, (env.root() / "file.txt").string(), 5s));
    auto bounded = run_bounded_probe(probes, env.root() / "missing", 5s);
    // Answered says that the probe came back within its limit, not that the path is good; the
    // result itself is in error. Callers have to look at both.
    EXPECT_EQ(bounded.end, BoundedProbe::End::Answered);
    EXPECT_EQ(bounded.error, std::errc::no_such_file_or_directory);
}

TEST(ShareProbe, TheServerIsAskedOnlyWhenItHasAPlainName) {
    velmora::test::TempEnv env;
    const auto dir = env.root() / "share";
    fs::create_directories(dir);
    // The real ping, behind a script that notes what it was given.
    const auto asked = env.root() / "asked.log";
    const auto script = env.root() / "ping.sh";
    // "$*" puts all arguments of one call on one line and ">>" keeps the earlier calls, so the log
    // has a line per call. exec replaces the shell, which makes the exit status of ping the exit
    // status of the script.
    std::ofstream(script) << "#!/bin/sh\necho \"$*\" >> '" << asked.string() << "'\nexec ping \"$@\"\n";
    // A file made through ofstream has no execute permission, and without this the script could
    // not be started.
    fs::permissions(script, fs::perms::owner_all);
    ShareProbeSettings settings;
    // The server name is added after these arguments, which is why the log is expected to end in
    // 127.0.0.1.
    settings.ping_argv = {script.string(), "-c", "1", "-W", "1"};
    core::Runtime rt("probe-rt", 1, 1);
    core::HelperThreads probes{"probe-test", core::HelperLimits{}};
    auto ping = [&](MonitoredSource s) {
        // Waiting on the future makes the four calls run one after another and keeps the source
        // and settings alive until the coroutine has finished.
        return boost::asio::co_spawn(rt.io(), ping_smb_host(probes, s, settings), boost::asio::use_future)
            .get();
    };
    // Loopback answers the echo request.
    auto up = ping({"a", dir, "A", "127.0.0.1", "music"});
    EXPECT_TRUE(up.ping_ok);
    EXPECT_TRUE(up.fs_ok);
    // An option-like name is never handed to ping.
    auto odd = ping({"b", dir, "B", "-f", "music"});
    EXPECT_FALSE(odd.ping_ok);
    // The two answers are independent: a refused server name fails the ping, yet the folder is
    // still probed and found.
    EXPECT_TRUE(odd.fs_ok);
    // A share path without a server cannot be asked; its path does not open here.
    auto unnamed = ping({"c", "//nas/music", "C", std::nullopt, std::nullopt});
    EXPECT_FALSE(unnamed.ping_ok);
    EXPECT_FALSE(unnamed.fs_ok);
    // A local folder needs no server.
    auto local = ping({"d", env.root() / "gone", "D", std::nullopt, std::nullopt});
    // ping_ok is true here although no program ran, so for a local source it says nothing about
    // the folder; fs_ok alone shows that it is gone.
    EXPECT_TRUE(local.ping_ok);
    EXPECT_FALSE(local.fs_ok);
    std::ifstream in(asked);
    std::stringstream text;
    text << in.rdbuf();
    // Four sources were checked and a single line was logged, so the other three were settled
    // without starting the program.
    EXPECT_EQ(text.str(), "-c 1 -W 1 127.0.0.1\n");
}

}  // namespace
}  // namespace velmora::library
