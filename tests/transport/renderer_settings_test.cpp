// Renderer settings: the tables, the live records, the stored files and the
// list pushed to the page.
#include "transport/renderer_settings.hpp"

#include <gtest/gtest.h>
#include "support/checked_url.hpp"

namespace velmora::transport {
namespace {

// Keeps a copy of the whole table at each write, so back() is what the file would now hold. A
// failing write returns before it records anything.
struct RecordingFiles : SettingsFiles {
    std::vector<std::unordered_map<std::string, renderers::DeviceSettings>> settings;
    std::vector<std::unordered_map<std::string, std::string>> names;
    bool fail = false;
    core::Status save_device_settings(
        const std::unordered_map<std::string, renderers::DeviceSettings>& s) override {
        if (fail) return core::fail("write tmp: disk full");
        settings.push_back(s);
        return {};
    }
    core::Status save_device_names(const std::unordered_map<std::string, std::string>& n) override {
        if (fail) return core::fail("write tmp: disk full");
        names.push_back(n);
        return {};
    }
};
struct NoRemapStores : discovery::DeviceStoreWriter {
    void save_device_names(const std::unordered_map<std::string, std::string>&) override {}
    void save_device_settings(const std::unordered_map<std::string, renderers::DeviceSettings>&) override {}
};
struct RecordingSink : discovery::DiscoveryEventSink {
    std::vector<std::vector<renderers::Renderer>> lists;
    void renderers_updated(std::span<const renderers::Renderer> l) override {
        // The span does not own its elements, so the list is copied to stay readable after the
        // call.
        lists.emplace_back(l.begin(), l.end());
    }
    void discovery_status(const core::Json&) override {}
    void discovery_degraded(const core::Json&) override {}
};

class RendererSettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (auto [id, ip] : {std::pair{"a", "10.0.0.1"}, std::pair{"b", "10.0.0.2"}}) {
            renderers::Renderer r;
            r.id = id;
            r.name = std::string("Room ") + id;
            r.ip = ip;
            r.control_url = test::record_url(std::string("http://") + ip + "/ctl");
            r.can_play = true;
            state.lock_or_terminate()->renderers[id] = r;
        }
    }
    // Needs at least one pushed list, as back() on an empty vector is undefined. An id that is not
    // listed throws and so fails the test, there being no record to refer to.
    const renderers::Renderer& in_last(const std::string& id) {
        for (const auto& r : sink.lists.back())
            if (r.id == id) return r;
        throw std::runtime_error("not listed");
    }
    renderers::RendererState state;
    RecordingFiles files;
    NoRemapStores stores;
    RecordingSink sink;
    RendererSettingsCommands cmds{state, files, stores, sink};
};

TEST_F(RendererSettingsTest, ResyncDelayTable) {
    ASSERT_TRUE(cmds.set_resync_delay("a", 250));
    EXPECT_EQ(files.settings.back().at("a").resync_delay_ms, 250u);
    // An entry created for the delay alone keeps gapless at its default, which is on.
    EXPECT_TRUE(files.settings.back().at("a").gapless_enabled);
    EXPECT_EQ(in_last("a").resync_delay_ms, 250u);
    ASSERT_TRUE(cmds.set_resync_delay("a", 300));  // not an accepted value: cleared
    // Clearing the delay brings the entry back to its defaults, and such an entry is dropped from
    // the table instead of stored.
    EXPECT_TRUE(files.settings.back().empty());
    EXPECT_EQ(state.lock_or_terminate()->renderers["a"].resync_delay_ms, 0u);
}

TEST_F(RendererSettingsTest, GaplessOffClearsTheArmedNextTrackAndOnPrunes) {
    // The next track is armed by hand, so that switching gapless off has something to clear.
    state.lock_or_terminate()->renderers["a"].next_uri = "http://n";
    ASSERT_TRUE(cmds.set_gapless_enabled("a", false));
    EXPECT_FALSE(files.settings.back().at("a").gapless_enabled);
    EXPECT_FALSE(state.lock_or_terminate()->renderers["a"].next_uri.has_value());
    EXPECT_FALSE(in_last("a").gapless_enabled);
    ASSERT_TRUE(cmds.set_gapless_enabled("a", true));
    EXPECT_TRUE(files.settings.back().empty());
    ASSERT_TRUE(
        cmds.set_gapless_enabled("zz", true));  // unknown id: nothing created, still stored and pushed
    EXPECT_TRUE(files.settings.back().empty());
    // Three calls, three pushed lists: the unknown id counts too.
    EXPECT_EQ(sink.lists.size(), 3u);
}

TEST_F(RendererSettingsTest, RenameAndDuplicateNames) {
    // The new name of a collides with the name b already has. The stored name stays as typed, and
    // only the pushed list adds the address, to both renderers and not just to the renamed one.
    ASSERT_TRUE(cmds.rename("a", "Room b"));
    EXPECT_EQ(files.names.back().at("a"), "Room b");
    EXPECT_EQ(in_last("a").name, "Room b (10.0.0.1)");
    EXPECT_EQ(in_last("b").name, "Room b (10.0.0.2)");
    // An empty name removes the stored one. The original "Room a" returns, and with the collision
    // gone it carries no address.
    ASSERT_TRUE(cmds.rename("a", ""));
    EXPECT_TRUE(files.names.back().empty());
    EXPECT_EQ(in_last("a").name, "Room a");
    files.fail = true;
    EXPECT_EQ(cmds.rename("a", "x").error().message, "write tmp: disk full");
    // The two lists come from the two renames that were written.
    EXPECT_EQ(sink.lists.size(), 2u);  // no event after a failed write
    auto list = cmds.get_renderers();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 2u);
}

}  // namespace
}  // namespace velmora::transport
