// The desktop program end to end, under X: its window and start page, single
// instance, stray windows, geometry, and the exit in order.
#include "gui_program_fixture.hpp"

namespace velmora::test {
namespace {

TEST_F(GuiProgram, OpensTheConfiguredWindowWithTheStartPageAndExitsInOrderOnClose) {
    // It expects no background service: a service of this account's own on
    // the canonical port must not count.
    auto p = start({}, ProgramNetwork::Own);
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

}  // namespace
}  // namespace velmora::test
