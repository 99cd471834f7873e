// The desktop program end to end, under X: window, start page, command
// bridge, single instance, stray windows, geometry and the exit order.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <sstream>

#include "core/json.hpp"
#include "gui_harness.hpp"
#include "support/audio_fixtures.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"

// After the test headers: Xlib's macros clash with theirs.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <sys/stat.h>

namespace velmora::test {
namespace {

class GuiProgram : public ::testing::Test {
  protected:
    void SetUp() override {
#ifndef VELMORA_TESTING_BUILD
        GTEST_FAIL() << "these suites drive the program through its test switches: build with "
                        "VELMORA_TESTING_BUILD=ON (bash scripts/test does)";
#endif
        if (!TestDisplay::get().ok()) GTEST_SKIP() << "no X display (Xvfb missing)";
        dpy_ = TestDisplay::get().dpy();
        // Earlier tests' windows must be gone before we look for ours.
        eventually_polled([&] { return !find_window(dpy_, "Velmora"); }, kHang);
    }
    fs::path log_path() const {
        return env_.root() / "data" / "Velmora" / "logs" / "VelmoraConnector_rCURRENT.log";
    }
    std::string log() const {
        return read_text(log_path());
    }
    bool log_has(const std::string& text) const {
        return log().find(text) != std::string::npos;
    }
    // What the page reported through the probe command under `tag`, in order.
    std::vector<std::string> probe_reports(const std::string& tag) const {
        const std::string key = "probe_id=" + tag + "|";
        std::vector<std::string> reports;
        std::istringstream in(log());
        for (std::string l; std::getline(in, l);)
            if (auto at = l.find(key); at != std::string::npos) reports.push_back(l.substr(at + key.size()));
        return reports;
    }
    std::size_t log_count(const std::string& text) const {
        std::string all = log();
        std::size_t n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }
    // The last start-up geometry pass of the `run`th start has run: until
    // then a pass may still move the window.
    bool wait_geometry_passes(std::size_t run) const {
        return eventually_polled([&] { return log_count("[window-geometry] boot-deferred-1s: ") >= run; },
                                 kHang);
    }
    std::unique_ptr<Program> start(std::map<std::string, std::string> extra = {}) {
        return std::make_unique<Program>(env_.root() / "out", std::move(extra));
    }
    fs::path fixture(const std::string& body) {
        auto p = env_.root() / "fixture.html";
        std::ofstream(p)
            << "<!DOCTYPE html><html><head><title>fixture</title>"
            << "<script "
               "src=\"velmora://localhost/installer-download-url.js\"></script></head><body><script>\n"
            << "function log(s) { console.log('FIXTURE ' + s); }\n"
            << "(async function () {\n"
            << "  const api = window.__VELMORA__;\n"
            << "  if (!api) { log('no-api'); return; }\n"
            << body << "\n  log('done');\n})();\n</script></body></html>\n";
        return p;
    }
    // The fixture page on `url`, without network discovery; a fresh log.
    std::unique_ptr<Program> start_page(const std::string& script, const std::string& url) {
        std::filesystem::remove(log_path());
        return start({{"VELMORA_TEST_PAGE_FILE", fixture(script).string()},
                      {"VELMORA_TEST_PAGE_URL", url},
                      {"VELMORA_TEST_NO_DISCOVERY", "1"}});
    }
    void close_and_expect_exit(Program& p) {
        auto w = find_window(dpy_, "Velmora");
        ASSERT_TRUE(w);
        send_close(dpy_, *w);
        auto code = p.wait(kHang);
        ASSERT_TRUE(code) << "the program did not exit after the close request";
        EXPECT_EQ(*code, 0);
    }

    // The thread names written at exit hold none of ours (the toolkit's own
    // threads may be there).
    static void expect_no_thread_of_ours(const fs::path& threads_file) {
        const std::string names = read_text(threads_file);
        ASSERT_FALSE(names.empty()) << "no thread list written at exit";
        std::istringstream in(names);
        std::string name;
        while (std::getline(in, name)) {
            for (const char* ours : {"velmora-", "proxy-", "keep-awake", "window-geometry", "renderer-",
                                     "baton-", "single-instance", "discovery", "playback", "ssdp",
                                     "io-helper", "walk-io", "scan-", "post-scan-drain", "startup-pass"})
                EXPECT_FALSE(name.starts_with(ours)) << "thread of ours still alive at exit: " << name;
        }
    }

    TempEnv env_;
    Display* dpy_ = nullptr;
};

bool near(unsigned long pixel, int r, int g, int b, int tolerance = 12) {
    int pr = static_cast<int>((pixel >> 16) & 0xff), pg = static_cast<int>((pixel >> 8) & 0xff),
        pb = static_cast<int>(pixel & 0xff);
    return std::abs(pr - r) <= tolerance && std::abs(pg - g) <= tolerance && std::abs(pb - b) <= tolerance;
}

// Pixels of a window area that differ from the start page's background.
int foreground_pixels(Display* dpy, Window w, int x0, int y0, int width, int height) {
    XImage* img = XGetImage(dpy, w, x0, y0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                            AllPlanes, ZPixmap);
    if (!img) return -1;
    int n = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) n += near(XGetPixel(img, x, y), 0x0a, 0x0a, 0x1a) ? 0 : 1;
    XDestroyImage(img);
    return n;
}

// The first row of the page: below a menu bar when the window has one.
int page_top(Display* dpy, Window w) {
    for (int y = 0; y < 80; ++y) {
        XImage* img = XGetImage(dpy, w, 5, y, 1, 1, AllPlanes, ZPixmap);
        if (!img) return 0;
        unsigned long p = XGetPixel(img, 0, 0);
        XDestroyImage(img);
        if (((p >> 16) & 0xff) < 0x40 && ((p >> 8) & 0xff) < 0x40 && (p & 0xff) < 0x50) return y;
    }
    return 0;
}

void click(Display* dpy, int x, int y) {
    XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XFlush(dpy);
}

// The x centres of the menu bar's titles: runs of dark text pixels in the
// bar's middle rows, apart by more than a letter gap.
std::vector<int> menu_titles(Display* dpy, Window w, int bar_height) {
    std::vector<int> centres;
    if (bar_height <= 4) return centres;
    XImage* img = XGetImage(dpy, w, 0, 2, 600, static_cast<unsigned>(bar_height - 4), AllPlanes, ZPixmap);
    if (!img) return centres;
    int start = -1, last = -100;
    for (int x = 0; x < 600; ++x) {
        bool ink = false;
        for (int y = 0; y < bar_height - 4 && !ink; ++y) {
            unsigned long p = XGetPixel(img, x, y);
            ink = ((p >> 16) & 0xff) < 0x80 && ((p >> 8) & 0xff) < 0x80 && (p & 0xff) < 0x80;
        }
        if (!ink) continue;
        if (x - last > 8) {
            if (start >= 0) centres.push_back((start + last) / 2);
            start = x;
        }
        last = x;
    }
    if (start >= 0) centres.push_back((start + last) / 2);
    XDestroyImage(img);
    return centres;
}

// Mapped override-redirect windows (open menus) on the screen.
int mapped_popups(Display* dpy) {
    Window root_return, parent;
    Window* children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root_return, &parent, &children, &n)) return 0;
    int count = 0;
    for (unsigned i = 0; i < n; ++i) {
        XWindowAttributes a{};
        if (XGetWindowAttributes(dpy, children[i], &a) && a.override_redirect && a.map_state == IsViewable)
            ++count;
    }
    if (children) XFree(children);
    return count;
}

void press(Display* dpy, KeySym key, KeySym modifier = NoSymbol) {
    const KeyCode code = XKeysymToKeycode(dpy, key);
    const KeyCode mod = modifier == NoSymbol ? 0 : XKeysymToKeycode(dpy, modifier);
    if (mod) XTestFakeKeyEvent(dpy, mod, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    if (mod) XTestFakeKeyEvent(dpy, mod, False, CurrentTime);
    XFlush(dpy);
}

void save_screenshot(Display* dpy, const fs::path& file) {
    Window root = DefaultRootWindow(dpy);
    XWindowAttributes a{};
    XGetWindowAttributes(dpy, root, &a);
    XImage* img = XGetImage(dpy, root, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                            AllPlanes, ZPixmap);
    if (!img) return;
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, a.width, a.height);
    guchar* px = gdk_pixbuf_get_pixels(pb);
    int stride = gdk_pixbuf_get_rowstride(pb);
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            unsigned long p = XGetPixel(img, x, y);
            guchar* d = px + y * stride + x * 3;
            d[0] = (p >> 16) & 0xff;
            d[1] = (p >> 8) & 0xff;
            d[2] = p & 0xff;
        }
    fs::create_directories(file.parent_path());
    gdk_pixbuf_save(pb, file.c_str(), "png", nullptr, nullptr);
    g_object_unref(pb);
    XDestroyImage(img);
}

TEST_F(GuiProgram, OpensTheConfiguredWindowWithTheStartPageAndExitsInOrderOnClose) {
    auto p = start();
    auto w = wait_window(dpy_, "Velmora", kHang);
    ASSERT_TRUE(w) << p->err();
    auto g = geometry(dpy_, *w);
    EXPECT_EQ(g.width, 1280);
    EXPECT_EQ(g.height, 800);

    // The start page paints its dark background and its gold brand text.
    int depth = DefaultDepth(dpy_, DefaultScreen(dpy_));
    bool painted = eventually_polled(
        [&] {
            XImage* img = XGetImage(dpy_, *w, 0, 0, 1280, 800, AllPlanes, ZPixmap);
            if (!img) return false;
            bool bg = near(XGetPixel(img, 40, 400), 0x0a, 0x0a, 0x1a) &&
                      near(XGetPixel(img, 1240, 700), 0x0a, 0x0a, 0x1a);
            bool gold = false;
            for (int y = 300; y < 500 && !gold; ++y)
                for (int x = 500; x < 780 && !gold; ++x)
                    gold = near(XGetPixel(img, x, y), 0xc9, 0xa8, 0x4c, 40);
            XDestroyImage(img);
            return bg && gold;
        },
        kHang);
    save_screenshot(dpy_, fs::path(VELMORA_TEST_ARTIFACTS) / "start-page.png");
    if (depth == 24) {
        EXPECT_TRUE(painted) << "start page not painted; see artifacts/start-page.png";
        // The page's own script runs under its security policy: "Save Logs"
        // writes its outcome into the (empty) action line below the status.
        // A menu bar moves the page down and centres it in less height.
        int top = page_top(dpy_, *w);
        int line = 474 + top / 2;
        // This program folder ships no service, so the boot tells the page
        // that the install is incomplete and the page shows the repair panel.
        // The page centres its block, so a longer outcome text moves the
        // status and the panel up: the region holds everything from the
        // status line down (the spinner above it animates), read once the
        // notice has been sent and the page has stayed the same for half a
        // second, and the click must add the outcome's text to it.
        const auto region = [&] {
            return foreground_pixels(dpy_, *w, 340, line - 114, 600, 780 - (line - 114));
        };
        ASSERT_TRUE(eventually_polled([&] { return log_has("service_staging_outcome"); }, kHang)) << log();
        int settled = -1, same = 0;
        EXPECT_TRUE(eventually_polled(
            [&] {
                const int n = region();
                same = n >= 0 && n == settled ? same + 1 : 0;
                settled = n;
                return same >= 10;
            },
            kHang))
            << log();
        // "Save Logs", first of the right-aligned toolbar's two buttons (the
        // installer download is hidden on Linux).
        click(dpy_, g.x + 975, g.y + top + 24);
        EXPECT_TRUE(eventually_polled([&] { return region() > settled + 20; }, kHang))
            << "settled " << settled << " now " << region() << "\n"
            << log();
        save_screenshot(dpy_, fs::path(VELMORA_TEST_ARTIFACTS) / "start-page-after-save-logs.png");
        // The archive (in the home folder: there is no Desktop folder) names
        // the background service and the LAN address in its health snapshot;
        // its scan section holds the scan metrics.
        std::string bundle;
        EXPECT_TRUE(eventually_polled(
            [&] {
                std::error_code ec;
                for (fs::directory_iterator it(env_.home(), ec), end; !ec && it != end; ++it)
                    if (it->path().extension() == ".zip") {
                        FILE* f = ::popen(("unzip -p '" + it->path().string() + "'").c_str(), "r");
                        char buf[4096];
                        bundle.clear();
                        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
                            bundle.append(buf, n);
                        ::pclose(f);
                    }
                return bundle.find("=== END CONFIG SANITIZED ===") != std::string::npos;
            },
            kHang))
            << log();
        const auto health = bundle.find("=== BEGIN HEALTH SNAPSHOT ===\n{\"daemon\":{");
        EXPECT_NE(health, std::string::npos) << bundle;
        EXPECT_NE(bundle.find("\"primary_lan_ip\":", health), std::string::npos) << bundle;
        EXPECT_NE(
            bundle.find("=== BEGIN SCAN STATE SUMMARY ===\n{\"daemon_installed\":false,\"daemon_pid\":null,"
                        "\"daemon_running\":false,\"scan_fleet_metrics\":{"),
            std::string::npos)
            << bundle;
    }

    // The web view's environment reports, 3 s after setup, the second from
    // the live web view of the main window.
    const auto diag_path = env_.root() / "data" / "Velmora" / "velmora-diagnostic.jsonl";
    EXPECT_TRUE(eventually_polled(
        [&] { return read_text(diag_path).find("\"msg\":\"webview host runtime\"") != std::string::npos; },
        kHang));
    {
        const std::string events = read_text(diag_path);
        EXPECT_NE(events.find("\"msg\":\"render host environment\""), std::string::npos) << events;
        const auto host = events.find("\"msg\":\"webview host runtime\"");
        const auto start = events.rfind('\n', host) + 1;  // npos + 1: the first line
        const auto line = events.substr(start, events.find('\n', host) - start);
        EXPECT_NE(line.find("\"webview2_created\":true"), std::string::npos) << line;
        EXPECT_NE(line.find("\"user_agent\":\"Mozilla/5.0"), std::string::npos) << line;
    }
    close_and_expect_exit(*p);
    std::string text = log();
    auto diag = text.find("[window-close] close_requested label=main");
    auto shutdown = text.find("[GUI] Main window close — shutting down GUI process");
    auto exit_line = text.find("[exit] reason=user_close_main_window detail=close_requested");
    ASSERT_NE(diag, std::string::npos) << text;
    ASSERT_NE(shutdown, std::string::npos) << text;
    ASSERT_NE(exit_line, std::string::npos) << text;
    EXPECT_LT(diag, shutdown);
    EXPECT_LT(shutdown, exit_line);
    // The boot task started the local HTTP server (8888, or a fallback when
    // another process holds it).
    EXPECT_NE(text.find("listening=true"), std::string::npos) << text;
    EXPECT_NE(text.find("[Proxy] stream proxy ready on port "), std::string::npos) << text;
    // Every subsystem is built and answered the setup step.
    EXPECT_EQ(text.find("no handler registered"), std::string::npos) << text;
    EXPECT_EQ(text.find("[Setup] subsystems not built yet"), std::string::npos) << text;
    std::string events = read_text(env_.root() / "data" / "Velmora" / "velmora-diagnostic.jsonl");
    // The setup step's start banner and the background service's liveness.
    EXPECT_NE(events.find("Velmora Connector started"), std::string::npos) << events;
    EXPECT_NE(events.find("Daemon status: not running"), std::string::npos) << events;
    EXPECT_NE(events.find("\"event\":\"process_exit\""), std::string::npos) << events;
    EXPECT_NE(events.find("\"reason\":\"user_close_main_window\""), std::string::npos) << events;
}

// The page reports what it received through a real command whose body logs
// its argument ("[IPC] transport probe ok probe_id=<text>").
TEST_F(GuiProgram, PageOnAnAllowedOriginInvokesCommandsAndReceivesEvents) {
    auto page = fixture(R"JS(
  function report(s) { return api.core.invoke('ipc_transport_probe', { probeId: 'fx|' + s }); }
  try { await report('probe ' + JSON.stringify(await api.core.invoke('ipc_transport_probe', { probeId: 'p1' }))); } catch (e) { log('probe-error ' + e); }
  try { await api.core.invoke('get_zones', {}); await report('zones answered'); } catch (e) { await report('zones-error ' + e); }
  try { await api.core.invoke('local_library_retry_all_scan_skips', {}); await report('retry answered'); } catch (e) { await report('retry-error ' + e); }
  await new Promise(async function (resolve) {
    await api.event.listen('fixture-ping', async function (ev) { await report('event ' + JSON.stringify(ev.payload)); resolve(); });
    await api.event.emit('fixture-ping', { n: 7 });
  });
  try { await report('title ' + await api.core.invoke('plugin:window|title', {})); } catch (e) { await report('title-error ' + e); }
  try { await api.core.invoke('plugin:window|close', {}); await report('close answered'); } catch (e) { await report('close-error ' + e); }
  try { await api.shell.open('file:///etc/passwd'); await report('open answered'); } catch (e) { await report('open-error ' + e); }
  const d = window.VelmoraInstallerDownload;
  await report('installer ' + (d ? [d.installerPlatformKey('Windows', 'x86_64'), d.installerPlatformKey('macos', ''),
      d.installerPlatformKey('linux', 'x86_64'), d.installerDownloadUrl('unknown'),
      d.detectInstallerPlatformFromNavigator({ platform: 'MacIntel', userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)' })].join(',') : 'missing'));
  await report('done');)JS");
    auto p = start({{"VELMORA_TEST_PAGE_FILE", page.string()},
                    {"VELMORA_TEST_PAGE_URL", "https://staging.velmora.example/fixture"}});
    ASSERT_TRUE(eventually_polled([&] { return log_has("probe_id=fx|done"); }, kHang)) << log() << p->err();
    auto reports = probe_reports("fx");
    EXPECT_EQ(
        reports,
        (std::vector<std::string>{
            R"(probe {"force_post_message":false,"ok":true,"probe_id":"p1"})",
            "zones-error Command get_zones not found",
            "retry answered",
            R"(event {"n":7})",
            "title Velmora",
            "close-error Command plugin:window|close not allowed by ACL",
            "open-error not allowed to open `file:///etc/passwd`",
            "installer windows,mac-intel,windows,https://api.velmora.example/download/windows,mac-arm64",
            "done",
        }));
    close_and_expect_exit(*p);
}

// The guard is in the page from its first script on: a same-origin
// window.open and a target=_blank link navigate the main window, another
// origin opens nothing, and no second window appears.
TEST_F(GuiProgram, WindowOpenGuardIsInEveryLoadedPage) {
    auto page = fixture(R"JS(
  function report(s) { return api.core.invoke('ipc_transport_probe', { probeId: 'wo|' + s }); }
  await report('installed ' + (window.__velmoraWindowOpenGuardInstalled === true));
  await report('other ' + (window.open('https://elsewhere.example/x') === null));
  const same = window.open('#opened', '_blank');
  await report('same ' + (same === window) + ' ' + location.hash);
  const a = document.createElement('a');
  a.href = '#linked';
  a.target = '_blank';
  a.textContent = 'link';
  document.body.appendChild(a);
  a.click();
  await report('link ' + location.hash);)JS");
    auto p = start({{"VELMORA_TEST_PAGE_FILE", page.string()},
                    {"VELMORA_TEST_PAGE_URL", "https://app.velmora.example/"}});
    ASSERT_TRUE(eventually_polled([&] { return log_has("probe_id=wo|link"); }, kHang)) << log() << p->err();
    auto reports = probe_reports("wo");
    EXPECT_EQ(reports, (std::vector<std::string>{"installed true", "other true", "same true #opened",
                                                 "link #linked"}));
    EXPECT_FALSE(log_has("[WindowReuse] closing stray window")) << log();
    // The finished load of the trusted page is the window's first paint, which opens the deferred work's
    // gate.
    EXPECT_TRUE(eventually_polled([&] { return log_has("[boot_phases] milestone=webview_paint"); }, kHang))
        << log();
    close_and_expect_exit(*p);
}

TEST_F(GuiProgram, AFrameInsideAnAllowedPageCannotCallCommands) {
    auto page = fixture(R"JS(
  const frame = document.createElement('iframe');
  frame.src = 'data:text/html,' + encodeURIComponent("<scr" + "ipt>try { window.webkit.messageHandlers.ipc.postMessage(" +
    "JSON.stringify({ cmd: 'ipc_transport_probe', callback: 1, error: 2, payload: { probeId: 'from-frame' } })); } " +
    "catch (e) {}</scr" + "ipt>");
  document.body.appendChild(frame);
  await new Promise(function (r) { setTimeout(r, 1500); });
  await api.core.invoke('ipc_transport_probe', { probeId: 'top-done' });)JS");
    auto p = start({{"VELMORA_TEST_PAGE_FILE", page.string()},
                    {"VELMORA_TEST_PAGE_URL", "https://app.velmora.example/"}});
    ASSERT_TRUE(eventually_polled([&] { return log_has("probe_id=top-done"); }, kHang)) << log() << p->err();
    EXPECT_FALSE(log_has("probe_id=from-frame")) << log();
    EXPECT_TRUE(
        log_has("[webview] command refused label=main: Command ipc_transport_probe not allowed by ACL (not "
                "the top frame)"));
    close_and_expect_exit(*p);
}

TEST_F(GuiProgram, ADialogAnswersThePageWhenTheUserClosesIt) {
    auto page = fixture(R"JS(
  const answer = await api.dialog.confirm('Proceed?', { title: 'Fixture Confirm' });
  await api.core.invoke('ipc_transport_probe', { probeId: 'confirm ' + answer });)JS");
    auto p = start({{"VELMORA_TEST_PAGE_FILE", page.string()},
                    {"VELMORA_TEST_PAGE_URL", "https://app.velmora.example/"}});
    auto dialog = wait_window(dpy_, "Fixture Confirm", kHang);
    ASSERT_TRUE(dialog) << log() << p->err();
    send_close(dpy_, *dialog);
    EXPECT_TRUE(eventually_polled([&] { return log_has("probe_id=confirm false"); }, kHang)) << log();
    close_and_expect_exit(*p);
}

TEST_F(GuiProgram, PageOutsideThePermissionSetIsRefused) {
    auto page = fixture(R"JS(
  try { await api.core.invoke('ipc_transport_probe', { probeId: 'p1' }); } catch (e) {}
  try { await api.event.listen('x', function () {}); } catch (e) {})JS");
    auto p = start(
        {{"VELMORA_TEST_PAGE_FILE", page.string()}, {"VELMORA_TEST_PAGE_URL", "https://evil.example/app"}});
    EXPECT_TRUE(eventually_polled(
        [&] {
            return log_has(
                "[webview] command refused label=main origin=https://evil.example: "
                "Command plugin:event|listen not allowed by ACL");
        },
        kHang))
        << log() << p->err();
    EXPECT_TRUE(
        log_has("[webview] command refused label=main origin=https://evil.example: "
                "Command ipc_transport_probe not allowed by ACL"));
    EXPECT_FALSE(log_has("[IPC] transport probe ok"));
    close_and_expect_exit(*p);
}

// A page on an outside origin starts a navigation that is redirected to an
// allowed origin; while that load hangs, the old page is still the one that
// calls, and it must be judged by its own address.
TEST_F(GuiProgram, CallsDuringARedirectedNavigationCountAsTheOldPage) {
    test::HttpServer proxy;  // https proxy for the program: the tunnel request hangs
    proxy.fallback([](const test::HttpServerRequest&) {
        auto r = test::HttpServerResponse::text(200, "");
        r.delay = std::chrono::minutes(5);
        return r;
    });
    test::HttpServer site;
    site.route("GET", "/go", [](const test::HttpServerRequest&) {
        return test::HttpServerResponse::redirect(302, "https://app.velmora.example/landing");
    });
    auto page = fixture(R"JS(
  setInterval(function () {
    api.core.invoke('ipc_transport_probe', { probeId: 'during-navigation' }).catch(function () {});
  }, 40);
  location.href = ')JS" +
                        site.url("/go") + "';");
    const std::string refused =
        "[webview] command refused label=main origin=https://evil.example: Command ipc_transport_probe not "
        "allowed by ACL";
    auto refusals = [&] {
        const std::string text = log();
        std::size_t n = 0;
        for (auto at = text.find(refused); at != std::string::npos; at = text.find(refused, at + 1)) ++n;
        return n;
    };
    auto p = start({{"VELMORA_TEST_PAGE_FILE", page.string()},
                    {"VELMORA_TEST_PAGE_URL", "https://evil.example/app"},
                    {"https_proxy", proxy.base_url()}});
    ASSERT_TRUE(proxy.wait_for_requests(1, kHang)) << "the redirected load did not reach the proxy\n"
                                                   << log() << p->err();
    // Calls the old page makes while the redirected load hangs.
    const auto at_redirect = refusals();
    eventually_polled([&] { return refusals() >= at_redirect + 10 || log_has("probe_id=during-navigation"); },
                      30s);
    EXPECT_FALSE(log_has("probe_id=during-navigation")) << log();
    EXPECT_GE(refusals(), at_redirect + 10);
    close_and_expect_exit(*p);
}

TEST_F(GuiProgram, SecondLaunchHandsOverAndTheFirstRaisesItsWindow) {
    auto first = start();
    ASSERT_TRUE(wait_window(dpy_, "Velmora", kHang)) << first->err();
    auto second = start();
    auto code = second->wait(kHang);
    ASSERT_TRUE(code) << "the second launch did not exit";
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(eventually_polled(
        [&] { return log_has("[SingleInstance] Second launch — raising existing main window (attempt=1)"); },
        kHang))
        << log();
    EXPECT_FALSE(first->wait(0ms).has_value()) << "the first instance must keep running";
    close_and_expect_exit(*first);
}

TEST_F(GuiProgram, AWindowWithAnotherLabelIsClosedOnItsFirstEvent) {
    auto p = start({{"VELMORA_TEST_EXTRA_WINDOW", "popup"}});
    ASSERT_TRUE(wait_window(dpy_, "Velmora", kHang)) << p->err();
    EXPECT_TRUE(
        eventually_polled([&] { return log_has("[WindowReuse] closing stray window label=popup"); }, kHang))
        << log();
    EXPECT_TRUE(eventually_polled([&] { return !find_window(dpy_, "popup"); }, kHang));
    EXPECT_TRUE(find_window(dpy_, "Velmora"));
    close_and_expect_exit(*p);
}

TEST_F(GuiProgram, GeometryIsRestoredAcrossRunsAndCorrectedOntoTheMonitor) {
    XWindowAttributes root{};
    XGetWindowAttributes(dpy_, DefaultRootWindow(dpy_), &root);
    auto state_file = env_.support() / "window-state.json";
    {
        auto p = start();
        auto w = wait_window(dpy_, "Velmora", kHang);
        ASSERT_TRUE(w);
        ASSERT_TRUE(wait_geometry_passes(1)) << log();
        XMoveResizeWindow(dpy_, *w, 100, 120, 1000, 700);
        XFlush(dpy_);
        ASSERT_TRUE(eventually_polled(
            [&] { return read_text(state_file).find("\"width\": 1000") != std::string::npos; }, kHang))
            << read_text(state_file);
        close_and_expect_exit(*p);
    }
    {
        auto p = start();
        auto w = wait_window(dpy_, "Velmora", kHang);
        ASSERT_TRUE(w);
        ASSERT_TRUE(wait_geometry_passes(2)) << log();
        auto g = geometry(dpy_, *w);
        EXPECT_EQ(g.x, 100);
        EXPECT_EQ(g.y, 120);
        EXPECT_EQ(g.width, 1000);
        EXPECT_EQ(g.height, 700);
        close_and_expect_exit(*p);
    }
    {
        // A position far off the monitor is moved back onto it.
        auto doc = core::parse_json(read_text(state_file));
        ASSERT_TRUE(doc);
        (*doc)["main"]["x"] = root.width + 3000;
        (*doc)["main"]["y"] = root.height + 2000;
        std::ofstream(state_file) << doc->dump();
        auto p = start();
        auto w = wait_window(dpy_, "Velmora", kHang);
        ASSERT_TRUE(w);
        ASSERT_TRUE(wait_geometry_passes(3)) << log();
        auto g = geometry(dpy_, *w);
        EXPECT_EQ(g.x, (root.width - 1000) / 2);
        EXPECT_EQ(g.y, (root.height - 700) / 2);
        EXPECT_TRUE(log_has("recentered off-screen window to")) << log();
        close_and_expect_exit(*p);
    }
}

TEST_F(GuiProgram, AContextThatCannotBeBuiltEndsTheProcessWith101) {
    auto p = start({{"VELMORA_TEST_FAIL_CONTEXT", "1"}});
    auto code = p->wait(kHang);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 101);
    EXPECT_NE(p->err().find("generated context panicked during its creation"), std::string::npos) << p->err();
    EXPECT_TRUE(
        log_has(" PANIC payload=invalid development URL `not a url` location=unknown thread=gen-context "))
        << log();
    EXPECT_FALSE(find_window(dpy_, "Velmora"));
}

// SIGTERM: the close request path records the exit, the application object
// stops its subsystems, and no thread of ours is alive when the process ends
// (the toolkit's own threads may be).
TEST_F(GuiProgram, TerminationSignalCountsAsACloseRequest) {
    const auto threads_file = env_.root() / "exit-threads.txt";
    auto p =
        start({{"VELMORA_TEST_EXIT_THREADS", threads_file.string()}, {"VELMORA_TEST_NO_DISCOVERY", "1"}});
    ASSERT_TRUE(wait_window(dpy_, "Velmora", kHang));
    p->signal(SIGTERM);
    auto code = p->wait(kHang);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(log_has("[exit] reason=user_close_main_window detail=close_requested")) << log();
    expect_no_thread_of_ours(threads_file);
}

// A program that ran a library scan: the scan's I/O helper threads and its
// background passes are joined with the rest before the process ends.
TEST_F(GuiProgram, NoIoHelperThreadOutlivesAScanAtExit) {
    const fs::path music = env_.root() / "music";
    make_audio(music / "Album", "01", AudioSpec{.seconds = 1});
    make_audio(music / "Album", "02", AudioSpec{.seconds = 1});
    const std::string script = R"JS(
  function report(s) { return api.core.invoke('ipc_transport_probe', { probeId: 'sc|' + s }).catch(function () {}); }
  try {
    await api.core.invoke('local_library_scan_sources', { sources: [{ id: 'src-1', path: )JS" +
                               core::dump_compact(core::Json(music.string())) + R"JS( }] });
    await report('scan ok');
  } catch (e) { await report('scan err ' + (e && e.message ? e.message : e)); }
  await report('done');)JS";
    const auto threads_file = env_.root() / "exit-threads-scan.txt";
    std::filesystem::remove(log_path());
    auto p = start({{"VELMORA_TEST_PAGE_FILE", fixture(script).string()},
                    {"VELMORA_TEST_PAGE_URL", "https://app.velmora.example/"},
                    {"VELMORA_TEST_EXIT_THREADS", threads_file.string()}});
    ASSERT_TRUE(eventually_polled([&] { return log_has("probe_id=sc|done"); }, kHang)) << log() << p->err();
    EXPECT_EQ(probe_reports("sc"), (std::vector<std::string>{"scan ok", "done"})) << log();
    p->signal(SIGTERM);
    auto code = p->wait(kHang);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    expect_no_thread_of_ours(threads_file);
}

// The page's velmora-transport scheme: a page on an allowed origin reaches
// the local transport command handler through fetch(); a page on another
// origin is refused before anything runs.
TEST_F(GuiProgram, TransportSchemeRunsCommandsForAllowedPagesOnly) {
    const std::string script = R"JS(
  function report(s) { return api.core.invoke('ipc_transport_probe', { probeId: 'ts|' + s }).catch(function () {}); }
  async function call(body) {
    try {
      const r = await fetch('velmora-transport://localhost/invoke', { method: 'POST', body: body });
      return r.status + ' ' + await r.text();
    } catch (e) { return 'fetch-error ' + e; }
  }
  const probe = await fetch('velmora-transport://localhost/probe').then(function (r) { return r.text(); }, function (e) { return 'fetch-error ' + e; });
  await report('probe ' + probe);
  await report('volume ' + await call(JSON.stringify({ command: 'set_volume', args: { rendererId: 'fixture-r', volume: 30 } })));
  await report('wide ' + await call(JSON.stringify({ command: 'set_volume', args: { rendererId: 'fixture-r', volume: 300 } })));
  await report('unknown ' + await call(JSON.stringify({ command: 'format_disk', args: {} })));
  await report('bad ' + await call('{'));
  await report('done');)JS";
    auto allowed = start_page(script, "https://app.velmora.example/");
    ASSERT_TRUE(eventually_polled([&] { return log_has("probe_id=ts|done"); }, kHang))
        << log() << allowed->err();
    EXPECT_EQ(probe_reports("ts"),
              (std::vector<std::string>{
                  R"(probe {"ok":true,"path":"/probe","scheme":"velmora-transport"})",
                  R"(volume 200 {"ok":true,"result":null})",
                  R"(wide 500 {"error":"missing volume","ok":false})",
                  R"(unknown 500 {"error":"unsupported local transport command: format_disk","ok":false})",
                  R"(bad 400 {"error":"invalid json","ok":false})",
                  "done",
              }));
    EXPECT_TRUE(log_has("[LocalTransport] invoke command=set_volume")) << log();
    EXPECT_TRUE(log_has("[Transport] transport_path_used tier=2 command=set_volume")) << log();
    close_and_expect_exit(*allowed);

    auto other = start_page(script, "https://evil.example/app");
    // The page cannot report (its commands are refused too): the log shows
    // each scheme request refused and no command run.
    ASSERT_TRUE(eventually_polled(
        [&] { return log_count("[LocalTransport] scheme request refused page=https://evil.example") >= 5; },
        kHang))
        << log() << other->err();
    EXPECT_FALSE(log_has("[LocalTransport] invoke command=")) << log();
    EXPECT_FALSE(log_has("[LocalTransport] URI scheme request")) << log();
    close_and_expect_exit(*other);
}

// An allowed page's transport commands go through the injected ladder: the
// first open path runs them, the page records which path carried each one,
// a command's own error stops the ladder and is recorded once per window.
TEST_F(GuiProgram, PageTransportCommandsTakeTheLadderAndRecordTheirBeacons) {
    const std::string script = R"JS(
  function report(s) { return api.core.invoke('ipc_transport_probe', { probeId: 'tl|' + s }).catch(function () {}); }
  while (!window.__VELMORA_LOCAL_TRANSPORT_PATCHED__) await new Promise(function (r) { setTimeout(r, 50); });
  function run(cmd, args) {
    return api.core.invoke(cmd, args).then(function (r) { return 'ok ' + JSON.stringify(r); },
                                           function (e) { return 'err ' + (e && e.message ? e.message : e); });
  }
  await report('volume ' + await run('volume', { rendererId: 'fixture-r', volume: 30 }));
  await report('wide ' + await run('set_volume', { rendererId: 'fixture-r', volume: 300 }));
  await report('wide ' + await run('set_volume', { rendererId: 'fixture-r', volume: 301 }));
  // With the fetch paths down, the bridge command carries it.
  window.fetch = function () { return Promise.reject(new TypeError('Failed to fetch')); };
  await report('offline ' + await run('set_volume', { rendererId: 'fixture-r', volume: 31 }));
  // With the command paths gone too, only the relay is left, and it has no token here.
  api.core.invoke.__VELMORA_CORE_INVOKE_ORIG__ = function () { return Promise.reject(new Error('unknown command')); };
  await report('stranded ' + await run('pause', { rendererId: 'fixture-r' }));
  await report('done');)JS";
    const fs::path events = env_.root() / "data" / "Velmora" / "velmora-diagnostic.jsonl";
    // A page of the web application skips the loopback HTTP route; the
    // shell's own page finds it closed to its origin. Both go on to the
    // scheme, which runs each command once and lets the page read the
    // answer; with fetch down, the bridge command is next.
    for (const std::string url : {"https://app.velmora.example/", "velmora://localhost/ladder.html"}) {
        const std::string tier = "2";
        SCOPED_TRACE(url);
        std::filesystem::remove(events);
        auto p = start_page(script, url);
        ASSERT_TRUE(eventually_polled([&] { return log_has("probe_id=tl|done"); }, kHang))
            << log() << p->err();
        EXPECT_EQ(probe_reports("tl"),
                  (std::vector<std::string>{"volume ok null", "wide err missing volume",
                                            "wide err missing volume", "offline ok null",
                                            "stranded err cloud relay not ready — relay token "
                                            "optional for local play",
                                            "done"}));
        // The page's own beacons, as it handed them to the diagnostic log
        // (the page does not wait for them).
        std::vector<std::string> beacons;
        auto read_beacons = [&] {
            beacons.clear();
            std::istringstream in(read_text(events));
            for (std::string line; std::getline(in, line);) {
                auto e = core::parse_json(line);
                if (e && e->is_object() && e->value("cat", "") == "js:transport")
                    beacons.push_back((*e)["msg"].get<std::string>() + " " +
                                      core::dump_compact((*e)["data"]));
            }
            return beacons.size() >= 4;
        };
        EXPECT_TRUE(eventually_polled(read_beacons, kHang)) << read_text(events);
        EXPECT_EQ(
            beacons,
            (std::vector<std::string>{
                R"(transport_path_used {"command":"set_volume","tier":)" + tier + "}",
                R"(transport_command_failed {"command":"set_volume","error":"missing volume","tier":)" +
                    tier + "}",
                R"(relay_last_resort_suppressed {"command":"set_volume","reason":"transport_command_failed"})",
                R"(transport_path_used {"command":"set_volume","tier":3})",
            }));
        EXPECT_EQ(log_count("[LocalTransport] invoke command=set_volume"), 4u) << log();
        EXPECT_FALSE(log_has("[LocalTransport] invoke command=pause")) << log();
        close_and_expect_exit(*p);
    }
}

// The transport globals (port, session token) reach pages the permission
// set admits, and never another origin's page.
TEST_F(GuiProgram, TransportTokenIsGivenToAllowedPagesOnly) {
    const std::string script = R"JS(
  function report(s) { return api.core.invoke('ipc_transport_probe', { probeId: 'tg|' + s }).catch(function () {}); }
  for (;;) {
    const t = window.__VELMORA_TRANSPORT_TOKEN__;
    console.log('FIXTURE token ' + typeof t);
    if (typeof t === 'string' && t.length > 0 && window.__VELMORA_TRANSPORT_PORT__ > 0) break;
    await new Promise(function (r) { setTimeout(r, 100); });
  }
  await report('token ' + window.__VELMORA_TRANSPORT_TOKEN__.length + ' ' + /^[0-9a-f]+$/.test(window.__VELMORA_TRANSPORT_TOKEN__) +
               ' port ' + typeof window.__VELMORA_TRANSPORT_PORT__ + ' machine ' + (window.__VELMORA_MACHINE_ID__.length > 0));
  const config = await api.core.invoke('get_ipc_transport_config', {});
  await report('config ' + (config.token === window.__VELMORA_TRANSPORT_TOKEN__) + ' ' +
               (config.port === window.__VELMORA_TRANSPORT_PORT__) + ' ' + config.local_transport_enabled);)JS";
    auto allowed = start_page(script, "https://app.velmora.example/");
    ASSERT_TRUE(eventually_polled([&] { return log_has("probe_id=tg|config"); }, kHang))
        << log() << allowed->err();
    EXPECT_EQ(probe_reports("tg"),
              (std::vector<std::string>{"token 64 true port number machine true", "config true true true"}));
    close_and_expect_exit(*allowed);

    auto other = start_page(script, "https://evil.example/app");
    // Once the listener is up and the page has loaded, the page keeps
    // looking and keeps finding nothing.
    ASSERT_TRUE(eventually_polled(
        [&] {
            return log_has("[Proxy] listening on") &&
                   log_has("[LocalTransport] transport globals withheld from page=https://evil.example");
        },
        kHang))
        << log() << other->err();
    auto count = [&](const std::string& what) {
        std::string all = other->err();
        std::size_t n = 0;
        for (auto at = all.find(what); at != std::string::npos; at = all.find(what, at + 1)) ++n;
        return n;
    };
    const std::size_t seen = count("FIXTURE token");
    ASSERT_TRUE(eventually_polled([&] { return count("FIXTURE token") >= seen + 10; }, kHang))
        << other->err();
    EXPECT_EQ(count("FIXTURE token string"), 0u) << other->err();
    close_and_expect_exit(*other);
}

// The web application never refreshes its token itself: the program's hook
// answers the page's refresh request from ensure_fresh_token, and with no
// account on this machine that is a 401 the network never sees.
TEST_F(GuiProgram, PageTokenRefreshIsAnsweredByTheProgram) {
    const std::string script = R"JS(
  function report(s) { return api.core.invoke('ipc_transport_probe', { probeId: 'ar|' + s }).catch(function () {}); }
  while (!window.__velmoraAuthDaemonRefreshInstalled) await new Promise(function (r) { setTimeout(r, 50); });
  const r = await fetch('https://auth.velmora.example/auth/v1/token?grant_type=refresh_token', { method: 'POST', body: '{}' });
  const body = await r.json();
  await report('refresh ' + r.status + ' ' + body.error + ' ' + body.error_code + ' ' + body.trigger);)JS";
    auto page = start_page(script, "https://app.velmora.example/");
    ASSERT_TRUE(eventually_polled([&] { return log_has("probe_id=ar|refresh"); }, kHang))
        << log() << page->err();
    EXPECT_EQ(
        probe_reports("ar"),
        (std::vector<std::string>{"refresh 401 session_expired ensure_fresh_failed auth_family_revoked"}));
    EXPECT_TRUE(log_has("[Auth:lifecycle] daemon-only refresh hook installed in WebView"));
    close_and_expect_exit(*page);
}

// Commands that take the source-health map find it registered, whether or
// not the health monitor runs: the page's own play of a library file gets as
// far as looking for its renderer. The monitor, when it runs, probes the
// library's folder once the window has painted; without it the answer stays empty.
TEST_F(GuiProgram, PageCommandsThatNeedTheSourceHealthMapFindItRegistered) {
    const fs::path music = env_.root() / "music";
    const fs::path file = make_audio(music, "tone", AudioSpec{.seconds = 1});
    const fs::path support = env_.root() / "support";
    fs::create_directories(support);
    std::ofstream(support / "library_sources.json") << core::dump_compact(
        core::Json{{"sources", {{{"id", "src-1"}, {"path", music.string()}, {"label", "Music"}}}}});
    const fs::path events = env_.root() / "data" / "Velmora" / "velmora-diagnostic.jsonl";
    for (const std::string monitor : {"", "False"}) {
        SCOPED_TRACE("VELMORA_SOURCE_HEALTH=" + monitor);
        const std::string script =
            std::string("  const monitored = ") + (monitor.empty() ? "true" : "false") + ";\n" + R"JS(
  function report(s) { return api.core.invoke('ipc_transport_probe', { probeId: 'sh|' + s }).catch(function () {}); }
  while (!window.__VELMORA_LOCAL_TRANSPORT_PATCHED__) await new Promise(function (r) { setTimeout(r, 50); });
  // The command bridge itself, not the transport ladder around it.
  const direct = api.core.invoke.__VELMORA_CORE_INVOKE_ORIG__;
  function run(cmd, args) {
    return direct(cmd, args).then(function (r) { return 'ok ' + JSON.stringify(r); },
                                  function (e) { return 'err ' + (e && e.message ? e.message : e); });
  }
  let health = await run('check_source_health', {});
  while (monitored && health === 'ok {}') {
    await new Promise(function (r) { setTimeout(r, 100); });
    health = await run('check_source_health', {});
  }
  await report('health ' + health);
  // The page's folder browser: drives, then share discovery's network rows.
  const top = await direct('list_directory', { path: '' });
  await report('browse ' + top[0].path + ' ' + top.some(function (r) { return r.path === '__velmora_unc_prompt__'; }));
  await report('sentinel ' + await run('browse_directory', { path: '__velmora_unc_prompt__' }));
  await report('play ' + await run('play_local_file', { filePath: )JS" +
            core::dump_compact(core::Json(file.string())) + R"JS(, rendererId: 'fixture-r',
      title: 'Tone', artist: 'Velmora', album: 'Tests', durationSecs: 1 }));
  await report('done');)JS";
        std::filesystem::remove(log_path());
        std::filesystem::remove(events);
        std::map<std::string, std::string> vars{{"VELMORA_TEST_PAGE_FILE", fixture(script).string()},
                                                {"VELMORA_TEST_PAGE_URL", "https://app.velmora.example/"}};
        if (!monitor.empty()) vars["VELMORA_SOURCE_HEALTH"] = monitor;
        auto p = start(vars);
        ASSERT_TRUE(eventually_polled([&] { return log_has("probe_id=sh|done"); }, kHang))
            << log() << p->err();
        const std::string health =
            monitor.empty() ? R"(health ok {"src-1":{"status":"online"}})" : "health ok {}";
        EXPECT_EQ(probe_reports("sh"),
                  (std::vector<std::string>{
                      health, "browse / true",
                      "sentinel err UNC prompt sentinel reached list_directory — frontend bug",
                      "play err Renderer fixture-r not found", "done"}));
        EXPECT_EQ(log_has("[SourceHealth] monitor started for 1 source(s)"), monitor.empty());
        EXPECT_EQ(log_has("[SourceHealth] monitor disabled (VELMORA_SOURCE_HEALTH=0)"), !monitor.empty());
        // The play asked the map about the file's source only while health is on.
        EXPECT_EQ(read_text(events).find("source health check passed") != std::string::npos, monitor.empty());
        close_and_expect_exit(*p);
    }
}

// The window's menu bar carries the Help menu, whose items are activated as
// a user does: "Open Logs Folder" shows the current text log with the
// opener, "Save Logs to Desktop…" writes the support archive.
TEST_F(GuiProgram, TheHelpMenuItemsOpenTheLogsFolderAndSaveTheLogs) {
    const auto bin = env_.root() / "bin";
    const auto opened = env_.root() / "opened.txt";
    fs::create_directories(bin);
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\necho \"$@\" >> '" << opened.string() << "'\n";
    ::chmod((bin / "xdg-open").c_str(), 0755);
    auto p = start({{"PATH", bin.string() + ":" + std::getenv("PATH")}});
    auto w = wait_window(dpy_, "Velmora", kHang);
    ASSERT_TRUE(w) << p->err() << log();
    ASSERT_TRUE(eventually_polled([&] { return log_has("[Proxy] stream proxy ready on port "); }, kHang))
        << log();
    // The page starts below the menu bar.
    EXPECT_TRUE(eventually_polled([&] { return page_top(dpy_, *w) > 0; }, kHang));
    auto g = geometry(dpy_, *w);
    // The menu titles, left to right: File, Edit, Window, Help.
    auto titles = menu_titles(dpy_, *w, page_top(dpy_, *w));
    ASSERT_EQ(titles.size(), 4u);
    const auto popups = mapped_popups(dpy_);
    click(dpy_, g.x + titles[3], g.y + page_top(dpy_, *w) / 2);
    ASSERT_TRUE(eventually_polled([&] { return mapped_popups(dpy_) > popups; }, kHang))
        << "the Help menu did not open";
    // Down selects the first item of the open menu, "Open Logs Folder".
    press(dpy_, XK_Down);
    save_screenshot(dpy_, fs::path(VELMORA_TEST_ARTIFACTS) / "help-menu.png");
    press(dpy_, XK_Return);
    ASSERT_TRUE(eventually_polled([&] { return fs::exists(opened) && !read_text(opened).empty(); }, kHang))
        << log();
    EXPECT_NE(read_text(opened).find((env_.root() / "data" / "Velmora" / "logs").string()), std::string::npos)
        << read_text(opened);
    EXPECT_FALSE(log_has("reveal_logs failed")) << log();

    // "Save Logs to Desktop…", the second item, exports the logs; without a
    // Desktop folder the archive goes to the home folder.
    ASSERT_TRUE(eventually_polled([&] { return mapped_popups(dpy_) == popups; }, kHang))
        << "the Help menu stayed open";
    click(dpy_, g.x + titles[3], g.y + page_top(dpy_, *w) / 2);
    ASSERT_TRUE(eventually_polled([&] { return mapped_popups(dpy_) > popups; }, kHang))
        << "the Help menu did not open again";
    press(dpy_, XK_Down);
    press(dpy_, XK_Down);
    press(dpy_, XK_Return);
    fs::path archive;
    ASSERT_TRUE(eventually_polled(
        [&] {
            std::error_code ec;
            for (fs::directory_iterator it(env_.home(), ec), end; !ec && it != end; ++it)
                if (it->path().filename().string().starts_with("velmora-diag-") &&
                    it->path().extension() == ".zip")
                    archive = it->path();
            return !archive.empty() && log_has("[HelpMenu] logs exported to: " + archive.string());
        },
        kHang))
        << log();
    EXPECT_FALSE(log_has("[HelpMenu] export failed")) << log();
    close_and_expect_exit(*p);
}

// "Search", first in the Edit menu, and its shortcut Ctrl+F tell the page to
// open its search.
TEST_F(GuiProgram, SearchInTheEditMenuAndItsShortcutReachThePage) {
    const std::string script = R"JS(
  // Dark like the start page, so the page's top edge shows below the menu bar.
  document.documentElement.style.background = '#0a0a1a';
  let finds = 0;
  window.addEventListener('velmora:find-shortcut', function () {
    finds++;
    api.core.invoke('ipc_transport_probe', { probeId: 'fs|find ' + finds }).catch(function () {});
  });
  await api.core.invoke('ipc_transport_probe', { probeId: 'fs|listening' });)JS";
    auto p = start_page(script, "https://app.velmora.example/");
    auto w = wait_window(dpy_, "Velmora", kHang);
    ASSERT_TRUE(w) << p->err() << log();
    ASSERT_TRUE(eventually_polled([&] { return log_has("probe_id=fs|listening"); }, kHang))
        << log() << p->err();
    ASSERT_TRUE(eventually_polled([&] { return page_top(dpy_, *w) > 0; }, kHang));
    const auto g = geometry(dpy_, *w);
    const auto titles = menu_titles(dpy_, *w, page_top(dpy_, *w));
    ASSERT_EQ(titles.size(), 4u);

    // The shortcut, with the pointer (and so the keyboard) on the window.
    XTestFakeMotionEvent(dpy_, -1, g.x + g.width / 2, g.y + g.height / 2, CurrentTime);
    press(dpy_, XK_f, XK_Control_L);
    ASSERT_TRUE(eventually_polled([&] { return log_has("probe_id=fs|find 1"); }, kHang)) << log();

    // The menu item, as a user picks it.
    const auto popups = mapped_popups(dpy_);
    click(dpy_, g.x + titles[1], g.y + page_top(dpy_, *w) / 2);
    ASSERT_TRUE(eventually_polled([&] { return mapped_popups(dpy_) > popups; }, kHang))
        << "the Edit menu did not open";
    press(dpy_, XK_Down);
    press(dpy_, XK_Return);
    ASSERT_TRUE(eventually_polled([&] { return log_has("probe_id=fs|find 2"); }, kHang)) << log();
    EXPECT_FALSE(log_has("[HelpMenu] find-shortcut eval failed")) << log();
    close_and_expect_exit(*p);
}

}  // namespace
}  // namespace velmora::test
