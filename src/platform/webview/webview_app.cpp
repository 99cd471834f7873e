/*
 * Builds the GTK windows and their web views, turns toolkit signals into calls on Impl and the
 * configured callbacks, and runs the main loop. create() makes the web context and registers both
 * URI schemes; run() then builds the windows, calls setup, loads the first pages and enters the
 * loop. The window, view and scheme callbacks are handed a raw Window or Impl pointer, so those
 * objects must outlive the widgets and the context. Window carries the page state they share:
 * load_failed, committed_url and listeners change as documents come and go, and the transport
 * scheme reads committed_url to name its caller. loop_gone marks the end of UI work, so that other
 * threads stop posting to a queue nobody serves.
 */
#include "platform/webview/webview_app.hpp"

#include <fontconfig/fontconfig.h>
#include <glib-unix.h>
#include <libsoup/soup.h>

#include <cmath>
#include <csignal>

#include "core/ascii.hpp"
#include "core/state_file.hpp"
#include "platform/webview/committed_document.hpp"
#include "platform/webview/transport_scheme.hpp"
#include "platform/webview/webview_app_impl.hpp"
#include "platform/webview/window_state_store.hpp"

namespace velmora::platform::webview {

std::string describe_window_event(const WindowEvent& ev) {
    switch (ev.kind) {
        case WindowEventKind::Resized:
            return fmt::format("Resized(PhysicalSize {{ width: {}, height: {} }})",
                               std::lround(ev.size.width), std::lround(ev.size.height));
        case WindowEventKind::Moved:
            return fmt::format("Moved(PhysicalPosition {{ x: {}, y: {} }})", std::lround(ev.position.x),
                               std::lround(ev.position.y));
        case WindowEventKind::CloseRequested:
            return "CloseRequested";
        case WindowEventKind::Destroyed:
            return "Destroyed";
        case WindowEventKind::Focused:
            return fmt::format("Focused({})", ev.focused ? "true" : "false");
        case WindowEventKind::ScaleFactorChanged:
            return fmt::format("ScaleFactorChanged({{ scale_factor: {} }})", ev.scale_factor);
        case WindowEventKind::ThemeChanged:
            return fmt::format("ThemeChanged({})", ev.detail);
        case WindowEventKind::DragDrop:
            return ev.detail;
    }
    // Reached for a kind outside the enumeration. The switch has no default case, so a compiler
    // that checks enum switches can point out a newly added kind.
    return "Unknown";
}

void HandleImpl::emit(std::string_view event, const core::Json& payload) {
    impl_->emit_any_thread(std::nullopt, event, payload);
}
// The label becomes an owned string here, so what is passed on does not lean on the caller's view
// staying valid.
void HandleImpl::emit_to(std::string_view window_label, std::string_view event, const core::Json& payload) {
    impl_->emit_any_thread(std::string(window_label), event, payload);
}
void HandleImpl::emit_ordered(std::string_view event, const core::OrderedJson& payload) {
    impl_->emit_any_thread(std::nullopt, event, payload);
}

namespace {

// GTK destroys the window when this returns FALSE and keeps it when it returns TRUE, so the result
// of close_requested is turned round: true there means that the close may go ahead.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    return w->impl->close_requested(w) ? FALSE : TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->impl->on_destroyed(w);
}

// Returns FALSE so that GTK's own handling of the move or resize still runs. The destroyed check
// keeps geometry from being read off a window that is already gone.
gboolean on_configure_event(GtkWidget*, GdkEventConfigure*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (!w->destroyed) w->impl->on_configure(w);
    return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    WindowEvent ev{WindowEventKind::Focused, w->label};
    ev.focused = true;
    w->impl->dispatch_event(ev);
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    WindowEvent ev{WindowEventKind::Focused, w->label};
    ev.focused = false;
    w->impl->dispatch_event(ev);
    return FALSE;
}

// Maximising and restoring arrive through this signal, and the saved state includes the maximised
// flag, so a change here has to lead to a save just as a move or resize does.
gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (!w->destroyed) w->impl->schedule_state_save(w);
    return FALSE;
}

void on_scale_changed(GObject*, GParamSpec*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (w->destroyed) return;
    WindowEvent ev{WindowEventKind::ScaleFactorChanged, w->label};
    ev.scale_factor = w->impl->scale_of(w);
    w->impl->dispatch_event(ev);
}

// Follows one load through its stages. A good load goes Started, Committed, Finished and reports
// both ends to page_load. A failed one goes Started, load-failed, Finished: on_load_failed sets
// load_failed in between, and the Finished report is dropped.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    std::string url = uri ? uri : "";
    auto& cfg = w->impl->cfg;
    switch (event) {
        case WEBKIT_LOAD_STARTED:
            // Reset at the start of a load, or one failure would silence the Finished report of
            // the loads after it.
            w->load_failed = false;
            // A load asked for while the first one was still being set up
            // starts before the view names its address.
            if (url.empty()) url = w->requested_url;
            if (cfg.page_load) cfg.page_load(*w->impl->self, w->label, url, PageLoadKind::Started);
            break;
        case WEBKIT_LOAD_COMMITTED:
            // A new document: listeners of the previous one are gone. Its
            // address is the history's: a navigation asked for before this
            // commit arrived already names the view.
            w->listeners.clear();
            // Remembered because the view's own address can run ahead of the document.
            // on_transport_request and the Finished case below rely on it. When the history gives
            // no address, the one the view names is the fallback.
            w->committed_url = committed_document_uri(view).value_or(url);
            break;
        case WEBKIT_LOAD_FINISHED:
            // The engine closes a failed load with this event too: the page
            // did not load, and the boot watchdog must not take it for one.
            if (w->load_failed) break;
            // The document that finished is the committed one: while a newer
            // navigation is pending the view already names its address, and
            // the start page finishing late was taken for the new page.
            if (auto committed = committed_document_uri(view))
                url = *committed;
            else if (w->committed_url)
                url = *w->committed_url;
            VLOG_DEBUG(kTarget, "[webview] page loaded label={} url={}", w->label, url);
            if (cfg.page_load) cfg.page_load(*w->impl->self, w->label, url, PageLoadKind::Finished);
            break;
        default:
            break;
    }
}

// No error page of the engine's own: its load would close as a finished
// page at the address that failed.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // WebKit emits load-failed before the closing Finished event, so the flag is up by the time
    // on_load_changed looks at it.
    w->load_failed = true;
    VLOG_WARN(kTarget, "[webview] page load failed label={} url={} error={}", w->label, uri ? uri : "",
              error ? error->message : "");
    return TRUE;
}

// Returning TRUE claims the message, so no further handler sees it. The answer does not depend on
// this return value; it travels through the reply object passed on here.
gboolean on_ipc(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->impl->on_ipc_message(w, value, reply);
    return TRUE;
}

// New windows are not opened by pages; same-origin targets are navigated in
// place by the window-open guard.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
    VLOG_INFO(kTarget, "[WindowReuse] new window refused url={}", uri ? uri : "");
    return nullptr;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // A reason other than a crash or the memory limit is reported as terminated_by_api, so the
    // callback gets one of three fixed strings.
    std::string why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded_memory_limit"
                                                                           : "terminated_by_api";
    VLOG_WARN(kTarget, "[webview] web process terminated label={} reason={}", w->label, why);
    // Listeners of the dead document are gone with it.
    w->listeners.clear();
    // With no document running there is no committed address. Until the next commit, readers fall
    // back to the address the view itself names.
    w->committed_url.reset();
    auto& cb = w->impl->cfg.web_process_terminated;
    if (cb) cb(*w->impl->self, w->label, why);
}

// Answers a scheme request from plain strings and is shared by the asset and the transport scheme.
// It finishes the request but leaves the caller's reference to it alone, so a caller that took one
// has to release it.
void finish_with(WebKitURISchemeRequest* req, int status, const std::string& content_type,
                 const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
    // WebKit reads the stream after this function has returned, when the body string may be gone,
    // so the stream gets its own copy and frees it with g_free. An empty body gives a null copy
    // with length zero.
    gpointer copy = g_memdup2(body.data(), body.size());
    GInputStream* stream =
        g_memory_input_stream_new_from_data(copy, static_cast<gssize>(body.size()), g_free);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
    if (!content_type.empty()) webkit_uri_scheme_response_set_content_type(resp, content_type.c_str());
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The header set replaces the response's own, content type included.
    if (!content_type.empty()) soup_message_headers_replace(h, "Content-Type", content_type.c_str());
    // Appending keeps repeated names, so two Set-Cookie entries stay two headers.
    for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
    // The response takes ownership of the header set, which is why it is not released below, while
    // the response and the stream are: WebKit holds its own references to those.
    webkit_uri_scheme_response_set_http_headers(resp, h);
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
}

void on_asset_request(WebKitURISchemeRequest* req, gpointer data) {
    auto* impl = static_cast<WebviewApp::Impl*>(data);
    std::string uri = webkit_uri_scheme_request_get_uri(req);
    // An address that does not parse gives null, which leaves the host empty, and the request
    // falls through to the 404 below.
    GUri* u = g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr);
    std::string host = u && g_uri_get_host(u) ? g_uri_get_host(u) : "";
    std::string path = u && g_uri_get_path(u) ? g_uri_get_path(u) : "/";
    if (u) g_uri_unref(u);
    if (path.empty() || path == "/") path = "/index.html";
    std::optional<AssetResponse> r;
    if (host == "localhost" && impl->cfg.serve_asset) r = impl->cfg.serve_asset(path);
    if (!r) {
        finish_with(req, 404, "text/plain; charset=utf-8", {}, "not found");
        return;
    }
    finish_with(req, r->status, r->content_type, r->headers, r->body);
}

// Copies method, headers, body and calling page into a SchemeRequest that no longer depends on
// WebKit objects, then hands it to the configured handler with a respond function. The handler may
// answer at once or later, from this thread or another.
void on_transport_request(WebKitURISchemeRequest* req, gpointer data) {
    auto* impl = static_cast<WebviewApp::Impl*>(data);
    SchemeRequest sr;
    const char* method = webkit_uri_scheme_request_get_http_method(req);
    sr.method = method ? method : "GET";
    sr.uri = webkit_uri_scheme_request_get_uri(req);
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req)) {
        // Runs once per header line, so a repeated name yields several entries in the vector, in
        // order.
        soup_message_headers_foreach(
            h,
            [](const char* name, const char* value, gpointer out) {
                static_cast<SchemeRequest*>(out)->headers.emplace_back(name, value);
            },
            &sr);
    }
    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(req)) {
        char buf[16384];
        gssize n;
        while ((n = g_input_stream_read(body, buf, sizeof buf, nullptr, nullptr)) > 0) {
            sr.body.append(buf, static_cast<std::size_t>(n));
            // The size is tested after the append, so the stored body can pass kMaxMessageBytes by
            // up to one buffer of 16384 bytes before reading stops.
            if (sr.body.size() > kMaxMessageBytes) break;
        }
        g_object_unref(body);
    }
    if (WebKitWebView* v = webkit_uri_scheme_request_get_web_view(req)) {
        const char* u = webkit_web_view_get_uri(v);
        sr.page_url = u ? u : "";
        // Finds the window by comparing view pointers. A view that belongs to none of them leaves
        // the label unset and the page address as the view gave it.
        for (auto& w : impl->windows) {
            if (w->view != v) continue;
            sr.window_label = w->label;
            // The document that runs, not the address a navigation moves to.
            if (w->committed_url) sr.page_url = *w->committed_url;
        }
    }
    // Keeps the request alive until it is answered, which may be long after this handler returns.
    // The matching release is in finish, right after the response is sent.
    g_object_ref(req);
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto respond = [impl, req, done](SchemeResponse r) {
        // The first answer wins. The exchange is atomic because answers may race from several
        // threads, and a second pass would finish the request twice and release a reference it
        // does not hold.
        if (done->exchange(true)) return;
        auto finish = [req, r = std::move(r)] {
            finish_with(req, r.status, r.content_type, r.headers, r.body);
            g_object_unref(req);
        };
        // WebKit objects may be touched on the UI thread alone, so an answer from elsewhere is
        // posted there. Once the loop has ended, nothing would run the posted call, and it is not
        // queued.
        if (impl->on_ui_thread())
            finish();
        else if (!impl->loop_gone.load())
            impl->post(finish);
    };
    if (impl->cfg.transport_scheme)
        impl->cfg.transport_scheme(std::move(sr), respond);
    else
        respond(scheme_handler_missing());
}

// GLib calls this from the main loop and not in signal context, so GTK calls and logging are
// allowed here. The persisted window's close listeners are asked just as for a click on the close
// button, and can refuse; without that window the app exits with code 0.
gboolean on_terminate_signal(gpointer data) {
    auto* impl = static_cast<WebviewApp::Impl*>(data);
    VLOG_INFO(kTarget, "[webview] termination signal — treating as a close request");
    Window* w = impl->find(impl->cfg.persisted_window);
    if (!w) {
        impl->self->request_exit(0);
        // CONTINUE keeps the source attached. A refused close can be asked for again by the next
        // signal, and the id kept in signal_sources stays valid for the destructor to remove.
        return G_SOURCE_CONTINUE;
    }
    if (impl->close_requested(w) && w->window) gtk_widget_destroy(w->window);
    return G_SOURCE_CONTINUE;
}

}  // namespace

// Builds the content manager first, then the view that uses it, then the window around the view.
// Nothing is loaded or shown yet; load_first_page does both. The returned pointer is owned by the
// windows list and stays valid when the list grows, since the list holds unique_ptrs, so signal
// handlers can keep it.
Window* WebviewApp::Impl::create_window(const WindowSpec& spec, bool with_bridge) {
    auto owned = std::make_unique<Window>();
    Window* w = owned.get();
    w->label = spec.label;
    w->impl = this;
    w->bridge = with_bridge;
    w->ucm = webkit_user_content_manager_new();
    if (with_bridge) {
        // Connected before the handler is registered, so that no message can arrive while nobody
        // listens.
        g_signal_connect(w->ucm, "script-message-with-reply-received::ipc", G_CALLBACK(on_ipc), w);
        webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, kIpcHandler.data(),
                                                                               nullptr);
        std::string label_js = core::dump_compact(core::Json(spec.label));
        // The JSON dump escapes the label for use inside a script's string literal, and the
        // surrounding quotes are cut off because the script brings its own. For main the dump is
        // "main", six characters, and substr(1, 4) leaves main.
        label_js = label_js.substr(1, label_js.size() - 2);
        auto add = [&](const std::string& src) {
            // The key is filled in before the label, so a label that happened to contain the key's
            // marker would not have it replaced.
            std::string text =
                replace_all(replace_all(src, "@@IPC_KEY@@", ipc_key), "@@WINDOW_LABEL@@", label_js);
            WebKitUserScript* us =
                webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(w->ucm, us);
            webkit_user_script_unref(us);
        };
        // Scripts run in the order they are added, so the extra ones can build on what the global
        // ones set up.
        for (const auto& s : cfg.init_scripts) add(s);
        for (const auto& s : cfg.extra_init_scripts) add(s);
    }
    w->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", w->ucm, nullptr));
    g_object_unref(w->ucm);  // the view holds it
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_developer_extras(settings, cfg.developer_tools);
    webkit_settings_set_enable_javascript(settings, !spec.javascript_disabled);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (cfg.test_page_html) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
    g_signal_connect(w->view, "load-failed", G_CALLBACK(on_load_failed), w);
    g_signal_connect(w->view, "create", G_CALLBACK(on_create), w);
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w);

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gw = GTK_WINDOW(w->window);
    gtk_window_set_title(gw, spec.title.c_str());
    gtk_window_set_default_size(gw, static_cast<gint>(spec.width), static_cast<gint>(spec.height));
    gtk_window_set_resizable(gw, spec.resizable);
    gtk_window_set_decorated(gw, spec.decorations);
    gtk_window_set_keep_above(gw, spec.always_on_top);
    gtk_window_set_skip_taskbar_hint(gw, spec.skip_taskbar);
    gtk_window_set_accept_focus(gw, TRUE);
    gtk_window_set_focus_on_map(gw, spec.focus);
    // 16 by 16 pixels at 4 bytes each make 1024 bytes, and a row is 64 bytes long. The pixbuf
    // points into the configured data without copying it, so those bytes must stay alive as long
    // as the icon is used. With another size, the default icon set in create() applies.
    if (cfg.icon_rgba_16.size() == 16 * 16 * 4) {
        GdkPixbuf* icon = gdk_pixbuf_new_from_data(cfg.icon_rgba_16.data(), GDK_COLORSPACE_RGB, TRUE, 8, 16,
                                                   16, 64, nullptr, nullptr);
        gtk_window_set_icon(gw, icon);
        g_object_unref(icon);
    }
    // Saved geometry replaces the size set above from the spec. The spec's maximized and
    // fullscreen flags are applied afterwards, so they hold even if the saved state was a plain
    // window.
    if (spec.label == cfg.persisted_window && !cfg.window_state_file.empty()) {
        if (auto saved = load_window_state(cfg.window_state_file, spec.label)) {
            gtk_window_set_default_size(gw, saved->width, saved->height);
            gtk_window_move(gw, saved->x, saved->y);
            if (saved->maximized) gtk_window_maximize(gw);
        }
    }
    if (spec.maximized) gtk_window_maximize(gw);
    if (spec.fullscreen) gtk_window_fullscreen(gw);
    // The menu is read while the window is built, so a menu set later does not reach a window that
    // already exists. The bar keeps its natural height and the view takes the rest of the box.
    if (menu && spec.label == cfg.persisted_window) {
        GtkAccelGroup* accel = gtk_accel_group_new();
        gtk_window_add_accel_group(gw, accel);
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_box_pack_start(GTK_BOX(box), build_menu_bar(w, accel), FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(w->window), box);
        // The window took its own reference when the group was added.
        g_object_unref(accel);
    } else {
        gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    }

    g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete_event), w);
    g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);
    g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure_event), w);
    g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus_in), w);
    g_signal_connect(w->window, "focus-out-event", G_CALLBACK(on_focus_out), w);
    g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_window_state), w);
    g_signal_connect(w->window, "notify::scale-factor", G_CALLBACK(on_scale_changed), w);
    windows.push_back(std::move(owned));
    return w;
}

namespace {

// "CmdOrCtrl+Shift+F" in GTK's notation: "<Control><Shift>f".
std::string gtk_accelerator(const std::string& spec) {
    std::string out, key;
    std::size_t start = 0;
    // Each turn takes the text up to the next plus sign; the piece after the last one is the key.
    // In CmdOrCtrl+Shift+F the signs sit at 9 and 15, giving <Control>, <Shift> and then f. A
    // modifier name not listed below adds nothing to the result.
    while (start <= spec.size()) {
        auto plus = spec.find('+', start);
        std::string part = spec.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
        if (plus == std::string::npos) {
            key = part;
            break;
        }
        if (part == "CmdOrCtrl" || part == "Ctrl" || part == "Control" || part == "CommandOrControl")
            out += "<Control>";
        else if (part == "Shift")
            out += "<Shift>";
        else if (part == "Alt")
            out += "<Alt>";
        else if (part == "Super")
            out += "<Super>";
        start = plus + 1;
    }
    key = core::ascii_lower(key);
    return out + key;
}

// What a menu item needs when it is activated. It lives on the heap because it has to last as long
// as the signal connection, and it points at the Window without owning it.
struct MenuActivation {
    Window* window;
    std::string id;
};

void on_menu_activate(GtkMenuItem*, gpointer data) {
    auto* a = static_cast<MenuActivation*>(data);
    a->window->impl->on_menu_item(a->window, a->id);
}

// Adds the items to the shell in order and calls itself for submenus, with the same accelerator
// group throughout. An item that opens a submenu gets no activation handler or shortcut of its
// own.
void fill_menu(Window* w, GtkWidget* shell, const std::vector<MenuItem>& items, GtkAccelGroup* accel) {
    for (const auto& item : items) {
        GtkWidget* widget;
        if (item.separator) {
            widget = gtk_separator_menu_item_new();
        } else {
            widget = gtk_menu_item_new_with_label(item.text.c_str());
            gtk_widget_set_sensitive(widget, item.enabled);
            if (item.submenu) {
                GtkWidget* sub = gtk_menu_new();
                fill_menu(w, sub, item.items, accel);
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
            } else {
                auto* a = new MenuActivation{w, item.id};
                // The closure owns the record: the small function passed here deletes it when the
                // connection goes away with the widget.
                g_signal_connect_data(
                    widget, "activate", G_CALLBACK(on_menu_activate), a,
                    [](gpointer p, GClosure*) { delete static_cast<MenuActivation*>(p); }, GConnectFlags(0));
                if (!item.accelerator.empty()) {
                    guint key = 0;
                    GdkModifierType mods{};
                    gtk_accelerator_parse(gtk_accelerator(item.accelerator).c_str(), &key, &mods);
                    // A shortcut GTK cannot parse leaves the key at 0, and the item then works by
                    // click alone.
                    if (key)
                        gtk_widget_add_accelerator(widget, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
                }
            }
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(shell), widget);
    }
}

}  // namespace

// Reads the menu without checking that there is one; create_window tests for it before calling.
GtkWidget* WebviewApp::Impl::build_menu_bar(Window* w, GtkAccelGroup* accel) {
    GtkWidget* bar = gtk_menu_bar_new();
    fill_menu(w, bar, menu->submenus, accel);
    return bar;
}

// Ids that start with "predefined:" are carried out here, and the others go to on_menu_event
// unchanged. The prefix is 11 characters long, so predefined:copy becomes copy. A predefined name
// that matches no branch does nothing.
void WebviewApp::Impl::on_menu_item(Window* w, const std::string& id) {
    if (!id.starts_with("predefined:")) {
        if (cfg.on_menu_event) cfg.on_menu_event(id);
        return;
    }
    if (w->destroyed) return;
    std::string what = id.substr(11);
    auto editing = [&](const char* command) { webkit_web_view_execute_editing_command(w->view, command); };
    // gtk_window_close sends the window through its delete-event, so on_delete_event and its
    // listeners can still refuse, for quit as well as for close_window.
    if (what == "close_window" || what == "quit")
        gtk_window_close(GTK_WINDOW(w->window));
    else if (what == "undo")
        editing(WEBKIT_EDITING_COMMAND_UNDO);
    else if (what == "redo")
        editing(WEBKIT_EDITING_COMMAND_REDO);
    else if (what == "cut")
        editing(WEBKIT_EDITING_COMMAND_CUT);
    else if (what == "copy")
        editing(WEBKIT_EDITING_COMMAND_COPY);
    else if (what == "paste")
        editing(WEBKIT_EDITING_COMMAND_PASTE);
    else if (what == "select_all")
        editing(WEBKIT_EDITING_COMMAND_SELECT_ALL);
    else if (what == "minimize")
        gtk_window_iconify(GTK_WINDOW(w->window));
    else if (what == "maximize") {
        if (gtk_window_is_maximized(GTK_WINDOW(w->window)))
            gtk_window_unmaximize(GTK_WINDOW(w->window));
        else
            gtk_window_maximize(GTK_WINDOW(w->window));
    } else if (what == "about") {
        GtkWidget* about = gtk_about_dialog_new();
        gtk_window_set_transient_for(GTK_WINDOW(about), GTK_WINDOW(w->window));
        gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about), cfg.info.name.c_str());
        gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(about), cfg.info.version.c_str());
        // Its logo follows the default icon list, which a default icon name
        // leaves empty: name the icon.
        gtk_about_dialog_set_logo_icon_name(GTK_ABOUT_DIALOG(about), kIconName);
        // The signal passes the dialog as its first argument, which is what gtk_widget_destroy
        // takes, so the dialog removes itself when it is dismissed.
        g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
        gtk_widget_show(about);
    }
}

void WebviewApp::Impl::load_first_page(Window* w, const WindowSpec& spec) {
    if (cfg.test_page_html && w->label == cfg.persisted_window) {
        // The URL is also the base: the page gets that origin, as a served page would.
        webkit_web_view_load_alternate_html(w->view, cfg.test_page_html->c_str(), cfg.test_page_url.c_str(),
                                            cfg.test_page_url.c_str());
    } else {
        // Stored before the load is started, because on_load_changed falls back to it when the
        // Started event finds the view without an address.
        w->requested_url = spec.url;
        webkit_web_view_load_uri(w->view, spec.url.c_str());
    }
    // A window that is not visible still loads its page, so it can be shown later with the content
    // in place.
    if (spec.visible) {
        gtk_widget_show_all(w->window);
        if (spec.focus) gtk_window_present(GTK_WINDOW(w->window));
    }
}

// The name is checked before the window is looked up, so a bad name is reported even for an
// unknown label. The registration lasts until the next document commits or the web process ends,
// since both clear the listeners; a new page has to register again.
core::Status WebviewApp::listen(std::string_view label, const std::string& event, std::uint32_t id) {
    if (!valid_event_name(event)) return core::fail("invalid event name `" + event + "`");
    Window* w = impl_->find(label);
    if (!w) return core::fail("window not found: " + std::string(label));
    w->listeners[event].insert(id);
    return {};
}

// An unknown window, event or id is passed over without an error, so a page may unlisten late or
// twice.
void WebviewApp::unlisten(std::string_view label, const std::string& event, std::uint32_t id) {
    if (Window* w = impl_->find(label)) {
        auto it = w->listeners.find(event);
        if (it != w->listeners.end()) it->second.erase(id);
    }
}

void* WebviewApp::native_window(std::string_view label) {
    Window* w = impl_->find(label);
    return w ? w->window : nullptr;
}

const AppInfo& WebviewApp::info() const noexcept {
    return impl_->cfg.info;
}

WebviewApp::WebviewApp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    // The callbacks hold an Impl and reach the public object through this pointer, so it has to be
    // set before the main loop can deliver anything.
    impl_->self = this;
}

// loop_gone is set first, so late answers and posts from other threads are turned away. The signal
// sources carry a pointer to Impl and would be called with a dead one if they stayed attached.
WebviewApp::~WebviewApp() {
    impl_->loop_gone.store(true);
    for (auto id : impl_->signal_sources) g_source_remove(id);
}

core::Result<std::unique_ptr<WebviewApp>> WebviewApp::create(WebviewAppConfig config) {
    // The font configuration is loaded once, here, before the toolkit
    // starts. Otherwise pango loads it on a thread of its own ("[pango]
    // FcInit") when the first font map is made (the menu bar's labels, as
    // the window is built), while this thread and the program's others go
    // on touching fontconfig and the environment. Already loaded, that
    // thread finds nothing left to do.
    FcInit();
    if (!gtk_init_check(nullptr, nullptr))
        return core::fail(std::string(kNoDisplay), std::string(kNoDisplayCode));
    // The About dialog and every window without an icon of its own show the
    // installed one.
    gtk_window_set_default_icon_name(kIconName);
    auto impl = std::make_unique<Impl>();
    impl->cfg = std::move(config);
    // The calling thread is taken as the UI thread from here on; on_ui_thread() decides by it
    // whether work runs at once or is posted.
    impl->ui_thread = std::this_thread::get_id();

    std::string data_dir = impl->cfg.data_dir.string();
    std::string cache_dir = impl->cfg.cache_dir.string();
    // A null directory lets WebKit choose its default place. The two path strings are named
    // variables because their character pointers must stay valid through this call.
    WebKitWebsiteDataManager* dm = webkit_website_data_manager_new(
        "base-data-directory", data_dir.empty() ? nullptr : data_dir.c_str(), "base-cache-directory",
        cache_dir.empty() ? nullptr : cache_dir.c_str(), nullptr);
#ifdef VELMORA_TESTING_BUILD
    if (!impl->cfg.test_proxy.empty()) {
        WebKitNetworkProxySettings* ps =
            webkit_network_proxy_settings_new(impl->cfg.test_proxy.c_str(), nullptr);
        webkit_website_data_manager_set_network_proxy_settings(dm, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, ps);
        webkit_network_proxy_settings_free(ps);
    }
#endif
    impl->context = webkit_web_context_new_with_website_data_manager(dm);
    g_object_unref(dm);
#ifdef VELMORA_TESTING_BUILD
    if (!impl->cfg.test_tls_certificate.empty() && !impl->cfg.test_tls_host.empty()) {
        GError* error = nullptr;
        GTlsCertificate* cert =
            g_tls_certificate_new_from_file(impl->cfg.test_tls_certificate.c_str(), &error);
        // An unreadable certificate is logged and the start goes on; requests to that host then
        // meet the ordinary certificate check.
        if (cert) {
            webkit_web_context_allow_tls_certificate_for_host(impl->context, cert,
                                                              impl->cfg.test_tls_host.c_str());
            g_object_unref(cert);
        } else {
            VLOG_WARN(kTarget, "[webview] test certificate unreadable: {}", error ? error->message : "");
            g_clear_error(&error);
        }
    }
#endif
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(impl->context);
    // Marking a scheme secure lets https pages use it without counting as mixed content, and the
    // CORS mark allows requests to it from pages of another origin. This is done before any view
    // exists, so the first page already finds both schemes in place.
    webkit_security_manager_register_uri_scheme_as_secure(sm, "velmora");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "velmora");
    webkit_security_manager_register_uri_scheme_as_secure(sm, "velmora-transport");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "velmora-transport");
    // Taken before the unique_ptr is moved into the app. The move changes the owner and not the
    // address, so both scheme handlers keep a valid pointer.
    Impl* raw = impl.get();
    webkit_web_context_register_uri_scheme(impl->context, "velmora", on_asset_request, raw, nullptr);
    VLOG_WARN("velmora_connector_core::local_transport_http",
              "[LocalTransport] registering velmora-transport://localhost URI scheme (#514)");
    webkit_web_context_register_uri_scheme(impl->context, "velmora-transport", on_transport_request, raw,
                                           nullptr);

    auto app = std::unique_ptr<WebviewApp>(new WebviewApp(std::move(impl)));
    return app;
}

core::EventSink& WebviewApp::events() noexcept {
    return impl_->handle;
}

void WebviewApp::set_menu(MenuBar menu) {
    impl_->menu = std::move(menu);
}

int WebviewApp::run() {
    Impl& im = *impl_;
    // The windows exist before setup runs, so setup can look them up by label, but they are still
    // empty and hidden.
    for (const auto& spec : im.cfg.windows) im.create_window(spec, true);
#ifdef VELMORA_TESTING_BUILD
    // Lets the start-up tests see how a window of another label is treated.
    if (const char* extra = std::getenv("VELMORA_TEST_EXTRA_WINDOW"); extra && *extra) {
        WindowSpec s;
        s.label = extra;
        s.title = extra;
        s.url = "about:blank";
        s.width = 320;
        s.height = 240;
        // Built without the bridge: it gets neither the message handler nor the page scripts.
        im.create_window(s, false);
    }
#endif
    // The handler runs from the main loop, so a signal that comes during setup waits until the
    // loop turns.
    im.signal_sources.push_back(g_unix_signal_add(SIGTERM, on_terminate_signal, &im));
    im.signal_sources.push_back(g_unix_signal_add(SIGINT, on_terminate_signal, &im));
    if (im.cfg.setup) im.cfg.setup();
    // Pages start loading once the setup step has registered its state, so
    // that the first command of a page finds it.
    std::size_t n = im.windows.size();
    // Goes by index up to a count taken beforehand, so a window added by a callback during the
    // loop neither upsets the iteration nor gets loaded here.
    for (std::size_t i = 0; i < n; ++i) {
        Window* w = im.windows[i].get();
        if (w->destroyed) continue;
        const WindowSpec* spec = nullptr;
        for (const auto& s : im.cfg.windows)
            if (s.label == w->label) spec = &s;
        // A window with no configured spec, such as the test window above, gets a default one with
        // a blank page, which also makes it visible.
        WindowSpec stray;
        if (!spec) {
            stray.label = w->label;
            stray.url = "about:blank";
            spec = &stray;
        }
        im.load_first_page(w, *spec);
    }
    // If an exit was already asked for during setup or the first loads, the loop is skipped and
    // the exit steps below run directly.
    if (!im.quit_requested) {
        im.loop_running = true;
        gtk_main();
        im.loop_running = false;
    }
    // Nothing serves the UI queue any more: calls from other threads fail
    // at once instead of waiting out their budget while the exit steps join
    // those threads.
    im.loop_gone.store(true);
    // Saved before on_exit while the window can still be measured. A window that was destroyed has
    // no geometry left to read and is passed over.
    for (auto& w : im.windows)
        if (!w->destroyed && w->label == im.cfg.persisted_window) im.save_state(w.get());
    if (im.cfg.on_exit) im.cfg.on_exit();
    return im.exit_code.load();
}

// --- WindowHost ------------------------------------------------------------

namespace {
// Translates the shell's own bits one by one, so their values need not match WebKit's. Bits
// without a line here are ignored, and cookies and local storage have none, so they cannot be
// cleared this way.
WebKitWebsiteDataTypes webkit_data_types(std::uint32_t kinds) {
    unsigned t = 0;
    if (kinds & kWebsiteDiskCache) t |= WEBKIT_WEBSITE_DATA_DISK_CACHE;
    if (kinds & kWebsiteMemoryCache) t |= WEBKIT_WEBSITE_DATA_MEMORY_CACHE;
    if (kinds & kWebsiteOfflineAppCache) t |= WEBKIT_WEBSITE_DATA_OFFLINE_APPLICATION_CACHE;
    if (kinds & kWebsiteServiceWorkers) t |= WEBKIT_WEBSITE_DATA_SERVICE_WORKER_REGISTRATIONS;
    if (kinds & kWebsiteDomCache) t |= WEBKIT_WEBSITE_DATA_DOM_CACHE;
    return static_cast<WebKitWebsiteDataTypes>(t);
}

// Takes back the callback that clear_website_data put on the heap and frees it on return, on
// success and failure alike. An empty callback is not called.
void on_website_data_cleared(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::function<void(core::Status)>> done(
        static_cast<std::function<void(core::Status)>*>(data));
    GError* error = nullptr;
    core::Status st;
    if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error)) {
        st = core::fail(error && error->message ? error->message : "website data not cleared");
        g_clear_error(&error);
    }
    if (*done) (*done)(std::move(st));
}
}  // namespace

// The returned status tells whether the request was accepted; how the clearing went is passed to
// done, on the UI thread.
core::Status WebviewApp::clear_website_data(std::uint32_t kinds, std::function<void(core::Status)> done) {
    if (impl_->loop_gone.load()) return core::fail("window host unavailable");
    auto start = [this, kinds, done = std::move(done)]() mutable {
        WebKitWebsiteDataManager* dm = webkit_web_context_get_website_data_manager(impl_->context);
        // The C call carries a single pointer, so the callback is moved to the heap and
        // on_website_data_cleared takes it over. The 0 passed below is the time span and means
        // data of any age.
        auto* boxed = new std::function<void(core::Status)>(std::move(done));
        webkit_website_data_manager_clear(dm, webkit_data_types(kinds), 0, nullptr, on_website_data_cleared,
                                          boxed);
    };
    if (impl_->on_ui_thread())
        start();
    else
        impl_->post(std::move(start));
    return {};
}

// Hands the function to post even when called on the UI thread, unlike clear_website_data, which
// starts directly there. After the loop has ended the function is dropped without notice, so a
// caller must not wait for it.
void WebviewApp::run_on_ui(std::function<void()> fn) {
    if (impl_->loop_gone.load()) return;
    impl_->post(std::move(fn));
}

}  // namespace velmora::platform::webview
