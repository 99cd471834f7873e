// Sync targets, stored offsets and the stagger schedule.
#include "multizone/sync_profiles.hpp"

#include <gtest/gtest.h>

#include "support/captured_log.hpp"
#include "support/checked_url.hpp"

namespace velmora::multizone {
namespace {

// Builds a target whose name and control URL follow from its id, so expected values such as "Room
// A" can be written out by hand. Every target has the same address, so only the id tells them
// apart.
SyncTarget target(std::string id) {
    return {id, "Room " + id, renderers::Family::Upnp, velmora::test::record_url("http://x/" + id),
            "10.0.0.1"};
}

struct MemoryFile final : ProfileFile {
    // A copy of the whole profile set for each successful save, the latest at the back.
    std::vector<DeviceSyncProfiles> saved;
    bool fail = false;
    core::Status save(const DeviceSyncProfiles& p) override {
        // Fails before anything is recorded, so `saved` counts only the saves that succeeded.
        if (fail) return core::fail("disk full");
        saved.push_back(p);
        return {};
    }
    std::string utc_timestamp_now() override { return stamp; }
    // Can be changed between two measurements, to show which of them a stored time belongs to.
    std::string stamp = "2026-01-02T03:04:05Z";
};

// A member's delay is the largest offset among the targets minus its own. With A 0, B 120 and C
// 40, B goes at 0, C at 120 - 40 = 80 and A at 120. A target without an offset counts as 0, so in
// the second row C waits the full 120. Equal delays keep the request order, as B before A in the
// fourth row, and offsets without targets give an empty schedule.
TEST(StaggerSchedule, MostLaggingFirstZeroOffsetLastMissingOffsetsWaitLongest) {
    struct Case {
        SyncOffsets offsets;
        std::vector<std::string> targets;
        std::vector<std::pair<std::string, std::uint64_t>> schedule;
    };
    const Case cases[] = {
        {{{"A", 0}, {"B", 120}, {"C", 40}}, {"A", "B", "C"}, {{"B", 0}, {"C", 80}, {"A", 120}}},
        {{{"A", 0}, {"B", 120}}, {"A", "B", "C"}, {{"B", 0}, {"A", 120}, {"C", 120}}},
        {{}, {"C", "A", "B"}, {{"C", 0}, {"A", 0}, {"B", 0}}},
        {{{"A", 50}, {"B", 50}, {"C", 0}}, {"B", "A", "C"}, {{"B", 0}, {"A", 0}, {"C", 50}}},
        {{{"A", 10}}, {}, {}},
    };
    for (const auto& c : cases) {
        std::vector<SyncTarget> targets;
        for (const auto& id : c.targets) targets.push_back(target(id));
        std::vector<std::pair<std::string, std::uint64_t>> got;
        for (const auto& e : build_stagger_schedule(c.offsets, targets))
            got.emplace_back(e.target.renderer_id, e.delay_ms);
        EXPECT_EQ(got, c.schedule) << c.targets.size();
    }
}

TEST(SyncRenderer, AnIdOfAnEarlierDiscoveryFindsTheRendererNowAtItsAddress) {
    renderers::RendererRegistry reg;
    reg["node-new"].id = "node-new";
    reg["node-new"].ip = "192.168.1.20";
    reg["exact"].id = "exact";
    reg["exact"].ip = "10.1.1.1";
    reg["a-b-c-d"].id = "a-b-c-d";
    struct Case {
        std::string id;
        std::optional<std::string> found;
    };
    const Case cases[] = {
        {"exact", "exact"},
        {"bluesound-192-168-1-20", "node-new"},
        {"x-y-192-168-1-20", "node-new"},
        {"192-168-1-20", std::nullopt},  // four parts: no fallback
        {"a-b-c-d", "a-b-c-d"},          // exact wins
        {"bluesound-1-2-3-999", std::nullopt},
        {"bluesound-10-0-0-7", std::nullopt},
    };
    for (const auto& c : cases) {
        auto f = find_sync_renderer(reg, c.id);
        // Compares the registry key that was found, so a fallback match shows the renderer's
        // present id instead of the one asked for.
        EXPECT_EQ(f ? std::optional(f->first) : std::nullopt, c.found) << c.id;
    }
    EXPECT_NE(
        test::captured_text_log().find(
            "[Multizone] renderer 'bluesound-192-168-1-20' not found by ID, matched by IP 192.168.1.20 → "
            "'node-new'"),
        std::string::npos);
}

// An unknown id is logged and left out without failing the others. The last requested id matches
// by address and comes back as "one", so later lookups by id use the registry's own key.
TEST(SyncRenderer, TargetsKeepRequestOrderAndTheFoundRenderersOwnId) {
    renderers::RendererState state;
    for (const char* id : {"one", "two"}) {
        renderers::Renderer r;
        r.id = id;
        r.name = std::string("Room ") + id;
        r.ip = std::string(id) == "one" ? "192.168.1.20" : "192.168.1.21";
        r.transport_type = renderers::Family::Bluesound;
        state.lock_or_terminate()->renderers[id] = r;
    }
    auto t = resolve_sync_targets(state, {"two", "missing", "bluesound-192-168-1-20"});
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, (std::vector<SyncTarget>{
                      {"two", "Room two", renderers::Family::Bluesound, std::nullopt, "192.168.1.21"},
                      {"one", "Room one", renderers::Family::Bluesound, std::nullopt, "192.168.1.20"}}));
    EXPECT_NE(test::captured_text_log().find(
                  "[Multizone] renderer missing not found in state (checked ID + IP fallback)"),
              std::string::npos);
}

TEST(SyncProfilesStore, MeasurementsReplaceTheOffsetCountAndKeepTheCorrectionTime) {
    SharedSyncProfiles store;
    MemoryFile file;
    const std::vector<SyncTarget> targets{target("A"), target("B")};
    EXPECT_FALSE(all_targets_have_profiles(store, targets));
    // True for an empty list, since no target lacks a profile.
    EXPECT_TRUE(all_targets_have_profiles(store, {}));
    EXPECT_TRUE(stored_offsets_for_targets(store, {}).empty());
    // A gets its first measurement. The file is still saved although B is skipped, which is why
    // two saves are expected further down.
    store_measured_offsets(store, file, {{"A", 120}}, targets);  // B has no offset: skipped
    EXPECT_FALSE(all_targets_have_profiles(store, targets));
    // Stands for a correction made between the two measurements; measuring A again must not wipe
    // it.
    store.value.profiles["A"].last_corrected = "2025-12-31T00:00:00Z";
    file.stamp = "2026-01-02T03:04:06Z";
    store_measured_offsets(store, file, {{"A", 80}, {"B", 0}}, targets);
    ASSERT_EQ(file.saved.size(), 2u);
    const auto& a = file.saved.back().profiles.at("A");
    EXPECT_EQ(a.offset_ms, 80);
    // The offset goes from 120 to 80, replaced and not averaged, while the count rises from 1 to
    // 2.
    EXPECT_EQ(a.measurement_count, 2u);
    EXPECT_EQ(a.last_measured, "2026-01-02T03:04:06Z");
    EXPECT_EQ(a.last_corrected, "2025-12-31T00:00:00Z");
    EXPECT_EQ(a.display_name, "Room A");
    EXPECT_TRUE(all_targets_have_profiles(store, targets));
    EXPECT_EQ(stored_offsets_for_targets(store, targets), (SyncOffsets{{"A", 80}, {"B", 0}}));
    EXPECT_NE(test::captured_text_log().find("[Sync] stored offset: 'Room A' = 80ms (measurement #2)"),
              std::string::npos);
}

// The store in memory takes the new offsets whether or not the save succeeds; the error is only
// logged. The next schedule therefore uses them: B lags by 300 and goes first, A comes last with a
// delay of 300 - 0 = 300.
TEST(SyncProfilesStore, AFailedSaveKeepsTheNewOffsetsForTheNextStart) {
    SharedSyncProfiles store;
    MemoryFile file;
    file.fail = true;
    const std::vector<SyncTarget> targets{target("A"), target("B")};
    store_measured_offsets(store, file, {{"A", 0}, {"B", 300}}, targets);
    EXPECT_TRUE(all_targets_have_profiles(store, targets));
    EXPECT_EQ(build_stagger_schedule(stored_offsets_for_targets(store, targets), targets).back().delay_ms,
              300u);
    EXPECT_NE(test::captured_text_log().find("[Sync] failed to save profiles to disk: disk full"),
              std::string::npos);
}

}  // namespace
}  // namespace velmora::multizone
