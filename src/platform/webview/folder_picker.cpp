#include "platform/webview/folder_picker.hpp"

#include <gtk/gtk.h>

#include <memory>

namespace velmora::platform::webview {

namespace {
struct Request {
    std::string title;
    std::function<void(std::vector<std::string>)> answer;
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<Request> r(static_cast<Request*>(data));
    std::vector<std::string> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
        for (GSList* l = files; l; l = l->next) {
            if (char* path = g_file_get_path(G_FILE(l->data))) {
                chosen.emplace_back(path);
                g_free(path);
            }
        }
        g_slist_free_full(files, g_object_unref);
    }
    gtk_widget_destroy(GTK_WIDGET(dialog));
    if (r->answer) r->answer(std::move(chosen));
}

gboolean show(gpointer data) {
    auto* r = static_cast<Request*>(data);
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new(r->title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                    "_Cancel", GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), TRUE);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), r);
    gtk_widget_show_all(dialog);
    return G_SOURCE_REMOVE;
}
}  // namespace

void pick_folders(std::string title, std::function<void(std::vector<std::string>)> answer) {
    g_main_context_invoke(nullptr, show, new Request{std::move(title), std::move(answer)});
}

}  // namespace velmora::platform::webview
