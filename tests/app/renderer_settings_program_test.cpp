// The renderer settings as the desktop program composes them: the shell's
// state files, the page's event sink and the state loaded at start.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "app/device_store_files.hpp"
#include "commands/app_handle.hpp"
#include "discovery/page_events.hpp"
#include "shell/app_state.hpp"
#include "shell/app_state_lock.hpp"
#include "support/temp_env.hpp"
#include "transport/renderer_settings.hpp"

namespace velmora::app {
namespace {

struct RecordingHandle : commands::AppHandle {
    std::mutex m;
    std::vector<std::pair<std::string, core::Json>> events;
    void emit(std::string_view event, const core::Json& payload) override {
        std::lock_guard lk(m);
        events.emplace_back(std::string(event), payload);
    }
    void emit_to(std::string_view, std::string_view event, const core::Json& payload) override {
        emit(event, payload);
    }
};

// What one start of the program holds: the state loaded from disk and the
// renderer settings commands over the shell's files and the page's sink.
struct ProgramStart {
    ProgramStart() : registry(shell::load_device_stores()->lock_take_over()->renderer_state) {
        renderers::Renderer r;
        r.id = "uuid:kitchen";
        r.name = "Kitchen";
        r.ip = "192.168.1.30";
        r.can_play = true;
        // As discovery registers it: the stored name rides on the record.
        auto t = registry->lock_or_terminate();
        if (auto n = t->device_names.find(r.id); n != t->device_names.end()) r.custom_name = n->second;
        t->renderers[r.id] = r;
    }
    RecordingHandle page;
    std::shared_ptr<renderers::RendererState> registry;
    ShellSettingsFiles files;
    ShellDeviceStores stores;
    discovery::PageDiscoveryEvents events{page};
    transport::RendererSettingsCommands cmds{*registry, files, stores, events};
};

TEST(RendererSettingsProgram, RenamePublishesAndSettingsSurviveARestart) {
    test::TempEnv env;
    {
        ProgramStart first;
        ASSERT_TRUE(first.cmds.rename("uuid:kitchen", "Cooking Corner"));
        ASSERT_TRUE(first.cmds.set_resync_delay("uuid:kitchen", 250));
        ASSERT_TRUE(first.cmds.set_gapless_enabled("uuid:kitchen", false));
        std::lock_guard lk(first.page.m);
        ASSERT_EQ(first.page.events.size(), 3u);
        const auto& [name, payload] = first.page.events.front();
        EXPECT_EQ(name, "renderers-updated");
        ASSERT_TRUE(payload.is_array() && payload.size() == 1u) << payload.dump();
        EXPECT_EQ(payload[0]["name"], "Cooking Corner");
    }
    ProgramStart second;
    auto list = second.cmds.get_renderers();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front().name, "Cooking Corner");
    EXPECT_EQ(list->front().resync_delay_ms, 250u);
    EXPECT_FALSE(list->front().gapless_enabled);
}

}  // namespace
}  // namespace velmora::app
