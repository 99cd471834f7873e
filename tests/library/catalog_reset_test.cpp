/*
 * Tests starting a catalog reset and waiting for the emptied catalog after the wipe marker. The
 * functions under test reach the world through the host interface, so one scripted host replaces
 * marker, locks, counts, sources and time. A test sets the script, runs one call and then checks
 * the result, the recorded calls and the fake time used. Since sleeping only moves the clock,
 * waits of many seconds finish at once.
 */
#include <deque>

#include <gtest/gtest.h>

#include "library/maintenance/catalog_reset.hpp"

namespace velmora::library {
namespace {

using namespace std::chrono_literals;

// A scripted host on a fake clock: sleeping moves the clock.
struct ScriptedHost : CatalogResetHost {
    // Starts at the zero time point, so subtracting a default time point gives the time slept so
    // far. The marker, the lock and the time checks all measure it this way.
    std::chrono::steady_clock::time_point clock{};
    std::variant<NewRequest, Coalesced> answer =
        NewRequest{{"restarting_library", "req-1", "full_wipe", "msg"}};
    std::vector<std::string> events;
    int threads = 0, releases = 0;
    // The marker is pending while elapsed time is below this, so with 3s it is gone at exactly 3
    // s. The default of zero means no marker at all.
    std::chrono::milliseconds marker_until{0};
    // Successive answers for the count query. The last entry is never removed and repeats for
    // good; an empty queue answers with all zeros, an already emptied catalog.
    std::deque<core::Result<CatalogStats>> counts;
    std::vector<LibrarySourceEntry> sources;

    core::Result<std::variant<NewRequest, Coalesced>> request_catalog_reset(const ResetScope&) override {
        return answer;
    }
    void emit(std::string_view e, const core::Json& p) override {
        events.push_back(std::string(e) + p.dump());
    }
    // Only counts the request; no thread runs, so a test sees the start without the reset's
    // effects.
    void start_reset_thread(const std::string&, const ResetScope&) override { ++threads; }
    void release_local_core() override {
        ++releases;
        // The one place that clears the sticky open failure, so waiting alone does not help a
        // caller.
        open_failed = false;
    }
    core::Status restart_engine_for_wipe_marker() override { return {}; }
    bool wipe_marker_pending() override {
        return clock - std::chrono::steady_clock::time_point{} < marker_until;
    }
    std::optional<int> read_service_lock_pid() override { return std::nullopt; }
    bool is_pid_alive(int) override { return false; }
    std::optional<int> wait_for_service_lockfile(std::chrono::milliseconds) override { return std::nullopt; }
    // An open that met a lock fails, and keeps failing until released.
    std::chrono::milliseconds locked_until{0};
    bool open_failed = false;
    // With locked_until at 2s, an open at 1 s fails and sets the flag. A retry at 3 s still fails
    // unless release_local_core ran in between, although the lock itself is gone.
    core::Status ensure_library_write_path() override {
        if (!open_failed && clock - std::chrono::steady_clock::time_point{} >= locked_until) return {};
        open_failed = true;
        return core::fail("failed to init LocalLibrary: database is locked", "sqlite_busy");
    }
    core::Result<CatalogStats> read_catalog_counts() override {
        // Pops only while more than one entry is left: with a full and an empty entry, the first
        // read gives the full one and all later reads the empty one.
        if (counts.size() > 1) {
            auto c = counts.front();
            counts.pop_front();
            return c;
        }
        return counts.empty() ? core::Result<CatalogStats>{CatalogStats{}} : counts.front();
    }
    core::Result<std::int64_t> read_catalog_version() override { return 1; }
    core::Result<std::vector<LibrarySourceEntry>> load_library_sources() override { return sources; }
    void sleep_for(std::chrono::milliseconds d) override { clock += d; }
    std::chrono::steady_clock::time_point now() override { return clock; }
};

TEST(CatalogResetTest, BeginAnnouncesOnlyNewRequests) {
    ScriptedHost host;
    auto r = begin_catalog_reset(host, {});
    ASSERT_TRUE(r);
    ASSERT_EQ(host.events.size(), 1u);
    EXPECT_EQ(
        host.events[0],
        R"(catalog-reset-started{"message":"msg","requestId":"req-1","scope":"full_wipe","status":"restarting_library"})");
    EXPECT_EQ(host.threads, 1);
    // A request merged into a running reset still returns that reset's id, but adds neither an
    // event nor a thread, so both counts stay at one.
    host.answer = CatalogResetHost::Coalesced{{"restarting_library", "req-1", "full_wipe", "msg"}};
    EXPECT_EQ(begin_catalog_reset(host, {})->request_id, "req-1");
    EXPECT_EQ(host.events.size(), 1u);
    EXPECT_EQ(host.threads, 1);
}

TEST(CatalogResetTest, WaitsForTheMarkerThenAnEmptyCatalog) {
    ScriptedHost host;
    host.marker_until = 3s;
    // The first read after the marker still shows rows, so success needs a second read; a
    // disappeared marker alone is not enough.
    host.counts = {CatalogStats{1, 1, 1, 1, 1}, CatalogStats{}};
    auto r = wait_catalog_ready_after_marker(host, {});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(
        r->to_json().dump(),
        R"({"albumsDeleted":0,"artistsDeleted":0,"artworkDeleted":0,"catalogVersion":1,"filesDeleted":0,"tracksDeleted":0})");
    // Two releases are the count for a run in which no open fails. The lock test below expects
    // more than that.
    EXPECT_EQ(host.releases, 2);
    EXPECT_GE(host.clock - std::chrono::steady_clock::time_point{}, 3s);
}

TEST(CatalogResetTest, AnOpenThatMetALockIsRetriedAfreshUntilItSucceeds) {
    ScriptedHost host;
    host.locked_until = 2s;
    auto r = wait_catalog_ready_after_marker(host, {});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_GE(host.clock - std::chrono::steady_clock::time_point{}, 2s);
    // Releases beyond two come from retries. A loop that only slept and opened again would stay
    // failed, since the host keeps its failure until released.
    EXPECT_GT(host.releases, 2);
}

TEST(CatalogResetTest, TimesOutWithTheLastCounts) {
    ScriptedHost host;
    // A single entry repeats forever, so the catalog never looks empty and only the time limit can
    // end the wait.
    host.counts = {CatalogStats{1, 2, 3, 4, 5}};
    auto r = wait_catalog_ready_after_marker(host, {});
    ASSERT_FALSE(r);
    // The message carries the last counts read, and last_err is None because every open and read
    // succeeded; what ran out was time, not a failing call.
    EXPECT_EQ(
        r.error().message,
        "post-marker catalog ready wait timed out (last_stats=Some(CatalogStats { albums: 1, artists: 2, "
        "tracks: 3, albums_all: 4, artists_all: 5 }) last_err=None)");
    EXPECT_GE(host.clock - std::chrono::steady_clock::time_point{}, 27s);
    EXPECT_LT(host.clock - std::chrono::steady_clock::time_point{}, 29s);
}

TEST(CatalogResetTest, RemoveAllFailsWhenSourcesRemain) {
    ScriptedHost host;
    // Counts are left empty, so the catalog itself passes as wiped and the remaining source alone
    // decides. The same source is accepted for a full wipe, which does not require the source list
    // to be empty.
    host.sources = {{"s", "/m", "M"}};
    EXPECT_EQ(wait_catalog_ready_after_marker(host, {ResetScope::RemoveAll}).error().message,
              "remove_all marker wipe left library sources behind");
    EXPECT_TRUE(wait_catalog_ready_after_marker(host, {ResetScope::FullWipe}));
}

}  // namespace
}  // namespace velmora::library
