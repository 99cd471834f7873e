#include <cmath>

#include "platform/webview/webview_app_impl.hpp"

namespace velmora::platform::webview {

std::vector<std::string> WebviewApp::window_labels() {
    auto r = impl_->on_ui<core::Result<std::vector<std::string>>>(
        [this]() -> core::Result<std::vector<std::string>> {
            std::vector<std::string> out;
            for (auto& w : impl_->windows)
                if (!w->destroyed) out.push_back(w->label);
            return out;
        });
    return r ? *r : std::vector<std::string>{};
}

bool WebviewApp::has_window(std::string_view label) {
    std::string l(label);
    auto r = impl_->on_ui<core::Result<bool>>(
        [this, l]() -> core::Result<bool> { return impl_->find(l) != nullptr; });
    return r && *r;
}

#define VELMORA_WINDOW_OP(R, ...)                          \
    std::string l(label);                                  \
    return impl_->on_ui<R>([=, this]() -> R {              \
        auto found = impl_->need(l);                       \
        if (!found) return std::unexpected(found.error()); \
        Window* w = *found;                                \
        __VA_ARGS__                                        \
    })

core::Result<double> WebviewApp::scale_factor(std::string_view label) {
    VELMORA_WINDOW_OP(core::Result<double>, { return static_cast<double>(impl_->scale_of(w)); });
}

core::Result<PhysicalSize> WebviewApp::inner_size(std::string_view label) {
    VELMORA_WINDOW_OP(core::Result<PhysicalSize>, {
        gint width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
        double s = impl_->scale_of(w);
        return PhysicalSize{width * s, height * s};
    });
}

core::Result<PhysicalSize> WebviewApp::outer_size(std::string_view label) {
    VELMORA_WINDOW_OP(core::Result<PhysicalSize>, {
        double s = impl_->scale_of(w);
        GdkWindow* gdk = gtk_widget_get_window(w->window);
        if (gdk) {
            GdkRectangle r;
            gdk_window_get_frame_extents(gdk, &r);
            return PhysicalSize{r.width * s, r.height * s};
        }
        gint width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
        return PhysicalSize{width * s, height * s};
    });
}

core::Result<PhysicalPosition> WebviewApp::outer_position(std::string_view label) {
    VELMORA_WINDOW_OP(core::Result<PhysicalPosition>, {
        gint x = 0, y = 0;
        gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
        double s = impl_->scale_of(w);
        return PhysicalPosition{x * s, y * s};
    });
}

namespace {
Monitor monitor_info(GdkMonitor* m) {
    Monitor out;
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    int s = std::max(1, gdk_monitor_get_scale_factor(m));
    const char* model = gdk_monitor_get_model(m);
    out.name = model ? model : "";
    out.position = {double(g.x) * s, double(g.y) * s};
    out.size = {double(g.width) * s, double(g.height) * s};
    out.scale_factor = s;
    return out;
}
}  // namespace

core::Result<std::optional<Monitor>> WebviewApp::current_monitor(std::string_view label) {
    VELMORA_WINDOW_OP(core::Result<std::optional<Monitor>>, {
        GdkWindow* gdk = gtk_widget_get_window(w->window);
        if (!gdk) return std::optional<Monitor>{};
        GdkMonitor* m = gdk_display_get_monitor_at_window(gtk_widget_get_display(w->window), gdk);
        if (!m) return std::optional<Monitor>{};
        return std::optional<Monitor>(monitor_info(m));
    });
}

core::Result<std::optional<Monitor>> WebviewApp::primary_monitor(std::string_view label) {
    VELMORA_WINDOW_OP(core::Result<std::optional<Monitor>>, {
        GdkDisplay* d = gtk_widget_get_display(w->window);
        GdkMonitor* m = gdk_display_get_primary_monitor(d);
        if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
        if (!m) return std::optional<Monitor>{};
        return std::optional<Monitor>(monitor_info(m));
    });
}

core::Result<std::vector<Monitor>> WebviewApp::available_monitors(std::string_view label) {
    VELMORA_WINDOW_OP(core::Result<std::vector<Monitor>>, {
        GdkDisplay* d = gtk_widget_get_display(w->window);
        std::vector<Monitor> out;
        for (int i = 0; i < gdk_display_get_n_monitors(d); ++i)
            out.push_back(monitor_info(gdk_display_get_monitor(d, i)));
        return out;
    });
}

core::Result<std::string> WebviewApp::title(std::string_view label) {
    VELMORA_WINDOW_OP(core::Result<std::string>, {
        const char* t = gtk_window_get_title(GTK_WINDOW(w->window));
        return std::string(t ? t : "");
    });
}

core::Result<bool> WebviewApp::is_focused(std::string_view label) {
    VELMORA_WINDOW_OP(core::Result<bool>,
                      { return static_cast<bool>(gtk_window_has_toplevel_focus(GTK_WINDOW(w->window))); });
}

core::Result<bool> WebviewApp::is_visible(std::string_view label) {
    VELMORA_WINDOW_OP(core::Result<bool>, { return static_cast<bool>(gtk_widget_get_visible(w->window)); });
}

core::Result<bool> WebviewApp::is_minimized(std::string_view label) {
    VELMORA_WINDOW_OP(core::Result<bool>, {
        GdkWindow* gdk = gtk_widget_get_window(w->window);
        return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    });
}

core::Result<bool> WebviewApp::is_maximized(std::string_view label) {
    VELMORA_WINDOW_OP(core::Result<bool>,
                      { return static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(w->window))); });
}

core::Status WebviewApp::set_size(std::string_view label, double width, double height) {
    if (!(std::isfinite(width) && std::isfinite(height)) || width < 1 || height < 1)
        return core::fail(fmt::format("invalid size {}x{}", width, height));
    VELMORA_WINDOW_OP(core::Status, {
        gtk_window_resize(GTK_WINDOW(w->window), static_cast<gint>(std::lround(width)),
                          static_cast<gint>(std::lround(height)));
        return {};
    });
}

core::Status WebviewApp::set_position(std::string_view label, double x, double y) {
    if (!(std::isfinite(x) && std::isfinite(y))) return core::fail("invalid position");
    VELMORA_WINDOW_OP(core::Status, {
        gtk_window_move(GTK_WINDOW(w->window), static_cast<gint>(std::lround(x)),
                        static_cast<gint>(std::lround(y)));
        return {};
    });
}

core::Status WebviewApp::unminimize(std::string_view label) {
    VELMORA_WINDOW_OP(core::Status, {
        gtk_window_deiconify(GTK_WINDOW(w->window));
        return {};
    });
}

core::Status WebviewApp::show(std::string_view label) {
    VELMORA_WINDOW_OP(core::Status, {
        gtk_widget_show_all(w->window);
        return {};
    });
}

core::Status WebviewApp::set_focus(std::string_view label) {
    VELMORA_WINDOW_OP(core::Status, {
        gtk_window_present_with_time(GTK_WINDOW(w->window), GDK_CURRENT_TIME);
        return {};
    });
}

core::Status WebviewApp::close(std::string_view label) {
    VELMORA_WINDOW_OP(core::Status, {
        gtk_window_close(GTK_WINDOW(w->window));
        return {};
    });
}

core::Status WebviewApp::eval_script(std::string_view label, std::string script) {
    VELMORA_WINDOW_OP(core::Status, {
        if (!w->view) return core::fail("window has no web view");
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
        return {};
    });
}

core::Status WebviewApp::navigate(std::string_view label, std::string url) {
    VELMORA_WINDOW_OP(core::Status, {
        if (!w->view) return core::fail("window has no web view");
        w->requested_url = url;
        webkit_web_view_load_uri(w->view, url.c_str());
        return {};
    });
}

core::Status WebviewApp::reload(std::string_view label) {
    VELMORA_WINDOW_OP(core::Status, {
        if (!w->view) return core::fail("window has no web view");
        webkit_web_view_reload(w->view);
        return {};
    });
}

core::Result<bool> WebviewApp::web_view_alive(std::string_view label) {
    VELMORA_WINDOW_OP(core::Result<bool>, {
        return w->view != nullptr && webkit_web_view_get_is_web_process_responsive(w->view) != FALSE;
    });
}

core::Result<std::string> WebviewApp::current_url(std::string_view label) {
    VELMORA_WINDOW_OP(core::Result<std::string>, {
        const char* u = w->view ? webkit_web_view_get_uri(w->view) : nullptr;
        return std::string(u ? u : "");
    });
}

core::Result<WebViewFacts> WebviewApp::web_view_facts(std::string_view label) {
    VELMORA_WINDOW_OP(core::Result<WebViewFacts>, {
        if (!w->view) return core::fail("window has no web view");
        WebViewFacts facts;
        if (WebKitSettings* settings = webkit_web_view_get_settings(w->view))
            if (const char* ua = webkit_settings_get_user_agent(settings)) facts.user_agent = ua;
        facts.data_directory = impl_->cfg.data_dir.string();
        return facts;
    });
}

#undef VELMORA_WINDOW_OP

void WebviewApp::request_exit(int code) {
    impl_->exit_code.store(code);
    auto quit = [this] {
        impl_->quit_requested = true;
        if (impl_->loop_running && gtk_main_level() > 0) gtk_main_quit();
    };
    if (impl_->on_ui_thread())
        quit();
    else
        impl_->post(quit);
}

}  // namespace velmora::platform::webview
