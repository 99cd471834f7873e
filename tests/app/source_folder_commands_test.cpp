// The desktop program's source and folder commands through the dispatcher:
// which folders can be listed, the health answer, the page's own folder
// browser (main window only), the folder picker's answer reduced to its
// roots, and the disk-access questions; with the scan's access check on
// real folders.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "app/directory_commands.hpp"
#include "app/source_health_commands.hpp"
#include "commands/invocation.hpp"
#include "core/runtime.hpp"
#include "desktop_harness.hpp"
#include "library/scan/app_scanner.hpp"
#include "shell/app_state.hpp"
#include "shell/app_state_lock.hpp"
#include "shell/dispatcher.hpp"
#include "support/temp_env.hpp"

namespace fs = std::filesystem;

namespace velmora::app {
namespace {

using namespace std::chrono_literals;

// Supplies fixed share rows, so the server cases run without a network. The listed row carries the
// prompt marker in place of a path, and whichever server is asked for yields the one share, whose
// path reads \\nas\Music once the C++ escapes are resolved.
struct Shares final : library::ShareRowSource {
    std::vector<library::ShareRow> list_network_share_rows() override {
        return {{"Network share…", "__velmora_unc_prompt__"}};
    }
    core::Result<std::vector<library::ShareRow>> enumerate_server_shares(const std::string&) override {
        return std::vector<library::ShareRow>{{"Music", "\\\\nas\\Music"}};
    }
};

// Answers like the listener: with these folders, by cancelling, or not at all.
struct Picker final : FolderPicker {
    std::optional<std::vector<std::string>> choose;
    std::vector<std::string> titles;
    void pick_folders(std::string title, std::function<void(std::vector<std::string>)> answer) override {
        titles.push_back(title);
        // With choose unset the function returns without calling back, and its answer parameter is
        // destroyed on the way out. That dropped callback is what the command reports as a closed
        // channel.
        if (choose) answer(*choose);
    }
};

// Holds everything one command needs on its way from the dispatcher to its handler. Members are
// built in the order declared and destroyed in reverse, so whatever another member is built on
// must stand above it: rt and bindings before the dispatcher, shares before the browser, and env
// before the mountinfo path taken from its root.
struct Rig {
    velmora::test::TempEnv env;
    core::Runtime rt{"folder-cmd-rt", 2, 2};
    core::HelperThreads probes{"folder-cmd-probe", core::HelperLimits{}};
    commands::CommandBindings bindings;
    shell::Dispatcher dispatcher{rt, bindings};
    test::PageApp page;
    Shares shares;
    Picker picker;
    // The mountinfo path points into the test's folder, where these tests create no such file, so
    // the browser is not handed the machine's own mount table.
    library::DirectoryBrowser browser{
        shares, library::DirectoryBrowseSettings{.mountinfo = env.root() / "mountinfo"}};
    std::shared_ptr<library::SourceHealthMap> health = library::new_source_health_state();

    Rig() {
        bind_source_health_commands(bindings, probes, SourceHealthCommandTimings{.access_bound = 10s});
        bind_directory_browser_commands(bindings, browser);
        bind_folder_picker_commands(bindings, picker);
        // The rig keeps its own pointer to the map it hands to the page, so a test can store an
        // entry directly and have the command read it.
        page.manage("SourceHealth", health);
        page.manage("AppStateLock", shell::load_device_stores());
    }
    // Turns the dispatcher's callback into a blocking call: the answer channel fulfils a promise
    // and this thread waits on its future. The promise is shared because an answer may still
    // arrive after the wait has run out, when this frame is gone. A second answer would make
    // set_value throw.
    commands::Answer call(std::string name, core::Json payload, std::string window = "main") {
        auto p = std::make_shared<std::promise<commands::Answer>>();
        auto f = p->get_future();
        commands::CommandInvocation inv;
        inv.name = std::move(name);
        inv.window_label = std::move(window);
        inv.payload = std::move(payload);
        inv.answer = commands::AnswerChannel([p](commands::Answer a) { p->set_value(std::move(a)); });
        dispatcher.dispatch(page, std::move(inv));
        // A command that stays silent becomes an error answer, so the test fails on its own
        // assertion and does not hang.
        if (f.wait_for(120s) != std::future_status::ready) return commands::Answer::error("no answer");
        return f.get();
    }
};

TEST(SourceFolderCommands, AFolderIsAccessibleOnlyWhenItsListingOpens) {
    Rig rig;
    const auto music = rig.env.root() / "music";
    fs::create_directories(music);
    std::ofstream(rig.env.root() / "a-file.flac") << "x";
    const std::string missing = (rig.env.root() / "gone").string();
    const std::string file = (rig.env.root() / "a-file.flac").string();
    // The music folder is passed twice, but answers are keyed by path, so four paths give three
    // entries.
    auto answer = rig.call("check_sources_accessible",
                           core::Json{{"paths", {music.string(), missing, file, music.string()}}});
    ASSERT_TRUE(answer.ok) << answer.text();
    core::OrderedJson want = core::OrderedJson::object();
    // The map sorts the paths and OrderedJson keeps the order of insertion, so the expected text
    // lists a-file.flac, gone and music in that order. Comparing text checks the order of the keys
    // as well as their values.
    std::map<std::string, bool> sorted{{music.string(), true}, {missing, false}, {file, false}};
    for (const auto& [k, v] : sorted) want[k] = v;
    EXPECT_EQ(answer.text(), core::dump_compact(want));
    EXPECT_EQ(rig.call("check_sources_accessible", core::Json{{"paths", core::Json::array()}}).text(), "{}");

    // The entry is stamped just before the query, so its age in whole seconds is 0, and the full
    // answer can be compared as text.
    rig.health->store(
        "src-1", library::SourceHealth{library::OfflineReason{library::OfflineKind::Other, "task panicked"},
                                       library::HealthClock::now()});
    auto health = rig.call("check_source_health", core::Json::object());
    EXPECT_EQ(health.text(),
              R"({"src-1":{"reason":{"Other":"task panicked"},"since_seconds":0,"status":"offline"}})");
}

// Calls the check directly, without the dispatcher. A regular file is refused just like a missing
// path: existing is not enough, it has to be a folder. The helper threads are declared first
// because the check is built on them.
TEST(SourceFolderCommands, TheScansAccessCheckFindsAMissingFolderOffline) {
    velmora::test::TempEnv env;
    fs::create_directories(env.root() / "music");
    std::ofstream(env.root() / "file") << "x";
    core::HelperThreads probes{"access-probe", core::HelperLimits{}};
    library::ThreadedAccessCheck check(probes, 5s);
    EXPECT_TRUE(check.scan_access_check((env.root() / "music").string()));
    EXPECT_FALSE(check.scan_access_check((env.root() / "missing").string()));
    EXPECT_FALSE(check.scan_access_check((env.root() / "file").string()));
}

TEST(SourceFolderCommands, TheFolderBrowserAnswersTheMainWindowWithTheSameRowsUnderBothNames) {
    Rig rig;
    const auto lib = rig.env.root() / "lib";
    fs::create_directories(lib / "b");
    fs::create_directories(lib / "A");
    std::ofstream(lib / "A" / "01.opus") << "x";
    const auto listed = rig.call("list_directory", core::Json{{"path", lib.string()}});
    ASSERT_TRUE(listed.ok) << listed.text();
    EXPECT_EQ(listed.value.size(), 2u);
    // Folder b is created first, yet A has to lead the answer, so the rows do not follow the order
    // of creation. A holds an .opus file and b is empty, which accounts for their different
    // has_music values.
    EXPECT_EQ(listed.value[0]["name"], "A");
    EXPECT_EQ(listed.value[0]["path"], (lib / "A").string());
    EXPECT_EQ(listed.value[0]["is_dir"], true);
    EXPECT_EQ(listed.value[0]["has_music"], true);
    EXPECT_TRUE(listed.value[0]["modified"].is_number_unsigned());
    EXPECT_EQ(listed.value[1]["has_music"], false);
    // Covers a local folder, a bare server name, the prompt marker with a space in front and a
    // folder that does not exist. Flag and text are both compared, so a failure must also read the
    // same under either name.
    for (const std::string& path :
         std::vector<std::string>{lib.string(), "\\\\nas", " __velmora_unc_prompt__", "/no/such/folder"}) {
        const auto a = rig.call("list_directory", core::Json{{"path", path}});
        const auto b = rig.call("browse_directory", core::Json{{"path", path}});
        EXPECT_EQ(a.ok, b.ok) << path;
        EXPECT_EQ(a.text(), b.text()) << path;
    }
    // The raw string leaves the JSON escapes in place, where two backslashes stand for one: the
    // path parses to \\nas\Music. A share row has no modified field, unlike the local folder
    // above.
    EXPECT_EQ(rig.call("browse_directory", core::Json{{"path", "\\\\nas"}}).text(),
              R"([{"name":"Music","path":"\\\\nas\\Music","is_dir":true,"has_music":false}])");
    // Another window never reaches the folder browser.
    for (const char* name : {"list_directory", "browse_directory"}) {
        // The same call under another window label is refused with a not-found text, as if the
        // command did not exist.
        const auto other = rig.call(name, core::Json{{"path", lib.string()}}, "mini");
        EXPECT_FALSE(other.ok);
        EXPECT_EQ(other.value, std::string("Command ") + name + " not found");
    }
}

TEST(SourceFolderCommands, ThePickersFoldersComeBackAsTheirRoots) {
    Rig rig;
    const auto music = rig.env.root() / "music";
    fs::create_directories(music / "Jazz" / "Live");
    fs::create_directories(music / "Rock");
    // Jazz/Live lies inside Jazz and drops out, although it was picked first; Jazz and Rock are
    // siblings and both stay. Three picks give two roots.
    rig.picker.choose = std::vector<std::string>{(music / "Jazz" / "Live").string(),
                                                 (music / "Jazz").string(), (music / "Rock").string()};
    auto chosen = rig.call("pick_music_folders", core::Json::object());
    ASSERT_TRUE(chosen.ok) << chosen.text();
    EXPECT_EQ(chosen.value, (core::OrderedJson{(music / "Jazz").string(), (music / "Rock").string()}));
    EXPECT_EQ(rig.picker.titles.front(), "Select Music Folders");
    // Cancelling counts as success with an empty list, while a picker that goes away is an error,
    // so the page can tell the two apart.
    rig.picker.choose = std::vector<std::string>{};  // cancelled
    EXPECT_EQ(rig.call("pick_music_folders", core::Json::object()).text(), "[]");
    rig.picker.choose.reset();  // the picker went away without answering
    auto dropped = rig.call("pick_music_folders", core::Json::object());
    EXPECT_FALSE(dropped.ok);
    EXPECT_EQ(dropped.value, "folder picker dropped: channel closed");

    // The recheck reports access as granted here, while the request to open the settings is an
    // error with a fixed text.
    EXPECT_EQ(rig.call("recheck_fda_permission", core::Json::object()).text(), "true");
    auto fda = rig.call("open_fda_settings", core::Json::object());
    EXPECT_FALSE(fda.ok);
    EXPECT_EQ(fda.value, "Full Disk Access settings are macOS-only");
}

}  // namespace
}  // namespace velmora::app
