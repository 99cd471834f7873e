#include "platform/webview/choice_dialog.hpp"

#include <gtk/gtk.h>

#include <memory>

namespace velmora::platform::webview {

namespace {
struct Question {
    std::string title, message, accept, decline;
    std::function<void(bool)> answer;
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<Question> q(static_cast<Question*>(data));
    gtk_widget_destroy(GTK_WIDGET(dialog));
    if (q->answer) q->answer(response == GTK_RESPONSE_ACCEPT);
}

gboolean show(gpointer data) {
    auto* q = static_cast<Question*>(data);
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                               GTK_BUTTONS_NONE, "%s", q->message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), q->title.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), q->decline.c_str(), GTK_RESPONSE_CANCEL, q->accept.c_str(),
                           GTK_RESPONSE_ACCEPT, nullptr);
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), q);
    gtk_widget_show_all(dialog);
    return G_SOURCE_REMOVE;
}
}  // namespace

void ask_choice(std::string title, std::string message, std::string accept_label, std::string decline_label,
                std::function<void(bool)> answer) {
    auto* q = new Question{std::move(title), std::move(message), std::move(accept_label),
                           std::move(decline_label), std::move(answer)};
    g_main_context_invoke(nullptr, show, q);
}

}  // namespace velmora::platform::webview
