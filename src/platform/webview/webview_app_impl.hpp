// Private to the web-view shell: the window records and the application's
// state shared by its .cpp files. Everything here is touched on the UI thread
// unless a member says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "platform/webview/webview_app.hpp"
#include "platform/webview/window_state_store.hpp"

namespace velmora::platform::webview {
namespace detail {

inline constexpr const char* kTarget = "velmora_connector_core::webview";
inline constexpr std::string_view kIpcHandler = "ipc";
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;

inline std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
    return s;
}

inline std::string random_key() {
    std::random_device rd;
    std::string out;
    for (int i = 0; i < 4; ++i) out += fmt::format("{:08x}", rd());
    return out;
}

// JSON text that is also a valid script literal.
template <class J>
inline std::string js_literal(const J& v) {
    std::string s = core::dump_compact(v);
    s = replace_all(s, "\u2028", "\\u2028");
    return replace_all(s, "\u2029", "\\u2029");
}

// "scheme://host[:port]" of a URL, or "" when it has none.
inline std::string origin_of(const std::string& url) {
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

inline bool valid_event_name(std::string_view name) {
    if (name.empty() || name.size() > 256) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace detail
using namespace detail;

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

}  // namespace velmora::platform::webview
