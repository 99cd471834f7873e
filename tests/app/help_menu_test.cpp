// The Help and Edit menu additions and what their items do, with a page and
// a file-manager opener of our own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include "app/help_menu.hpp"
#include "commands/app_handle.hpp"
#include "core/runtime.hpp"
#include "core/version.hpp"
#include "diagnostics/log_export.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"

namespace velmora::app {
namespace {
namespace fs = std::filesystem;
using platform::webview::MenuBar;
using platform::webview::MenuItem;

// Flattens one submenu level into "id|text" strings, with "-" for a separator, so a single
// comparison checks ids, labels, order and separators together.
std::vector<std::string> ids(const MenuItem& sub) {
    std::vector<std::string> out;
    for (const auto& i : sub.items) out.push_back(i.separator ? "-" : i.id + "|" + i.text);
    return out;
}

// Builds the menu twice: from the platform default, where Edit and Help already exist, and from a
// bar holding just an empty File submenu.
TEST(HelpMenu, SearchLeadsEditAndTheLogItemsPrecedeAboutInHelp) {
    auto menu = build_help_menu(platform::webview::default_menu("Velmora"));
    ASSERT_TRUE(menu);
    const auto* edit = menu->find_submenu("Edit");
    ASSERT_TRUE(edit);
    // at() throws if the submenu is too short, where operator[] would read past its end.
    EXPECT_EQ(edit->items.at(0).id, "edit.open_search");
    EXPECT_EQ(edit->items.at(0).accelerator, "CmdOrCtrl+F");
    EXPECT_TRUE(edit->items.at(1).separator);
    const auto* help = menu->find_submenu("Help");
    ASSERT_TRUE(help);
    EXPECT_EQ(ids(*help), (std::vector<std::string>{"help.reveal_logs|Open Logs Folder",
                                                    "help.save_logs_desktop|Save Logs to Desktop…", "-",
                                                    "predefined:about|About Velmora"}));

    // Without a Help submenu one is made; without Edit there is no Search.
    MenuBar bare;
    bare.submenus.push_back(MenuItem::sub("file", "File", {}));
    auto made = build_help_menu(bare);
    ASSERT_TRUE(made);
    ASSERT_EQ(made->submenus.size(), 2u);
    // Index 1 means the new Help submenu is appended after the existing ones.
    EXPECT_EQ(made->submenus[1].id, "help");
    // Four entries, the same number as in the default menu's Help.
    EXPECT_EQ(ids(made->submenus[1]).size(), 4u);
    // With no Edit submenu the search item is left out, not moved into the first submenu
    // available.
    EXPECT_TRUE(made->submenus[0].items.empty());
}

// Keeps each broadcast event so a test can inspect it afterwards. Targeted events are dropped, so
// a message sent through emit_to would not show up in a snapshot.
class Page final : public commands::AppHandle {
  public:
    void emit(std::string_view event, const core::Json& payload) override {
        // The emit may come from a runtime thread while the test thread polls, so both sides take
        // the lock.
        std::lock_guard lk(m);
        events.emplace_back(std::string(event), payload);
    }
    void emit_to(std::string_view, std::string_view, const core::Json&) override {}
    // Returns a copy made under the lock; the caller can then index it while further events
    // arrive.
    std::vector<std::pair<std::string, core::Json>> snapshot() {
        std::lock_guard lk(m);
        return events;
    }
    std::mutex m;
    std::vector<std::pair<std::string, core::Json>> events;
};

// Puts a help menu on a log exporter whose folder opener the test chooses. The opener path, the
// mutex and the notes stand above the members that use them, because initialisation follows
// declaration order and destruction reverses it.
struct Rig {
    explicit Rig(fs::path opener_path) : opener(std::move(opener_path)) {}
    test::TempEnv env;
    fs::path opener;
    std::mutex m;
    std::vector<std::string> notes;
    core::Runtime runtime{"help-test", 1, 2};
    diagnostics::LogExporter exporter{runtime, diagnostics::LogExportHooks{
                                                   .version = std::string(core::kVelmoraVersion),
                                                   .notify = [](std::string_view) {},
                                                   .opener = opener.string(),
                                               }};
    HelpMenu menu{runtime, exporter, [this](std::string_view n) {
                      std::lock_guard lk(m);
                      // Stores an owned string, since the view need not stay valid after the
                      // callback returns.
                      notes.emplace_back(n);
                  }};
    Page page;
};

// Runs the same menu item with a working opener and with one that does not exist. The first must
// produce no page event; the second must reach both the page and the user's notification.
TEST(HelpMenu, OpenLogsFolderRunsTheLogCommandAndAFailureReachesTheUser) {
    test::TempEnv paths;
    const auto opened = paths.root() / "opened";
    const auto opener = paths.root() / "opener.sh";
    // The script stands in for the file manager and writes its first argument to a file, without a
    // newline, so the test can read which path it was given.
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened.string() << "'\n";
    ::chmod(opener.c_str(), 0755);
    {
        Rig rig(opener);
        rig.menu.handle_help_menu_event(rig.page, "help.reveal_logs");
        // An id the menu does not know must cause no event, which the empty snapshot below covers.
        rig.menu.handle_help_menu_event(rig.page, "help.unknown");
        // The shell creates the output file before printf fills it, so existence alone could be
        // seen too early; the size check waits for the content.
        ASSERT_TRUE(test::eventually([&] { return fs::exists(opened) && fs::file_size(opened) > 0; }));
        std::ifstream in(opened);
        std::string target((std::istreambuf_iterator<char>(in)), {});
        EXPECT_NE(target.find("Velmora"), std::string::npos) << target;
        EXPECT_TRUE(rig.page.snapshot().empty());
    }
    // Nothing exists at this path, so starting the opener fails.
    Rig broken(paths.root() / "no-such-opener");
    broken.menu.handle_help_menu_event(broken.page, "help.reveal_logs");
    // Only the page event is waited for, yet the note is checked straight after. The test
    // therefore relies on the user being notified before the event is emitted.
    ASSERT_TRUE(test::eventually([&] { return !broken.page.snapshot().empty(); }));
    const auto events = broken.page.snapshot();
    EXPECT_EQ(events[0].first, "velmora://help-error");
    ASSERT_TRUE(events[0].second.is_string());
    const auto detail = events[0].second.get<std::string>();
    // Held to the end of the test, because the notes are written from the menu's callback under
    // this same mutex.
    std::lock_guard lk(broken.m);
    ASSERT_EQ(broken.notes.size(), 1u);
    // The page gets the bare detail and the user gets the same detail behind a prefix, so the two
    // messages must stay in step.
    EXPECT_EQ(broken.notes[0], "Could not open logs folder: " + detail);
}

}  // namespace
}  // namespace velmora::app
