// The two-button question of the firewall repair, as the user sees it: a
// dialog with the two labels; its answer reaches the caller once.
#include "platform/webview/choice_dialog.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <optional>
#include <string>

#include "gtk_toplevel.hpp"
#include "support/eventually.hpp"

// After the test headers: Xlib's macros clash with theirs.
#include <gdk/gdkx.h>

#include "gui_harness.hpp"

namespace velmora::platform::webview {
namespace {

GtkWidget* open_dialog() {
    return velmora::test::wait_for_toplevel([](GtkWidget* w) { return GTK_IS_MESSAGE_DIALOG(w); });
}

std::string label_of(GtkWidget* dialog, int response) {
    GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    return b && GTK_IS_BUTTON(b) ? gtk_button_get_label(GTK_BUTTON(b)) : "";
}

// What a failure prints: the dialog as it was found (title, text, buttons,
// where the keyboard went), what reached it, what the test sent and the
// answer.
struct Seen {
    GtkDialog* dialog = nullptr;
    std::string text;
};

void add_buttons(GtkWidget* w, gpointer data) {
    auto* seen = static_cast<Seen*>(data);
    if (GTK_IS_BUTTON(w)) {
        const char* label = gtk_button_get_label(GTK_BUTTON(w));
        seen->text += " [" + std::string(label ? label : "(none)") + " -> " +
                      std::to_string(gtk_dialog_get_response_for_widget(seen->dialog, w)) + "]";
    } else if (GTK_IS_CONTAINER(w)) {
        gtk_container_forall(GTK_CONTAINER(w), add_buttons, data);
    }
}

// Every event the process gets, from any window, goes on record (then on
// to the toolkit as usual).
void record_event(GdkEvent* event, gpointer data) {
    auto* seen = static_cast<Seen*>(data);
    const GEnumValue* type =
        g_enum_get_value(static_cast<GEnumClass*>(g_type_class_peek(GDK_TYPE_EVENT_TYPE)), event->type);
    std::string line = "\n  event " + std::string(type ? type->value_nick : std::to_string(event->type));
    if (event->any.window) line += " on X window " + std::to_string(GDK_WINDOW_XID(event->any.window));
    if (event->type == GDK_KEY_PRESS || event->type == GDK_KEY_RELEASE) {
        const char* name = gdk_keyval_name(event->key.keyval);
        line += std::string(" key ") + (name ? name : "?");
    }
    if (event->any.send_event) line += " (sent by a client)";
    seen->text += line;
    gtk_main_do_event(event);
}

// Every response a dialog of the process gives, whoever asked for it.
gboolean record_response(GSignalInvocationHint*, guint n, const GValue* values, gpointer data) {
    if (n >= 2)
        static_cast<Seen*>(data)->text += "\n  response " + std::to_string(g_value_get_int(&values[1]));
    return TRUE;
}

// Records the events and responses of one round into `seen` while it lives.
class EventRecord {
  public:
    explicit EventRecord(Seen& seen)
        : response_(response_signal()),
          hook_(g_signal_add_emission_hook(response_, 0, record_response, &seen, nullptr)) {
        g_type_class_ref(GDK_TYPE_EVENT_TYPE);
        gdk_event_handler_set(record_event, &seen, nullptr);
    }
    ~EventRecord() {
        gdk_event_handler_set([](GdkEvent* event, gpointer) { gtk_main_do_event(event); }, nullptr, nullptr);
        g_signal_remove_emission_hook(response_, hook_);
    }
    EventRecord(const EventRecord&) = delete;
    EventRecord& operator=(const EventRecord&) = delete;

  private:
    static guint response_signal() {
        g_type_class_ref(GTK_TYPE_DIALOG);
        return g_signal_lookup("response", GTK_TYPE_DIALOG);
    }
    guint response_;
    gulong hook_;
};

// The dialog as found, then every event and response that reaches it.
void watch(GtkWidget* dialog, Seen& seen) {
    seen.dialog = GTK_DIALOG(dialog);
    const char* title = gtk_window_get_title(GTK_WINDOW(dialog));
    gchar* message = nullptr;
    g_object_get(dialog, "text", &message, nullptr);
    seen.text += "\n  found dialog \"" + std::string(title ? title : "(none)") + "\" text \"" +
                 (message ? message : "(none)") + "\" buttons";
    g_free(message);
    gtk_container_forall(GTK_CONTAINER(dialog), add_buttons, &seen);
    Display* dpy = GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(dialog));
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    const Window own = gtk_widget_get_window(dialog) ? GDK_WINDOW_XID(gtk_widget_get_window(dialog)) : 0;
    seen.text += "\n  X window " + std::to_string(own) + ", X input focus " + std::to_string(focus);
}

TEST(GuiChoiceDialog, TheFirstButtonAcceptsAndClosingDeclines) {
    // The harness's connection first: it waits out a shared server's reset.
    ASSERT_TRUE(velmora::test::TestDisplay::get().ok())
        << "cannot open the X display " << velmora::test::TestDisplay::name();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    for (auto [response, accepted] :
         {std::pair{GTK_RESPONSE_ACCEPT, true}, {GTK_RESPONSE_DELETE_EVENT, false}}) {
        std::optional<bool> answer;
        int calls = 0;
        Seen seen;
        EventRecord record(seen);
        ask_choice("Repair network access", "The firewall is blocking.", "Repair network access", "Not now",
                   [&](bool a) {
                       answer = a;
                       ++calls;
                   });
        GtkWidget* dialog = open_dialog();
        ASSERT_NE(dialog, nullptr) << "no message dialog showed" << seen.text;
        watch(dialog, seen);
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Repair network access") << seen.text;
        EXPECT_EQ(label_of(dialog, GTK_RESPONSE_ACCEPT), "Repair network access") << seen.text;
        EXPECT_EQ(label_of(dialog, GTK_RESPONSE_CANCEL), "Not now") << seen.text;
        seen.text += "\n  the test sends response " + std::to_string(response);
        gtk_dialog_response(GTK_DIALOG(dialog), response);
        const bool answered = velmora::test::eventually([&] {
            g_main_context_iteration(nullptr, FALSE);
            return answer.has_value();
        });
        seen.text += "\n  answer " +
                     std::string(!answer   ? "none"
                                 : *answer ? "accepted"
                                           : "declined") +
                     ", calls " + std::to_string(calls);
        ASSERT_TRUE(answered) << seen.text;
        EXPECT_EQ(*answer, accepted) << seen.text;
        EXPECT_EQ(calls, 1) << seen.text;
    }
}

}  // namespace
}  // namespace velmora::platform::webview
