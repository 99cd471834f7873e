// The background service on a catalog whose disk has no free byte: it
// serves the catalog routes from the catalog it opens read-only, as the
// desktop program serves the page's reads.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/json.hpp"
#include "core/state_file.hpp"
#include "engine/db/sqlite.hpp"
#include "service_rig.hpp"
#include "support/audio_fixtures.hpp"
#include "support/eventually.hpp"
#include "support/full_disk.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Adds the newline that ends a request, so callers pass the bare command. A missing or unparsable
// reply comes back as a JSON string, which never equals the object a test expects, so the failed
// comparison prints the cause.
core::Json ask_json(const std::string& line) {
    auto reply = test::ask_socket(test::service_socket_path(), line + "\n");
    return reply ? core::parse_json(*reply).value_or(core::Json("unparsable: " + *reply))
                 : core::Json("no reply");
}

// Gives -1 when the catalog cannot be opened or has no albums table yet, so a caller can poll
// while the service is still creating the file. Opening read-only keeps the poll from creating the
// catalog itself.
std::int64_t catalog_albums(const fs::path& catalog) {
    auto db = engine::db::Database::open(catalog.string(), SQLITE_OPEN_READONLY);
    if (!db) return -1;
    auto n = db->query_int("SELECT COUNT(*) FROM albums");
    return n ? *n : -1;
}

// Runs the service twice on one small disk: the first run fills the catalog while there is room,
// then the disk is filled, and the second run has to answer from what the first one left.
TEST(IntegrationServiceFullDisk, TheCatalogRoutesServeReadsFromACatalogWhoseDiskIsFull) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    test::ServiceEnv s;
    const fs::path music = s.env.root() / "music";
    for (int i = 1; i <= 2; ++i)
        test::make_audio(music / "Album", "t" + std::to_string(i),
                         test::AudioSpec{.seconds = 0.2,
                                         .tags = {{"title", "Song " + std::to_string(i)},
                                                  {"artist", "The Band"},
                                                  {"album", "Full Disk"},
                                                  {"track", std::to_string(i)}}});
    const core::Json sources{
        {"sources", {{{"id", "src-1"}, {"path", music.string()}, {"label", "Music"}, {"status", "online"}}}}};
    fs::create_directories(s.env.support());
    ASSERT_TRUE(core::write_file_atomic(s.env.support() / "library_sources.json", sources.dump()));
    // Only the catalog's folder is on the small disk: the log goes on.
    const fs::path disk = s.env.support() / "local-core";
    fs::create_directories(disk);
    ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=32m"), 0) << std::strerror(errno);
    // Locals are destroyed in reverse order, so the mount goes after the service declared below it
    // and before the environment that owns the folder. MNT_DETACH lets this work even when a
    // failed ASSERT leaves files open there.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{disk};
    const fs::path catalog = disk / "velmora-local.sqlite";
    {
        test::ServiceProcess svc;
        // Both tracks carry the album "Full Disk", so the finished walk shows one album, not two.
        ASSERT_TRUE(test::eventually([&] { return catalog_albums(catalog) == 1; })) << svc.own_log();
        EXPECT_EQ(ask_json("prepare_shutdown"), (core::Json{{"draining", true}, {"ok", true}}));
        ASSERT_EQ(svc.wait_exit(), 0);
    }
    // Filled only after the first service has exited, so the catalog is complete and nothing else
    // is writing to the disk meanwhile.
    ASSERT_NO_FATAL_FAILURE(velmora::test::fill_file_system(disk));

    const auto token_file = s.env.root() / "token";
    ::setenv("VELMORA_TEST_TOKEN_FILE", token_file.c_str(), 1);
    test::ServiceProcess svc;
    ::unsetenv("VELMORA_TEST_TOKEN_FILE");
    ASSERT_TRUE(test::eventually([&] { return svc.proxy_port() != 0; })) << svc.own_log();
    ASSERT_TRUE(svc.log_shows("[local-core] service catalog degraded (read-only)")) << svc.own_log();
    std::string last;
    const auto albums = test::wait_listed_albums(svc.proxy_port(), token_file, 1, last);
    EXPECT_FALSE(albums.is_null()) << last << "\n" << svc.own_log();
    // A failed EXPECT does not leave the test, so the null case is kept away from the indexing and
    // the shutdown below still runs.
    if (!albums.is_null()) {
        EXPECT_EQ(albums["albums"][0].value("title", ""), "Full Disk");
    }
    EXPECT_EQ(ask_json("prepare_shutdown"), (core::Json{{"draining", true}, {"ok", true}}));
    EXPECT_EQ(svc.wait_exit(), 0);
}

}  // namespace
}  // namespace velmora
