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

// After the test headers: Xlib's macros clash with theirs.
#include "gui_harness.hpp"

namespace velmora::platform::webview {
namespace {

gboolean keep_waking(gpointer) {
    return G_SOURCE_CONTINUE;
}

// Runs the main loop until `done` or the bound passes. Each iteration waits
// for an event; a periodic source keeps the bound checked when none comes.
template <class F>
bool spin_until(F done, std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    const guint waker = g_timeout_add(50, keep_waking, nullptr);
    bool ok = true;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            ok = false;
            break;
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(waker);
    return ok;
}

// A port that takes connections and never answers: a navigation to it stays
// pending.
struct SilentPort {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int port = 0;
    int peer = -1;  // the connection taken, held open unanswered
    SilentPort() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd, 8) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    bool connected() {
        if (peer < 0) peer = ::accept(fd, nullptr, nullptr);
        return peer >= 0;
    }
    ~SilentPort() {
        if (peer >= 0) ::close(peer);
        ::close(fd);
    }
};

void on_finished(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(data);
}

TEST(CommittedDocument, IsTheShownPageWhileANewerNavigationIsPending) {
    // The harness's connection first: it waits out a shared server's reset.
    ASSERT_TRUE(velmora::test::TestDisplay::get().ok())
        << "cannot open the X display " << velmora::test::TestDisplay::name();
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
    // The navigation is in flight once its request reached the port.
    ASSERT_TRUE(spin_until([&] { return silent.connected(); }));
    // The view already names the pending navigation; the shown page is still the start page.
    EXPECT_EQ(webkit_web_view_get_uri(view), pending);
    EXPECT_EQ(committed_document_uri(view), start);
    EXPECT_EQ(finished, 1);

    gtk_widget_destroy(window);
}

}  // namespace
}  // namespace velmora::platform::webview
