/*
 * Feeds progress payloads to the coalescer under a clock moved by hand and checks what goes out at
 * once, what is held and what is replaced. Classification maps a payload to a slot kind and a
 * terminal flag; the coalescer takes both and returns the batch to send now, where an empty batch
 * means the payload was held or dropped. The coalescer tests pass kind and flag directly, so a
 * classification mistake cannot disturb them. Results depend on the order of emits and clock
 * steps.
 */
#include "library/catalog/frontend_emit_coalesce.hpp"

#include <gtest/gtest.h>

#include "library_fixtures.hpp"
#include "support/captured_log.hpp"

namespace velmora::library {
namespace {
using namespace std::chrono_literals;
using Kind = EmitSlotKind;

// The number n marks a single update, so a test can tell which of several payloads of one phase
// survived.
core::Json progress(std::string phase, int n) {
    return core::Json{{"phase", std::move(phase)}, {"n", n}};
}

// "<kind>:<n>" per batch element, for comparing batches at a glance.
std::vector<std::string> shape(const EmitBatch& b) {
    std::vector<std::string> out;
    // A payload without n is shown by its reason, as in "incremental-materialize:scan_complete".
    // With neither member the part after the colon is empty.
    for (const auto& e : b)
        out.push_back(std::string(emit_slot_name(e.kind)) + ":" +
                      (e.payload.contains("n") ? std::to_string(e.payload["n"].get<int>())
                                               : e.payload.value("reason", "")));
    return out;
}

TEST(FrontendEmitClassify, PhasesAndTerminalFlag) {
    struct Case {
        core::Json payload;
        Kind kind;
        bool terminal;
    };
    // A phase can be terminal by itself, as walk_complete is, or through a boolean terminal
    // member, as in the walk row; the string "true" does not count. Phase names are
    // case-sensitive, so "Walk" is not a heartbeat. A numeric phase and a payload that is no
    // object fall back to non-terminal scan progress instead of failing.
    const Case cases[] = {
        {{{"phase", "walk"}, {"terminal", true}}, Kind::WalkHeartbeat, true},
        {{{"phase", "walk_complete"}}, Kind::WalkHeartbeat, true},
        {{{"phase", "enumerating"}}, Kind::WalkHeartbeat, false},
        {{{"phase", "reconciling"}}, Kind::WalkHeartbeat, false},
        {{{"phase", "tag_read"}}, Kind::ScanProgress, false},
        {{{"phase", "scan_complete"}}, Kind::ScanProgress, true},
        {{{"phase", "error"}}, Kind::ScanProgress, true},
        {{{"phase", "cancelled"}}, Kind::ScanProgress, true},
        {{{"phase", "scan_refused"}}, Kind::ScanProgress, true},
        {{{"phase", "Walk"}}, Kind::ScanProgress, false},
        {{{"phase", 3}, {"terminal", "true"}}, Kind::ScanProgress, false},
        {core::Json::array({"walk"}), Kind::ScanProgress, false},
    };
    for (const auto& c : cases) {
        auto r = classify_emit_payload(c.payload);
        EXPECT_EQ(r.kind, c.kind) << c.payload.dump();
        EXPECT_EQ(r.terminal, c.terminal) << c.payload.dump();
    }
}

TEST(FrontendEmitCoalescer, HeartbeatsReleasedOncePerSecondNewestWins) {
    test::FakeClock clock;
    FrontendEmitCoalescer c(clock.steady());
    std::vector<std::string> released;
    // Updates 0, 4 and 8 go out at 0, 1.0 and 2.0 s, so a gap of exactly one second is enough.
    // Updates 1 to 3 are held in turn, and 4 goes out in place of 3 because it is newer.
    for (int i = 0; i < 9; ++i) {  // every 250 ms: 0, 0.25, ..., 2.0 s
        for (auto& s : shape(c.coalesce_frontend_emit(Kind::WalkHeartbeat, progress("walk", i), false)))
            released.push_back(s);
        clock.advance(250ms);
    }
    EXPECT_EQ(released,
              (std::vector<std::string>{"walk-heartbeat:0", "walk-heartbeat:4", "walk-heartbeat:8"}));
    auto counts = c.slot_counts(Kind::WalkHeartbeat);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->released, 3u);
    // The suppressed updates are 1, 2, 3, 5, 6 and 7; with the three released they account for all
    // nine emits.
    EXPECT_EQ(counts->suppressed, 6u);
    EXPECT_FALSE(counts->holding) << "each held heartbeat was dropped by the next release";
}

TEST(FrontendEmitCoalescer, TerminalFlushesHeldStateFirst) {
    test::FakeClock clock;
    FrontendEmitCoalescer c(clock.steady());
    EXPECT_EQ(shape(c.coalesce_frontend_emit(Kind::ScanProgress, progress("tag_read", 1), false)),
              (std::vector<std::string>{"scan-progress:1"}));
    clock.advance(300ms);
    EXPECT_TRUE(c.coalesce_frontend_emit(Kind::ScanProgress, progress("tag_read", 2), false).empty());
    clock.advance(500ms);
    // Only 800 ms have passed since update 1, so a plain update would still be held. The terminal
    // one goes out regardless and takes the held update 2 along in front, so the receiver sees the
    // last progress before the end.
    EXPECT_EQ(shape(c.coalesce_frontend_emit(Kind::ScanProgress, progress("scan_complete", 3), true)),
              (std::vector<std::string>{"scan-progress:2", "scan-progress:3"}));
}

TEST(FrontendEmitCoalescer, TerminalWithAllKindsHeldSendsFourInFixedOrder) {
    test::FakeClock clock;
    FrontendEmitCoalescer c(clock.steady());
    // The captured log can already hold lines from other tests, so only the text added from here
    // on is searched.
    const auto before = velmora::test::captured_text_log().size();
    // A walk heartbeat does not delay scan progress: separate slots.
    EXPECT_EQ(c.coalesce_frontend_emit(Kind::WalkHeartbeat, progress("walk", 1), false).size(), 1u);
    EXPECT_EQ(c.coalesce_frontend_emit(Kind::ScanProgress, progress("tag_read", 2), false).size(), 1u);
    EXPECT_EQ(
        c.coalesce_frontend_emit(Kind::IncrementalMaterialize, {{"reason", "incremental_materialize"}}, false)
            .size(),
        1u);
    // Well under a second, so the next emit of each kind falls inside its slot's interval and is
    // held.
    clock.advance(100ms);
    EXPECT_TRUE(c.coalesce_frontend_emit(Kind::WalkHeartbeat, progress("walk", 4), false).empty());
    EXPECT_TRUE(c.coalesce_frontend_emit(Kind::ScanProgress, progress("tag_read", 5), false).empty());
    EXPECT_TRUE(
        c.coalesce_frontend_emit(Kind::IncrementalMaterialize, {{"reason", "incremental_materialize"}}, false)
            .empty());
    // Takes the place of update 5 in the slot, which is why 5 appears nowhere in the batch below.
    EXPECT_TRUE(c.coalesce_frontend_emit(Kind::ScanProgress, progress("tag_read", 6), false).empty());
    // A terminal emit of one kind empties the slots of all three. The held payload of its own kind
    // is sent before it and not replaced by it, which makes four elements.
    auto batch = c.coalesce_frontend_emit(Kind::IncrementalMaterialize, {{"reason", "scan_complete"}}, true);
    EXPECT_EQ(shape(batch), (std::vector<std::string>{"walk-heartbeat:4", "scan-progress:6",
                                                      "incremental-materialize:incremental_materialize",
                                                      "incremental-materialize:scan_complete"}));
    const auto log = velmora::test::captured_text_log().substr(before);
    // The counts describe the state before the flush: three first emits released, four later ones
    // suppressed (4, 5, 6 and one materialize) and three still held, since 6 displaced 5.
    EXPECT_NE(log.find("[frontend-emit] flush on terminal released=3 suppressed=4 pending=3"),
              std::string::npos);
    for (auto name : {"walk-heartbeat", "scan-progress", "incremental-materialize"}) {
        const std::string line =
            std::string("[frontend-emit] coalescing ") + name + " to ≤1/s latest-state-wins";
        auto first = log.find(line);
        EXPECT_NE(first, std::string::npos) << name;
        // Scan progress was held twice in this test, yet its line may appear just once.
        EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "announced once: " << name;
    }
}

TEST(FrontendEmitCoalescer, QuietTerminalWritesNoFlushLineAndBackwardClockHolds) {
    test::FakeClock clock;
    FrontendEmitCoalescer c(clock.steady());
    const auto before = velmora::test::captured_text_log().size();
    EXPECT_EQ(c.coalesce_frontend_emit(Kind::ScanProgress, progress("error", 1), true).size(), 1u);
    // With nothing held there is nothing to flush, so the terminal payload goes out alone and no
    // flush line is logged.
    EXPECT_EQ(velmora::test::captured_text_log().substr(before).find("flush on terminal"), std::string::npos);

    core::SteadyTime t = clock.now();
    // Reads t by reference, so the test can move time backwards, which a real steady clock never
    // does.
    FrontendEmitCoalescer back([&] { return t; });
    EXPECT_EQ(back.coalesce_frontend_emit(Kind::ScanProgress, progress("tag_read", 1), false).size(), 1u);
    t -= 5s;  // a clock that reads earlier counts as no time elapsed
    EXPECT_TRUE(back.coalesce_frontend_emit(Kind::ScanProgress, progress("tag_read", 2), false).empty());
}

}  // namespace
}  // namespace velmora::library
