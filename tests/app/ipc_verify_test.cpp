// The IPC verification harness of test builds: its switch, its flag lines,
// and one pass run in node against a page whose commands answer like the
// program's.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/ipc_verify.hpp"
#include "core/json.hpp"
#include "support/node_page.hpp"

#ifdef VELMORA_TESTING_BUILD
namespace velmora::app {
namespace {

// The switch is compared as exact text, so a near miss such as a trailing space or the word true
// leaves the harness off.
TEST(IpcVerify, OnlyExactlyOneSwitchesItOn) {
    const std::pair<const char*, bool> cases[] = {{"1", true}, {"true", false}, {"1 ", false}, {"", false}};
    for (const auto& [value, on] : cases) {
        ::setenv("VELMORA_IPC_VERIFY", value, 1);
        EXPECT_EQ(ipc_verify_enabled(), on) << '"' << value << '"';
    }
    ::unsetenv("VELMORA_IPC_VERIFY");
    // A variable that is absent is a separate case from the empty value in the table, and both
    // must read as off.
    EXPECT_FALSE(ipc_verify_enabled());
}

// The quotes and the closing script tag in these values would break the script, or show up
// altered, if they were pasted in rather than written as JSON strings.
TEST(IpcVerify, FlagLinesAndSettingsEnterTheScriptAsJson) {
    IpcVerifySettings s{.renderer_id = "uuid:r\"1",
                        .calibration_file = "/tmp/cal\"</script>.flac",
                        .auth_snapshot = R"({ "refresh_token": "rt", "user_id": "u" })",
                        .skip_auth_seed = true};
    auto script = ipc_verify_harness_script(s);
    EXPECT_TRUE(script.starts_with("setTimeout(function(){\n")) << script.substr(0, 80);
    EXPECT_TRUE(script.ends_with("\n}, 5000);"));
    // The snapshot is parsed and written out again, not copied: the spaces of the input are gone
    // from the expected text.
    EXPECT_NE(
        script.find(
            "window.__VELMORA_VERIFY_AUTH_SNAPSHOT__ = {\"refresh_token\":\"rt\",\"user_id\":\"u\"};\n"),
        std::string::npos);
    EXPECT_NE(script.find("window.__VELMORA_VERIFY_SKIP_AUTH_SEED__ = true;\n"), std::string::npos);
    EXPECT_EQ(script.find("__VELMORA_SCALAR_ACK_PROBE__ = true"), std::string::npos);
    // JSON escaping touches the quote only; the slash and the angle brackets come through as they
    // are.
    EXPECT_NE(script.find(R"(var CALIBRATION = "/tmp/cal\"</script>.flac";)"), std::string::npos);
    EXPECT_NE(script.find(R"("id":"uuid:r\"1")"), std::string::npos);

    // Text that does not parse as JSON yields no assignment at all. The search includes the equals
    // sign, so a mere read of the name elsewhere in the script would not count.
    s.auth_snapshot = "not json";
    EXPECT_EQ(ipc_verify_harness_script(s).find("__VELMORA_VERIFY_AUTH_SNAPSHOT__ ="), std::string::npos);
}

// The page: the transport shim applied, commands answered from `answers`,
// timers run at once. Prints the harness's console lines.
std::vector<std::string> run_pass(const IpcVerifySettings& s, std::string_view page_setup) {
    // Because window is globalThis here, replacing window.setTimeout replaces the global one too;
    // realTimeout is taken first so that the replacement does not call itself. The transport state
    // is STOPPED on the first query and PLAYING on each later one. Commands are answered inside a
    // promise callback, so an answer that throws becomes a rejection. The lines are printed on
    // exit, once no timer or promise work is left.
    std::string source = R"JS(
globalThis.window = globalThis;
const lines = [];
console.log = (m) => lines.push(String(m));
console.error = (m) => lines.push(String(m));
const realTimeout = setTimeout;
window.setTimeout = (f, ms) => realTimeout(f, 0);
window.location = { href: "https://app.velmora.example/" };
const session = new Map();
window.sessionStorage = { getItem: (k) => (session.has(k) ? session.get(k) : null), setItem: (k, v) => session.set(k, String(v)) };
window.__VELMORA_LOCAL_TRANSPORT_SPINE_PATCHED__ = true;
let infos = ["STOPPED", "PLAYING"];
const answers = {
  get_ipc_transport_config: () => ({ local_transport_enabled: true, token: "t", port: 8888, app_boot_unix_ms: 1 }),
  play_local_file: (a) => ({ success: a.filePath === "/tmp/cal.flac" && a.rendererId === "uuid:r1" }),
  get_transport_info: () => ({ state: infos.length > 1 ? infos.shift() : infos[0] }),
  pause: () => null,
  diagnostic_log_js: (a) => { if (a.category !== "verify_ipc") throw new Error("category"); return null; },
};
window.__VELMORA__ = { core: { invoke: (cmd, args) => Promise.resolve().then(() => answers[cmd](args)) } };
process.on("exit", () => process.stdout.write("\nNODE-RESULT " + JSON.stringify(lines)));
)JS";
    // The setup goes after the stubs, so it can use names such as session, and before the harness,
    // so its state is in place when the harness starts.
    source.append(page_setup).append("\n").append(ipc_verify_harness_script(s)).append("\n");
    auto parsed = core::parse_json(test::run_node_script(source));
    // ASSERT cannot be used in a function that returns a value, so a failed parse is recorded here
    // and an empty list goes back to the caller.
    EXPECT_TRUE(parsed);
    std::vector<std::string> out;
    if (parsed)
        for (const auto& l : *parsed) out.push_back(l.get<std::string>());
    return out;
}

std::vector<std::string> verdicts(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
        // The prefix is nine characters long, which is where the 9 in the cut below comes from.
        if (!l.starts_with("[verify] ") || l.starts_with("[verify] harness on")) continue;
        const auto colon = l.find(": ");
        // For "[verify] 5_pause_tier1: PASS" followed by a space and details, the colon is at 22
        // and the next space at 28, so 19 characters from 9 remain. With no details the search
        // finds nothing and the cut runs to the end of the line. DONE lines have no colon and stay
        // whole, prefix included.
        out.push_back(colon == std::string::npos ? l : l.substr(9, l.find(' ', colon + 2) - 9));
    }
    return out;
}

TEST(IpcVerify, APassLogsEveryStepAndAReloadedPageResumesAtThePlayPhase) {
    IpcVerifySettings s{
        .renderer_id = "uuid:r1", .calibration_file = "/tmp/cal.flac", .skip_auth_seed = true};
    s.wedge_window_ms = 0;
    auto lines = run_pass(s, "");
    // The comparison fixes the order as well as the results: the play steps come after the wedge
    // steps, whatever their numbers suggest.
    EXPECT_EQ(verdicts(lines),
              (std::vector<std::string>{
                  "1_local_transport_spine: PASS", "3_auth_seed: PASS", "3b_wedge_wait: PASS",
                  "3c_wedge_elapsed: PASS", "2_play_uri: PASS", "4_transport_playing: PASS",
                  "5_pause_tier1: PASS", "6_advance_play_uri: PASS",
                  "[verify] DONE play_phase ok2=true ok4=true ok5=true ok6=true", "[verify] DONE all=true"}))
        << ::testing::PrintToString(lines);

    // The mark in session storage stands in for what a page finds there after its reload.
    auto resumed = run_pass(s, R"(session.set("__VELMORA_VERIFY_WEDGE_DONE", "1");)");
    // Taking front or back of an empty list is undefined, so this check has to stop the test
    // first.
    ASSERT_FALSE(verdicts(resumed).empty());
    EXPECT_EQ(verdicts(resumed).front(), "3_resume_play: PASS");
    EXPECT_EQ(verdicts(resumed).back(), "[verify] DONE all=true");
}

}  // namespace
}  // namespace velmora::app
#endif
