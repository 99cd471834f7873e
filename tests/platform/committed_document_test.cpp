#include "platform/webview/committed_document.hpp"

#include <arpa/inet.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace velmora::platform::webview {
namespace {

// Runs the main loop until `done` or the bound passes.
template <class F>
bool spin_until(F done, std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    return true;
}

// A port that takes connections and never answers: a navigation to it stays
// pending.
struct SilentPort {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    SilentPort() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd, 8) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~SilentPort() { ::close(fd); }
};

void on_finished(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(data);
}

TEST(CommittedDocument, IsTheShownPageWhileANewerNavigationIsPending) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    SilentPort silent;
    ASSERT_NE(silent.port, 0);
    GtkWidget* window = gtk_offscreen_window_new();
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    int finished = 0;
    g_signal_connect(view, "load-changed", G_CALLBACK(on_finished), &finished);

    EXPECT_EQ(committed_document_uri(view), std::nullopt);
    const std::string start = "http://127.0.0.1:1/start.html";
    webkit_web_view_load_alternate_html(view, "<p>start</p>", start.c_str(), nullptr);
    ASSERT_TRUE(spin_until([&] { return finished == 1; }));
    EXPECT_EQ(committed_document_uri(view), start);

    const std::string pending = "http://127.0.0.1:" + std::to_string(silent.port) + "/cloud";
    webkit_web_view_load_uri(view, pending.c_str());
    ASSERT_TRUE(spin_until([&] { return webkit_web_view_get_uri(view) == pending; }));
    // The view already names the pending navigation; the shown page is still the start page.
    for (int i = 0; i < 200; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(committed_document_uri(view), start);
    EXPECT_EQ(finished, 1);

    gtk_widget_destroy(window);
}

}  // namespace
}  // namespace velmora::platform::webview
