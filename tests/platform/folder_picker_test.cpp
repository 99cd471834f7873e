// The system folder picker as the listener sees it: a folder chooser that
// lets several folders be chosen, whose answer (the chosen folders, or
// nothing when cancelled) reaches the caller once.
#include "platform/webview/folder_picker.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <vector>

#include "gtk_toplevel.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"

// After the test headers: Xlib's macros clash with theirs.
#include "gui_harness.hpp"

namespace velmora::platform::webview {
namespace {

GtkWidget* open_chooser() {
    return velmora::test::wait_for_toplevel([](GtkWidget* w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); });
}

TEST(GuiFolderPicker, ChosenFoldersOrNothingWhenCancelled) {
    // The harness's connection first: it waits out a shared server's reset.
    ASSERT_TRUE(velmora::test::TestDisplay::get().ok())
        << "cannot open the X display " << velmora::test::TestDisplay::name();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    velmora::test::TempEnv env;
    const auto music = env.root() / "music";
    std::filesystem::create_directories(music);
    for (auto [response, want] : {std::pair{GTK_RESPONSE_ACCEPT, std::vector<std::string>{music.string()}},
                                  {GTK_RESPONSE_CANCEL, std::vector<std::string>{}}}) {
        std::optional<std::vector<std::string>> answer;
        int calls = 0;
        pick_folders("Select Music Folders", [&](std::vector<std::string> chosen) {
            answer = std::move(chosen);
            ++calls;
        });
        GtkWidget* dialog = open_chooser();
        ASSERT_NE(dialog, nullptr);
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Select Music Folders");
        EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
        EXPECT_TRUE(gtk_file_chooser_get_select_multiple(chooser));
        // With nothing selected, the folder on show is the choice.
        gtk_file_chooser_set_current_folder(chooser, music.c_str());
        ASSERT_TRUE(velmora::test::eventually([&] {
            g_main_context_iteration(nullptr, FALSE);
            gchar* now = gtk_file_chooser_get_current_folder(chooser);
            const bool there = now && music == now;
            g_free(now);
            return there;
        }));
        gtk_dialog_response(GTK_DIALOG(dialog), response);
        ASSERT_TRUE(velmora::test::eventually([&] {
            g_main_context_iteration(nullptr, FALSE);
            return answer.has_value();
        }));
        EXPECT_EQ(*answer, want);
        EXPECT_EQ(calls, 1);
    }
}

}  // namespace
}  // namespace velmora::platform::webview
