// A bare WebKitGTK window showing one page under a given address: the peer
// of the desktop program's idle cost in bench/idle_cpu.sh. No bridge, no
// scripts of its own, no menu, WebKitGTK's default settings.
//
//   bench_bare_webview PAGE_FILE PAGE_URL [WIDTH HEIGHT]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "page_file.hpp"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        std::fprintf(stderr, "usage: bench_bare_webview PAGE_FILE PAGE_URL [WIDTH HEIGHT]\n");
        return 2;
    }
    const auto page = read_page_file(argv[1]);
    if (!page) return 1;
    const std::string& html = *page;
    const std::string url = argv[2];
    const int width = argc == 5 ? std::atoi(argv[3]) : 1280;
    const int height = argc == 5 ? std::atoi(argv[4]) : 800;
    if (width <= 0 || height <= 0) {
        std::fprintf(stderr, "WIDTH and HEIGHT must be positive numbers\n");
        return 2;
    }
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare web view");
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_alternate_html(view, html.c_str(), url.c_str(), url.c_str());
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
