#include "platform/webview/webview_app.hpp"

#include <fontconfig/fontconfig.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/state_file.hpp"
#include "platform/webview/transport_scheme.hpp"
#include "platform/webview/window_state_store.hpp"

namespace velmora::platform::webview {
namespace {

constexpr const char* kTarget = "velmora_connector_core::webview";
constexpr std::string_view kIpcHandler = "ipc";
constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
    return s;
}

std::string random_key() {
    std::random_device rd;
    std::string out;
    for (int i = 0; i < 4; ++i) out += fmt::format("{:08x}", rd());
    return out;
}

// JSON text that is also a valid script literal.
template <class J>
std::string js_literal(const J& v) {
    std::string s = core::dump_compact(v);
    s = replace_all(s, "\u2028", "\\u2028");
    return replace_all(s, "\u2029", "\\u2029");
}

// "scheme://host[:port]" of a URL, or "" when it has none.
std::string origin_of(const std::string& url) {
    if (url.empty()) return {};
    GUri* u = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!u) return {};
    std::string out;
    const char* scheme = g_uri_get_scheme(u);
    const char* host = g_uri_get_host(u);
    if (scheme && host && *host) {
        out = std::string(scheme) + "://" + host;
        if (int port = g_uri_get_port(u); port > 0) out += ":" + std::to_string(port);
    }
    g_uri_unref(u);
    return out;
}

bool valid_event_name(std::string_view name) {
    if (name.empty() || name.size() > 256) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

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
    return "Unknown";
}

struct Window {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* ucm = nullptr;
    bool bridge = false;  // has the command bridge and the page scripts
    bool destroyed = false;
    // Event listeners the page registered through the bridge: event -> ids.
    std::map<std::string, std::set<std::uint32_t>> listeners;
    // URL of the document that runs in the view, set when its load commits.
    // The view's own URI moves to the next address as soon as a navigation
    // starts or is redirected, while the old document still runs and calls.
    std::optional<std::string> committed_url;
    // The address last asked for by the program (UI thread).
    std::string requested_url;
    // The load under way failed: its closing event is no finished page.
    bool load_failed = false;
    int last_w = -1, last_h = -1, last_x = INT32_MIN, last_y = INT32_MIN;
    guint save_timer = 0;
    WebviewApp::Impl* impl = nullptr;
};

class HandleImpl : public core::EventSink {
  public:
    explicit HandleImpl(WebviewApp::Impl* impl) : impl_(impl) {}
    void emit(std::string_view event, const core::Json& payload) override;
    void emit_to(std::string_view window_label, std::string_view event, const core::Json& payload) override;
    void emit_ordered(std::string_view event, const core::OrderedJson& payload) override;

  private:
    WebviewApp::Impl* impl_;
};

struct WebviewApp::Impl {
    WebviewAppConfig cfg;
    WebviewApp* self = nullptr;
    std::thread::id ui_thread;
    std::atomic<bool> loop_gone{false};
    std::atomic<int> exit_code{0};
    bool loop_running = false;
    bool quit_requested = false;
    WebKitWebContext* context = nullptr;
    std::string ipc_key = random_key();
    std::vector<std::unique_ptr<Window>> windows;  // UI thread only
    HandleImpl handle{this};
    std::optional<MenuBar> menu;
    WindowHostTimings timings;
    std::vector<guint> signal_sources;

    bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread; }

    // Always queued to the UI thread's loop: g_main_context_invoke would run
    // the step on the calling thread whenever it could acquire the context
    // (before the loop runs, or between its runs), and GTK and WebKit must
    // never be called off the UI thread.
    void post(std::function<void()> fn) {
        auto* boxed = new std::function<void()>(std::move(fn));
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    // Runs fn on the UI thread and waits for its result.
    template <class R>
    R on_ui(std::function<R()> fn) {
        if (on_ui_thread()) return fn();
        if (loop_gone.load()) return R(core::fail("window host unavailable"));
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
        auto fut = task->get_future();
        post([task] { (*task)(); });
        if (fut.wait_for(timings.ui_wait) != std::future_status::ready)
            return R(core::fail("window host unavailable"));
        return fut.get();
    }

    Window* find(std::string_view label) {
        for (auto& w : windows)
            if (!w->destroyed && w->label == label) return w.get();
        return nullptr;
    }

    core::Result<Window*> need(std::string_view label) {
        Window* w = find(label);
        if (!w) return core::fail("window not found: " + std::string(label));
        return w;
    }

    int scale_of(Window* w) const { return std::max(1, gtk_widget_get_scale_factor(w->window)); }

    // --- window events -------------------------------------------------
    void dispatch_event(const WindowEvent& ev) {
        for (auto& l : cfg.window_listeners) {
            try {
                l(*self, ev);
            } catch (const std::exception& e) {
                VLOG_ERROR(kTarget, "[webview] window listener failed: {}", e.what());
            }
        }
    }

    void schedule_state_save(Window* w) {
        if (w->label != cfg.persisted_window || cfg.window_state_file.empty()) return;
        if (w->save_timer) g_source_remove(w->save_timer);
        w->save_timer = g_timeout_add(
            400,
            [](gpointer data) -> gboolean {
                auto* win = static_cast<Window*>(data);
                win->save_timer = 0;
                win->impl->save_state(win);
                return G_SOURCE_REMOVE;
            },
            w);
    }

    void save_state(Window* w) {
        if (!w->window || w->label != cfg.persisted_window || cfg.window_state_file.empty()) return;
        SavedWindowState s;
        gint x = 0, y = 0, width = 0, height = 0;
        gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
        gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
        s.maximized = gtk_window_is_maximized(GTK_WINDOW(w->window));
        s.x = x;
        s.y = y;
        s.width = width;
        s.height = height;
        if (auto st = save_window_state(cfg.window_state_file, w->label, s); !st)
            VLOG_WARN(kTarget, "[webview] window state not saved: {}", st.error().text());
    }

    void on_configure(Window* w) {
        int scale = scale_of(w);
        gint x = 0, y = 0, width = 0, height = 0;
        gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
        gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
        std::string label = w->label;
        if (width != w->last_w || height != w->last_h) {
            w->last_w = width;
            w->last_h = height;
            WindowEvent ev{WindowEventKind::Resized, label};
            ev.size = {double(width) * scale, double(height) * scale};
            dispatch_event(ev);
        }
        if (!find(label)) return;
        if (x != w->last_x || y != w->last_y) {
            w->last_x = x;
            w->last_y = y;
            WindowEvent ev{WindowEventKind::Moved, label};
            ev.position = {double(x) * scale, double(y) * scale};
            dispatch_event(ev);
        }
        if (find(label)) schedule_state_save(w);
    }

    // A close request from the user, the shell or a signal. Returns whether
    // the window may close.
    bool close_requested(Window* w) {
        bool prevent = false;
        WindowEvent ev{WindowEventKind::CloseRequested, w->label};
        ev.prevent_close = &prevent;
        dispatch_event(ev);
        if (!prevent) save_state(w);
        return !prevent;
    }

    void on_destroyed(Window* w) {
        if (w->destroyed) return;
        if (w->save_timer) {
            g_source_remove(w->save_timer);
            w->save_timer = 0;
        }
        w->destroyed = true;
        w->window = nullptr;
        w->view = nullptr;
        dispatch_event(WindowEvent{WindowEventKind::Destroyed, w->label});
    }

    // --- events to pages -----------------------------------------------
    void emit_on_ui(std::optional<std::string> only_label, const std::string& event,
                    const std::string& payload_js) {
        for (auto& w : windows) {
            if (w->destroyed || !w->view) continue;
            if (only_label && w->label != *only_label) continue;
            auto it = w->listeners.find(event);
            if (it == w->listeners.end() || it->second.empty()) continue;
            std::string ev_js = js_literal(core::Json(event));
            std::string script =
                "(function(){var I=window.__VELMORA_INTERNALS__;if(!I)return;var p=" + payload_js + ";";
            for (auto id : it->second)
                script += fmt::format("I.runCallback({0},{{event:{1},id:{0},payload:p}});", id, ev_js);
            script += "})();";
            webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                                nullptr, nullptr);
        }
    }

    template <class J>
    void emit_any_thread(std::optional<std::string> only_label, std::string_view event, const J& payload) {
        std::string ev(event);
        std::string payload_js = js_literal(payload);
        if (on_ui_thread()) {
            emit_on_ui(std::move(only_label), ev, payload_js);
            return;
        }
        if (loop_gone.load()) return;
        post([this, only_label = std::move(only_label), ev = std::move(ev),
              payload_js = std::move(payload_js)] { emit_on_ui(only_label, ev, payload_js); });
    }

    // --- command bridge --------------------------------------------------
    void answer_ipc(WebKitScriptMessageReply* reply, JSCContext* jsctx, bool ok,
                    const core::OrderedJson& value) {
        core::OrderedJson out = core::OrderedJson::object();
        out["ok"] = ok;
        out["value"] = value;
        std::string text = core::dump_compact(out);
        JSCValue* v = jsc_value_new_string(jsctx, text.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
    }

    // A reply that travels to the UI thread and back to the page.
    std::function<void(bool, core::OrderedJson)> make_reply(WebKitScriptMessageReply* reply,
                                                            JSCContext* jsctx) {
        webkit_script_message_reply_ref(reply);
        g_object_ref(jsctx);
        struct Pending {
            WebKitScriptMessageReply* reply;
            JSCContext* ctx;
        };
        auto pending = std::shared_ptr<Pending>(new Pending{reply, jsctx}, [this](Pending* p) {
            // The last copy may die on a worker thread; release on the UI thread.
            auto* r = p->reply;
            auto* c = p->ctx;
            delete p;
            auto release = [r, c] {
                webkit_script_message_reply_unref(r);
                g_object_unref(c);
            };
            if (on_ui_thread())
                release();
            else if (!loop_gone.load())
                post(release);
        });
        return [this, pending](bool ok, core::OrderedJson value) {
            if (on_ui_thread()) {
                answer_ipc(pending->reply, pending->ctx, ok, value);
                return;
            }
            if (loop_gone.load()) return;
            post([this, pending, ok, value = std::move(value)] {
                answer_ipc(pending->reply, pending->ctx, ok, value);
            });
        };
    }

    void on_ipc_message(Window* w, JSCValue* value, WebKitScriptMessageReply* reply) {
        JSCContext* jsctx = jsc_value_get_context(value);
        auto reply_to_page = make_reply(reply, jsctx);
        auto refuse = [&reply_to_page](std::string text) {
            reply_to_page(false, core::OrderedJson(std::move(text)));
        };
        if (!jsc_value_is_string(value)) {
            refuse("invalid command message");
            return;
        }
        gchar* raw = jsc_value_to_string(value);
        std::string text = raw ? raw : "";
        g_free(raw);
        if (text.size() > kMaxMessageBytes) {
            refuse("command message too large");
            return;
        }
        auto parsed = core::parse_json(text);
        if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
            refuse("invalid command message");
            return;
        }
        core::Json& env = *parsed;
        std::string cmd = env["cmd"].get<std::string>();
        // Only the top frame's script knows the key: calls from other frames
        // are refused like any caller outside the permission set.
        auto key = env.find("key");
        if (key == env.end() || !key->is_string() || key->get<std::string>() != ipc_key) {
            VLOG_WARN(kTarget,
                      "[webview] command refused label={}: Command {} not allowed by ACL (not the top frame)",
                      w->label, cmd);
            refuse("Command " + cmd + " not allowed by ACL");
            return;
        }
        if (!w->committed_url) {
            VLOG_WARN(
                kTarget,
                "[webview] command refused label={}: Command {} not allowed by ACL (no committed document)",
                w->label, cmd);
            refuse("Command " + cmd + " not allowed by ACL");
            return;
        }
        CallerInfo caller{w->label, w->label, *w->committed_url};
        if (cfg.permission_check) {
            if (auto st = cfg.permission_check(cmd, caller); !st) {
                VLOG_WARN(kTarget, "[webview] command refused label={} origin={}: {}", caller.window_label,
                          origin_of(caller.url), st.error().text());
                refuse(st.error().text());
                return;
            }
        }
        core::Json payload = core::Json::object();
        if (auto p = env.find("payload"); p != env.end() && !p->is_null()) payload = std::move(*p);
        if (!cfg.on_message) {
            refuse("Command " + cmd + " not found");
            return;
        }
        std::string origin = origin_of(caller.url);
        cfg.on_message(PageMessage{std::move(cmd), std::move(payload), std::move(caller), std::move(origin),
                                   std::move(reply_to_page)});
    }

    GtkWidget* build_menu_bar(Window* w, GtkAccelGroup* accel);
    void on_menu_item(Window* w, const std::string& id);

    // --- windows ---------------------------------------------------------
    Window* create_window(const WindowSpec& spec, bool bridge);
    void load_first_page(Window* w, const WindowSpec& spec);
};

void HandleImpl::emit(std::string_view event, const core::Json& payload) {
    impl_->emit_any_thread(std::nullopt, event, payload);
}
void HandleImpl::emit_to(std::string_view window_label, std::string_view event, const core::Json& payload) {
    impl_->emit_any_thread(std::string(window_label), event, payload);
}
void HandleImpl::emit_ordered(std::string_view event, const core::OrderedJson& payload) {
    impl_->emit_any_thread(std::nullopt, event, payload);
}

namespace {

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    return w->impl->close_requested(w) ? FALSE : TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->impl->on_destroyed(w);
}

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

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    std::string url = uri ? uri : "";
    auto& cfg = w->impl->cfg;
    switch (event) {
        case WEBKIT_LOAD_STARTED:
            w->load_failed = false;
            // A load asked for while the first one was still being set up
            // starts before the view names its address.
            if (url.empty()) url = w->requested_url;
            if (cfg.page_load) cfg.page_load(*w->impl->self, w->label, url, PageLoadKind::Started);
            break;
        case WEBKIT_LOAD_COMMITTED:
            // A new document: listeners of the previous one are gone.
            w->listeners.clear();
            w->committed_url = url;
            break;
        case WEBKIT_LOAD_FINISHED:
            // The engine closes a failed load with this event too: the page
            // did not load, and the boot watchdog must not take it for one.
            if (w->load_failed) break;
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
    w->load_failed = true;
    VLOG_WARN(kTarget, "[webview] page load failed label={} url={} error={}", w->label, uri ? uri : "",
              error ? error->message : "");
    return TRUE;
}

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
    std::string why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded_memory_limit"
                                                                           : "terminated_by_api";
    VLOG_WARN(kTarget, "[webview] web process terminated label={} reason={}", w->label, why);
    // Listeners of the dead document are gone with it.
    w->listeners.clear();
    w->committed_url.reset();
    auto& cb = w->impl->cfg.web_process_terminated;
    if (cb) cb(*w->impl->self, w->label, why);
}

void finish_with(WebKitURISchemeRequest* req, int status, const std::string& content_type,
                 const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
    gpointer copy = g_memdup2(body.data(), body.size());
    GInputStream* stream =
        g_memory_input_stream_new_from_data(copy, static_cast<gssize>(body.size()), g_free);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
    if (!content_type.empty()) webkit_uri_scheme_response_set_content_type(resp, content_type.c_str());
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The header set replaces the response's own, content type included.
    if (!content_type.empty()) soup_message_headers_replace(h, "Content-Type", content_type.c_str());
    for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, h);
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
}

void on_asset_request(WebKitURISchemeRequest* req, gpointer data) {
    auto* impl = static_cast<WebviewApp::Impl*>(data);
    std::string uri = webkit_uri_scheme_request_get_uri(req);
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

void on_transport_request(WebKitURISchemeRequest* req, gpointer data) {
    auto* impl = static_cast<WebviewApp::Impl*>(data);
    SchemeRequest sr;
    const char* method = webkit_uri_scheme_request_get_http_method(req);
    sr.method = method ? method : "GET";
    sr.uri = webkit_uri_scheme_request_get_uri(req);
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req)) {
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
            if (sr.body.size() > kMaxMessageBytes) break;
        }
        g_object_unref(body);
    }
    if (WebKitWebView* v = webkit_uri_scheme_request_get_web_view(req)) {
        const char* u = webkit_web_view_get_uri(v);
        sr.page_url = u ? u : "";
        for (auto& w : impl->windows) {
            if (w->view != v) continue;
            sr.window_label = w->label;
            // The document that runs, not the address a navigation moves to.
            if (w->committed_url) sr.page_url = *w->committed_url;
        }
    }
    g_object_ref(req);
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto respond = [impl, req, done](SchemeResponse r) {
        if (done->exchange(true)) return;
        auto finish = [req, r = std::move(r)] {
            finish_with(req, r.status, r.content_type, r.headers, r.body);
            g_object_unref(req);
        };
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

gboolean on_terminate_signal(gpointer data) {
    auto* impl = static_cast<WebviewApp::Impl*>(data);
    VLOG_INFO(kTarget, "[webview] termination signal — treating as a close request");
    Window* w = impl->find(impl->cfg.persisted_window);
    if (!w) {
        impl->self->request_exit(0);
        return G_SOURCE_CONTINUE;
    }
    if (impl->close_requested(w) && w->window) gtk_widget_destroy(w->window);
    return G_SOURCE_CONTINUE;
}

}  // namespace

Window* WebviewApp::Impl::create_window(const WindowSpec& spec, bool with_bridge) {
    auto owned = std::make_unique<Window>();
    Window* w = owned.get();
    w->label = spec.label;
    w->impl = this;
    w->bridge = with_bridge;
    w->ucm = webkit_user_content_manager_new();
    if (with_bridge) {
        g_signal_connect(w->ucm, "script-message-with-reply-received::ipc", G_CALLBACK(on_ipc), w);
        webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, kIpcHandler.data(),
                                                                               nullptr);
        std::string label_js = core::dump_compact(core::Json(spec.label));
        label_js = label_js.substr(1, label_js.size() - 2);
        auto add = [&](const std::string& src) {
            std::string text =
                replace_all(replace_all(src, "@@IPC_KEY@@", ipc_key), "@@WINDOW_LABEL@@", label_js);
            WebKitUserScript* us =
                webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(w->ucm, us);
            webkit_user_script_unref(us);
        };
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
    if (cfg.icon_rgba_16.size() == 16 * 16 * 4) {
        GdkPixbuf* icon = gdk_pixbuf_new_from_data(cfg.icon_rgba_16.data(), GDK_COLORSPACE_RGB, TRUE, 8, 16,
                                                   16, 64, nullptr, nullptr);
        gtk_window_set_icon(gw, icon);
        g_object_unref(icon);
    }
    if (spec.label == cfg.persisted_window && !cfg.window_state_file.empty()) {
        if (auto saved = load_window_state(cfg.window_state_file, spec.label)) {
            gtk_window_set_default_size(gw, saved->width, saved->height);
            gtk_window_move(gw, saved->x, saved->y);
            if (saved->maximized) gtk_window_maximize(gw);
        }
    }
    if (spec.maximized) gtk_window_maximize(gw);
    if (spec.fullscreen) gtk_window_fullscreen(gw);
    if (menu && spec.label == cfg.persisted_window) {
        GtkAccelGroup* accel = gtk_accel_group_new();
        gtk_window_add_accel_group(gw, accel);
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_box_pack_start(GTK_BOX(box), build_menu_bar(w, accel), FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(w->window), box);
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

struct MenuActivation {
    Window* window;
    std::string id;
};

void on_menu_activate(GtkMenuItem*, gpointer data) {
    auto* a = static_cast<MenuActivation*>(data);
    a->window->impl->on_menu_item(a->window, a->id);
}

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
                g_signal_connect_data(
                    widget, "activate", G_CALLBACK(on_menu_activate), a,
                    [](gpointer p, GClosure*) { delete static_cast<MenuActivation*>(p); }, GConnectFlags(0));
                if (!item.accelerator.empty()) {
                    guint key = 0;
                    GdkModifierType mods{};
                    gtk_accelerator_parse(gtk_accelerator(item.accelerator).c_str(), &key, &mods);
                    if (key)
                        gtk_widget_add_accelerator(widget, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
                }
            }
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(shell), widget);
    }
}

}  // namespace

GtkWidget* WebviewApp::Impl::build_menu_bar(Window* w, GtkAccelGroup* accel) {
    GtkWidget* bar = gtk_menu_bar_new();
    fill_menu(w, bar, menu->submenus, accel);
    return bar;
}

void WebviewApp::Impl::on_menu_item(Window* w, const std::string& id) {
    if (!id.starts_with("predefined:")) {
        if (cfg.on_menu_event) cfg.on_menu_event(id);
        return;
    }
    if (w->destroyed) return;
    std::string what = id.substr(11);
    auto editing = [&](const char* command) { webkit_web_view_execute_editing_command(w->view, command); };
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
        w->requested_url = spec.url;
        webkit_web_view_load_uri(w->view, spec.url.c_str());
    }
    if (spec.visible) {
        gtk_widget_show_all(w->window);
        if (spec.focus) gtk_window_present(GTK_WINDOW(w->window));
    }
}

core::Status WebviewApp::listen(std::string_view label, const std::string& event, std::uint32_t id) {
    if (!valid_event_name(event)) return core::fail("invalid event name `" + event + "`");
    Window* w = impl_->find(label);
    if (!w) return core::fail("window not found: " + std::string(label));
    w->listeners[event].insert(id);
    return {};
}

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
    impl_->self = this;
}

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
    if (!gtk_init_check(nullptr, nullptr)) return core::fail("cannot open display");
    auto impl = std::make_unique<Impl>();
    impl->cfg = std::move(config);
    impl->ui_thread = std::this_thread::get_id();

    std::string data_dir = impl->cfg.data_dir.string();
    std::string cache_dir = impl->cfg.cache_dir.string();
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
    webkit_security_manager_register_uri_scheme_as_secure(sm, "velmora");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "velmora");
    webkit_security_manager_register_uri_scheme_as_secure(sm, "velmora-transport");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "velmora-transport");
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
        im.create_window(s, false);
    }
#endif
    im.signal_sources.push_back(g_unix_signal_add(SIGTERM, on_terminate_signal, &im));
    im.signal_sources.push_back(g_unix_signal_add(SIGINT, on_terminate_signal, &im));
    if (im.cfg.setup) im.cfg.setup();
    // Pages start loading once the setup step has registered its state, so
    // that the first command of a page finds it.
    std::size_t n = im.windows.size();
    for (std::size_t i = 0; i < n; ++i) {
        Window* w = im.windows[i].get();
        if (w->destroyed) continue;
        const WindowSpec* spec = nullptr;
        for (const auto& s : im.cfg.windows)
            if (s.label == w->label) spec = &s;
        WindowSpec stray;
        if (!spec) {
            stray.label = w->label;
            stray.url = "about:blank";
            spec = &stray;
        }
        im.load_first_page(w, *spec);
    }
    if (!im.quit_requested) {
        im.loop_running = true;
        gtk_main();
        im.loop_running = false;
    }
    // Nothing serves the UI queue any more: calls from other threads fail
    // at once instead of waiting out their budget while the exit steps join
    // those threads.
    im.loop_gone.store(true);
    for (auto& w : im.windows)
        if (!w->destroyed && w->label == im.cfg.persisted_window) im.save_state(w.get());
    if (im.cfg.on_exit) im.cfg.on_exit();
    return im.exit_code.load();
}

// --- WindowHost ------------------------------------------------------------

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

namespace {
WebKitWebsiteDataTypes webkit_data_types(std::uint32_t kinds) {
    unsigned t = 0;
    if (kinds & kWebsiteDiskCache) t |= WEBKIT_WEBSITE_DATA_DISK_CACHE;
    if (kinds & kWebsiteMemoryCache) t |= WEBKIT_WEBSITE_DATA_MEMORY_CACHE;
    if (kinds & kWebsiteOfflineAppCache) t |= WEBKIT_WEBSITE_DATA_OFFLINE_APPLICATION_CACHE;
    if (kinds & kWebsiteServiceWorkers) t |= WEBKIT_WEBSITE_DATA_SERVICE_WORKER_REGISTRATIONS;
    if (kinds & kWebsiteDomCache) t |= WEBKIT_WEBSITE_DATA_DOM_CACHE;
    return static_cast<WebKitWebsiteDataTypes>(t);
}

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

core::Status WebviewApp::clear_website_data(std::uint32_t kinds, std::function<void(core::Status)> done) {
    if (impl_->loop_gone.load()) return core::fail("window host unavailable");
    auto start = [this, kinds, done = std::move(done)]() mutable {
        WebKitWebsiteDataManager* dm = webkit_web_context_get_website_data_manager(impl_->context);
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

void WebviewApp::run_on_ui(std::function<void()> fn) {
    if (impl_->loop_gone.load()) return;
    impl_->post(std::move(fn));
}

}  // namespace velmora::platform::webview
