// The page's transport shim, run in node on a page that has the shell's own
// script API (app-config/shell-scripts/core.js) over a native sender of ours.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/json.hpp"
#include "proxy/transport_bootstrap.hpp"
#include "support/node_page.hpp"

namespace velmora::proxy {
namespace {

// Reads the script from the source tree at run time. A file that cannot be opened yields an empty
// string and no error here, so the failure shows up later, in the page that lacks the API.
std::string shell_api_script() {
    std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/app-config/shell-scripts/core.js");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A page on the production origin: its fetch routes fail like a page that
// cannot reach the program, the native sender answers from `answers` (by
// command; "fail:<text>" answers an error) and records every command. The
// output is {posted: [...commands...], results: {...}, buffer: n}.
core::Json run_page(std::string_view answers, std::string_view page_actions) {
    // The script is built in the order it must run: stubs and native sender, shell API, shim, then
    // the test's actions. The setInterval stub only records its callbacks, so no repeating timer
    // keeps node running and a test can fire one by hand. `answers` is pasted in as JavaScript
    // source, and being declared with let it can be replaced by the actions halfway through.
    std::string source = R"JS(
globalThis.window = globalThis;
window.location = { href: "https://app.velmora.example/", protocol: "https:", hostname: "app.velmora.example" };
window.fetch = () => Promise.reject(new TypeError("Failed to fetch"));
const intervals = [];
window.setInterval = (f, ms) => { intervals.push({ f, ms }); return intervals.length; };
const posted = [];
const results = {};
let answers = )JS";
    // A command is recorded before its answer is chosen, so `posted` also holds those that were
    // answered with an error. Log commands are recorded with their message, as
    // "diagnostic_log_js:stall". A command with no entry in `answers` succeeds with null. The
    // result is printed on exit, after the actions have filled `results`.
    source.append(answers).append(R"JS(;
window.webkit = { messageHandlers: { ipc: { postMessage(text) {
  const env = JSON.parse(text);
  posted.push(env.cmd === "diagnostic_log_js" ? env.cmd + ":" + env.payload.message : env.cmd);
  const a = answers[env.cmd];
  if (typeof a === "string" && a.startsWith("fail:"))
    return Promise.resolve(JSON.stringify({ ok: false, value: a.slice(5) }));
  return Promise.resolve(JSON.stringify({ ok: true, value: a === undefined ? null : a }));
} } } };
const settle = () => new Promise((r) => setTimeout(r, 20));
process.on("exit", () => process.stdout.write("\nNODE-RESULT " + JSON.stringify({ posted, results,
  buffer: (window.__VELMORA_PLAYBACK_EVENT_BUFFER__ || []).length })));
)JS");
    source.append(shell_api_script()).append("\n");
    // The shim goes in twice on purpose: the tests expect single routing and a single heartbeat
    // timer even so.
    const auto shim = transport_bootstrap_script(0, "", "machine-1", "", "https://api.velmora.example/relay");
    source.append(shim).append("\n").append(shim).append("\n");
    // The async wrapper lets the actions use await.
    source.append("(async () => {\n").append(page_actions).append("\n})();\n");
    const auto out = test::run_node_script(source);
    // A fatal assertion cannot be used in a function that returns a value, so unreadable output is
    // recorded as a failure and the caller goes on with an empty object.
    auto parsed = core::parse_json(out);
    EXPECT_TRUE(parsed) << out;
    return parsed ? *parsed : core::Json::object();
}

// Counts whole-text matches, so a log command has to be given together with its ":message" part.
std::size_t count(const core::Json& posted, std::string_view cmd) {
    std::size_t n = 0;
    for (const auto& p : posted) n += p == cmd ? 1 : 0;
    return n;
}

// The wrapped sender also sees the direct "play" that follows the failed bridge attempt. If it
// routed that message again, the bridge would be counted twice.
TEST(TransportShim, ADirectCommandRouteIsNotRoutedAgainByTheWrappedSender) {
    // The bridge command is unknown here, so the ladder ends on the command itself.
    auto out = run_page(R"({"local_transport_bridge": "fail:Command local_transport_bridge not found",
                           "play": {"played": true}})",
                        R"JS(
results.play = await window.__VELMORA__.core.invoke("play", { rendererId: "r1" });
await settle();
)JS");
    EXPECT_EQ(out["results"]["play"], core::Json({{"played", true}}));
    EXPECT_EQ(count(out["posted"], "local_transport_bridge"), 1u) << out.dump();
    EXPECT_EQ(count(out["posted"], "play"), 1u) << out.dump();
    EXPECT_EQ(count(out["posted"], "diagnostic_log_js:transport_path_used"), 1u) << out.dump();
}

// The message is posted straight to the sender with two callback ids, the way the shell API does
// it, so the answer has to come back through one of those callbacks.
TEST(TransportShim, TransportMessagesPostedToTheSenderTakeTheLadderAndOthersPassUnchanged) {
    auto out = run_page(R"({"local_transport_bridge": {"volume": 30}, "get_machine_id": "machine-1"})", R"JS(
const internals = window.__VELMORA_INTERNALS__;
const answer = new Promise((resolve) => {
  const ok = internals.transformCallback((v) => resolve({ ok: v }), true);
  const err = internals.transformCallback((e) => resolve({ err: e }), true);
  window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({ cmd: "volume", callback: ok, error: err,
                                                                 payload: { level: 30 } }));
});
results.volume = await answer;
results.machine = await window.__VELMORA__.core.invoke("get_machine_id", {});
results.wrapped = !!window.webkit.messageHandlers.ipc.postMessage.__VELMORA_SINK_WRAP__;
results.patched = window.__VELMORA_LOCAL_TRANSPORT_SINK_PATCHED__ === true;
await settle();
)JS");
    // The "ok" key shows that the success callback ran; the error callback would have left "err".
    // The 30 comes from the bridge's prepared answer, not from the level in the payload.
    EXPECT_EQ(out["results"]["volume"], core::Json({{"ok", {{"volume", 30}}}})) << out.dump();
    EXPECT_EQ(out["results"]["machine"], "machine-1");
    EXPECT_EQ(out["results"]["wrapped"], true);
    EXPECT_EQ(out["results"]["patched"], true);
    // The message itself never reached the native sender: the bridge did.
    EXPECT_EQ(count(out["posted"], "volume"), 0u) << out.dump();
    EXPECT_EQ(count(out["posted"], "local_transport_bridge"), 1u) << out.dump();
    // This is no transport command, so it reaches the native sender under its own name and the
    // bridge count above stays at one.
    EXPECT_EQ(count(out["posted"], "get_machine_id"), 1u) << out.dump();
}

// The page replaces the whole API object after the shim has run. The wrap mark is read in the very
// next statement, with no await between, so the wrapping cannot depend on a later timer.
TEST(TransportShim, ANewShellApiObjectIsWrappedAgain) {
    auto out = run_page(R"({"local_transport_bridge": {"state": "PLAYING"}})", R"JS(
const seen = [];
window.__VELMORA__ = { core: { invoke(cmd, args) { seen.push(cmd); return window.__VELMORA_INTERNALS__.invoke(cmd, args); } } };
results.wrapped = !!window.__VELMORA__.core.invoke.__VELMORA_CORE_INVOKE_WRAP__;
results.info = await window.__VELMORA__.core.invoke("get_transport_info", { rendererId: "r1" });
results.seen = seen;
await settle();
)JS");
    EXPECT_EQ(out["results"]["wrapped"], true);
    EXPECT_EQ(out["results"]["info"], core::Json({{"state", "PLAYING"}}));
    // The page's own invoke carried the bridge command, not the raw transport command.
    EXPECT_EQ(count(out["results"]["seen"], "local_transport_bridge"), 1u) << out.dump();
    EXPECT_EQ(count(out["results"]["seen"], "get_transport_info"), 0u) << out.dump();
}

// The log command fails at first, so both events stay buffered. Emptying `answers` makes every
// command succeed, and the recorded 15000 ms callback is then called by hand instead of being
// waited for.
TEST(TransportShim, PlaybackEventsWaitInTheBufferUntilAHeartbeatGetsThrough) {
    auto out = run_page(R"({"diagnostic_log_js": "fail:pipe down"})", R"JS(
window.__VELMORA_LOG_PLAYBACK_EVENT__("warn", "stall", { at: 1 });
window.__VELMORA_LOG_PLAYBACK_EVENT__(undefined, "resumed");
await settle();
results.buffered = window.__VELMORA_PLAYBACK_EVENT_BUFFER__.map((e) => e.level + ":" + e.message);
answers = {};
intervals.filter((i) => i.ms === 15000).forEach((i) => i.f());
await settle();
results.heartbeats = intervals.filter((i) => i.ms === 15000).length;
)JS");
    // An event logged with no level is kept as "info".
    EXPECT_EQ(out["results"]["buffered"], core::Json({"warn:stall", "info:resumed"})) << out.dump();
    // Applied twice, one heartbeat timer; after it the buffer drains in order.
    EXPECT_EQ(out["results"]["heartbeats"], 1);
    // This length is taken when node exits, after the heartbeat, while `buffered` was copied
    // before it.
    EXPECT_EQ(out["buffer"], 0);
    const auto& posted = out["posted"];
    std::vector<std::string> tail;
    for (const auto& p : posted) tail.push_back(p.get<std::string>());
    // Stepping back three from the end needs at least three entries, so the test stops here if
    // there are fewer. Only the tail is compared, because failed sends made earlier are recorded
    // too.
    ASSERT_GE(tail.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(tail.end() - 3, tail.end()),
              (std::vector<std::string>{"diagnostic_log_js:event_pipe_heartbeat", "diagnostic_log_js:stall",
                                        "diagnostic_log_js:resumed"}));
}

}  // namespace
}  // namespace velmora::proxy
