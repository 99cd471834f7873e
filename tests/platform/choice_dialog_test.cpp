// The two-button question of the firewall repair, as the user sees it: a
// dialog with the two labels; its answer reaches the caller once.
#include "platform/webview/choice_dialog.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <optional>
#include <string>

#include "gtk_toplevel.hpp"
#include "support/eventually.hpp"

namespace velmora::platform::webview {
namespace {

GtkWidget* open_dialog() {
    return velmora::test::wait_for_toplevel([](GtkWidget* w) { return GTK_IS_MESSAGE_DIALOG(w); });
}

std::string label_of(GtkWidget* dialog, int response) {
    GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    return b && GTK_IS_BUTTON(b) ? gtk_button_get_label(GTK_BUTTON(b)) : "";
}

TEST(GuiChoiceDialog, TheFirstButtonAcceptsAndClosingDeclines) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    for (auto [response, accepted] :
         {std::pair{GTK_RESPONSE_ACCEPT, true}, {GTK_RESPONSE_DELETE_EVENT, false}}) {
        std::optional<bool> answer;
        int calls = 0;
        ask_choice("Repair network access", "The firewall is blocking.", "Repair network access", "Not now",
                   [&](bool a) {
                       answer = a;
                       ++calls;
                   });
        GtkWidget* dialog = open_dialog();
        ASSERT_NE(dialog, nullptr);
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Repair network access");
        EXPECT_EQ(label_of(dialog, GTK_RESPONSE_ACCEPT), "Repair network access");
        EXPECT_EQ(label_of(dialog, GTK_RESPONSE_CANCEL), "Not now");
        gtk_dialog_response(GTK_DIALOG(dialog), response);
        ASSERT_TRUE(velmora::test::eventually([&] {
            g_main_context_iteration(nullptr, FALSE);
            return answer.has_value();
        }));
        EXPECT_EQ(*answer, accepted);
        EXPECT_EQ(calls, 1);
    }
}

}  // namespace
}  // namespace velmora::platform::webview
