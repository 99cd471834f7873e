#include "platform/webview/choice_dialog.hpp"

#include <gtk/gtk.h>

#include <memory>

namespace velmora::platform::webview {

namespace {
struct Question {
    std::string title, message, accept, decline;
    std::function<void(bool)> answer;
    DialogKind kind = DialogKind::Warning;
    bool one_button = false;
};

GtkMessageType message_type(DialogKind kind) {
    switch (kind) {
        case DialogKind::Info:
            return GTK_MESSAGE_INFO;
        case DialogKind::Error:
            return GTK_MESSAGE_ERROR;
        case DialogKind::Warning:
            break;
    }
    return GTK_MESSAGE_WARNING;
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<Question> q(static_cast<Question*>(data));
    gtk_widget_destroy(GTK_WIDGET(dialog));
    if (q->answer) q->answer(response == GTK_RESPONSE_ACCEPT);
}

// Queued to the UI thread's loop from any thread (never run on the caller's).
gboolean show(gpointer data) {
    auto* q = static_cast<Question*>(data);
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, message_type(q->kind),
                               q->one_button ? GTK_BUTTONS_OK : GTK_BUTTONS_NONE, "%s", q->message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), q->title.c_str());
    if (!q->one_button)
        gtk_dialog_add_buttons(GTK_DIALOG(dialog), q->decline.c_str(), GTK_RESPONSE_CANCEL, q->accept.c_str(),
                               GTK_RESPONSE_ACCEPT, nullptr);
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), q);
    gtk_widget_show_all(dialog);
    return G_SOURCE_REMOVE;
}
}  // namespace

void ask_choice(std::string title, std::string message, std::string accept_label, std::string decline_label,
                std::function<void(bool)> answer, DialogKind kind) {
    auto* q = new Question{std::move(title),
                           std::move(message),
                           std::move(accept_label),
                           std::move(decline_label),
                           std::move(answer),
                           kind,
                           false};
    g_idle_add(show, q);
}

void show_message(std::string title, std::string message, DialogKind kind, std::function<void()> closed) {
    std::function<void(bool)> answer;
    if (closed) answer = [closed = std::move(closed)](bool) { closed(); };
    auto* q = new Question{std::move(title), std::move(message), {}, {}, std::move(answer), kind, true};
    g_idle_add(show, q);
}

bool show_message_and_wait(const std::string& title, const std::string& message, DialogKind kind) {
    if (!gtk_init_check(nullptr, nullptr)) return false;
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, message_type(kind), GTK_BUTTONS_OK,
                                               "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
    return true;
}

}  // namespace velmora::platform::webview
