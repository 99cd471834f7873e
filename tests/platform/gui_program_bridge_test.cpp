// The desktop program end to end, under X: the command bridge between the
// page and the program, and who may use it.
#include "gui_program_fixture.hpp"

namespace velmora::test {
namespace {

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

}  // namespace
}  // namespace velmora::test
