// The desktop program end to end, under X: the page's transport scheme and
// its token.
#include "gui_program_fixture.hpp"

namespace velmora::test {
namespace {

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

}  // namespace
}  // namespace velmora::test
