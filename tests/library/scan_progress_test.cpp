// The scan-progress contract, the terminal and degraded reports, the
// storage-stall backoff registry and the timed join of a walk worker.
#include "library/scan/scan_progress.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "library/scan/scan_storage_stall.hpp"
#include "library_fixtures.hpp"
#include "support/eventually.hpp"

namespace velmora::library {
namespace {

using core::Json;

// Expected values are compared as dumped text, so key order, the integer or float form of a
// number, and the absence of a key all count, not just the values.
TEST(ScanProgressContract, NormalisesProducerPayloads) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A done phase becomes walk_complete only when walk_finished is the boolean true; the string
    // "yes" leaves both members as they came. The walk count is the first usable whole number:
    // with walk_entries -1 and entries_seen 2.5, the 9 in entries_found fills walk_entries and
    // current_file, while the 2.5 stays. A text current_file gives way to a count if there is one.
    // Payloads that are not objects pass through untouched.
    const Case cases[] = {
        {R"({"phase":"done","walk_finished":true,"walk_entries":120})",
         R"({"contract_version":1,"current_file":120,"entries_seen":120,"phase":"walk_complete","total_files":120,"walk_entries":120})"},
        {R"({"phase":"done"})", R"({"contract_version":1,"phase":"done"})"},
        {R"({"phase":"done","walk_finished":"yes"})",
         R"({"contract_version":1,"phase":"done","walk_finished":"yes"})"},
        {R"({"phase":"enumerating","current_file":"/m/a.flac"})",
         R"({"contract_version":1,"current_file":"/m/a.flac","phase":"walk","walk_subphase":"enumerate"})"},
        {R"({"phase":"walk","current_file":37})",
         R"({"contract_version":1,"current_file":37,"entries_seen":37,"phase":"walk","walk_entries":37})"},
        {R"({"phase":"walk","current_file":"scanning","walk_entries":12})",
         R"({"contract_version":1,"current_file":12,"entries_seen":12,"phase":"walk","walk_entries":12})"},
        {R"({"phase":"walk","walk_entries":-1,"entries_seen":2.5,"entries_found":9})",
         R"({"contract_version":1,"current_file":9,"entries_found":9,"entries_seen":2.5,"phase":"walk","walk_entries":9})"},
        {R"({"phase":"tag_read","walk_entries":50})",
         R"({"contract_version":1,"entries_seen":50,"phase":"tag_read","walk_entries":50})"},
        {R"({"phase":"reconciling"})",
         R"({"contract_version":1,"phase":"walk","walk_subphase":"reconcile"})"},
        {R"({"phase":"scanning"})", R"({"contract_version":1,"phase":"tag_read"})"},
        {R"({"phase":"error","terminal":false})",
         R"({"contract_version":1,"phase":"error","terminal":true})"},
        {R"({"phase":"storage_stall"})", R"({"contract_version":1,"phase":"storage_stall"})"},
        {R"({"phase":7})", R"({"contract_version":1,"phase":""})"},
        {R"({"phase":"scan_complete","contract_version":5})",
         R"({"contract_version":1,"phase":"scan_complete","terminal":true})"},
        {R"([1,2])", R"([1,2])"},
        {R"("text")", R"("text")"},
    };
    // The input is printed on a mismatch because the rows carry no names of their own.
    for (const auto& c : cases) EXPECT_EQ(scan_progress_payload(Json::parse(c.in)).dump(), c.out) << c.in;
}

TEST(ScanTerminalReport, CountsAndFixedMembers) {
    // total_files has a floor of one: 0 and -3 files found both report 1, while 2 reports 2.
    for (auto [found, total] : {std::pair{0, 1}, {1, 1}, {2, 2}, {-3, 1}}) {
        ScanTerminalReport r;
        r.walk_files_found = found;
        r.sources_total = 3;
        auto j = scan_terminal_report_payload(r);
        EXPECT_EQ(j["total_files"], total) << found;
        EXPECT_EQ(j["source_index"], 3);
        EXPECT_EQ(j["eta_ms"], 0);
        // Compared as text because a JSON comparison of numbers would also accept the integer 0;
        // readers must get a floating-point value.
        EXPECT_EQ(j["files_per_second"].dump(), "0.0");
        EXPECT_EQ(j["session_backoffs"], Json::array());
        EXPECT_EQ(j["per_source_attention"], Json::array());
        EXPECT_GE(j["walk_files_found"].get<std::int64_t>(), 0);
    }
}

TEST(DegradedScanComplete, CountsNeverGoBelowZero) {
    DegradedScanFigures f;
    f.walk_files_found = 4;
    f.pending = 9;              // more reads pending than files walked
    f.set_aside.tag_error = 6;  // more set aside than files walked
    f.errors_count = 2;
    f.files_skipped = 0;
    f.files_new_or_changed = 4;
    auto j = degraded_scan_complete_payload(f, "force-finalize requested");
    // Four files walked with nine reads still pending would come to -5, so the count stops at
    // zero.
    EXPECT_EQ(j["terminal_files"], 0);
    EXPECT_EQ(j["indexed_count"], 0);
    // The 6 tag errors set aside and the 2 counted errors add up to 8; this sum is not capped by
    // the 4 files walked.
    EXPECT_EQ(j["failed_count"], 8);
    EXPECT_EQ(j["scan_mode"], "cold");
    EXPECT_EQ(j["total_files"], 4);
    EXPECT_EQ(j["degraded_exit_reason"], "force-finalize requested");
    // Keys are kept sorted, so checking the first and the last one shows that no member sorts
    // outside this range; contract_version, for instance, would come before current_file.
    EXPECT_EQ(j.begin().key(), "current_file");
    EXPECT_EQ((--j.end()).key(), "walk_files_found");
    DegradedScanFigures empty;
    // Figures with nothing filled in still report one file in total, and count as an incremental
    // scan rather than a cold one.
    EXPECT_EQ(degraded_scan_complete_payload(empty, "x")["total_files"], 1);
    EXPECT_EQ(degraded_scan_complete_payload(empty, "x")["scan_mode"], "incremental");
    EXPECT_EQ(
        minimal_degraded_payload(12).dump(),
        R"({"elapsed_ms":12,"orchestrator_degraded":true,"phase":"scan_complete","post_scan_gated_unstable":true})");
}

TEST(ScanMetrics, SnapshotBeforeAndAfterARecord) {
    ScanMetricsStore store;
    EXPECT_FALSE(store.scan_metrics_snapshot().recorded);
    EXPECT_EQ(store.scan_metrics_snapshot().to_json()["scan_reconciliation_delta"], 0);
    store.record_scan_metrics(false, -2, 8, 3, 40, 1);
    auto m = store.scan_metrics_snapshot().to_json();
    // Pins the number of members, so adding one to the JSON has to be reflected here.
    EXPECT_EQ(m.size(), 7u);
    EXPECT_EQ(m["recorded"], true);
    EXPECT_EQ(m["scan_reconciliation_delta"], -2);
    EXPECT_EQ(m["scan_post_scan_gated_unstable"], false);
}

TEST(SessionBackoff, ThirdStallBacksTheSourceOffForHalfAnHour) {
    test::FakeClock clock;
    // The registry reads time through the fake clock, which lets the half hour pass without
    // waiting.
    SessionBackoffRegistry reg(clock.steady());
    EXPECT_EQ(reg.record_storage_stall("s1", "/nas/a"), 1u);
    EXPECT_FALSE(reg.session_backoff_active("s1"));
    auto snap = reg.session_backoffs_snapshot();
    ASSERT_EQ(snap.size(), 1u);
    // A source is listed from its first stall on, with zero seconds remaining until the third
    // stall starts the backoff.
    EXPECT_EQ(snap[0].backoff_remaining_secs, 0u);
    EXPECT_EQ(snap[0].stall_count, 1u);
    EXPECT_FALSE(reg.any_session_backoff_active());
    EXPECT_EQ(reg.record_storage_stall("s1", "/nas/b"), 2u);
    EXPECT_FALSE(reg.session_backoff_active("s1"));
    EXPECT_EQ(reg.record_storage_stall("s1", "/nas/c"), 3u);
    EXPECT_TRUE(reg.session_backoff_active("s1"));
    // Stalls are counted per source whatever the path, and the detail names the path of the latest
    // one.
    EXPECT_EQ(reg.session_backoff_detail("s1"), "Storage isn't responding at /nas/c");
    EXPECT_EQ(reg.session_backoffs_snapshot()[0].backoff_remaining_secs, 1800u);
    // The end is exclusive: still active at 1799 seconds, over at exactly 1800.
    clock.advance(std::chrono::seconds(1799));
    EXPECT_TRUE(reg.session_backoff_active("s1"));
    clock.advance(std::chrono::seconds(1));
    EXPECT_FALSE(reg.session_backoff_active("s1"));

    reg.record_storage_stall("s2", "/nas/x");
    reg.record_storage_stall("s2", "/nas/x");
    reg.record_storage_stall("s2", "/nas/x");
    EXPECT_TRUE(reg.clear_session_backoff_for_source("s2"));
    EXPECT_FALSE(reg.session_backoff_active("s2"));
    // Clearing one source ends its backoff and drops it from the snapshot, but its last detail
    // text can still be read.
    EXPECT_EQ(reg.session_backoff_detail("s2"), "Storage isn't responding at /nas/x");
    for (const auto& e : reg.session_backoffs_snapshot()) EXPECT_NE(e.source_id, "s2");
    EXPECT_FALSE(reg.clear_session_backoff_for_source("none"));

    reg.scan_stuck().store(true);
    reg.force_fail_misses().store(2);
    // Clearing everything also resets the stuck flag and the miss counter. The second call below
    // returns false because nothing is left to clear.
    EXPECT_TRUE(reg.clear_session_backoffs());
    EXPECT_FALSE(reg.scan_stuck().load());
    EXPECT_EQ(reg.force_fail_misses().load(), 0u);
    EXPECT_TRUE(reg.session_backoffs_snapshot().empty());
    EXPECT_FALSE(reg.clear_session_backoffs());
}

TEST(WalkWorkerJoin, FinishedWorkerJoinsAndALateOneIsKeptUntilItEnds) {
    WalkStragglers stragglers;
    auto quick = std::make_unique<WalkWorker>([] { return WalkResult(engine::db::ScanRunRecord{}); });
    ASSERT_TRUE(quick->await_result(std::chrono::seconds(60)).has_value());
    join_walk_worker(std::move(quick), std::chrono::seconds(60), "quick", stragglers);
    EXPECT_EQ(stragglers.size(), 0u);

    // The slow worker uses these three by reference, so it must have ended before the test
    // returns; the reaping loop at the end waits for that.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    auto slow = std::make_unique<WalkWorker>([&] {
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return release; });
        return WalkResult(engine::db::ScanRunRecord{});
    });
    EXPECT_FALSE(slow->try_result().has_value());
    // The worker is still blocked when the 20 ms run out, so the join hands it to the stragglers
    // instead of waiting on.
    join_walk_worker(std::move(slow), std::chrono::milliseconds(20), "/music/slow", stragglers);
    EXPECT_EQ(stragglers.size(), 1u);
    {
        // Set under the mutex so that the change cannot fall between the worker's check of the
        // flag and its going to sleep, which would lose the wake-up.
        std::lock_guard lk(m);
        release = true;
    }
    cv.notify_all();
    // The thread needs a moment to end after the notification, so reaping is repeated until the
    // list is empty.
    EXPECT_TRUE(velmora::test::eventually([&] {
        stragglers.reap_finished();
        return stragglers.size() == 0;
    }));
}

}  // namespace
}  // namespace velmora::library
