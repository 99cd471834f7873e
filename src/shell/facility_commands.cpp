/*
 * Answers page calls named "plugin:<facility>|<name>" for events, window queries, app details,
 * dialogs, notifications and opening addresses. The WebviewApp overload at the end wraps the
 * application in a FacilityContext; the other overload splits the name and picks the handler. Most
 * calls are answered before the handler returns, but the dialogs answer later from GTK signal
 * handlers, so they keep their own copy of the answer channel. GTK is called directly, so the
 * calls belong on the thread that runs its main loop.
 */
#include "shell/facility_commands.hpp"

#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include <mutex>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/log.hpp"

namespace velmora::shell {
using namespace platform::webview;
namespace {

constexpr const char* kTarget = "velmora_connector_core::webview";

commands::Answer not_found(const std::string& cmd) {
    return commands::Answer::error("Command " + cmd + " not found");
}

// A value of the wrong type is treated like a missing one and gives the fallback, so callers that
// need to refuse bad input must check the result.
std::string str_arg(const core::Json& args, const char* key, std::string fallback = {}) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return fallback;
    return it->get<std::string>();
}

// Rounds to the nearest whole pixel instead of cutting off: 1279.6 becomes 1280.
core::Json size_json(const PhysicalSize& s) {
    return core::Json{{"width", static_cast<std::int64_t>(std::lround(s.width))},
                      {"height", static_cast<std::int64_t>(std::lround(s.height))}};
}
core::Json position_json(const PhysicalPosition& p) {
    return core::Json{{"x", static_cast<std::int64_t>(std::lround(p.x))},
                      {"y", static_cast<std::int64_t>(std::lround(p.y))}};
}
// No monitor is a valid answer and becomes JSON null, not an error.
core::Json monitor_json(const std::optional<Monitor>& m) {
    if (!m) return nullptr;
    return core::Json{{"name", m->name},
                      {"position", position_json(m->position)},
                      {"size", size_json(m->size)},
                      {"scaleFactor", m->scale_factor}};
}

// Turns a host result into an answer. to_json runs only on success; a failure passes the error's
// text to the page.
template <class T, class F>
commands::Answer from(const core::Result<T>& r, F&& to_json) {
    if (!r) return commands::Answer::error(r.error().text());
    return commands::Answer::result(to_json(*r));
}

void answer_window_query(const FacilityContext& ctx, FacilityCall& call, const std::string& name) {
    WindowHost& h = *ctx.host;
    // Without a "label" argument the query is about the window that made the call.
    std::string label = str_arg(call.args, "label", call.caller.window_label);
    auto& a = call.answer;
    auto boolean = [](bool b) { return core::Json(b); };
    if (name == "get_all_windows") {
        a.answer(commands::Answer::result(core::Json(h.window_labels())));
    } else if (name == "title") {
        a.answer(from(h.title(label), [](const std::string& t) { return core::Json(t); }));
    } else if (name == "scale_factor") {
        a.answer(from(h.scale_factor(label), [](double s) { return core::Json(s); }));
    } else if (name == "inner_size") {
        a.answer(from(h.inner_size(label), size_json));
    } else if (name == "outer_size") {
        a.answer(from(h.outer_size(label), size_json));
    } else if (name == "inner_position" || name == "outer_position") {
        a.answer(from(h.outer_position(label), position_json));
    } else if (name == "is_focused") {
        a.answer(from(h.is_focused(label), boolean));
    } else if (name == "is_visible") {
        a.answer(from(h.is_visible(label), boolean));
    } else if (name == "is_minimized") {
        a.answer(from(h.is_minimized(label), boolean));
    } else if (name == "is_maximized") {
        a.answer(from(h.is_maximized(label), boolean));
    } else if (name == "current_monitor") {
        a.answer(from(h.current_monitor(label), monitor_json));
    } else if (name == "primary_monitor") {
        a.answer(from(h.primary_monitor(label), monitor_json));
    } else if (name == "available_monitors") {
        a.answer(from(h.available_monitors(label), [](const std::vector<Monitor>& ms) {
            core::Json out = core::Json::array();
            for (const auto& m : ms) out.push_back(monitor_json(m));
            return out;
        }));
    } else if (name == "theme") {
        GtkSettings* s = gtk_settings_get_default();
        // g_object_get writes a gboolean, which is an int, through this pointer, so the variable
        // must not be a C++ bool. If there is no default settings object it stays FALSE and the
        // answer is "light".
        gboolean dark = FALSE;
        if (s) g_object_get(s, "gtk-application-prefer-dark-theme", &dark, nullptr);
        a.answer(commands::Answer::result(core::Json(dark ? "dark" : "light")));
    } else {
        a.answer(not_found(call.command));
    }
}

// Shows the dialog and returns at once; the page's call stays open until the user responds or the
// dialog is destroyed. "ask" offers Yes and No, "confirm" OK and Cancel, and a kind other than
// "warning" or "error" is shown as information.
void message_dialog(const FacilityContext& ctx, FacilityCall& call, const std::string& name) {
    std::string message = str_arg(call.args, "message");
    std::string title = str_arg(call.args, "title");
    std::string kind = str_arg(call.args, "kind", "info");
    GtkButtonsType buttons = name == "ask"       ? GTK_BUTTONS_YES_NO
                             : name == "confirm" ? GTK_BUTTONS_OK_CANCEL
                                                 : GTK_BUTTONS_OK;
    GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                          : kind == "error" ? GTK_MESSAGE_ERROR
                                            : GTK_MESSAGE_INFO;
    auto* parent = static_cast<GtkWindow*>(ctx.parent_window(call.caller.window_label));
    // The page's text goes in as an argument to "%s", because GTK treats this parameter as a
    // printf format and a percent sign in the message would otherwise be interpreted.
    GtkWidget* dlg =
        gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type, buttons, "%s", message.c_str());
    if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dlg), title.c_str());
    // call may be gone by the time the user responds, so the handlers share this heap copy of the
    // channel. The "destroy" handler frees it, which covers both a response and a parent window
    // that closes first.
    auto* channel = new commands::AnswerChannel(call.answer);
    bool is_message = name == "message";
    // The handlers are captureless lambdas, as a C callback requires, and their one data pointer
    // already carries the channel. The flag therefore travels on the dialog itself, stored as a
    // plain integer with nothing to free.
    g_object_set_data(G_OBJECT(dlg), "velmora-is-message", GINT_TO_POINTER(is_message ? 1 : 0));
    g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                         auto* ch = static_cast<commands::AnswerChannel*>(data);
                         bool msg =
                             GPOINTER_TO_INT(g_object_get_data(G_OBJECT(d), "velmora-is-message")) != 0;
                         // For "ask" and "confirm", Yes or OK gives true; No, Cancel and closing
                         // the dialog give false. "message" gives null whichever way it ends.
                         bool yes = response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK;
                         ch->answer(commands::Answer::result(msg ? core::Json(nullptr) : core::Json(yes)));
                         // Destroying the dialog runs the "destroy" handler, which deletes the
                         // channel, so ch must not be used after this line.
                         gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     channel);
    g_signal_connect(dlg, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* ch = static_cast<commands::AnswerChannel*>(data);
                         // This is the answer when the dialog goes away without a response. It
                         // also runs after a response has been answered, so the code relies on the
                         // channel keeping its first answer.
                         ch->answer(commands::Answer::result(core::Json(nullptr)));
                         delete ch;
                     }),
                     channel);
    gtk_widget_show(dlg);
}

void file_dialog(const FacilityContext& ctx, FacilityCall& call, bool save) {
    core::Json opts = call.args.contains("options") && call.args["options"].is_object()
                          ? call.args["options"]
                          : core::Json::object();
    bool directory = opts.value("directory", false);
    bool multiple = opts.value("multiple", false);
    std::string title =
        opts.contains("title") && opts["title"].is_string() ? opts["title"].get<std::string>() : "";
    auto* parent = static_cast<GtkWindow*>(ctx.parent_window(call.caller.window_label));
    GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* fc = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), parent,
                                                           action, nullptr, nullptr);
    // A save dialog names a single file, so "multiple" is ignored there; the same condition is
    // stored in Ctx to shape the answer.
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(fc), !save && multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(fc), TRUE);
    if (opts.contains("defaultPath") && opts["defaultPath"].is_string()) {
        std::string p = opts["defaultPath"].get<std::string>();
        if (save)
            gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(fc), p.c_str());
        else
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(fc), p.c_str());
    }
    // A signal handler gets one data pointer, so the channel copy and the flag travel together.
    // The response handler deletes the object after answering.
    struct Ctx {
        commands::AnswerChannel ch;
        bool multiple;
    };
    auto* c = new Ctx{call.answer, !save && multiple};
    g_signal_connect(fc, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                         auto* c = static_cast<Ctx*>(data);
                         // Stays null when the user cancels. With multiple selection the answer is
                         // an array even for one file; otherwise it is the path as a plain string.
                         core::Json result = nullptr;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                             core::Json list = core::Json::array();
                             for (GSList* it = files; it; it = it->next) {
                                 list.push_back(static_cast<const char*>(it->data));
                                 // GTK hands over both the list and its strings, so each name is
                                 // freed after it is copied into the JSON and the list nodes after
                                 // the loop.
                                 g_free(it->data);
                             }
                             g_slist_free(files);
                             if (c->multiple)
                                 result = list;
                             else if (!list.empty())
                                 result = list[0];
                         }
                         c->ch.answer(commands::Answer::result(result));
                         delete c;
                         // Drops the reference that gtk_file_chooser_native_new returned. Nothing
                         // else here releases it, and d must not be used afterwards.
                         g_object_unref(d);
                     }),
                     c);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(fc));
}

void notify(const FacilityContext& ctx, FacilityCall& call) {
    static std::once_flag once;
    static bool ready = false;
    // libnotify is initialised once per process, on the first notification. The outcome is kept,
    // so after a failure later calls get the same error without another attempt.
    std::call_once(once, [&] { ready = notify_init(ctx.info->name.c_str()); });
    if (!ready) {
        call.answer.answer(commands::Answer::error("notifications unavailable"));
        return;
    }
    // The fields may sit under "options" or directly in the arguments. Both branches are existing
    // objects, so this binds a reference and copies nothing.
    const core::Json& o =
        call.args.contains("options") && call.args["options"].is_object() ? call.args["options"] : call.args;
    std::string title = str_arg(o, "title", ctx.info->name);
    std::string body = str_arg(o, "body");
    NotifyNotification* n =
        notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(), nullptr);
    GError* err = nullptr;
    bool ok = notify_notification_show(n, &err);
    // The error is a separate object, so the notification can be released before the outcome is
    // examined.
    g_object_unref(n);
    if (!ok) {
        std::string text = err ? err->message : "notification failed";
        if (err) g_error_free(err);
        VLOG_WARN(kTarget, "[webview] notification not shown: {}", text);
        call.answer.answer(commands::Answer::error(text));
        return;
    }
    call.answer.answer(commands::Answer::result(core::Json(nullptr)));
}

// The checks come before the launch: a non-null "with" is refused first, so the page cannot choose
// the program, and then the address must pass shell_open_allowed. A missing path reads as empty
// text and goes through the same check.
void shell_open(FacilityCall& call) {
    std::string path = str_arg(call.args, "path");
    auto with = call.args.find("with");
    if (with != call.args.end() && !with->is_null()) {
        call.answer.answer(commands::Answer::error("opening with a chosen program is not allowed"));
        return;
    }
    if (!shell_open_allowed(path)) {
        call.answer.answer(commands::Answer::error("not allowed to open `" + path + "`"));
        return;
    }
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(path.c_str(), nullptr, &err)) {
        std::string text = err ? err->message : "open failed";
        if (err) g_error_free(err);
        call.answer.answer(commands::Answer::error(text));
        return;
    }
    call.answer.answer(commands::Answer::result(core::Json(nullptr)));
}

}  // namespace

// Accepts http and https only with a host, and mailto without one; other schemes, such as file,
// are refused. Text without a scheme is refused too, because g_uri_parse accepts only absolute
// addresses.
bool shell_open_allowed(std::string_view address) {
    GUri* u = g_uri_parse(std::string(address).c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!u) return false;
    // The getters return pointers into u, so the scheme is copied and the host tested before u is
    // released.
    const std::string scheme = core::ascii_lower(g_uri_get_scheme(u) ? g_uri_get_scheme(u) : "");
    bool has_host = g_uri_get_host(u) && *g_uri_get_host(u);
    g_uri_unref(u);
    if (scheme == "http" || scheme == "https") return has_host;
    return scheme == "mailto";
}

void run_facility_command(const FacilityContext& ctx, FacilityCall& call) {
    const std::string& cmd = call.command;
    auto bar = cmd.find('|');
    if (bar == std::string::npos) {
        call.answer.answer(not_found(cmd));
        return;
    }
    // For "plugin:window|title" the bar is at index 13, so 6 characters from index 7 give "window"
    // and the rest gives "title". The prefix is not checked here; the caller must pass only names
    // that start with it.
    std::string facility = cmd.substr(7, bar - 7);  // after "plugin:"
    std::string name = cmd.substr(bar + 1);
    auto& a = call.answer;

    if (facility == "event") {
        if (name == "listen") {
            std::string event = str_arg(call.args, "event");
            auto h = call.args.find("handler");
            // Negative numbers, fractions and strings are refused here, so the conversion below
            // gets a non-negative integer.
            if (h == call.args.end() || !h->is_number_unsigned()) {
                a.answer(commands::Answer::error("invalid args `handler` for command `listen`"));
                return;
            }
            auto id = h->get<std::uint64_t>();
            // The id is read as 64 bits so that a value too large is seen; a direct cast to 32
            // bits would turn 4294967296 into 0.
            if (id > 0xffffffffu) {
                a.answer(commands::Answer::error("invalid args `handler` for command `listen`"));
                return;
            }
            if (auto st = ctx.listen(call.caller.window_label, event, static_cast<std::uint32_t>(id)); !st) {
                a.answer(commands::Answer::error(st.error().text()));
                return;
            }
            // The handler id is returned as the event id, which "unlisten" expects back as
            // "eventId". It is sent only after the listener is registered.
            a.answer(commands::Answer::result(core::Json(id)));
        } else if (name == "unlisten") {
            auto id = call.args.find("eventId");
            // An absent or out-of-range id removes nothing, and the page still gets a null result.
            if (id != call.args.end() && id->is_number_unsigned() && id->get<std::uint64_t>() <= 0xffffffffu)
                ctx.unlisten(call.caller.window_label, str_arg(call.args, "event"),
                             static_cast<std::uint32_t>(id->get<std::uint64_t>()));
            a.answer(commands::Answer::result(core::Json(nullptr)));
        } else if (name == "emit" || name == "emit_to") {
            std::string event = str_arg(call.args, "event");
            if (event.empty()) {
                a.answer(commands::Answer::error("invalid args `event` for command `" + name + "`"));
                return;
            }
            core::Json payload = call.args.contains("payload") ? call.args["payload"] : core::Json(nullptr);
            if (name == "emit") {
                ctx.handle->emit(event, payload);
            } else {
                // The target may be a string or an object with a "label". If neither gives a
                // label, the event goes out through emit, as it does for a plain "emit".
                auto t = call.args.find("target");
                std::string label;
                if (t != call.args.end() && t->is_string())
                    label = t->get<std::string>();
                else if (t != call.args.end() && t->is_object())
                    label = str_arg(*t, "label");
                if (label.empty())
                    ctx.handle->emit(event, payload);
                else
                    ctx.handle->emit_to(label, event, payload);
            }
            a.answer(commands::Answer::result(core::Json(nullptr)));
        } else {
            a.answer(not_found(cmd));
        }
        return;
    }
    if (facility == "window") {
        answer_window_query(ctx, call, name);
        return;
    }
    if (facility == "app") {
        if (name == "version")
            a.answer(commands::Answer::result(core::Json(ctx.info->version)));
        else if (name == "name")
            a.answer(commands::Answer::result(core::Json(ctx.info->name)));
        else if (name == "identifier")
            a.answer(commands::Answer::result(core::Json(ctx.info->identifier)));
        else
            a.answer(not_found(cmd));
        return;
    }
    if (facility == "dialog") {
        if (name == "message" || name == "ask" || name == "confirm")
            message_dialog(ctx, call, name);
        else if (name == "open")
            file_dialog(ctx, call, false);
        else if (name == "save")
            file_dialog(ctx, call, true);
        else
            a.answer(not_found(cmd));
        return;
    }
    // No permission is asked for: the queries report it as granted, one as a boolean and two as
    // text. A notification service that cannot be reached shows up only when notify runs.
    if (facility == "notification") {
        if (name == "is_permission_granted")
            a.answer(commands::Answer::result(core::Json(true)));
        else if (name == "request_permission" || name == "permission_state")
            a.answer(commands::Answer::result(core::Json("granted")));
        else if (name == "notify" || name == "show")
            notify(ctx, call);
        else
            a.answer(not_found(cmd));
        return;
    }
    if (facility == "shell" && name == "open") {
        shell_open(call);
        return;
    }
    a.answer(not_found(cmd));
}

// The context borrows app and handle and lives only for this call. Code that runs later, such as
// the dialog handlers, must therefore copy what it needs and not keep a reference to the context.
void run_facility_command(WebviewApp& app, commands::AppHandle& handle, FacilityCall& call) {
    FacilityContext fc;
    fc.host = &app;
    fc.handle = &handle;
    fc.info = &app.info();
    fc.listen = [&app](const std::string& label, const std::string& event, std::uint32_t id) {
        return app.listen(label, event, id);
    };
    fc.unlisten = [&app](const std::string& label, const std::string& event, std::uint32_t id) {
        app.unlisten(label, event, id);
    };
    fc.parent_window = [&app](const std::string& label) { return app.native_window(label); };
    run_facility_command(fc, call);
}

}  // namespace velmora::shell
