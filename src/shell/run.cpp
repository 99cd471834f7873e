#include "shell/run.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "context/application_context.hpp"
#include "core/ascii.hpp"
#include "core/log.hpp"
#include "core/panic_hook.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/text_log.hpp"
#include "platform/webview/single_instance.hpp"
#include "platform/webview/webview_app.hpp"
#include "shell/dispatcher.hpp"
#include "shell/facility_commands.hpp"
#include "shell/main_window_events.hpp"
#include "shell/setup.hpp"
#include "shell/setup_tasks.hpp"
#include "shell/single_instance_handoff.hpp"
#include "shell/window_geometry.hpp"
#include "shell/window_reuse.hpp"
#include "webview_health/boot_state.hpp"

namespace velmora::shell {
namespace {

namespace wv = platform::webview;
constexpr const char* kTarget = "velmora_connector_core";
constexpr std::size_t kContextStack = 8 * 1024 * 1024;
// How long a relaunch waits for the process that started it to end.
constexpr core::Millis kRelaunchLockWait{15000};

// The application handle of the desktop program: the managed states live
// here, events go to the pages through the web-view layer.
class PageHandle final : public commands::AppHandle {
  public:
    explicit PageHandle(core::EventSink& pages) : pages_(pages) {}
    void emit(std::string_view event, const core::Json& payload) override { pages_.emit(event, payload); }
    void emit_to(std::string_view window_label, std::string_view event, const core::Json& payload) override {
        pages_.emit_to(window_label, event, payload);
    }
    void emit_ordered(std::string_view event, const core::OrderedJson& payload) override {
        pages_.emit_ordered(event, payload);
    }

  private:
    core::EventSink& pages_;
};

[[noreturn]] void exit_process(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

// Runs the context constructor on a thread with an 8 MiB stack and waits.
context::ApplicationContext build_context_on_thread() {
    struct Job {
        std::optional<context::ApplicationContext> ctx;
        std::string error;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t tid;
    int rc = pthread_create(
        &tid, &attr,
        [](void* p) -> void* {
            auto* j = static_cast<Job*>(p);
            core::set_thread_name("gen-context");
            try {
                j->ctx = context::build_application_context(context::EmbeddedAssetTable::from_build());
            } catch (const std::exception& e) {
                j->error = e.what();
            } catch (...) {
                j->error = "unknown failure";
            }
            // Recorded like any panic before the process ends.
            if (!j->ctx) core::report_panic("gen-context", j->error);
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) core::panic("unable to create thread with 8MiB stack");
    pthread_join(tid, nullptr);
    if (!job.ctx) {
        std::fprintf(stderr, "velmora: the generated context panicked during its creation: %s\n",
                     job.error.c_str());
        exit_process(core::kPanicExitCode);
    }
    return std::move(*job.ctx);
}

// "scheme://host[:port]" of a page address, for log lines (no path or query).
std::string page_origin_text(std::string_view url) {
    auto at = url.find("://");
    if (at == std::string_view::npos) return "-";
    auto end = url.find_first_of("/?#", at + 3);
    return std::string(url.substr(0, end));
}

std::string content_type_for(std::string_view path) {
    if (path.ends_with(".html")) return "text/html; charset=utf-8";
    if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
    if (path.ends_with(".css")) return "text/css; charset=utf-8";
    if (path.ends_with(".json")) return "application/json";
    if (path.ends_with(".png")) return "image/png";
    if (path.ends_with(".svg")) return "image/svg+xml";
    return "application/octet-stream";
}

std::filesystem::path cache_home() {
    if (const char* c = std::getenv("XDG_CACHE_HOME"); c && *c) return c;
    if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h) / ".cache";
    return std::filesystem::temp_directory_path();
}

#ifdef VELMORA_TESTING_BUILD
std::optional<std::string> test_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}
#endif

// The managed state "WindowHost": the app outlives every user of the handle.
std::shared_ptr<void> non_owning(wv::WindowHost* host) {
    return std::shared_ptr<wv::WindowHost>(host, [](wv::WindowHost*) {});
}

// The application's windows, scripts, folders, assets and permission check,
// from the generated context.
wv::WebviewAppConfig base_config(const std::shared_ptr<context::ApplicationContext>& ctx_ptr) {
    const context::ApplicationContext& c = *ctx_ptr;
    wv::WebviewAppConfig cfg;
    cfg.info = {c.config.product_name, c.config.version, c.config.identifier};
    for (const auto& w : c.config.windows) {
        if (!w.create) continue;
        wv::WindowSpec s;
        s.label = w.label;
        s.title = w.title;
        s.url = std::string(context::kAssetOrigin) + "/" + w.url;
        s.width = w.width;
        s.height = w.height;
        s.resizable = w.resizable;
        s.maximized = w.maximized;
        s.fullscreen = w.fullscreen;
        s.decorations = w.decorations;
        s.always_on_top = w.always_on_top;
        s.skip_taskbar = w.skip_taskbar;
        s.visible = w.visible;
        s.focus = w.focus;
        s.zoom_hotkeys_enabled = w.zoom_hotkeys_enabled;
        s.javascript_disabled = w.javascript_disabled;
        cfg.windows.push_back(std::move(s));
    }
    if (c.config.with_global_api) cfg.init_scripts = c.global_scripts;
    // Every page gets the window-open guard from its first script on; an
    // evaluation during setup would find no page yet.
    cfg.extra_init_scripts.emplace_back(window_open_guard_script());
    cfg.persisted_window = "main";
    cfg.window_state_file = core::support_dir() / "window-state.json";
    cfg.data_dir = app_local_data_dir(c.config.identifier);
    cfg.cache_dir = cache_home() / c.config.identifier;
    cfg.developer_tools = context::testing_build();
    cfg.icon_rgba_16 = c.default_window_icon;

    cfg.serve_asset = [ctx_ptr](std::string_view path) -> std::optional<wv::AssetResponse> {
        auto body = ctx_ptr->assets.read(path);
        if (!body) return std::nullopt;
        wv::AssetResponse r;
        if (!*body) {
            VLOG_ERROR(kTarget, "[webview] embedded file {} unreadable: {}", path, body->error().text());
            r.status = 500;
            r.content_type = "text/plain; charset=utf-8";
            r.body = "embedded file unreadable";
            return r;
        }
        r.body = std::move(**body);
        r.content_type = content_type_for(path);
        r.headers.emplace_back("X-Content-Type-Options", "nosniff");
        if (path.ends_with(".html"))
            r.headers.emplace_back(
                "Content-Security-Policy",
                context::content_security_policy(ctx_ptr->assets, path, ctx_ptr->config.deployment));
        return r;
    };
    auto authority = c.permissions;
    cfg.permission_check = [authority](std::string_view command,
                                       const wv::CallerInfo& caller) -> core::Status {
        context::PageOrigin page{context::is_local_asset_url(caller.url), caller.url};
        auto r = authority->check(command, caller.window_label, caller.webview_label, page);
        if (!r) return std::unexpected(r.error());
        return {};
    };
    return cfg;
}

// Test switch: the page that program tests load instead of the start page.
void apply_test_page([[maybe_unused]] wv::WebviewAppConfig& cfg) {
#ifdef VELMORA_TESTING_BUILD
    if (auto file = test_env("VELMORA_TEST_PAGE_FILE")) {
        std::ifstream in(*file, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        cfg.test_page_html = ss.str();
        cfg.test_page_url = test_env("VELMORA_TEST_PAGE_URL").value_or("https://app.velmora.example/");
    }
    if (auto cert = test_env("VELMORA_TEST_TLS_CERT")) cfg.test_tls_certificate = *cert;
    cfg.test_tls_host = test_env("VELMORA_TEST_TLS_HOST").value_or("");
    cfg.test_proxy = test_env("VELMORA_TEST_PROXY").value_or("");
#endif
}

// The single-instance hand-over: ends this process when another instance
// took the launch; otherwise the guard this process holds (none when it is
// unavailable).
std::unique_ptr<wv::SingleInstance> claim_single_instance(int argc, char** argv, wv::WebviewApp& app,
                                                          SetupRecord& setup_record) {
    wv::WebviewApp* app_ptr = &app;
    std::vector<std::string> args(argv, argv + argc);
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    auto run_dir = core::runtime_dir();
    wv::SingleInstanceTimings timings;
    // A boot watchdog's relaunch must not hand its start to the process
    // that is ending after starting it.
    if (webview_health::boot_retry_count(args) > 0) timings.lock_wait = kRelaunchLockWait;
    auto claim = run_dir ? wv::SingleInstance::claim(
                               *run_dir, "desktop", args, cwd,
                               [app_ptr, &setup_record](std::vector<std::string>, std::string) {
                                   on_second_launch(*app_ptr, setup_record);
                               },
                               timings)
                         : core::Result<wv::SingleInstance::Claim>(std::unexpected(run_dir.error()));
    std::unique_ptr<wv::SingleInstance> instance;
    if (!claim) {
        if (claim.error().code == wv::SingleInstance::kHandOverFailedCode) {
            VLOG_WARN(kTarget,
                      "[SingleInstance] another instance holds the lock but did not take the launch: {}",
                      claim.error().text());
            exit_process(0);
        }
        VLOG_WARN(kTarget, "[SingleInstance] single-instance guard unavailable: {}", claim.error().text());
    } else if (claim->handed_over) {
        VLOG_INFO(kTarget, "[SingleInstance] launch handed over to the running instance");
        exit_process(0);
    } else {
        instance = std::move(claim->primary);
    }
    return instance;
}

}  // namespace

std::filesystem::path app_local_data_dir(std::string_view identifier) {
    return core::roaming_data_dir().parent_path() / identifier;
}

int run(int argc, char** argv, core::Runtime& runtime, const Dispatcher& dispatcher, RunHost& rh,
        SetupHost& setup_host, SetupRecord& setup_record, RecentWindowEvents& recent_window_events) {
    // 1-3: logging and the panic hook.
    core::init_logging(core::logs_dir(), core::kLogBaseName, core::LogRole::Gui, true);
    core::install_panic_hook();
    // 4-5
    if (!rh.arm_webview_boot_watchdog()) setup_host.subsystems().note_absent("arm_webview_boot_watchdog");
    if (!setup_host.mint_relay_token_at_start())
        setup_host.subsystems().note_absent("mint_relay_token_at_start");
    // 6
    auto tunnel = std::make_shared<TunnelProcessSlot>();

    // 10: the generated context.
    context::ApplicationContext ctx = build_context_on_thread();
    auto ctx_ptr = std::make_shared<context::ApplicationContext>(std::move(ctx));
    const context::ApplicationContext& c = *ctx_ptr;

    // 7-9, 11: the application.
    wv::WebviewAppConfig cfg = base_config(ctx_ptr);
    auto authority = c.permissions;

    std::unique_ptr<wv::WebviewApp> app_holder;
    wv::WebviewApp* app_ptr = nullptr;
    std::optional<PageHandle> page;  // made with the app, before any callback runs
    // The transport scheme serves only pages the permission set admits to the
    // transport bridge; a CORS request's Origin must pass as well (a frame of
    // another origin inside an admitted page).
    auto transport_admitted = [authority](const std::string& label, const std::string& url) {
        context::PageOrigin origin{context::is_local_asset_url(url), url};
        return !url.empty() && authority->check("local_transport_bridge", label, label, origin).has_value();
    };
    cfg.transport_scheme = [transport_admitted, &page, &rh](wv::SchemeRequest req,
                                                            wv::SchemeResponder respond) {
        auto admitted = [&](const std::string& url) { return transport_admitted(req.window_label, url); };
        std::string origin_header;
        for (const auto& [k, v] : req.headers)
            if (core::ascii_lower(k) == "origin") origin_header = v;
        const bool origin_ok =
            origin_header.empty() || (origin_header != "null" && admitted(origin_header + "/"));
        if (req.page_url.empty() || !admitted(req.page_url) || !origin_ok) {
            VLOG_WARN("velmora_connector_core::local_transport_http",
                      "[LocalTransport] scheme request refused page={} origin={}",
                      page_origin_text(req.page_url), origin_header.empty() ? "-" : origin_header);
            wv::SchemeResponse r;
            r.status = 403;
            r.body = R"({"error":"origin not allowed","ok":false})";
            respond(std::move(r));
            return;
        }
        if (!page || !rh.transport_scheme_request(*page, req, respond)) respond(wv::scheme_handler_missing());
    };
    cfg.on_message = [&app_ptr, &page, &dispatcher](wv::PageMessage msg) {
        commands::AnswerChannel answer(
            [reply = std::move(msg.reply)](commands::Answer a) { reply(a.ok, std::move(a.value)); });
        if (msg.command.starts_with("plugin:")) {
            FacilityCall call{msg.command, std::move(msg.payload), msg.caller, answer};
            run_facility_command(*app_ptr, *page, call);
            return;
        }
        commands::CommandInvocation inv;
        inv.name = std::move(msg.command);
        inv.payload = std::move(msg.payload);
        inv.window_label = msg.caller.window_label;
        inv.origin = std::move(msg.origin);
        inv.answer = std::move(answer);
        dispatcher.dispatch(*page, std::move(inv));
    };
    cfg.window_listeners.push_back(
        [](wv::WindowHost& host, const wv::WindowEvent& ev) { on_stray_window_event(host, ev); });
    cfg.window_listeners.push_back(
        [tunnel, &rh, &setup_record, &recent_window_events](wv::WindowHost& host, const wv::WindowEvent& ev) {
            on_main_window_event(host, ev, tunnel, rh, setup_record, recent_window_events);
        });
    cfg.page_load = [&page, &rh, transport_admitted](wv::WindowHost&, const std::string& label,
                                                     const std::string& url, wv::PageLoadKind k) {
        const bool finished = k == wv::PageLoadKind::Finished;
        rh.transport_page_load(*page, label, url, finished, finished && transport_admitted(label, url));
        rh.page_load(*page, label, url, finished);
    };
    cfg.web_process_terminated = [&page, &rh](wv::WindowHost&, const std::string& label,
                                              const std::string& reason) {
        rh.web_process_terminated(*page, label, reason);
    };
    cfg.on_menu_event = [&page, &rh](const std::string& id) { rh.on_menu_event(*page, id); };
    cfg.on_exit = [&rh] { on_application_exit(rh); };
    cfg.setup = [&app_ptr, &page, &runtime, &setup_host, &setup_record, tunnel] {
        commands::AppHandle& handle = *page;
        handle.manage(std::string(wv::kWindowHostStateName), non_owning(app_ptr));
        handle.manage(std::string(kTunnelProcessSlotName), tunnel);
        setup(handle, runtime, setup_host, setup_record);
    };
    apply_test_page(cfg);

    auto created = wv::WebviewApp::create(std::move(cfg));
    if (!created && created.error().code == wv::kNoDisplayCode) {
        // Started outside a graphical session: say so, no panic record.
        VLOG_ERROR(kTarget, "[GUI] {}", created.error().text());
        std::fputs(
            "velmora: cannot open display: the desktop program needs a graphical session "
            "(DISPLAY or WAYLAND_DISPLAY)\n",
            stderr);
        return 1;
    }
    if (!created) {
        VLOG_ERROR(kTarget, "[GUI] {}", created.error().text());
        core::panic("error while building Velmora");
    }
    app_holder = std::move(*created);
    app_ptr = app_holder.get();
    page.emplace(app_ptr->events());
    if (auto menu = rh.build_menu(*page, wv::default_menu(c.config.product_name))) {
        if (!*menu) {
            VLOG_ERROR(kTarget, "[GUI] menu: {}", menu->error().text());
            core::panic("error while building Velmora");
        }
        app_ptr->set_menu(std::move(**menu));
    }

    // Row 1: the single-instance hand-over, before anything of this process
    // is shown.
    std::unique_ptr<wv::SingleInstance> instance = claim_single_instance(argc, argv, *app_ptr, setup_record);

    // 13: the event loop.
    int code = app_ptr->run();
    instance.reset();
    // Reverse order: what the setup step started goes before the handle and
    // the window host it was given.
    rh.stop_subsystems();
    return code;
}

}  // namespace velmora::shell
