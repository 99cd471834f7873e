// The quiet-open pass against a real engine and catalog over real folders:
// the first-install walk of an empty catalog, the digest pass that walks only
// the first changed source, and what stops it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "catalog_fixture.hpp"
#include "core/runtime.hpp"
#include "engine/scanner/io_helpers.hpp"
#include "library/catalog/bounded_writer.hpp"
#include "library/scan/quiet_open.hpp"
#include "library/scan/scan_storage_stall.hpp"
#include "library_fixtures.hpp"
#include "source_fixtures.hpp"
#include "support/captured_log.hpp"

namespace velmora::library::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives the quiet-open coroutine to its end over folders and catalog rows built for each test,
// then judges it by the walks it requested, the phase it settled in and the text it logged. A Rig
// owns all the parts, with fake sources, scan state, scanner and after-scan work placed around a
// real catalog and runtime. A test fills the source list and sets any blocking state first, then
// calls run(), and reads results only after it returns. Log sizes taken before a run keep the
// output of earlier tests out of its checks.
struct RecordingAfterScan final : AfterScanWork {
    int owner_checks = 0;
    std::vector<bool> backfills;
    void enrichment_worker_owner_check() override { ++owner_checks; }
    void thumb_backfill_task(bool flag) override { backfills.push_back(flag); }
};

// Declaration order matters here. The coverage object is built from the store, scan, backoffs and
// scanner, so they stand above it. Destruction runs in reverse, so rt goes first, while the
// objects its coroutines use still exist.
struct Rig {
    CoreRig core;
    MemorySourcesStore store;
    FakeScan scan;
    SessionBackoffRegistry backoffs;
    HeldScanner scanner;
    CatalogWriter writer;
    RecordingAfterScan after;
    SourceCoverage coverage{SourceCoverage::Collaborators{store, core.write_path, scan, backoffs, scanner}};
    QuietOpen quiet;
    core::Runtime rt{"quiet-rt", 1, 2};
    Rig() : quiet(rt, QuietOpen::Collaborators{coverage, core.core, writer, after}) {}

    const engine::db::LocalLibrary& lib() {
        auto e = core.core.ensure_local_core();
        EXPECT_TRUE(e) << (e ? "" : e.error().message);
        return (*e)->library();
    }
    // A source folder with one file, indexed in the catalog as one album,
    // its freshness recorded as after a scan.
    LibrarySourceEntry indexed(const std::string& id, int n) {
        const auto dir = core.env.root() / id;
        fs::create_directories(dir);
        std::ofstream(dir / "1.flac") << "not really audio";
        auto folder = lib().add_folder(dir, std::nullopt);
        // This helper returns a value, so it can only use EXPECT: a failed ASSERT returns without
        // one and would not compile here.
        EXPECT_TRUE(folder);
        auto db = core.write_path.open_catalog_write_connection();
        EXPECT_TRUE(db) << db.error().message;
        const auto path = (dir / "1.flac").string();
        struct stat sb {};
        EXPECT_EQ(::stat(path.c_str(), &sb), 0);
        // The one number n becomes the id of the file, the album and the track, so each call on
        // the same catalog needs its own n. Size and modification time come from stat() on the
        // file just written, which makes the row agree with the disk.
        EXPECT_TRUE(db->execute(
            "INSERT INTO files(id, folder_id, absolute_path, relative_path, file_name, extension, "
            "size_bytes, modified_at) VALUES (?1, ?2, ?3, '1.flac', '1.flac', 'flac', ?4, ?5)",
            {std::int64_t{n}, folder->id, path, static_cast<std::int64_t>(sb.st_size),
             engine::scanner::file_time_text(sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec)}));
        EXPECT_TRUE(
            db->execute("INSERT INTO albums(id, title, sort_title, identity_key, created_at, updated_at) "
                        "VALUES (?1, ?2, ?2, ?2, 'T', 'T')",
                        {std::int64_t{n}, id}));
        EXPECT_TRUE(
            db->execute("INSERT INTO tracks(id, file_id, title, sort_title, album_id) VALUES (?1, ?1, 't', "
                        "'t', ?1)",
                        {std::int64_t{n}}));
        EXPECT_TRUE(
            db->execute("INSERT INTO scan_runs(folder_id, started_at, status) VALUES (?1, 'T', 'complete')",
                        {folder->id}));
        // Freshness is committed last, when the folder, its file row and a completed scan run are
        // already in the catalog. This is the state the digest pass later compares the folder
        // with, so a source returned from here counts as unchanged until touch() is called.
        auto committed = engine::scanner::commit_freshness_after_scan(lib(), core.io, folder->id, dir);
        EXPECT_TRUE(committed) << (committed ? "" : committed.error().text());
        return source(id, dir.string());
    }
    void touch(const LibrarySourceEntry& s) {
        // Moves the modification time of the source folder itself, not of the file in it. The
        // file's catalog row therefore still matches, and the jump of 100 seconds is too large to
        // be lost in coarse file system timestamps.
        const auto t = fs::last_write_time(s.path);
        fs::last_write_time(s.path, t + 100s);
    }
    // Blocks the test thread until the coroutine has finished on the runtime's own thread. The
    // future also rethrows an exception that escapes the pass, so it fails the test instead of
    // vanishing.
    void run() { boost::asio::co_spawn(rt.io(), quiet.quiet_open_task(), boost::asio::use_future).get(); }
    // The destructor body runs before any member is destroyed, so a walk still held by the scanner
    // is let go before rt is torn down.
    ~Rig() { scanner.release->count_down(); }
};

TEST(IntegrationQuietOpen, DigestPassWalksOnlyTheFirstChangedSource) {
    Rig rig;
    rig.store.list = {rig.indexed("a", 1), rig.indexed("b", 2), rig.indexed("c", 3)};
    rig.touch(rig.store.list[1]);
    // Both b and c now differ from their recorded freshness. With b first in the list, c shows
    // whether the pass stops after the first change: it must be neither walked nor logged nor
    // given a verdict.
    rig.touch(rig.store.list[2]);
    const auto diag_before = velmora::test::captured_diagnostic_log().size();
    const auto before = velmora::test::captured_text_log().size();

    rig.run();

    // The outer list has one entry per scan request and the inner one holds its id=path pairs, so
    // this demands a single request with b alone in it.
    EXPECT_EQ(rig.scanner.calls, (std::vector<std::vector<std::string>>{{"b=" + rig.store.list[1].path}}));
    EXPECT_EQ(rig.quiet.quiet_open_phase(), QuietOpenPhase::SettledChanged);
    const auto log = velmora::test::captured_text_log().substr(before);
    EXPECT_NE(log.find("[quiet-open] digest check — 3 covered source(s)"), std::string::npos) << log;
    EXPECT_NE(log.find("[quiet-open] source a unchanged — zero rewalk"), std::string::npos);
    EXPECT_NE(log.find("[quiet-open] source b digest changed — scheduling verification walk"),
              std::string::npos);
    EXPECT_EQ(log.find("[freshness] source c"), std::string::npos);
    const auto diag = velmora::test::captured_diagnostic_log().substr(diag_before);
    EXPECT_NE(diag.find(R"("data":{"path":")" + rig.store.list[0].path +
                        R"(","source_id":"a","verdict":"unchanged"})"),
              std::string::npos)
        << diag;
    EXPECT_NE(diag.find(R"("data":{"unchanged":false},"level":"info","msg":"quiet_open_settled")"),
              std::string::npos);
    EXPECT_EQ(diag.find(R"("source_id":"c")"), std::string::npos);

    // The touch refreshed the last-verified mark of the unchanged source only.
    auto verified = rig.quiet.collect_last_verified();
    ASSERT_TRUE(verified) << verified.error().message;
    ASSERT_EQ(verified->size(), 3u);  // every indexed source has a mark
    EXPECT_EQ((*verified)[0].first, "a");

    // After a successful scan command: the thumbnail backfill starts only
    // once the pass (or a scan) settled as changed.
    rig.quiet.run_after_scan_hooks();
    // After this the pass no longer counts as changed, so the second hook call repeats the owner
    // check but starts no backfill. That gives two checks and one backfill entry.
    rig.quiet.emit_quiet_open_unchanged();
    rig.quiet.run_after_scan_hooks();
    EXPECT_EQ(rig.after.owner_checks, 2);
    EXPECT_EQ(rig.after.backfills, std::vector<bool>{false});
}

// Each case touches its source, which would be walked if nothing held the pass back, as the test
// above shows for b. An empty call list is therefore due to the one condition the case sets.
TEST(IntegrationQuietOpen, NothingIsWalkedWhileAScanOrResetHoldsOrTheSourceIsBackedOff) {
    struct Case {
        const char* name;
        bool scan_active, reset_parked, backoff;
        const char* line;
    };
    for (const auto& c : std::vector<Case>{
             {"scan active", true, false, false, nullptr},
             {"catalog reset", false, true, false, "[quiet-open] stopping — catalog reset priority active"},
             {"changed source backed off", false, false, true, nullptr},
         }) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.store.list = {rig.indexed("a", 1)};
        rig.touch(rig.store.list[0]);
        rig.scan.in_flight = c.scan_active;
        rig.writer.set_catalog_reset_parked(c.reset_parked);
        // Stalls are recorded until the registry reports the backoff, so the test does not depend
        // on how many that takes. The limit of 10 ends the loop if it never comes, and the loop is
        // skipped when the case wants no backoff.
        for (int i = 0; c.backoff && i < 10 && !rig.backoffs.session_backoff_active("a"); ++i)
            rig.backoffs.record_storage_stall("a", rig.store.list[0].path);
        const auto before = velmora::test::captured_text_log().size();
        const auto diag_before = velmora::test::captured_diagnostic_log().size();
        rig.run();
        EXPECT_TRUE(rig.scanner.calls.empty());
        // A pass that was held back settles as unchanged even though the folder did change, and no
        // verdict is logged for the source.
        EXPECT_EQ(rig.quiet.quiet_open_phase(), QuietOpenPhase::SettledUnchanged);
        if (c.line) {
            EXPECT_NE(velmora::test::captured_text_log().substr(before).find(c.line), std::string::npos);
        }
        EXPECT_EQ(velmora::test::captured_diagnostic_log().substr(diag_before).find("freshness_verdict"),
                  std::string::npos);
    }
}

TEST(IntegrationQuietOpen, EmptyCatalogWalksEveryUncoveredSourceAtOnce) {
    Rig rig;
    const auto a = rig.core.env.root() / "A", b = rig.core.env.root() / "B";
    fs::create_directories(a);
    fs::create_directories(b);
    // The folders exist but were never indexed, so the catalog has no coverage. The offline source
    // is left out, which is why three listed sources give a walk of 2, sent as one request.
    rig.store.list = {source("a", a.string()), source("off", "/x", "offline"), source("b", b.string())};
    const auto before = velmora::test::captured_text_log().size();
    rig.run();
    EXPECT_EQ(rig.scanner.calls,
              (std::vector<std::vector<std::string>>{{"a=" + a.string(), "b=" + b.string()}}));
    EXPECT_EQ(rig.quiet.quiet_open_phase(), QuietOpenPhase::SettledChanged);
    EXPECT_NE(velmora::test::captured_text_log().substr(before).find(
                  "[quiet-open] empty catalog — starting first-install walk for 2 source(s)"),
              std::string::npos);

    // A pass that cannot open the catalog fails and stays running.
    Rig broken;
    broken.store.list = {source("a", a.string())};
    // Set before the run, this makes opening the catalog fail. The phase then stays at Running, so
    // a failed pass cannot be mistaken for one that settled.
    broken.core.core.set_library_rebuilding(true);
    const auto broken_before = velmora::test::captured_text_log().size();
    broken.run();
    EXPECT_EQ(broken.quiet.quiet_open_phase(), QuietOpenPhase::Running);
    EXPECT_NE(velmora::test::captured_text_log().substr(broken_before).find("[quiet-open] GUI pass failed: "),
              std::string::npos);
}

}  // namespace
}  // namespace velmora::library::test
