/*
 * Checks who may hold, break or clear the lock files beside a catalog, and what a migration's
 * state record tells the next run. The liveness tests hand-write lock files, set their age and
 * pass them to the staleness rules; the scan lock tests take real locks inside one process, and
 * the integration tests take them against child processes. Log messages are part of what is
 * checked: they collect in one shared Events log, so a test clears it just before the step it
 * measures and counts afterwards. A holder is judged by two things, the OS lock on the file and
 * the pid written in it, and several tests set these against each other.
 */
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <atomic>

#include <fmt/format.h>

#include "db_test_support.hpp"
#include "engine/db/lock_liveness.hpp"
#include "engine/db/migration_lock.hpp"
#include "engine/db/migration_state.hpp"
#include "engine/db/scan_lock.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"

namespace velmora::engine::db {
namespace {

using namespace std::chrono_literals;
using test::Events;

// Gives a test its own folder with the catalog path in it. Only the folder is created, not the
// database, since the lock functions work from the path alone. `env` must stay declared before
// `db`, whose initializer reads it.
struct LockDir {
    velmora::test::TempEnv env;
    std::filesystem::path db = env.support() / "local-core" / "velmora-local.sqlite";
    LockDir() { std::filesystem::create_directories(db.parent_path()); }
    void write(const std::filesystem::path& p, const std::string& content) { std::ofstream(p) << content; }
    // Sets the file time to `by` before now, replacing any earlier ageing instead of adding to it.
    // Writing to the file resets its time, so call this after write(). The sub-second part is
    // zeroed, so a file aged by 1800 s is at least that old when checked.
    void age(const std::filesystem::path& p, std::chrono::seconds by) {
        auto t = std::chrono::system_clock::now() - by;
        struct timeval tv[2];
        tv[0].tv_sec = tv[1].tv_sec = std::chrono::system_clock::to_time_t(t);
        tv[0].tv_usec = tv[1].tv_usec = 0;
        ::utimes(p.c_str(), tv);
    }
};

// A pid that belonged to a process that has exited and been reaped.
std::uint32_t dead_pid() {
    pid_t pid = ::fork();
    // _exit leaves at once, without running exit handlers or flushing output buffers copied from
    // the parent, which would otherwise happen twice.
    if (pid == 0) ::_exit(0);
    // Until it is waited for, an exited child stays a zombie that still owns its pid, and a probe
    // of that pid would find it.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return static_cast<std::uint32_t>(pid);
}

TEST(LockLivenessTest, HolderPidParsing) {
    struct Case {
        const char* content;
        std::optional<std::uint32_t> pid;
    };
    // Only the first line counts, with blanks around it trimmed and a plus sign allowed.
    // 4294967296 is 2^32, one more than 32 bits hold, so it gives no pid instead of wrapping to 0.
    // A written 0 does parse; it is the liveness check that turns it down.
    const Case cases[] = {
        {"123\n", 123},         {"  +42 \r\nignored", 42},    {"12345\r\n", 12345},    {"", std::nullopt},
        {"-1\n", std::nullopt}, {"4294967296", std::nullopt}, {"12 34", std::nullopt}, {"0\n", 0}};
    for (const auto& c : cases) EXPECT_EQ(parse_lock_holder_pid(c.content), c.pid) << c.content;
}

TEST(LockLivenessTest, Liveness) {
    EXPECT_TRUE(process_is_alive(current_pid()));
    // To kill(2), pid 0 means the caller's own process group, so a plain signal probe of it would
    // succeed; it needs its own answer.
    EXPECT_FALSE(process_is_alive(0));
    EXPECT_FALSE(process_is_alive(dead_pid()));
}

TEST(LockLivenessTest, StaleRuleByHolderAndByAge) {
    LockDir d;
    auto p = scan_lock_path(d.db);
    EXPECT_EQ(p.filename(), "velmora-local.sqlite.scan.lock");
    // A live holder is never broken, whatever its age.
    d.write(p, std::to_string(current_pid()) + "\n");
    // 100,000 s is far beyond the 1800 s limit used below, so the file survives only because its
    // pid is alive.
    d.age(p, 100'000s);
    EXPECT_EQ(try_break_stale_lock(p, "scan-lock", "stale scan.lock").kind, StaleBreakOutcome::NotBroken);
    EXPECT_TRUE(std::filesystem::exists(p));

    // No readable holder: 1799 s is fresh, 1800 s is stale.
    d.write(p, "");
    // The write above set the file time to now, so the age has to be set again after it.
    d.age(p, 1799s);
    EXPECT_FALSE(lock_is_stale(p));
    EXPECT_EQ(try_break_stale_lock(p, "scan-lock", "stale scan.lock").kind, StaleBreakOutcome::NotBroken);
    d.age(p, 1800s);
    // The refused attempts above may have logged too; clearing here leaves just the events of the
    // break that succeeds.
    Events::clear();
    auto out = try_break_stale_lock(p, "scan-lock", "stale scan.lock");
    EXPECT_EQ(out.kind, StaleBreakOutcome::Broken);
    EXPECT_FALSE(std::filesystem::exists(p));
    auto beacons = Events::matching("[lock-beacon]");
    ASSERT_EQ(beacons.size(), 2u);
    // The first beacon announces the attempt, the second the result. Its reason is put together
    // from the caller's text, the rule that applied and what became of the file.
    EXPECT_EQ(beacons[1].fields["reason"], "stale scan.lock — lock age exceeded 1800s — removed");

    // Pid 0 is never alive.
    d.write(p, "0\n");
    EXPECT_EQ(try_break_stale_lock(p, "scan-lock", "stale scan.lock").kind, StaleBreakOutcome::Broken);
}

TEST(LockLivenessTest, DeadHolderIsBrokenWithBeaconsInOrder) {
    LockDir d;
    auto p = scan_lock_path(d.db);
    auto pid = dead_pid();
    // The carriage return checks that a pid line with a Windows ending still names its holder.
    d.write(p, std::to_string(pid) + "\r\n");
    Events::clear();
    auto out = try_break_stale_lock(p, "scan-lock", "stale scan.lock");
    EXPECT_EQ(out.kind, StaleBreakOutcome::Broken);
    EXPECT_EQ(out.holder_pid, pid);
    auto events = Events::all();
    std::vector<std::string> lock_events;
    for (auto& e : events)
        if (e.target == "velmora_local::lock_beacon") lock_events.push_back(e.message);
    // One break gives three events in a fixed order: the intent, the broken message with the
    // holder, then the outcome.
    ASSERT_EQ(lock_events.size(), 3u);
    EXPECT_NE(lock_events[0].find("action=stale_break_attempt"), std::string::npos);
    EXPECT_TRUE(lock_events[1].starts_with("scan_lock_stale_broken lock=scan-lock holder_pid=Some("));
    // The space after the action name matters: without it the text would also match
    // action=stale_break_attempt.
    EXPECT_NE(lock_events[2].find("action=stale_break "), std::string::npos);
    EXPECT_NE(lock_events[2].find("reason=stale scan.lock — holder PID dead — removed"), std::string::npos);
}

TEST(LockLivenessTest, UndeletableLockIsMovedAsideUnderAUtf8Name) {
    // A directory cannot be unlinked, so removal falls back to the move; a
    // name that is not UTF-8 is moved as "scan.lock".
    LockDir d;
    auto dir = d.db.parent_path();
    // The byte 0xff cannot occur in UTF-8, so the second name cannot be put into the new name as
    // it stands.
    const std::pair<std::string, std::string> cases[] = {
        {"plain.lock", "plain.lock"},
        {std::string("bad\xff.lock"), "scan.lock"},
    };
    for (const auto& [name, moved] : cases) {
        auto p = dir / name;
        // The inner folder makes the directory non-empty, so it cannot be removed as an empty one
        // either.
        std::filesystem::create_directories(p / "inner");
        // False means the file was not deleted, yet the path is free afterwards because the entry
        // was renamed. Callers cannot read false as "still there".
        EXPECT_FALSE(remove_lock_file(p)) << name;
        EXPECT_FALSE(std::filesystem::exists(p)) << name;
        auto aside = dir / fmt::format("{}.stale-{}", moved, current_pid());
        EXPECT_TRUE(std::filesystem::is_directory(aside)) << name;
        std::filesystem::remove_all(aside);
    }
}

TEST(LockLivenessTest, BreakFailuresAreReportedOncePerInterval) {
    Events::clear();
    ReportGate gate(60s);
    // The times are passed in, so the 60 s interval is tested without sleeping.
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    log_lock_break_failed("scan-lock", 5, 10, "/x", "Permission denied", gate, t0);
    log_lock_break_failed("scan-lock", 5, 10, "/x", "Permission denied", gate, t0 + 59s);
    auto failed = Events::matching("scan_lock_break_failed");
    ASSERT_EQ(failed.size(), 1u);
    // The interval runs from the last report made, not the last attempt: this call comes only 1 s
    // after the suppressed one at t0 + 59 s and still gets through, as 60 s have passed since t0.
    log_lock_break_failed("migrate-lock", std::nullopt, std::nullopt, "/y", "Permission denied", gate,
                          t0 + 60s);
    EXPECT_EQ(Events::matching("scan_lock_break_failed").size(), 2u);
    EXPECT_EQ(failed[0].message,
              "scan_lock_break_failed lock=scan-lock holder_pid=Some(5) age_secs=Some(10) path=/x "
              "os_error=Permission "
              "denied");
    EXPECT_EQ(failed[0].level, core::LogLevel::Error);
}

TEST(LockLivenessTest, LockedHandleNoticesItsFileWasReplaced) {
    LockDir d;
    auto p = scan_lock_path(d.db);
    LockFileHandle h;
    // open() and try_lock_exclusive() give back an error, so a false value is success.
    ASSERT_FALSE(LockFileHandle::open(p, h));
    EXPECT_TRUE(h.still_at(p));
    std::filesystem::remove(p);
    EXPECT_FALSE(h.still_at(p));
    // The open handle keeps the removed file's inode in use, so the file written here must be a
    // different one under the same name. A lock on the old file would keep nobody out of the new
    // one.
    d.write(p, "");
    EXPECT_FALSE(h.still_at(p));
}

TEST(LockLivenessTest, HeldFileIsNeverBrokenEvenWithADeadPid) {
    // A new holder between taking the OS lock and writing its pid.
    LockDir d;
    auto p = scan_lock_path(d.db);
    // On the pid alone this file would be stale, as the dead-holder test shows. The OS lock taken
    // below has to outweigh it.
    d.write(p, std::to_string(dead_pid()) + "\n");
    LockFileHandle h;
    ASSERT_FALSE(LockFileHandle::open(p, h));
    ASSERT_FALSE(h.try_lock_exclusive());
    EXPECT_EQ(try_break_stale_lock(p, "scan-lock", "stale scan.lock").kind, StaleBreakOutcome::NotBroken);
    EXPECT_TRUE(std::filesystem::exists(p));
}

TEST(ScanLockTest, SecondAcquirerInProcessWaitsForRelease) {
    LockDir d;
    auto first = ScanLock::acquire(d.db);
    ASSERT_TRUE(first);
    EXPECT_EQ(read_lock_holder_pid(scan_lock_path(d.db)), current_pid());
    EXPECT_TRUE(*scan_lock_active(d.db));
    // Moved into an optional so that the releaser thread can end the lock's life with reset()
    // while this thread is blocked in acquire().
    std::optional<ScanLock> holder(std::move(*first));
    // The release comes once the second acquirer waits; the mark is set
    // before it, so an acquirer that got in early sees it unset.
    std::atomic<bool> waiting{false};
    // Lets the releaser finish even if the second acquire returns without ever waiting. For that
    // it must be set before the join.
    std::atomic<bool> returned{false};
    std::atomic<bool> releasing{false};
    std::thread releaser([&] {
        velmora::test::eventually([&] { return waiting.load() || returned.load(); });
        releasing = true;
        holder.reset();
    });
    LockTimings t;
    t.on_busy_wait = [&] { waiting = true; };
    auto second = ScanLock::acquire(d.db, t);
    // Read straight after acquire() returns: true only if the releaser had already begun to let
    // go.
    const bool waited_for_release = releasing.load();
    returned = true;
    releaser.join();
    ASSERT_TRUE(second);
    EXPECT_TRUE(waited_for_release);
}

TEST(ScanLockTest, AcquireTimesOutWhileHeldAndReleaseRemovesFile) {
    LockDir d;
    LockTimings quick;
    quick.wait = 150ms;
    {
        auto held = ScanLock::acquire(d.db);
        ASSERT_TRUE(held);
        auto again = ScanLock::acquire(d.db, quick);
        ASSERT_FALSE(again);
        // A timeout is reported as "try again", the error for a lock held by someone else.
        EXPECT_EQ(again.error(), std::errc::resource_unavailable_try_again);
        // Cleared just before the scope ends, so the events counted below come from the release of
        // `held`.
        Events::clear();
    }
    EXPECT_FALSE(std::filesystem::exists(scan_lock_path(d.db)));
    EXPECT_EQ(Events::matching("action=clean_release").size(), 1u);
    EXPECT_EQ(Events::matching("[scan-lock] released exclusive scan lock").size(), 1u);
    // Not active, and asking creates nothing.
    EXPECT_FALSE(*scan_lock_active(d.db));
    EXPECT_FALSE(std::filesystem::exists(scan_lock_path(d.db)));
}

TEST(ScanLockTest, BareNameUsesCurrentFolder) {
    // A bare name has no parent folder, so "." stands in. "/" has no file name either, and the
    // default catalog name is used for it.
    EXPECT_EQ(scan_lock_path("catalog.db"), std::filesystem::path(".") / "catalog.db.scan.lock");
    EXPECT_EQ(scan_lock_path("/"), std::filesystem::path(".") / "velmora-local.sqlite.scan.lock");
    EXPECT_EQ(migrate_state_path("/"),
              std::filesystem::path(".") / "velmora-local.sqlite.migrate.state.json");
    EXPECT_EQ(migrate_lock_path("/x/cat.sqlite"), "/x/cat.sqlite.migrate.lock");
}

TEST(ScanLockTest, ShutdownRemovesOnlyOwnLocks) {
    LockDir d;
    d.write(scan_lock_path(d.db), "1\n");  // pid 1 is alive and not us
    // Neither file is locked by the OS here; the pid written in it is what makes a lock ours.
    d.write(migrate_lock_path(d.db), std::to_string(current_pid()) + "\n");
    Events::clear();
    release_own_locks_on_shutdown(d.db);
    EXPECT_TRUE(std::filesystem::exists(scan_lock_path(d.db)));
    EXPECT_FALSE(std::filesystem::exists(migrate_lock_path(d.db)));
    auto exit = Events::matching("action=clean_exit");
    ASSERT_EQ(exit.size(), 1u);
    EXPECT_EQ(exit[0].fields["reason"], "process shutdown — holder lock removed");
}

TEST(IntegrationLockTest, ScanLockExcludesAcrossProcessesAndReleasesOnExit) {
    LockDir d;
    // The child holds its lock until this file appears, which lets the test choose the moment of
    // release.
    const auto release = d.env.root() / "child-may-release";
    auto child = test::spawn_child("hold_scan_lock_then_release", d.db, d.env.root(),
                                   {{"VELMORA_DB_TEST_RELEASE", release.string()}});
    ASSERT_TRUE(child.wait_ready(10s));
    EXPECT_TRUE(*scan_lock_active(d.db));
    LockTimings quick;
    quick.wait = 100ms;
    EXPECT_FALSE(ScanLock::acquire(d.db, quick));
    // The child lets go once our wait has begun; the mark is set first, so a
    // lock taken while the child still held it would find it unset.
    std::atomic<bool> waiting{false};
    std::atomic<bool> returned{false};
    std::atomic<bool> released{false};
    std::thread releaser([&] {
        velmora::test::eventually([&] { return waiting.load() || returned.load(); });
        released = true;
        // Braces make a temporary that creates the empty file and closes it at once. With
        // parentheses this would declare a variable called `release` and create nothing.
        std::ofstream{release};
    });
    LockTimings waits;
    waits.on_busy_wait = [&] { waiting = true; };
    auto mine = ScanLock::acquire(d.db, waits);
    const bool waited_for_child = released.load();
    returned = true;
    releaser.join();
    ASSERT_TRUE(mine);
    EXPECT_TRUE(waited_for_child);
    EXPECT_EQ(child.wait(), 0);
    // The child's clean release removes a lock file; our pid here shows that the file at the path
    // is the one we hold.
    EXPECT_EQ(read_lock_holder_pid(scan_lock_path(d.db)), current_pid());
}

TEST(IntegrationLockTest, DeadHoldersLockIsBrokenLiveHoldersIsNot) {
    LockDir d;
    auto live = test::spawn_child("hold_scan_lock", d.db, d.env.root());
    ASSERT_TRUE(live.wait_ready(10s));
    EXPECT_FALSE(clear_stale_scan_lock(d.db));
    EXPECT_TRUE(*scan_lock_active(d.db));
    live.kill_now();
    // The wait reaps the child. Without it the pid would belong to a zombie and could still count
    // as alive.
    live.wait();
    // The killed holder's file stays behind with its dead pid.
    ASSERT_TRUE(std::filesystem::exists(scan_lock_path(d.db)));
    Events::clear();
    auto start = std::chrono::steady_clock::now();
    auto mine = ScanLock::acquire(d.db);
    ASSERT_TRUE(mine);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // broken at once, not after the 120 s wait
    auto broken = Events::matching("scan_lock_stale_broken");
    ASSERT_EQ(broken.size(), 1u);
    EXPECT_EQ(broken[0].fields["reason"], "stale scan.lock — holder PID dead");
}

TEST(IntegrationLockTest, MigrationLockExcludesAcrossProcessesAndDeadHolderIsReplaced) {
    LockDir d;
    // With this variable set the child also leaves a state record, which the resume check at the
    // end reads.
    auto child = test::spawn_child("hold_migrate_lock", d.db, d.env.root(), {{"VELMORA_DB_TEST_STATE", "1"}});
    ASSERT_TRUE(child.wait_ready(10s));
    EXPECT_TRUE(*MigrationLock::is_held(d.db));
    LockTimings quick;
    quick.wait = 100ms;
    auto refused = MigrationLock::acquire(d.db, quick);
    EXPECT_FALSE(refused);
    // Readers waiting for the migration to end give up after the same 100 ms; the lock is not
    // taken from a live holder for them.
    EXPECT_FALSE(MigrationLock::wait_released_for_read(d.db, quick));
    child.kill_now();
    child.wait();
    // The OS dropped the dead holder's lock: the next acquire takes it at once.
    auto mine = MigrationLock::acquire(d.db, quick);
    ASSERT_TRUE(mine);
    // The dead run's record is judged for resume.
    auto verdict = assess_migration_resume(d.db);
    EXPECT_EQ(verdict.kind, MigrationResume::Resume);
}

TEST(IntegrationLockTest, WedgedMigrationHolderLosesItsLock) {
    LockDir d;
    auto child = test::spawn_child("hold_migrate_lock", d.db, d.env.root(), {{"VELMORA_DB_TEST_STATE", "1"}});
    ASSERT_TRUE(child.wait_ready(10s));
    auto state = MigrationState::load(d.db);
    ASSERT_TRUE(state);
    // The heartbeat is decades old while the child still runs, so neither the pid nor the OS lock
    // gives it away as stuck. Only the record does.
    state->heartbeat_at = "2000-01-01T00:00:00.000Z";
    ASSERT_TRUE(state->store(d.db));
    Events::clear();
    LockTimings quick;
    quick.wait = 2s;
    auto mine = MigrationLock::acquire(d.db, quick);
    ASSERT_TRUE(mine);
    // Taking over marks the old run's record as aborted and keeps it, so the next run can still
    // judge it.
    EXPECT_EQ(MigrationState::load(d.db)->status, MigrationStatus::Aborted);
    EXPECT_EQ(MigrationState::load(d.db)->abort_reason,
              "migration heartbeat stale — holder alive but wedged");
    EXPECT_EQ(Events::matching("action=stale_break ").size(), 1u);
    // The aborted record no longer counts as wedged.
    EXPECT_FALSE(migration_holder_wedged(d.db, migrate_lock_path(d.db)));
    // The child is killed only now, so everything above happened with the former holder alive.
    child.kill_now();
    child.wait();
}

TEST(MigrationStateTest, RecordRoundTripAndStrictReading) {
    LockDir d;
    auto s = record_migration_run_started(d.db);
    EXPECT_EQ(s.attempt, 1u);
    EXPECT_EQ(s.phase, "migration:boot");
    auto text = s.to_json_text();
    EXPECT_TRUE(text.starts_with("{\n  \"status\": \"in_progress\",\n  \"phase\": \"migration:boot\""));
    EXPECT_EQ(migration_repair_notice(d.db),
              "Library repair in progress — upgrading your local catalog. Browse is read-only until this "
              "finishes.");
    // The phase call stores the version that the repair notice names after the abort.
    record_migration_phase(d.db, "005_track_lyrics", "migration:005_track_lyrics:start");
    record_migration_aborted(d.db, "boom");
    EXPECT_EQ(migration_repair_notice(d.db),
              "Library repair needed — a prior catalog upgrade did not finish (005_track_lyrics). Retrying…");
    // A new run after an aborted one is attempt 2; a second abort exhausts.
    EXPECT_EQ(record_migration_run_started(d.db).attempt, 2u);
    record_migration_phase(d.db, "005_track_lyrics", "migration:005_track_lyrics:start");
    record_migration_aborted(d.db, "boom again");
    auto verdict = assess_migration_resume(d.db);
    EXPECT_EQ(verdict.kind, MigrationResume::Exhausted);
    EXPECT_EQ(verdict.reason, "boom again");

    // The status may be an object as well as a plain word, and an unknown key such as "extra" is
    // ignored.
    EXPECT_TRUE(MigrationState::parse(R"({"status":{"timed_out":null},"phase":"p","version":"v","pid":1,
        "started_at":"a","heartbeat_at":"b","attempt":1,"watchdog_timeout_secs":1200,"extra":true})"));
    // Here "attempt" is missing. A record without it is refused, not read as a first attempt.
    EXPECT_FALSE(MigrationState::parse(R"({"status":"in_progress","phase":"p","version":"v","pid":1,
        "started_at":"a","heartbeat_at":"b","watchdog_timeout_secs":1200})"));
    // A status outside the known ones fails the whole record.
    EXPECT_FALSE(MigrationState::parse(R"({"status":"done","phase":"p","version":"v","pid":1,
        "started_at":"a","heartbeat_at":"b","attempt":1,"watchdog_timeout_secs":1200})"));

    // Success deletes the record, so no file means there is nothing to resume and the next run
    // simply proceeds.
    record_migration_completed(d.db);
    EXPECT_FALSE(std::filesystem::exists(migrate_state_path(d.db)));
    EXPECT_EQ(assess_migration_resume(d.db).kind, MigrationResume::Proceed);
}

TEST(MigrationStateTest, WatchdogBudgetGrowsPerGiB) {
    EXPECT_EQ(migration_watchdog_budget_secs(std::nullopt), 1200u);
    EXPECT_EQ(migration_watchdog_budget_secs(0), 1200u);
    // 600 s above the base of 1200 s, which fits 200 s for each of three whole GiB with the 5 odd
    // bytes adding nothing.
    EXPECT_EQ(migration_watchdog_budget_secs((3ull << 30) + 5), 1800u);
}

}  // namespace
}  // namespace velmora::engine::db
