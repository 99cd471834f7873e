// The boot catalog scan over a real catalog: which sources need a walk, the
// per-process trigger budget, the in-flight guard and an active scan.
#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <thread>

#include "catalog_fixture.hpp"
#include "core/runtime.hpp"
#include "library/scan/boot_catalog_scan.hpp"
#include "library/scan/scan_storage_stall.hpp"
#include "library/sources/source_walk_state.hpp"
#include "source_fixtures.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"

namespace velmora::library::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Joins a SourceCoverage to a seeded catalog, an in-memory source list and a scanner that can be
// held mid-scan. Members are built in declaration order, so the collaborators stand above
// coverage, which is initialised from them.
struct Rig {
    TestCatalog cat;
    MemorySourcesStore store;
    SessionBackoffRegistry backoffs;
    HeldScanner scanner;
    SourceCoverage coverage{
        SourceCoverage::Collaborators{store, cat.catalog->write_path(), cat.scan, backoffs, scanner}};
    std::optional<BootCatalogScan> boot;
    // Declared last and so destroyed first, while boot, coverage and scanner still exist for work
    // it may be running. That is why boot is an optional filled in the constructor body: it takes
    // rt, which is built after it.
    core::Runtime rt{"bootscan-rt", 1, 2};
    Rig() {
        boot.emplace(rt, coverage);
        cat.exec(R"SQL(
INSERT INTO folders(id, path, label, created_at, updated_at) VALUES (1, '/m', 'm', 'T', 'T');
INSERT INTO files(id, folder_id, absolute_path, relative_path, file_name, extension, size_bytes, modified_at, status)
VALUES (1, 1, '/m/Covered/1.flac', '1', '1', 'flac', 1, 'T', 'present'),
       (2, 1, '/m/Gone/1.flac', '1', '1', 'flac', 1, 'T', 'missing'),
       (3, 1, '/m/Stalled/1.flac', '1', '1', 'flac', 1, 'T', 'present');
)SQL");
    }
    // A destructor body runs before the members go, so a test that returns early on a failed
    // ASSERT still lets a held scan finish before rt is torn down.
    ~Rig() { scanner.release->count_down(); }
};

TEST(IntegrationBootCatalogScan, SourcesWithoutPresentFilesAreUncovered) {
    Rig rig;
    const auto empty_dir = rig.cat.env.root() / "EmptyWalked";
    fs::create_directories(empty_dir);
    // No file row lies under this folder. It counts as covered because its last walk ended as
    // "empty" and the recorded modification time still equals the one on disk, which takes a real
    // directory.
    auto empty_walked = source("empty-walked", empty_dir.string());
    empty_walked.last_walk_outcome = "empty";
    empty_walked.last_walk_folder_mtime = folder_mtime_secs(empty_dir);
    // File 3 is present under this folder, and that outweighs the stalled outcome: the source is
    // expected among the covered ones.
    auto stalled = source("stalled", "/m/Stalled");
    stalled.last_walk_outcome = "stalled";
    stalled.last_walk_folder_mtime = 1;
    rig.store.list = {source("covered", "/m/Covered"),
                      source("new", "/m/New"),
                      source("gone", "/m/Gone/"),
                      source("offline", "/m/Off", "offline"),
                      source("unmounted", "/m/Un", "unmounted"),
                      source("lower", "/m/covered"),
                      empty_walked,
                      source("backoff", "/m/Backoff"),
                      stalled};
    // Stalls are recorded until the backoff sets in, so the test does not depend on the threshold;
    // the bound of 10 ends the loop if it never does.
    for (int i = 0; i < 10 && !rig.backoffs.session_backoff_active("backoff"); ++i)
        rig.backoffs.record_storage_stall("backoff", "/m/Backoff");
    ASSERT_TRUE(rig.backoffs.session_backoff_active("backoff"));

    const auto before = velmora::test::captured_text_log().size();
    auto uncovered = rig.coverage.collect_uncovered_sources();
    ASSERT_TRUE(uncovered) << uncovered.error().message;
    std::vector<std::string> ids;
    for (const auto& s : *uncovered) {
        ids.push_back(s.id);
        EXPECT_FALSE(s.scan_path);
    }
    // Letter case is kept: /m/covered is another folder than /m/Covered.
    EXPECT_EQ(ids, (std::vector<std::string>{"new", "gone", "lower"}));
    EXPECT_NE(velmora::test::captured_text_log().substr(before).find(
                  "[boot-scan] skip source empty-walked — completed walk current outcome=Some(\"empty\")"),
              std::string::npos);

    // The two answers do not split the list in two: of nine sources three are uncovered and four
    // covered, while offline and unmounted are in neither. A source in backoff is listed as
    // covered though the catalog has no file for it.
    auto covered = rig.coverage.collect_covered_sources();
    ASSERT_TRUE(covered) << covered.error().message;
    ids.clear();
    for (const auto& s : *covered) ids.push_back(s.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"covered", "empty-walked", "backoff", "stalled"}));
}

TEST(IntegrationBootCatalogScan, TwoTriggersPerProcessAndNeverTwoScansAtOnce) {
    Rig rig;
    rig.store.list = {source("covered", "/m/Covered"), source("new", "/m/New")};
    rig.scanner.hold = true;
    const auto diag_before = velmora::test::captured_diagnostic_log().size();
    const auto before = velmora::test::captured_text_log().size();

    rig.boot->trigger_boot_catalog_scan();
    // The scan runs on the runtime and not inside the trigger call, so its start has to be awaited
    // before the in-flight guard is tested.
    ASSERT_TRUE(eventually([&] { return rig.scanner.count() == 1; }));
    EXPECT_TRUE(rig.boot->in_flight());
    rig.boot->trigger_boot_catalog_scan();  // in flight: spends the second unit
    rig.scanner.release->count_down();
    // The third trigger must find no scan in flight, or its refusal would say nothing about the
    // budget.
    ASSERT_TRUE(eventually([&] { return !rig.boot->in_flight(); }));
    rig.boot->trigger_boot_catalog_scan();  // budget exhausted although one scan ran
    EXPECT_FALSE(rig.boot->in_flight());
    EXPECT_EQ(rig.boot->triggers(), 3u);
    EXPECT_EQ(rig.scanner.calls, (std::vector<std::vector<std::string>>{{"new=/m/New"}}));
    // The rebuild after a catalog reset is not held to the budget.
    rig.boot->trigger_rebuild_scan();
    // A std::latch stays open once it has reached zero, so this second scan is not held. Both
    // conditions are needed, as the count can reach 2 while the scan is still running.
    ASSERT_TRUE(eventually([&] { return rig.scanner.count() == 2 && !rig.boot->in_flight(); }));
    EXPECT_EQ(rig.boot->triggers(), 3u);

    const auto log = velmora::test::captured_text_log().substr(before);
    EXPECT_NE(log.find("[boot-scan] 1 registered source(s) need catalog walk — starting scan"),
              std::string::npos);
    EXPECT_NE(log.find("[boot-scan] skipped — per-process trigger budget exhausted (2)"), std::string::npos);
    EXPECT_NE(velmora::test::captured_diagnostic_log()
                  .substr(diag_before)
                  .find("Boot catalog scan: 1 source(s) with zero catalog coverage"),
              std::string::npos);
}

TEST(IntegrationBootCatalogScan, ActiveScanOrFullCoverageStartsNothing) {
    struct Case {
        const char* name;
        bool command, engine_blocks, all_covered;
    };
    for (const auto& c : std::vector<Case>{{"scan command running", true, false, false},
                                           {"engine walking", false, true, false},
                                           {"every source covered", false, false, true}}) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.store.list = {source("covered", "/m/Covered")};
        // In the two active-scan rows an uncovered source remains, so zero scanner calls cannot be
        // put down to full coverage.
        if (!c.all_covered) rig.store.list.push_back(source("new", "/m/New"));
        rig.cat.scan.in_flight = c.command;
        rig.cat.scan.blocks = c.engine_blocks;
        const int reads = rig.store.reads;
        rig.boot->trigger_boot_catalog_scan();
        ASSERT_TRUE(eventually([&] { return !rig.boot->in_flight(); }));
        EXPECT_EQ(rig.scanner.count(), 0u);
        // An active scan is seen before the sources are read.
        EXPECT_EQ(rig.store.reads > reads, c.all_covered);
        EXPECT_EQ(rig.boot->triggers(), 1u);
    }
}

}  // namespace
}  // namespace velmora::library::test
