/*
 * Checks how CatalogEvents turns readiness and change notices into page events. The tests drive it
 * on a fake clock with a settable work state, then compare what a recording sink received. Sending
 * is held back in two ways: bursts of progress and incremental changes keep only their newest
 * entry, while a busy catalog puts reasons such as cover_maintain into one delayed task on the
 * clock. A scan_complete notice skips both and first drains what is held. A handle has to be
 * attached before an event can reach the page, but readiness is recorded without one.
 */
#include "library/catalog/catalog_events.hpp"

#include <gtest/gtest.h>

#include "core/boot_timing.hpp"
#include "library_fixtures.hpp"
#include "support/captured_log.hpp"

namespace velmora::library {
namespace {
using namespace std::chrono_literals;

// Member order matters: members are initialised from top to bottom, the coalescer takes its time
// source from clock, and events is built from latch, coalescer, clock and work, so all four must
// stand above it.
struct EventsRig {
    test::FakeClock clock;
    test::SettableWork work;
    CatalogReadinessLatch latch;
    FrontendEmitCoalescer coalescer{clock.steady()};
    CatalogEvents events{latch, coalescer, clock, work};
    test::RecordingSink page;
    EventsRig() { events.set_event_handle(page); }

    // Joins name and payload with one space and returns everything since the rig was built. The
    // sink is not cleared between calls, so a later expectation counts earlier events too.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (auto& e : page.events()) out.push_back(e.name + " " + e.payload);
        return out;
    }
};

TEST(CatalogChanged, IdleSendsAtOnceBusyDebouncesToNewestReason) {
    struct Case {
        const char* name;
        CatalogWork work;
        bool deferred;
    };
    // The limit is exclusive: a lock held exactly 2000 ms still sends at once, 2500 ms defers. An
    // active writer defers even with no lock time given.
    const Case cases[] = {
        {"idle", {false, std::nullopt}, false},
        {"write lock held 1.5 s", {false, 1500ms}, false},
        {"write lock held exactly 2 s", {false, 2000ms}, false},
        {"write lock held 2.5 s", {false, 2500ms}, true},
        {"writer active", {true, std::nullopt}, true},
    };
    for (const auto& c : cases) {
        EventsRig rig;
        rig.work.work = c.work;
        rig.events.notify_catalog_changed("cover_maintain");
        if (!c.deferred) {
            EXPECT_EQ(rig.sent(),
                      (std::vector<std::string>{R"(local-core:catalog-changed {"reason":"cover_maintain"})"}))
                << c.name;
            continue;
        }
        EXPECT_TRUE(rig.sent().empty()) << c.name;
        // The requests fall at 0 s, 1 s and 1.9 s. Later ones replace the reason but do not extend
        // the window, so advancing 3099 ms more reaches 4.999 s with nothing sent, and the last
        // millisecond completes the 5 s.
        rig.clock.advance(1s);
        rig.events.notify_catalog_changed("local_art_pass");
        rig.clock.advance(900ms);
        rig.events.notify_catalog_changed("bulk_retry_all");
        EXPECT_EQ(rig.clock.pending(), 1u) << "one debounce task at a time";
        rig.clock.advance(3099ms);
        EXPECT_TRUE(rig.sent().empty()) << c.name << ": the window runs 5 s from the first request";
        rig.clock.advance(1ms);
        EXPECT_EQ(rig.sent(),
                  (std::vector<std::string>{R"(local-core:catalog-changed {"reason":"bulk_retry_all"})"}))
            << c.name;
        // A request after the window starts a new one.
        rig.events.notify_catalog_changed("evict_enrichment_covers");
        // The fired task must have cleared its pending state, otherwise this request would join a
        // window that is already over and never be sent.
        EXPECT_EQ(rig.clock.pending(), 1u);
        rig.clock.advance(5s);
        EXPECT_EQ(rig.sent().size(), 2u);
    }
}

TEST(CatalogChanged, ScanCompleteFlushesHeldProgressAndIsNeverDeferred) {
    EventsRig rig;
    // The writer stays active throughout, so a reason subject to the busy rule would leave a task
    // on the clock. The final pending count of zero depends on this setting.
    rig.work.work = {true, std::nullopt};
    auto send_progress = [&](core::Json p) {
        // The payload has to be classified before it is moved into the coalescer, because kind and
        // terminal flag are read from it.
        auto c = classify_emit_payload(p);
        rig.events.emit_batch(rig.coalescer.coalesce_frontend_emit(c.kind, std::move(p), c.terminal));
    };
    send_progress({{"phase", "walk"}, {"n", 1}});
    send_progress({{"phase", "tag_read"}, {"n", 2}});
    // Each phase is limited separately: walk and tag_read both got their first payload out at 0
    // ms, and at 200 ms the second of each is held.
    rig.clock.advance(200ms);
    send_progress({{"phase", "walk"}, {"n", 3}});
    send_progress({{"phase", "tag_read"}, {"n", 4}});
    // Ten incremental changes in one second: the first goes at once, the newest is held.
    for (int i = 0; i < 10; ++i) {
        rig.events.notify_catalog_changed("incremental_materialize");
        rig.clock.advance(90ms);
    }
    rig.events.notify_catalog_changed("scan_complete");
    // Order is part of the contract: held progress (n 3 and 4) leaves before the held change, and
    // scan_complete comes last, so the page sees the final progress before it is told that the
    // scan ended. Of the ten incremental notices two remain, the immediate one and the newest.
    EXPECT_EQ(rig.sent(), (std::vector<std::string>{
                              R"(local-core:scan-progress {"n":1,"phase":"walk"})",
                              R"(local-core:scan-progress {"n":2,"phase":"tag_read"})",
                              R"(local-core:catalog-changed {"reason":"incremental_materialize"})",
                              R"(local-core:scan-progress {"n":3,"phase":"walk"})",
                              R"(local-core:scan-progress {"n":4,"phase":"tag_read"})",
                              R"(local-core:catalog-changed {"reason":"incremental_materialize"})",
                              R"(local-core:catalog-changed {"reason":"scan_complete"})",
                          }));
    EXPECT_EQ(rig.clock.pending(), 0u) << "nothing was debounced";
}

TEST(CatalogReady, SetsLatchSendsEmptyObjectEachTimeAndDropsWithoutHandle) {
    // Milestones outlive a single CatalogEvents object, so they are reset here; a mark left by an
    // earlier test would satisfy the check below.
    core::test_hooks::reset_boot_timing();
    test::FakeClock clock;
    test::SettableWork work;
    CatalogReadinessLatch latch;
    FrontendEmitCoalescer coalescer{clock.steady()};
    CatalogEvents events{latch, coalescer, clock, work};
    // The captured log is shared with other tests in the process. Remembering its length limits
    // the later count to lines written from here on.
    const auto before = velmora::test::captured_text_log().size();

    events.emit_catalog_ready();  // no handle yet: dropped, but the latch and milestone still move
    EXPECT_EQ(latch.value(), 1);
    EXPECT_TRUE(latch.wait_ready(0ms));
    EXPECT_TRUE(core::milestone_marked(core::BootMilestone::ServiceReady));
    // Dropped for good, not queued: after a handle is attached the page holds exactly the two
    // ready events that follow.
    events.emit_catalog_changed("cover_maintain");

    test::RecordingSink page, second;
    events.set_event_handle(page);
    events.set_event_handle(second);  // the first handle stays
    events.emit_catalog_ready();
    events.emit_catalog_ready();
    EXPECT_EQ(page.named("local-core:catalog-ready").size(), 2u);
    EXPECT_EQ(page.events().size(), 2u);
    EXPECT_EQ(page.events()[0].payload, "{}");
    EXPECT_TRUE(second.events().empty());
    const auto log = velmora::test::captured_text_log().substr(before);
    std::size_t lines = 0;
    for (auto p = log.find("[local-core] service catalog init ready"); p != std::string::npos;
         p = log.find("[local-core] service catalog init ready", p + 1))
        ++lines;
    // One line for each of the three ready calls, including the one whose event was dropped.
    EXPECT_EQ(lines, 3u);
}

TEST(CatalogEventsHandle, DetachedHandleIsNeverUsedAgain) {
    EventsRig rig;
    rig.events.emit_catalog_changed("cover_maintain");
    rig.events.detach_event_handle();
    test::RecordingSink later;
    // Detaching is final. A new handle is not accepted afterwards, unlike the first attachment,
    // which may come late.
    rig.events.set_event_handle(later);
    rig.events.emit_catalog_ready();
    rig.events.notify_catalog_changed("scan_complete");
    EXPECT_EQ(rig.page.events().size(), 1u);
    EXPECT_TRUE(later.events().empty());
    EXPECT_EQ(rig.latch.value(), 1) << "readiness is still recorded";
}

}  // namespace
}  // namespace velmora::library
