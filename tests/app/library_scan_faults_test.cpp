// The page's scan command where sources and disks misbehave, on real audio
// files: a source removed and added back as its scan starts is whole after
// it; two sources that reach the same files through a bind mount list them
// once; a catalog disk that fills during the walk is named by health; a
// folder of audio the scan does not read is named by the log and health.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "app/library_files.hpp"
#include "app/library_rig.hpp"
#include "support/audio_fixtures.hpp"
#include "support/captured_log.hpp"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
using test::Files;
using test::rows_under;

core::Json sources_of(std::initializer_list<std::pair<const char*, fs::path>> list) {
    core::Json out = core::Json::array();
    for (const auto& [id, path] : list) out.push_back({{"id", id}, {"path", path.string()}});
    return core::Json{{"sources", out}};
}

core::Json health(test::DesktopLibraryRig& rig) {
    auto h = rig.call("local_library_get_health_status", core::Json::object());
    return h.ok ? core::Json(h.value) : core::Json();
}

// The health's message; empty while it has none.
std::string health_message(test::DesktopLibraryRig& rig) {
    const auto h = health(rig);
    return h.contains("message") && h["message"].is_string() ? h["message"].get<std::string>()
                                                             : std::string();
}

// `albums` folders of `tracks` copies of one short FLAC each under `root`.
void copies(const Files& music, int albums, int tracks) {
    for (int a = 0; a < albums; ++a) {
        const auto dir = fmt::format("Album {}", a);
        music.flac(dir, "t0", {{"title", "Song"}, {"artist", fmt::format("Band {}", a)}, {"album", dir}});
        for (int t = 1; t < tracks; ++t)
            fs::copy_file(music.root / dir / "t0.flac", music.root / dir / fmt::format("t{}.flac", t));
    }
    music.settle();
}

// A source removed and added back while its scan runs is walked again by
// that scan, however early the removal lands: as the command is accepted
// (before the run reads the sources file, before the walk writes a row) or
// while the source is walked. Once the scan answers it is whole, round
// after round.
TEST(IntegrationLibraryScanFaults, ASourceRemovedAndAddedBackDuringItsScanIsWholeAfterIt) {
    constexpr int kAlbums = 3, kTracks = 100;
    struct When {
        const char* name;
        std::function<bool(test::DesktopLibraryRig&, const fs::path&)> reached;
    };
    const When whens[] = {
        {"as the command is accepted",
         [](test::DesktopLibraryRig& rig, const fs::path&) {
             return rig.library.scan().scan_command_in_flight();
         }},
        {"while the source is walked",
         [](test::DesktopLibraryRig& rig, const fs::path& root) {
             return rows_under(rig, root, "files") > 0;
         }},
    };
    for (const auto& when : whens)
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(fmt::format("{}, round {}", when.name, round));
            velmora::test::TempEnv env;
            test::DesktopLibraryRig rig(env);
            ASSERT_NO_FATAL_FAILURE(rig.boot());
            const Files back{fs::canonical(env.home()) / "Back"}, other{fs::canonical(env.home()) / "Other"};
            copies(back, kAlbums, kTracks);
            // Walked after it: the scan is still under way once the source is listed again.
            copies(other, kAlbums, 2 * kTracks);
            ASSERT_TRUE(rig.library.sources().write_sources_json(
                {{.id = "back", .path = back.root.string(), .label = "Back"},
                 {.id = "other", .path = other.root.string(), .label = "Other"}},
                false));
            auto scan = std::async(std::launch::async, [&] {
                return rig.call("local_library_scan_sources",
                                sources_of({{"back", back.root}, {"other", other.root}}));
            });
            ASSERT_TRUE(velmora::test::eventually([&] { return when.reached(rig, back.root); },
                                                  std::chrono::seconds(120)));
            auto removed = rig.call("local_library_remove_source", core::Json{{"id", "back"}});
            ASSERT_TRUE(removed.ok) << removed.text();
            auto added = rig.call("local_library_add_source",
                                  core::Json{{"input", {{"path", back.root.string()}, {"id", "back"}}}});
            ASSERT_TRUE(added.ok) << added.text();
            auto scanned = scan.get();
            ASSERT_TRUE(scanned.ok) << scanned.text();
            EXPECT_EQ(rows_under(rig, back.root, "files"), kAlbums * kTracks);
            EXPECT_EQ(rows_under(rig, back.root, "tracks"), kAlbums * kTracks);
            EXPECT_EQ(rows_under(rig, other.root, "tracks"), 2 * kAlbums * kTracks);
            auto stats = rig.call("local_library_get_stats", core::Json::object());
            ASSERT_TRUE(stats.ok) << stats.text();
            EXPECT_EQ(stats.value["tracks"], 3 * kAlbums * kTracks);
        }
}

// Two sources, one a bind mount of the other's folder: one scan of both
// lists every album once, with its own tracks only. Runs in a child in a
// mount namespace of its own, so that the mount is nobody else's.
TEST(IntegrationLibraryScanFaults, TwoSourcesThatReachTheSameFilesByABindMountListThemOnce) {
    velmora::test::TempEnv env;
    const Files music{fs::canonical(env.home()) / "Music"};
    for (int t = 1; t <= 3; ++t)
        music.flac("Album", fmt::format("t{}", t),
                   {{"title", fmt::format("Song {}", t)},
                    {"artist", "Band"},
                    {"album", "Bound"},
                    {"album_artist", "Band"},
                    {"track", std::to_string(t)}});
    music.settle();
    const auto bound = fs::canonical(env.home()) / "Bound";
    fs::create_directories(bound);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        // 77: the namespace or the mount is not permitted here.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(music.root.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) != 0)
            ::_exit(77);
        test::DesktopLibraryRig rig(env);
        rig.boot();
        auto scan = rig.call("local_library_scan_sources", sources_of({{"m", music.root}, {"b", bound}}));
        auto listed = rig.call("local_library_get_albums", core::Json{{"params", {{"limit", 10}}}});
        int code = 0;
        if (!scan.ok || !listed.ok || listed.value["albums"].size() != 1u) {
            std::fprintf(stderr, "scan: %s\nalbums: %s\n",
                         scan.ok ? scan.value.dump().c_str() : scan.text().c_str(),
                         listed.ok ? listed.value.dump().c_str() : listed.text().c_str());
            code = 1;
        } else {
            auto album =
                rig.call("local_library_get_album", core::Json{{"id", listed.value["albums"][0]["id"]}});
            if (!album.ok || album.value["tracks"].size() != 3u) {
                std::fprintf(stderr, "album: %s\n",
                             album.ok ? album.value.dump().c_str() : album.text().c_str());
                code = 2;
            }
        }
        std::fflush(stderr);
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the scan's child ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "a private mount namespace with a bind mount is not permitted";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not one album tile; 2: the album's tracks not its own three";
}

// The catalog takes no more pages once the walk has recorded some of the
// files: the scan is no success, and health is degraded and names the full
// disk and how many files were stored.
TEST(IntegrationLibraryScanFaults, ADiskThatFillsDuringTheWalkIsNamedByHealth) {
    velmora::test::TempEnv env;
    test::DesktopLibraryRig rig(env);
    ASSERT_NO_FATAL_FAILURE(rig.boot());
    const Files music{fs::canonical(env.home()) / "Music"};
    constexpr int kAlbums = 20, kTracks = 200;
    copies(music, kAlbums, kTracks);
    auto scan = std::async(std::launch::async, [&] {
        return rig.call("local_library_scan_sources", sources_of({{"s1", music.root}}));
    });
    ASSERT_TRUE(velmora::test::eventually(
        [&] {
            auto engine = rig.library.engine().local_core().ensure_local_core();
            if (!engine) return false;
            auto conn = (*engine)->library().write_conn();
            auto walked = conn->query_int("SELECT COUNT(*) FROM files", {});
            if (!walked || *walked < 200) return false;
            auto pages = conn->query_int("PRAGMA page_count", {});
            return pages && conn->query_int(fmt::format("PRAGMA max_page_count = {}", *pages), {});
        },
        std::chrono::seconds(120)));
    auto full = scan.get();
    const std::string answer = full.ok ? full.value.dump() : full.text();
    EXPECT_FALSE(full.ok && full.value.value("success", false)) << answer;
    EXPECT_NE(answer.find("disk full"), std::string::npos) << answer;
    ASSERT_LT(rows_under(rig, music.root, "files"), kAlbums * kTracks) << "the catalog never filled";
    EXPECT_TRUE(velmora::test::eventually(
        [&] {
            return health(rig)["status"] == "degraded" &&
                   health_message(rig).find("disk full") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << health(rig).dump();
    const auto message = health_message(rig);
    EXPECT_NE(message.find(fmt::format("{} file(s) stored", rows_under(rig, music.root, "tracks"))),
              std::string::npos)
        << message;
}

// A folder of WavPack files only, beside a FLAC album: the scan reads the
// album, and its log and the library health say how many files it left out.
TEST(IntegrationLibraryScanFaults, AFolderOfAudioTheScanDoesNotReadIsCountedInTheLogAndHealth) {
    velmora::test::TempEnv env;
    test::DesktopLibraryRig rig(env);
    ASSERT_NO_FATAL_FAILURE(rig.boot());
    const Files music{fs::canonical(env.home()) / "Music"};
    music.band_album("Read", true);
    fs::create_directories(music.root / "Packed");
    for (int t = 1; t <= 3; ++t) {
        const auto wav = velmora::test::make_audio(
            env.root(), fmt::format("w{}", t),
            velmora::test::AudioSpec{.format = velmora::test::AudioFormat::Wav, .seconds = 0.2});
        ASSERT_TRUE(velmora::test::run_tool({"wavpack", "-q", "-y", wav.string(), "-o",
                                             (music.root / "Packed" / fmt::format("t{}.wv", t)).string()})
                        .ok());
    }
    // A WavPack file among FLAC files is no folder the scan left out.
    fs::copy_file(music.root / "Packed" / "t1.wv", music.root / "Read" / "extra.wv");
    music.settle();
    const auto log_before = velmora::test::captured_text_log().size();
    auto scan = rig.call("local_library_scan_sources", sources_of({{"s1", music.root}}));
    ASSERT_TRUE(scan.ok) << scan.text();
    EXPECT_EQ(scan.value["success"], true) << scan.value.dump();
    const std::string text = "3 audio file(s) left out in 1 folder(s): the scan does not read their format";
    EXPECT_NE(velmora::test::captured_text_log().substr(log_before).find(text), std::string::npos);
    EXPECT_TRUE(velmora::test::eventually([&] { return health_message(rig).find(text) != std::string::npos; },
                                          std::chrono::seconds(60)))
        << health(rig).dump();
    EXPECT_EQ(health(rig)["status"], "ok") << health(rig).dump();
}

}  // namespace
}  // namespace velmora::app
