// The library health check against real catalogs: probes, messages and the
// recorded row, and the status command's answer.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>

#include "catalog_fixture.hpp"
#include "core/runtime.hpp"
#include "library/assembly/health_check.hpp"
#include "library/sources/source_walk_state.hpp"
#include "support/eventually.hpp"

namespace velmora::library::test {
namespace {

// Reports the engine as started from the outset, so reads are not turned away for a catalog that
// is still opening. Each test sets path before handing the object on.
struct Ready : CatalogReadiness {
    std::filesystem::path path;
    std::filesystem::path catalog_db_path() override { return path; }
    bool engine_initialised() override { return true; }
};

// No hint stands for an engine that came up. A text is the failure to be reported.
struct FakeEngineHealth : EngineHealth {
    std::optional<std::string> hint;
    std::optional<std::string> engine_init_failure_hint() override { return hint; }
};

struct Case {
    const char* name;
    // Empty leaves the catalog just as TestCatalog creates it.
    std::string sql;
    std::optional<std::string> hint;
    std::string status;
    std::optional<std::string> message;
    bool roundtrip_ok;
};

TEST(IntegrationHealthCheck, ProbesMessagesAndRecordedRow) {
    // A completed scan with no albums is degraded although the round trip works, while a catalog
    // without folders or scans is ok. An engine failure passes its hint on word for word, without
    // the "Local library health check failed" prefix, and it is the one row whose round trip
    // fails.
    const std::vector<Case> cases{
        {"no enabled folders", "", std::nullopt, "ok", std::nullopt, true},
        {"healthy catalog", kGoldenCatalogSql, std::nullopt, "ok", std::nullopt, true},
        {"scanned but empty",
         "INSERT INTO folders(id, path, label, created_at, updated_at) VALUES (1, '/m', 'm', 'T', 'T');"
         "INSERT INTO scan_runs(id, folder_id, started_at, status) VALUES (1, 1, 'T', 'complete');",
         std::nullopt, "degraded",
         "Local library health check failed: scan history exists but album count is zero", true},
        {"engine failed", "", "engine never initialized — Reset available", "degraded",
         "engine never initialized — Reset available", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new catalog for each row, so the outcome recorded for one cannot show up in the status
        // of the next.
        TestCatalog cat;
        if (!c.sql.empty()) cat.exec(c.sql);
        Ready ready;
        ready.path = cat.db_path;
        // The objects from here to check are handed the ones before them, so the order of
        // declaration matters: locals are destroyed in reverse, and check goes before what it
        // uses.
        ReadGovernance gov(cat.scan, ready);
        core::Runtime rt("health-rt", 1, 2);
        LibraryReadCommands reads(rt, *cat.catalog, gov, ready);
        FakeEngineHealth engine;
        engine.hint = c.hint;
        LibraryHealthCheck check(rt, reads, *cat.catalog, gov, engine, cat.sources);
        const auto started = std::chrono::steady_clock::now();
        auto outcome = check.run_local_library_health_check();
        ASSERT_TRUE(outcome) << outcome.error().message;
        EXPECT_EQ(outcome->message, c.message);
        EXPECT_EQ(outcome->roundtrip_ok, c.roundtrip_ok);
        // The status is read back after this step, because the test runs the check and records its
        // outcome as two separate calls. The start time is taken before the probes.
        check.record_health_check_outcome(outcome, started);
        auto status = check.get_health_status();
        ASSERT_TRUE(status) << status.error().message;
        EXPECT_EQ((*status)["status"], c.status);
        EXPECT_EQ((*status)["message"], c.message ? core::Json(*c.message) : core::Json(nullptr));
        EXPECT_TRUE((*status)["lastRunAt"].is_number());
        EXPECT_FALSE(check.post_scan_recheck_pending());
    }
}

TEST(IntegrationHealthCheck, BusyErrorDuringAScanIsDeferredNotRecorded) {
    TestCatalog cat;
    Ready ready;
    ready.path = cat.db_path;
    ReadGovernance gov(cat.scan, ready);
    core::Runtime rt("health-rt", 1, 2);
    LibraryReadCommands reads(rt, *cat.catalog, gov, ready);
    FakeEngineHealth engine;
    LibraryHealthCheck check(rt, reads, *cat.catalog, gov, engine, cat.sources);
    cat.scan.blocks = true;
    // The error is the one the governance itself gives during a scan, so the check has to
    // recognise the real busy answer and not a made-up one.
    check.record_health_check_outcome(std::unexpected(gov.library_busy_answer()),
                                      std::chrono::steady_clock::now());
    EXPECT_TRUE(check.post_scan_recheck_pending());
    auto status = check.get_health_status();
    ASSERT_TRUE(status) << status.error().message;
    // Nothing was recorded: the status is still that of a library never checked. Storing the busy
    // error would show a failure caused only by the scan.
    EXPECT_EQ((*status)["status"], "unknown");
    EXPECT_TRUE((*status)["lastRunAt"].is_null());
    // The scan ends: the deferred re-check records the (empty, healthy) catalog.
    cat.scan.blocks = false;
    // The re-check runs on the runtime's threads, so the test polls until it is no longer pending;
    // reading the status at once could come too early.
    EXPECT_TRUE(eventually([&] { return !check.post_scan_recheck_pending(); }));
    auto after = check.get_health_status();
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["status"], "ok");
    // Stopped while check is still alive. It is declared after rt and so destroyed first, and
    // background work left running could still reach it.
    rt.stop();
}

// A start-up check that meets a catalog still opening (its reads answer
// busy) is put off and run again, never recorded as a failed library.
TEST(IntegrationHealthCheck, ABusyCatalogAtStartUpIsCheckedAgainNotRecordedAsFailed) {
    struct Opening : CatalogReadiness {
        std::filesystem::path path;
        // Atomic because the test thread sets it while the runtime's threads may be reading it.
        std::atomic<bool> open{false};
        std::filesystem::path catalog_db_path() override { return path; }
        bool engine_initialised() override { return open; }
    };
    TestCatalog cat;
    cat.exec(kGoldenCatalogSql);
    Opening ready;
    ready.path = cat.db_path;
    ReadGovernance gov(cat.scan, ready);
    core::Runtime rt("health-rt", 1, 2);
    LibraryReadCommands reads(rt, *cat.catalog, gov, ready);
    FakeEngineHealth engine;
    HealthCheckTimings t;
    t.recheck_poll = std::chrono::milliseconds(10);
    // Set here along with the polling interval, so the length of this test does not depend on the
    // default waits.
    t.recheck_settle = std::chrono::milliseconds(200);
    LibraryHealthCheck check(rt, reads, *cat.catalog, gov, engine, cat.sources, t);
    // Runs the start-up task on the runtime and blocks until it has finished; an exception thrown
    // inside it would come out of get. Waiting is possible because the test is not on one of the
    // runtime's own threads.
    boost::asio::co_spawn(rt.io(), check.health_check_startup_task(), boost::asio::use_future).get();
    auto status = check.get_health_status();
    ASSERT_TRUE(status) << status.error().message;
    // Any status except failed is accepted, since what matters is that a catalog still opening is
    // not taken for a broken one.
    EXPECT_NE((*status)["status"], "failed") << *status;
    // The catalog opens: the check put off runs and records a healthy library.
    ready.open = true;
    EXPECT_TRUE(eventually([&] { return !check.post_scan_recheck_pending(); }));
    auto after = check.get_health_status();
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["status"], "ok") << *after;
    rt.stop();
}

struct FakeSourceHealth : SourceHealthView {
    std::vector<SourceStall> stalls;
    // Can hold an error as well as a list, which lets a case make the collection fail.
    core::Result<std::vector<std::pair<std::string, std::string>>> marks;
    core::Result<std::vector<std::pair<std::string, std::string>>> collect_last_verified() override {
        return marks;
    }
    std::vector<SourceStall> session_backoffs_snapshot() override { return stalls; }
};

TEST(IntegrationHealthCheck, StatusListsEmptySourcesBackoffsAndLastVerifiedMarks) {
    TestCatalog cat;
    Ready ready;
    ready.path = cat.db_path;
    ReadGovernance gov(cat.scan, ready);
    core::Runtime rt("health-rt", 1, 2);
    LibraryReadCommands reads(rt, *cat.catalog, gov, ready);
    FakeEngineHealth engine;
    const auto empty_dir = cat.env.root() / "Empty";
    std::filesystem::create_directories(empty_dir);
    LibrarySourceEntry empty{.id = "e", .path = empty_dir.string(), .label = "Empty Shelf"};
    empty.last_walk_outcome = "empty";
    // The folder really exists, so a true modification time can be read and stored as the one the
    // last walk saw.
    empty.last_walk_folder_mtime = folder_mtime_secs(empty_dir);
    // A copy that differs only in label and status. It must be missing from the empty sources, so
    // the offline status alone keeps it out and the count stays at 1.
    LibrarySourceEntry offline = empty;
    offline.label = "Offline Shelf";
    offline.status = "offline";
    cat.sources.list = {empty, offline};
    struct Case {
        const char* name;
        std::vector<SourceStall> stalls;
        core::Result<std::vector<std::pair<std::string, std::string>>> marks;
        // A piece of the compact JSON text. It spans three neighbouring members, so it also fixes
        // their order and lets no other member come between them.
        std::string members;
    };
    // A backoff is active only while time remains: 1700 s on source a makes it true, whereas
    // source b alone, with 0 s left, gives false and is still listed. A failed collection of marks
    // yields an empty list and leaves the rest of the status intact.
    const std::vector<Case> cases{
        {"backoff and marks",
         {{"a", "Storage isn't responding at /a", 1700, 3}, {"b", std::nullopt, 0, 1}},
         std::vector<std::pair<std::string, std::string>>{{"e", "2026-01-01T00:00:00Z"}},
         R"("session_backoff_active":true,"session_backoffs":[{"backoff_remaining_secs":1700,"message":"Storage isn't responding at /a","source_id":"a","stall_count":3},{"backoff_remaining_secs":0,"message":null,"source_id":"b","stall_count":1}],"source_last_verified":[{"lastVerifiedAt":"2026-01-01T00:00:00Z","sourceId":"e"}])"},
        {"failed collection",
         {{"b", std::nullopt, 0, 1}},
         core::fail("last_verified read failed for /e: boom"),
         R"("session_backoff_active":false,"session_backoffs":[{"backoff_remaining_secs":0,"message":null,"source_id":"b","stall_count":1}],"source_last_verified":[])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSourceHealth view;
        view.stalls = c.stalls;
        view.marks = c.marks;
        // The view is passed by pointer and declared before check, so it outlives it. The empty
        // braces keep the default timings.
        LibraryHealthCheck check(rt, reads, *cat.catalog, gov, engine, cat.sources, {}, &view);
        auto status = check.get_health_status();
        ASSERT_TRUE(status) << status.error().message;
        const auto text = core::dump_compact(*status);
        EXPECT_NE(text.find(R"("empty_source_labels":["Empty Shelf"],"empty_sources_count":1)"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(c.members), std::string::npos) << text;
    }
    rt.stop();
}

}  // namespace
}  // namespace velmora::library::test
