/*
 * Releases a catalog writer twice on a hand-built state and checks what each release does to the
 * queue, the active counters, the current holder and the log.
 */
#include "library/catalog/catalog_writer.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "support/captured_log.hpp"

namespace velmora::library {
namespace {
using namespace std::chrono_literals;

TEST(CatalogWriterRelease, RemovesLatestMatchingEntryAndLogsLongHolds) {
    CatalogWriterState s;
    s.active_mutations = 2;
    s.queue = {{"catalog_mutation", "active"}, {"scan", "waiting"}, {"catalog_mutation", "active"}};
    s.current_holder = "catalog_mutation";
    CatalogWriterTimings t;
    t.long_hold = 200ms;
    const auto before = test::captured_text_log().size();
    const auto released = std::chrono::steady_clock::now();
    // Held for 150 ms against a limit of 200 ms, so no line is logged. Of the two equal queue
    // entries the one at index 2 goes, not the one at index 0.
    release_catalog_writer(s, {"catalog_mutation", released - 150ms}, released, t);
    ASSERT_EQ(s.queue.size(), 2u);
    EXPECT_EQ(s.queue[1].label, "scan") << "the later queued entry went";
    EXPECT_EQ(s.active_mutations, 1);
    EXPECT_FALSE(s.current_holder);
    EXPECT_EQ(test::captured_text_log().substr(before).find("catalog writer held_ms"), std::string::npos);

    release_catalog_writer(s, {"other", released - 250ms}, released, t);
    EXPECT_EQ(s.queue.size(), 2u) << "no matching entry: queue unchanged";
    // The counter is lowered even though no entry matched, and it is not clamped at zero.
    EXPECT_EQ(s.active_others, -1);
    EXPECT_NE(
        test::captured_text_log().substr(before).find("[library] catalog writer held_ms=250 label=other"),
        std::string::npos);
}

}  // namespace
}  // namespace velmora::library
