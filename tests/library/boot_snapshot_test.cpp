// The catalog boot snapshot: capture from a real catalog, the file form and
// its loading, the state's conditions and the answers built from it, and a
// fresh process answering the album grid before the catalog is opened.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "catalog_fixture.hpp"
#include "core/runtime.hpp"
#include "library/assembly/read_commands.hpp"
#include "library/read/boot_snapshot.hpp"
#include "library/read/read_governance.hpp"
#include "support/text_files.hpp"

namespace velmora::library::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using velmora::test::read_text;

// Ties one snapshot state and one snapshot file to a real catalog. A capture goes through all
// three: it reads the catalog, writes the file beside the database and fills the state, so tests
// that need an untouched state build their own.
struct Snapshots : ::testing::Test {
    TestCatalog cat;
    core::Clock clock;
    BootSnapshotState state;
    std::optional<BootCatalogSnapshot> file;
    void SetUp() override {
        // A fixed time makes the captured text exact: 1767225600 seconds is midnight UTC on
        // 2026-01-01, and the 250 ms show up as ".250". It is set before the clock is handed to
        // the snapshot file.
        clock.now = [] { return core::SystemTime(std::chrono::seconds(1'767'225'600) + 250ms); };
        file.emplace(state, *cat.connector, cat.scan, cat.db_path, clock);
    }
    core::Result<CatalogBootSnapshot> capture() {
        auto db = cat.read();
        return file->capture_boot_catalog_snapshot(db);
    }
};

// 501 albums by two artists: "Zed" (sort name "Aaa") sorts first.
constexpr const char* kManyAlbums = R"SQL(
INSERT INTO folders(id, path, label, created_at, updated_at) VALUES (1, '/m', 'm', 'T', 'T');
INSERT INTO artists(id, name, sort_name, created_at, updated_at) VALUES (1, 'Zed', 'Aaa', 'T', 'T'), (2, 'Bob', 'Bob', 'T', 'T');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 501)
INSERT INTO albums(id, title, sort_title, album_artist_id, year, track_count, identity_key, cover_art_thumb_hash,
                   created_at, updated_at)
SELECT i, printf('T%03d', i), printf('t%03d', i), CASE WHEN i <= 3 THEN 1 ELSE 2 END, CASE WHEN i = 1 THEN NULL ELSE 2000 END, 1,
       'k' || i, CASE i WHEN 1 THEN ' ' || char(9) WHEN 2 THEN '0000000000000001' WHEN 3 THEN ' abc ' ELSE NULL END,
       'T', 'T' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 501)
INSERT INTO files(id, folder_id, absolute_path, relative_path, file_name, extension, size_bytes, modified_at)
SELECT i, 1, '/m/' || i || '.flac', i || '.flac', i || '.flac', 'flac', 1, 'T' FROM n;
INSERT INTO tracks(id, file_id, title, sort_title, album_id) SELECT id, id, 't', 't', id FROM files;
INSERT INTO stable_ids(stable_id, entity_type, row_id, fingerprint, created_at) VALUES ('local:album:one', 'album', 1, 'f1', 0);
)SQL";

// The seed has one album more than the tile limit. Albums 1 to 3 belong to Zed and carry the odd
// cover hashes (blank, placeholder key, padded text); the other 498 belong to Bob and have none.
// Only album 1 has a stable id.
TEST_F(Snapshots, CaptureKeepsTheFirstFiveHundredTilesInDisplayOrderAndWritesTheFile) {
    // With no albums the capture fails before anything is written, so an empty catalog leaves no
    // snapshot file behind.
    EXPECT_EQ(capture().error().message, "snapshot write skipped — zero albums");
    EXPECT_FALSE(fs::exists(file->path()));

    cat.exec(kManyAlbums);
    // Without the version row the capture falls back to version 1 instead of failing.
    cat.exec("DELETE FROM library_meta WHERE key = 'catalog_version'");
    auto snap = capture();
    ASSERT_TRUE(snap) << snap.error().message;
    EXPECT_EQ(file->path(), cat.db_path.parent_path() / "catalog_boot_snapshot.json");
    // The count covers the whole catalog and the tiles stop at 500, so album_count must not be
    // derived from the length of the tile list.
    EXPECT_EQ(snap->album_count, 501u);
    ASSERT_EQ(snap->albums.size(), 500u);
    EXPECT_EQ(snap->catalog_version, 1);
    EXPECT_EQ(snap->captured_at, "2026-01-01T00:00:00.250+00:00");
    EXPECT_FALSE(snap->last_scan_complete_at);
    // Zed's three albums (sort name "Aaa") first, then Bob's by title.
    const auto& t = snap->albums;
    // A stable id is used where the catalog has one; album 2 has none and gets "album:" plus its
    // row id.
    EXPECT_EQ(t[0].id, "local:album:one");
    EXPECT_EQ(t[0].year, std::nullopt);
    EXPECT_TRUE(t[0].placeholder);  // white space only
    EXPECT_FALSE(t[0].cover_art_thumb_hash);
    EXPECT_EQ(t[1].id, "album:2");
    EXPECT_TRUE(t[1].placeholder);                  // the placeholder-done key
    EXPECT_EQ(t[2].cover_art_thumb_hash, " abc ");  // kept as stored
    EXPECT_FALSE(t[2].placeholder);
    EXPECT_EQ(t[3].title, "T004");
    EXPECT_EQ(t[3].artist_name, "Bob");
    // Three tiles of Zed are followed by 497 of Bob, T004 to T500. T501 is the one album cut off.
    EXPECT_EQ(t[499].title, "T500");

    const std::string text = read_text(file->path());
    EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"captured_at\""));
    EXPECT_TRUE(text.ends_with("]\n}")) << text.substr(text.size() - 20);
    // An unset scan time is left out of the file altogether and not written as null.
    EXPECT_EQ(text.find("last_scan_complete_at"), std::string::npos);
    // The capture also puts counts into the state. They are taken from the whole catalog, hence
    // 501 and not the 500 tiles kept.
    EXPECT_EQ(state.held_snapshot_counts(), (SnapshotCounts{501, 2, 501, 501, 2}));

    // The scan-complete write stamps the last scan and captures again.
    file->record_scan_complete_snapshot();
    // Parsed back from disk and not taken from the state, so this also shows that the written text
    // can be read again.
    auto after = CatalogBootSnapshot::from_text(read_text(file->path()));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->last_scan_complete_at, "2026-01-01T00:00:00.250+00:00");
}

TEST_F(Snapshots, CatalogVersionTextsThatAreNotPlainIntegersGiveOne) {
    cat.exec(kManyAlbums);
    struct Case {
        const char* value;
        std::int64_t version;
    };
    // A sign is accepted, but trailing letters, an empty text and a leading space are not. The
    // last value is beyond the largest 64-bit signed integer, 9223372036854775807, and gives 1 as
    // well instead of being clamped.
    for (auto c : {Case{"12", 12}, Case{"+7", 7}, Case{"-3", -3}, Case{"12a", 1}, Case{"", 1}, Case{" 5", 1},
                   Case{"99999999999999999999", 1}}) {
        // The upsert works whether or not the row exists already, so the cases can follow one
        // another on the same catalog.
        cat.exec(std::string("INSERT INTO library_meta(key, value) VALUES ('catalog_version', '") + c.value +
                 "') ON CONFLICT(key) DO UPDATE SET value = excluded.value");
        auto snap = capture();
        ASSERT_TRUE(snap) << snap.error().message;
        EXPECT_EQ(snap->catalog_version, c.version) << c.value;
    }
}

TEST_F(Snapshots, LoadInstallsOnlyASupportedSnapshotWithTiles) {
    EXPECT_FALSE(file->load_boot_catalog_snapshot());  // no file
    struct Case {
        const char* text;
        bool installed;
    };
    const std::string tile = R"({"id":"a","title":"T","artist_name":"A"})";
    // In order: text that is no JSON, a version other than 1, an empty tile list, and a repeated
    // key, which is refused even though both values agree. The last case has an unknown key,
    // "extra", and is still installed.
    for (auto c :
         {Case{"{not json", false},
          Case{R"({"version":2,"captured_at":"x","album_count":1,"catalog_version":1,"albums":[)"
               R"({"id":"a","title":"T","artist_name":"A"}]})",
               false},
          Case{R"({"version":1,"captured_at":"x","album_count":0,"catalog_version":1,"albums":[]})", false},
          Case{R"({"version":1,"version":1,"captured_at":"x","album_count":1,"catalog_version":1,"albums":[)"
               R"({"id":"a","title":"T","artist_name":"A"}]})",
               false},
          Case{R"({"version":1,"captured_at":"x","album_count":1,"catalog_version":4,"extra":0,"albums":[)"
               R"({"id":"a","title":"T","artist_name":"A"}]})",
               true}}) {
        // A new state for each case keeps an installed snapshot from showing through in the next
        // one.
        BootSnapshotState fresh;
        BootCatalogSnapshot loader(fresh, *cat.connector, cat.scan, cat.db_path, clock);
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the loader opens the same path.
        std::ofstream(loader.path(), std::ios::binary | std::ios::trunc) << c.text;
        EXPECT_EQ(loader.load_boot_catalog_snapshot(), c.installed) << c.text;
        EXPECT_EQ(fresh.boot_snapshot_has_tiles(), c.installed) << c.text;
        EXPECT_EQ(fresh.provisional_snapshot_active(), c.installed) << c.text;
        if (c.installed) {
            auto s = fresh.boot_snapshot_clone();
            // The tile text has no placeholder key and the snapshot no scan time; both may be
            // missing and read as false and unset.
            EXPECT_FALSE(s->albums[0].placeholder);
            EXPECT_FALSE(s->last_scan_complete_at);
            // Loading sets no counts: the snapshot's album count stands in.
            EXPECT_EQ(fresh.held_snapshot_counts(), (SnapshotCounts{1, 0, 0, 1, 0}));
        }
    }
}

// Builds a snapshot in memory, with no catalog behind it. The album count is given apart from the
// number of tiles, so a test can tell which of the two an answer reports. Tile 0 has neither year
// nor cover hash and so shows how missing values are written.
CatalogBootSnapshot tiles(int n, std::uint64_t album_count) {
    CatalogBootSnapshot s;
    s.captured_at = "2026-01-01T00:00:00+00:00";
    s.album_count = album_count;
    s.catalog_version = 10;
    for (int i = 0; i < n; ++i)
        s.albums.push_back(SnapshotAlbumTile::captured(
            "album:" + std::to_string(i), "T", "A", i == 0 ? std::nullopt : std::optional<std::int64_t>(2000),
            i == 0 ? std::nullopt : std::optional<std::string>("k")));
    return s;
}

TEST_F(Snapshots, ProvisionalAndHeldAnswersPageTheTiles) {
    state.install_loaded(tiles(500, 1234));
    struct Case {
        std::optional<std::int64_t> offset, limit;
        std::size_t items;
    };
    // From 500 tiles, offset 480 leaves 20 although 50 are asked for, and offset 500 is just past
    // the end and gives an empty page, not an error. A limit of 0 is raised to 1, and no limit
    // means 200.
    for (auto c : {Case{480, 50, 20}, Case{500, 50, 0}, Case{std::nullopt, 0, 1},
                   Case{std::nullopt, std::nullopt, 200}}) {
        auto a = state.provisional_albums_answer(ListParams{.limit = c.limit, .offset = c.offset});
        EXPECT_EQ(a["albums"].size(), c.items);
        // The same page is given under two keys, which have to stay equal.
        EXPECT_EQ(a["items"], a["albums"]);
        // The total is the snapshot's album count, 1234, and neither the page size nor the 500
        // tiles that can be paged through.
        EXPECT_EQ(a["total"], 1234);
        EXPECT_EQ(a["total_count"], 1234);
    }
    auto first = state.provisional_albums_answer(std::nullopt);
    // Compared as text, so key order and explicit nulls are fixed too: a missing year or hash
    // stays in the tile as null, unlike the unset scan time in the file.
    EXPECT_EQ(
        core::dump_compact(first["albums"][0]),
        R"({"album_key":"album:0","artist_name":"A","cover_art_thumb_hash":null,"id":"album:0",)"
        R"("placeholder":true,"provisional":true,"title":"T","version_count":1,"versions":[],"year":null})");
    // The two long lists are taken out so that the remaining fields can be compared as one text.
    first.erase("albums");
    first.erase("items");
    EXPECT_EQ(core::dump_compact(first),
              R"({"catalog_live":false,"provisional":true,"snapshot_album_count":1234,)"
              R"("snapshot_captured_at":"2026-01-01T00:00:00+00:00","snapshot_stale":false,"total":1234,)"
              R"("total_count":1234,"updating":true,"version":10})");

    // Held answers page the same tiles but are marked as held, not provisional. The catalog was
    // never marked live in this test, so catalog_live follows from the kind of answer: true here,
    // false in the held stats and cover answers below.
    auto held = state.held_albums_answer(ListParams{.limit = 1, .offset = 1});
    EXPECT_EQ(held["albums"][0]["provisional"], false);
    EXPECT_EQ(held["albums"][0]["held_during_scan"], true);
    EXPECT_EQ(held["held_during_scan"], true);
    EXPECT_EQ(held["catalog_live"], true);

    // No counts came with the installed snapshot, so the album figures use its album count of 1234
    // while artists and tracks stay 0.
    EXPECT_EQ(
        core::dump_compact(state.held_stats_answer()),
        R"({"albums":1234,"albums_all":1234,"artists":0,"artists_all":0,"by_format":[],"catalog_live":false,)"
        R"("formats":{},"held_during_scan":true,"provisional":false,"snapshot_album_count":1234,)"
        R"("snapshot_captured_at":"2026-01-01T00:00:00+00:00","success":true,"total":0,"total_albums":1234,)"
        R"("total_tracks":0,"tracks":0,"updating":true,"version":10})");
    EXPECT_EQ(core::dump_compact(state.held_version_answer()),
              R"({"held_during_scan":true,"updating":true,"version":10})");
    // Without counts the covers are not worked out from the tiles: tile 0 has no hash, yet
    // with_cover equals the total.
    EXPECT_EQ(
        core::dump_compact(state.held_cover_stats_answer()),
        R"({"catalog_live":false,"held_during_scan":true,"total":1234,"updating":true,"with_cover":1234,)"
        R"("without_cover":0})");
}

TEST_F(Snapshots, ConditionsGateAndLiveMarking) {
    EXPECT_FALSE(state.boot_snapshot_has_tiles() || state.provisional_snapshot_active() ||
                 state.held_snapshot_in_use(cat.scan));
    EXPECT_FALSE(state.provisional_catalog_gate("open album detail"));  // nothing to refuse in favour of

    core::Json no_snapshot = core::Json::object();
    // With no snapshot there is nothing to compare version 12 with, so the answer is not stale and
    // carries no capture time.
    state.attach_snapshot_meta(no_snapshot, 12, cat.scan);
    EXPECT_FALSE(no_snapshot.contains("snapshot_captured_at"));
    EXPECT_EQ(no_snapshot["snapshot_stale"], false);

    // These tiles carry catalog version 10, which the live versions further down are compared
    // with.
    state.install_loaded(tiles(3, 3));
    EXPECT_TRUE(state.provisional_snapshot_active());
    // The action name passed in is placed in the message as it is, so callers have to word it to
    // fit that sentence.
    EXPECT_EQ(
        *state.provisional_catalog_gate("open album detail"),
        R"({"catalog_live":false,"code":"provisional_catalog_action_blocked","message":"Library is still )"
        R"(updating — open album detail is unavailable until the live catalog is ready","provisional":true})");
    cat.scan.blocks = true;
    EXPECT_FALSE(state.held_snapshot_in_use(cat.scan));  // not live yet
    state.mark_catalog_live();
    // Marking the catalog live a second time must change nothing.
    state.mark_catalog_live();
    EXPECT_FALSE(state.provisional_snapshot_active());
    EXPECT_TRUE(state.held_snapshot_in_use(cat.scan));
    EXPECT_FALSE(state.provisional_catalog_gate("play track"));  // live: also during a scan
    cat.scan.blocks = false;
    // The held snapshot needs both a live catalog and a blocking scan, and it goes out of use as
    // soon as the scan ends.
    EXPECT_FALSE(state.held_snapshot_in_use(cat.scan));

    struct Case {
        std::int64_t live_version;
        bool scan, stale, updating;
    };
    // The answer is stale when the live version has moved on from the snapshot's 10, as 12 has. It
    // is updating when it is stale or a scan is blocking, so the third row is updating without
    // being stale.
    for (auto c : {Case{12, false, true, true}, Case{10, false, false, false}, Case{10, true, false, true}}) {
        cat.scan.blocks = c.scan;
        // The answer starts out as provisional to show that the flag is overwritten and not just
        // added when absent.
        core::Json answer{{"albums", core::Json::array()}, {"provisional", true}};
        state.attach_snapshot_meta(answer, c.live_version, cat.scan);
        EXPECT_EQ(answer["snapshot_stale"], c.stale) << c.live_version;
        EXPECT_EQ(answer["updating"], c.updating) << c.live_version;
        EXPECT_EQ(answer["provisional"], false);
        EXPECT_EQ(answer["catalog_live"], true);
        EXPECT_EQ(answer["snapshot_captured_at"], "2026-01-01T00:00:00+00:00");
    }
    // Anything but a JSON object is left as it was, since there are no keys to attach to.
    core::Json not_object = core::Json::array({1});
    state.attach_snapshot_meta(not_object, 99, cat.scan);
    EXPECT_EQ(not_object, core::Json::array({1}));
}

TEST_F(Snapshots, TimesShowTheFewestFractionDigits) {
    using core::SystemTime;
    const auto base = SystemTime(std::chrono::seconds(1'767'225'600));
    // Fractions grow in groups of three digits: none for whole seconds, then milliseconds,
    // microseconds or nanoseconds, whichever is the shortest that loses nothing. So 120 ms is
    // ".120", not ".12", and 1500 us needs six digits.
    EXPECT_EQ(snapshot_time_text(base), "2026-01-01T00:00:00+00:00");
    EXPECT_EQ(snapshot_time_text(base + 120ms), "2026-01-01T00:00:00.120+00:00");
    EXPECT_EQ(snapshot_time_text(base + 1500us), "2026-01-01T00:00:00.001500+00:00");
    EXPECT_EQ(snapshot_time_text(base + 7ns), "2026-01-01T00:00:00.000000007+00:00");
}

TEST_F(Snapshots, AnExitDuringABlockingScanWritesNothing) {
    cat.exec(kManyAlbums);
    cat.scan.blocks = true;
    // The blocked exit comes first, because a file left by the successful one would hide whether
    // this call wrote anything.
    file->write_boot_catalog_snapshot_on_exit("app_exit");
    EXPECT_FALSE(fs::exists(file->path()));
    cat.scan.blocks = false;
    file->write_boot_catalog_snapshot_on_exit("main_window_close");
    EXPECT_TRUE(fs::exists(file->path()));
}

// During the boot warm-up with no snapshot held, a track asked for (to play
// it) is answered busy before the catalog is touched; an album's detail
// goes on to the catalog (here refused: a rebuild is pending).
TEST_F(Snapshots, DuringTheWarmUpWithoutASnapshotATrackIsAnsweredBusyBeforeTheCatalogIsTouched) {
    // The engine reports itself as initialised here, so a refusal cannot come from an unopened
    // engine but has to come from the warm-up phase.
    struct Ready : CatalogReadiness {
        fs::path path;
        fs::path catalog_db_path() override { return path; }
        bool engine_initialised() override { return true; }
    } readiness;
    readiness.path = cat.db_path;
    BootSnapshotState process_state;
    ReadGovernance gov(cat.scan, readiness, process_state);
    gov.set_boot_machinery_phase(BootMachineryPhase::Running);
    // Makes catalog access fail with its own error, so the error that comes back tells how far a
    // command got: the busy answer means it stopped earlier, library_rebuilding means it reached
    // the catalog.
    cat.gate.rebuild = true;
    core::Runtime rt{"warmup-rt", 1, 2};
    LibraryReadCommands commands(rt, *cat.catalog, gov, readiness);
    auto track = commands.get_track("1");
    ASSERT_FALSE(track);
    EXPECT_EQ(track.error(), gov.library_busy_answer());
    auto album = commands.get_album("local:album:one");
    ASSERT_FALSE(album);
    EXPECT_EQ(album.error().message, R"({"code":"library_rebuilding","message":"Rebuilding library"})");
}

// A fresh process during the boot warm-up: the engine has not opened the
// catalog (its file is gone even), yet the album grid comes from the
// snapshot; detail commands are refused.
TEST_F(Snapshots, AFreshProcessAnswersTheGridFromTheSnapshotBeforeTheCatalogOpens) {
    cat.exec(kManyAlbums);
    ASSERT_TRUE(capture());
    struct NotReady : CatalogReadiness {
        fs::path path;
        fs::path catalog_db_path() override { return path; }
        bool engine_initialised() override { return false; }
    } readiness;
    // The folder does not exist, so an answer that needed the database at this path could not
    // succeed.
    readiness.path = cat.env.root() / "nowhere" / "velmora-local.sqlite";
    // Kept apart from the fixture's state, which the capture above has already filled. What this
    // one knows can only have come from the file.
    BootSnapshotState process_state;
    ReadGovernance gov(cat.scan, readiness, process_state);
    // Given the fixture's database path and not the one in readiness, because the snapshot file is
    // looked up beside the database and the capture wrote it there.
    BootCatalogSnapshot boot(process_state, *cat.connector, cat.scan, cat.db_path, clock);
    gov.set_boot_machinery_phase(BootMachineryPhase::Running);
    ASSERT_TRUE(boot.load_boot_catalog_snapshot());
    cat.gate.rebuild = true;  // any catalog access would be refused

    core::Runtime rt{"boot-rt", 1, 2};
    LibraryReadCommands commands(rt, *cat.catalog, gov, readiness);
    // The command is a coroutine: it runs on the runtime's io context while the test thread blocks
    // in get() until the result or an exception arrives.
    auto grid =
        boost::asio::co_spawn(rt.io(), commands.get_albums(ListParams{.limit = 2}), boost::asio::use_future)
            .get();
    ASSERT_TRUE(grid) << grid.error().message;
    EXPECT_EQ((*grid)["provisional"], true);
    EXPECT_EQ((*grid)["albums"].size(), 2u);
    EXPECT_EQ((*grid)["albums"][0]["id"], "local:album:one");
    EXPECT_EQ((*grid)["total"], 501);
    // Both read pool counters still at zero show that the grid was answered without going through
    // the pool.
    EXPECT_EQ(gov.read_pool_counters(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));

    // The refusal is the provisional one and not library_rebuilding, so the gate is asked before
    // the catalog is touched.
    auto album = commands.get_album("local:album:one");
    ASSERT_FALSE(album);
    EXPECT_EQ(
        album.error().message,
        R"({"catalog_live":false,"code":"provisional_catalog_action_blocked","message":"Library is still )"
        R"(updating — open album detail is unavailable until the live catalog is ready","provisional":true})");
    // With a snapshot loaded a track gets the provisional refusal, where the warm-up without one
    // gives the busy answer.
    auto track = commands.get_track("1");
    ASSERT_FALSE(track);
    EXPECT_EQ(
        track.error().message,
        R"({"catalog_live":false,"code":"provisional_catalog_action_blocked","message":"Library is still )"
        R"(updating — play track is unavailable until the live catalog is ready","provisional":true})");

    // Live, and a scan holds the catalog: the heavy reads come from the snapshot.
    process_state.mark_catalog_live();
    gov.set_boot_machinery_phase(BootMachineryPhase::GateOpen);
    // The rebuild flag set earlier still stands, so the reads that follow could not succeed by
    // falling through to the catalog.
    cat.scan.blocks = true;
    auto held =
        boost::asio::co_spawn(rt.io(), commands.get_albums(std::nullopt), boost::asio::use_future).get();
    ASSERT_TRUE(held) << held.error().message;
    EXPECT_EQ((*held)["held_during_scan"], true);
    EXPECT_EQ((*held)["albums"].size(), 200u);
    auto stats = boost::asio::co_spawn(rt.io(), commands.get_stats(), boost::asio::use_future).get();
    ASSERT_TRUE(stats) << stats.error().message;
    // Compared with what the state itself builds, which shows that the commands pass the held
    // answers on unchanged.
    EXPECT_EQ(*stats, process_state.held_stats_answer());
    EXPECT_EQ(commands.get_version(), process_state.held_version_answer());
    EXPECT_EQ(commands.get_cover_stats(), process_state.held_cover_stats_answer());
}

}  // namespace
}  // namespace velmora::library::test
