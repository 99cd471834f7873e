// A catalog whose disk has no free byte, or whose folder is on a read-only
// file system, through the page's commands on a real small file system: a
// catalog on the current schema serves its albums and refuses edits and
// scans naming the cause (an album re-read too, which is no upgrade
// pending); one with an upgrade pending is not served, and its edits and
// scans are refused with the cause.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "app/library_rig.hpp"
#include "engine/db/sqlite.hpp"
#include "support/audio_fixtures.hpp"
#include "support/eventually.hpp"
#include "support/full_disk.hpp"
#include "support/temp_env.hpp"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// NoSpace fills the mounted file system; ReadOnly remounts it without write access.
enum class Unwritable { NoSpace, ReadOnly };

struct Case {
    const char* name;
    Unwritable how;
    bool upgrade_pending;
    // Words of the cause the answers name.
    const char* cause;
};

// Writes two tracks, 01 and 02, of 0.2 s each. Album "One" gets the artist "One Band", so two
// calls with different names make two separate albums. Each file is dated an hour back, so none
// looks just written to the scan.
void make_album(const fs::path& dir, const std::string& album) {
    for (int t = 1; t <= 2; ++t) {
        velmora::test::AudioSpec spec;
        spec.seconds = 0.2;
        spec.tags = {{"title", fmt::format("T{}", t)},
                     {"artist", album + " Band"},
                     {"album", album},
                     {"track", std::to_string(t)}};
        auto file = velmora::test::make_audio(dir, fmt::format("{:02}", t), spec);
        fs::last_write_time(file, fs::file_time_type::clock::now() - 1h);
    }
}

// Gives one string to search whether the command failed or succeeded. A refused scan may come back
// as ok with the refusal inside its value, and the dump lets the cause be found there too.
std::string text_of(const commands::Answer& a) {
    return a.ok ? a.value.dump() : a.text();
}

TEST(IntegrationUnwritableCatalog, ACurrentCatalogServesReadsAndEveryRefusalNamesTheCause) {
    // Skips rather than fails, since an ordinary user cannot mount anything.
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    // The search for the cause is case-sensitive, and the two full-disk cases expect different
    // words: "no space left" on a current schema, but the system's own "No space left on device"
    // with an upgrade pending.
    const Case cases[] = {
        {"no space", Unwritable::NoSpace, false, "no space left"},
        {"read-only folder", Unwritable::ReadOnly, false, "cannot be written"},
        {"no space, upgrade pending", Unwritable::NoSpace, true, "No space left on device"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        velmora::test::TempEnv env;
        const auto disk = env.support();
        // Mounted before either rig boots, so everything the program keeps in its support folder
        // lands on the small file system. Mounting later would hide what was already there.
        ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64m"), 0) << std::strerror(errno);
        // Declared after `env`, so it is destroyed first and the folder is unmounted before the
        // environment goes, also when an ASSERT returns early. MNT_DETACH takes the mount out of
        // the tree even while files on it are still open.
        struct Unmount {
            fs::path at;
            ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
        } unmount{disk};
        // canonical needs an existing path, so it resolves the home folder and Music is appended
        // afterwards.
        const auto music = fs::canonical(env.home()) / "Music";
        make_album(music / "One", "One");
        make_album(music / "Two", "Two");
        const core::Json sources = {{"sources", {{{"id", "s1"}, {"path", music.string()}}}}};
        std::string id;
        fs::path catalog;
        {
            // This first program builds the catalog while the disk is still writable. It has to be
            // gone before the next steps: the catalog is edited behind its back, and a read-only
            // remount fails with EBUSY while a file is open for writing.
            test::DesktopLibraryRig rig(env);
            ASSERT_NO_FATAL_FAILURE(rig.boot());
            auto scan = rig.call("local_library_scan_sources", sources);
            ASSERT_TRUE(scan.ok && scan.value["success"] == true) << text_of(scan);
            auto albums = rig.call("local_library_get_albums", core::Json{{"params", {{"limit", 10}}}});
            ASSERT_TRUE(albums.ok) << albums.text();
            ASSERT_EQ(albums.value["albums"].size(), 2u) << albums.text();
            // The id is used against the second program below, so it also has to survive a
            // restart.
            id = albums.value["albums"][0]["id"].get<std::string>();
            catalog = rig.library.engine().catalog_db_path();
        }
        if (c.upgrade_pending) {
            auto db = engine::db::Database::open(catalog.string(), SQLITE_OPEN_READWRITE);
            ASSERT_TRUE(db);
            // Deleting the newest migration record makes the schema look one step behind: with
            // versions 1 to n recorded, n - 1 becomes the highest. The tables keep their shape.
            // The checkpoint moves the deletion from the write-ahead log into the database file
            // and empties the log, so no later checkpoint is needed to bring it there.
            ASSERT_TRUE(db->execute_batch(
                "DELETE FROM schema_migrations WHERE version = (SELECT MAX(version) FROM schema_migrations);"
                "PRAGMA wal_checkpoint(TRUNCATE);"));
        }
        // Comes after all preparation, because nothing more can be written to this file system
        // from here on.
        if (c.how == Unwritable::NoSpace)
            ASSERT_NO_FATAL_FAILURE(velmora::test::fill_file_system(disk));
        else
            ASSERT_EQ(::mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
                << std::strerror(errno);

        test::DesktopLibraryRig rig(env);
        // Booting must succeed although the disk already refuses writes; the refusals are expected
        // from the commands.
        ASSERT_NO_FATAL_FAILURE(rig.boot());
        // All five answers are gathered before the first check, so every case goes through the
        // same calls in the same order.
        auto albums = rig.call("local_library_get_albums", core::Json{{"params", {{"limit", 10}}}});
        auto album = rig.call("local_library_get_album", core::Json{{"id", id}});
        auto edit = rig.call("local_library_update_album", core::Json{{"id", id}, {"title", "Renamed"}});
        auto reread = rig.call("local_library_reread_album", core::Json{{"id", id}});
        auto scan = rig.call("local_library_scan_sources", sources);
        EXPECT_FALSE(reread.ok) << text_of(reread);
        EXPECT_NE(text_of(reread).find(c.cause), std::string::npos) << text_of(reread);
        // Only a current schema is held to this; with an upgrade really pending the answer may say
        // so.
        if (!c.upgrade_pending) {
            EXPECT_EQ(text_of(reread).find("upgrade pending"), std::string::npos) << text_of(reread);
        }
        if (c.upgrade_pending) {
            // An old schema is not served as the live catalog.
            EXPECT_TRUE(!albums.ok || albums.value.value("provisional", false)) << text_of(albums);
            EXPECT_FALSE(album.ok) << text_of(album);
            EXPECT_NE(text_of(album).find(c.cause), std::string::npos) << text_of(album);
            EXPECT_FALSE(edit.ok) << text_of(edit);
            EXPECT_NE(text_of(edit).find(c.cause), std::string::npos) << text_of(edit);
        } else {
            ASSERT_TRUE(albums.ok) << albums.text();
            EXPECT_EQ(albums.value["albums"].size(), 2u) << albums.text();
            // An answer without the flag counts as not provisional.
            EXPECT_NE(albums.value.value("provisional", false), true) << albums.text();
            ASSERT_TRUE(album.ok) << album.text();
            EXPECT_EQ(album.value["album"]["id"], id);
            EXPECT_FALSE(edit.ok) << text_of(edit);
            EXPECT_NE(text_of(edit).find(c.cause), std::string::npos) << text_of(edit);
            // The health command itself succeeds; the trouble shows in its status, with the cause
            // in its message.
            auto health = rig.call("local_library_get_health_status", core::Json::object());
            ASSERT_TRUE(health.ok) << health.text();
            EXPECT_EQ(health.value["status"], "degraded") << health.value.dump();
            EXPECT_NE(health.value.value("message", "").find(c.cause), std::string::npos)
                << health.value.dump();
        }
        // Two forms of refusal are accepted: an error, or an ok answer whose "success" is false or
        // absent. The value is read only when the answer is ok.
        EXPECT_FALSE(scan.ok && scan.value.value("success", false)) << text_of(scan);
        EXPECT_NE(text_of(scan).find(c.cause), std::string::npos) << text_of(scan);
    }
}

}  // namespace
}  // namespace velmora::app
