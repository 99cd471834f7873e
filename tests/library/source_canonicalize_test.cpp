// Source canonicalisation at start-up: time-limited resolution with a share
// that hangs, statuses written back once, the roots, the registry's waits,
// and the entries no run settles.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <latch>
#include <thread>

#include "core/runtime.hpp"
#include "held_deadlines.hpp"
#include "library/sources/source_canonicalize.hpp"
#include "source_fixtures.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"

namespace velmora::library::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Resolves like the file system, except `hung`, which blocks until released
// (a network share that does not answer).
struct HangingResolver final : PathCanonicalizer {
    std::string hung;
    std::latch entered{1};
    std::shared_ptr<std::latch> release = std::make_shared<std::latch>(1);
    FsPathCanonicalizer fs_;
    core::Result<std::string> canonicalize(const std::string& path) override {
        if (path == hung) {
            auto r = release;
            entered.count_down();
            r->wait();
            return core::fail("late");
        }
        return fs_.canonicalize(path);
    }
};

struct Rig {
    velmora::test::TempEnv env;
    MemorySourcesStore store;
    HangingResolver resolver;
    HeldDeadlines deadlines;
    std::optional<SourceCanonicalizer> canon;
    // Stopped first: no blocking job outlives what it uses.
    core::Runtime rt{"canon-rt", 1, 3};
    explicit Rig(SourceCanonTimings t = {}) { canon.emplace(rt, store, resolver, deadlines, t); }
    ~Rig() { resolver.release->count_down(); }
    fs::path folder(const char* name) {
        auto p = env.root() / name;
        fs::create_directories(p);
        return p;
    }
};

TEST(IntegrationSourceCanonicalize, DeadShareTimesOutAndBecomesPendingWhileTheNextResolves) {
    Rig rig;
    const auto music = rig.folder("Music");
    rig.resolver.hung = "/net/dead";
    rig.store.list = {source("dead", "/net/dead"), source("music", music.string() + "/./")};
    const auto before = velmora::test::captured_text_log().size();

    rig.canon->canonicalize_sources_at_setup();
    auto& registry = rig.canon->registry();
    ASSERT_TRUE(registry.source_canon_registry_lookup("dead"));
    // A scan of the dead source waits until it is settled.
    auto scan_wait = std::async(std::launch::async, [&] { return registry.wait_until_settled("dead", 1h); });

    rig.resolver.entered.wait();
    ASSERT_TRUE(eventually([&] { return rig.deadlines.count() == 1; }));
    EXPECT_EQ(registry.source_canon_registry_lookup("dead")->state, SourceCanonState::Canonicalizing);
    rig.deadlines.expire_all();
    ASSERT_TRUE(eventually([&] { return rig.canon->task_finished(); }));

    EXPECT_TRUE(scan_wait.get());
    EXPECT_EQ(registry.source_canon_registry_lookup("dead")->state, SourceCanonState::Pending);
    EXPECT_EQ(registry.source_canon_registry_lookup("music")->state, SourceCanonState::Ready);
    EXPECT_EQ(rig.canon->library_roots(), std::vector<std::string>{fs::canonical(music).string()});
    EXPECT_EQ(rig.store.writes, 1);
    EXPECT_EQ(rig.store.snapshot()[0].status, "pending");
    EXPECT_EQ(rig.store.snapshot()[1].status, "online");
    EXPECT_EQ(rig.store.snapshot()[1].path, music.string() + "/./");  // only the status is ever changed

    const auto log = velmora::test::captured_text_log().substr(before);
    EXPECT_NE(
        log.find("[Setup] source canonicalize pending id=dead path=/net/dead reason=canonicalize timed out "
                 "after 3s"),
        std::string::npos)
        << log;
    EXPECT_NE(
        log.find("[Setup] loaded 2 library source path(s) from disk (1 canonicalized for jail, 1 pending)"),
        std::string::npos);
    EXPECT_NE(
        log.find("[Setup] background source canonicalize finished configured=2 canonicalized=1 pending=1"),
        std::string::npos);

    // Only the first call in the object's life does anything.
    const int reads = rig.store.reads;
    rig.canon->canonicalize_sources_at_setup();
    EXPECT_EQ(rig.store.reads, reads);
}

TEST(IntegrationSourceCanonicalize, StatusesAreWrittenOnlyWhenTheyChange) {
    struct Case {
        const char* name;
        std::vector<std::string> statuses;  // of: a real folder, its twin, a missing folder
        int writes;
        std::vector<std::string> after;
    };
    const std::vector<Case> cases{
        {"pending source resolves again",
         {"pending", "online", "pending"},
         1,
         {"online", "online", "pending"}},
        {"all unchanged", {"online", "offline", "pending"}, 0, {"online", "offline", "pending"}},
        {"missing folder goes pending",
         {"online", "online", "unmounted"},
         1,
         {"online", "online", "pending"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        const auto music = rig.folder("Music");
        rig.store.list = {source("a", music.string(), c.statuses[0]),
                          source("b", (music / ".." / "Music").string(), c.statuses[1]),
                          source("c", (rig.env.root() / "missing").string(), c.statuses[2])};
        rig.canon->canonicalize_sources_at_setup();
        ASSERT_TRUE(eventually([&] { return rig.canon->task_finished(); }));
        EXPECT_EQ(rig.store.writes, c.writes);
        std::vector<std::string> after;
        for (const auto& s : rig.store.snapshot()) after.push_back(s.status);
        EXPECT_EQ(after, c.after);
        // Two sources with one canonical path give one root.
        EXPECT_EQ(rig.canon->library_roots(), std::vector<std::string>{fs::canonical(music).string()});
        EXPECT_EQ(rig.canon->registry().source_canon_registry_lookup("c")->state, SourceCanonState::Pending);
    }
}

TEST(IntegrationSourceCanonicalize, EntriesNoRunSettlesBecomePendingAndScanWaitsAreBounded) {
    SourceCanonTimings t;
    t.scan_wait = 50ms;
    Rig rig(t);
    const auto music = rig.folder("Music");
    rig.store.list = {source("kept", music.string()), source("removed", "/gone")};
    // The file loses a source between setup and the task's own read: its
    // entry was registered and no run would ever settle it.
    rig.store.later = std::vector<LibrarySourceEntry>{rig.store.list.front()};
    rig.canon->canonicalize_sources_at_setup();
    ASSERT_TRUE(eventually([&] { return rig.canon->task_finished(); }));
    auto& registry = rig.canon->registry();
    EXPECT_EQ(registry.source_canon_registry_lookup("removed")->state, SourceCanonState::Pending);
    EXPECT_TRUE(rig.canon->wait_source_settled("removed"));
    EXPECT_TRUE(rig.canon->wait_source_settled("never-registered"));

    // A source that stays unsettled holds a scan only for the bounded wait.
    registry.source_canon_set_state("stuck", SourceCanonState::Canonicalizing);
    EXPECT_FALSE(rig.canon->wait_source_settled("stuck"));
}

TEST(UnitSourceCanonRegistry, EveryStateChangeWakesWaiters) {
    SourceCanonRegistry registry;
    registry.source_canon_register_sources({source("a", "/a"), source("b", "/b")});
    registry.source_canon_set_state("a", SourceCanonState::Canonicalizing);
    // Registering again leaves known entries alone.
    registry.source_canon_register_sources({source("a", "/a")});
    EXPECT_EQ(registry.source_canon_registry_lookup("a")->state, SourceCanonState::Canonicalizing);
    EXPECT_EQ(registry.source_canon_registry_lookup("b")->state, SourceCanonState::Registered);
    EXPECT_FALSE(registry.source_canon_registry_lookup("c"));

    auto waiter = std::async(std::launch::async, [&] { return registry.wait_until_settled("a", 1h); });
    registry.source_canon_set_state("a", SourceCanonState::Canonicalizing);
    registry.source_canon_set_state("a", SourceCanonState::Ready);
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(registry.settle_unsettled_to_pending(), std::vector<std::string>{"b"});
}

}  // namespace
}  // namespace velmora::library::test
