// The desktop program's library object at start-up against a real catalog:
// the boot machinery's phases in order, the read gates before and after the
// warm start, and the catalog read commands through the dispatcher.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "app/desktop_library.hpp"
#include "commands/app_handle.hpp"
#include "commands/invocation.hpp"
#include "core/runtime.hpp"
#include "shell/dispatcher.hpp"
#include "shell/setup_tasks.hpp"
#include "support/temp_env.hpp"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;

class TestApp : public commands::AppHandle {
  public:
    void emit(std::string_view, const core::Json&) override {}
    void emit_to(std::string_view, std::string_view, const core::Json&) override {}
};

// Records the boot phases announced to the page, with the machinery phase
// and engine state seen at that moment.
struct RecordingHost : shell::SetupHost {
    std::mutex m;
    std::vector<std::string> phases;
    std::function<std::string()> observe;
    void keep_thread(std::jthread) override {}
    bool emit_boot_status(commands::AppHandle&, std::string_view phase, std::string_view) override {
        std::lock_guard lk(m);
        phases.push_back(std::string(phase) + "@" + observe());
        return true;
    }
    std::vector<std::string> seen() {
        std::lock_guard lk(m);
        return phases;
    }
};

commands::Answer call(core::Runtime& rt, TestApp& app, std::string name, core::Json payload) {
    auto p = std::make_shared<std::promise<commands::Answer>>();
    auto f = p->get_future();
    commands::CommandInvocation inv;
    inv.name = std::move(name);
    inv.payload = std::move(payload);
    inv.answer = commands::AnswerChannel([p](commands::Answer a) { p->set_value(std::move(a)); });
    shell::dispatch(rt, app, std::move(inv));
    return f.get();
}

TEST(IntegrationDesktopLibrary, BootMachineryOpensTheGateAndCommandsReadTheCatalog) {
    velmora::test::TempEnv env;
    core::Runtime rt("lib-app-rt", 2, 4);
    TestApp app;
    DesktopLibrary library(rt, env.support(), {});
    library.bind_commands();

    // Before start-up the engine is not running: the album overview is busy.
    const std::string busy =
        R"("{\"code\":\"library_busy\",\"message\":\"Library catalog is busy — try again shortly\",\"scan_active\":false}")";
    auto early = call(rt, app, "local_library_get_albums", core::Json::object());
    EXPECT_FALSE(early.ok);
    EXPECT_EQ(early.text(), busy);

    RecordingHost host;
    host.observe = [&] {
        return std::to_string(static_cast<int>(library.governance().boot_machinery_phase())) +
               (library.governance().busy_answer_if_catalog_unavailable() ? "-busy" : "-open");
    };
    library.start_boot_library_machinery(host, app, nullptr);
    EXPECT_EQ(library.governance().boot_machinery_phase(), library::BootMachineryPhase::Running);
    for (int i = 0; i < 60000 && host.seen().size() < 2; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(host.seen(), (std::vector<std::string>{"checking_library@1-busy", "loading_sources@2-open"}));

    auto albums = call(rt, app, "local_library_get_albums", core::Json{{"params", {{"limit", 10}}}});
    ASSERT_TRUE(albums.ok) << albums.text();
    EXPECT_TRUE(albums.value.contains("albums"));
    EXPECT_EQ(albums.value["catalog_live"], true);

    auto version = call(rt, app, "local_library_get_version", core::Json::object());
    ASSERT_TRUE(version.ok) << version.text();
    EXPECT_TRUE(version.value.contains("version"));

    auto missing = call(rt, app, "local_library_get_album", core::Json{{"id", "nope"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "album not found for id 'nope'");

    // Folder browsing answers the main window only.
    auto other_window = [&] {
        auto p = std::make_shared<std::promise<commands::Answer>>();
        auto f = p->get_future();
        commands::CommandInvocation inv;
        inv.name = "local_library_list_directory";
        inv.window_label = "mini";
        inv.payload = core::Json{{"path", "/"}};
        inv.answer = commands::AnswerChannel([p](commands::Answer a) { p->set_value(std::move(a)); });
        shell::dispatch(rt, app, std::move(inv));
        return f.get();
    }();
    EXPECT_FALSE(other_window.ok);
    EXPECT_EQ(other_window.value, "Command local_library_list_directory not found");
    auto top = call(rt, app, "local_library_list_directory", core::Json{{"path", ""}});
    ASSERT_TRUE(top.ok) << top.text();
    EXPECT_EQ(top.value["entries"][0]["path"], "/");

    auto stats = call(rt, app, "local_library_get_stats", core::Json::object());
    EXPECT_TRUE(stats.ok) << stats.text();
    EXPECT_EQ(library.governance().read_pool_counters(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    EXPECT_EQ(library.governance().interactive_reads_in_flight().load(), 0u);
    rt.stop();
}

}  // namespace
}  // namespace velmora::app
