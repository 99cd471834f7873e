// Boot-status events: what each emission does, and the overlay script as
// the page runs it.
#include "webview_health/boot_status.hpp"

#include <gtest/gtest.h>

#include "core/event_sink.hpp"
#include "core/json.hpp"
#include "support/captured_log.hpp"
#include "support/node_page.hpp"
#include "webview_health_fakes.hpp"

namespace velmora::webview_health {
namespace {

// Records what the boot-status emitter does through two doubles, then runs its overlay script in
// Node. One emission becomes the current status, is logged, goes to the main window as a script
// and goes out as an event, so entry i of each double's list belongs to emission i. The later
// steps take the window away, refuse the script or pass no host at all, and the event must still
// arrive.
class Events final : public core::EventSink {
  public:
    void emit(std::string_view event, const core::Json& payload) override {
        sent.emplace_back(std::string(event), payload);
    }
    void emit_to(std::string_view, std::string_view, const core::Json&) override {}
    std::vector<std::pair<std::string, core::Json>> sent;
};

class ScriptHost final : public velmora::test::FakeWindowHost {
  public:
    // The script is recorded before the refusal is returned, so a refused script still adds an
    // entry to the list.
    core::Status eval_script(std::string_view label, std::string script) override {
        scripts.emplace_back(std::string(label), std::move(script));
        if (refuse) return core::fail("page is loading");
        return {};
    }
    std::vector<std::pair<std::string, std::string>> scripts;
    bool refuse = false;
};

TEST(BootStatus, EachEmissionIsKeptLoggedHandedToTheOverlayAndSent) {
    BootStatusEvents status;
    Events events;
    ScriptHost host;
    // Before the first emission there is no status at all, which differs from Starting.
    EXPECT_EQ(status.current_boot_status(), std::nullopt);
    const BootStatus order[] = {BootStatus::Starting, BootStatus::LoadingInterface,
                                BootStatus::CheckingLibrary, BootStatus::LoadingSources};
    for (auto s : order) status.emit_boot_status(events, &host, s);
    ASSERT_EQ(events.sent.size(), 4u);
    ASSERT_EQ(host.scripts.size(), 4u);
    const char* phases[] = {"starting", "loading_interface", "checking_library", "loading_sources"};
    const char* messages[] = {"Starting…", "Loading interface…", "Checking library…",
                              "Loading library sources…"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(events.sent[i].first, "boot-status");
        // The whole payload is compared, so an extra member would fail the test as surely as a
        // wrong text.
        EXPECT_EQ(events.sent[i].second, (core::Json{{"phase", phases[i]}, {"message", messages[i]}}));
        EXPECT_EQ(host.scripts[i].first, "main");
        EXPECT_EQ(host.scripts[i].second, boot_status_overlay_script(order[i]));
        EXPECT_NE(velmora::test::captured_diagnostic_log().find(
                      std::string("\"msg\":\"[boot_status] phase=") + phases[i] + " message=" + messages[i]),
                  std::string::npos);
    }
    EXPECT_EQ(status.current_boot_status(), BootStatus::LoadingSources);

    // Without a main window, or with a refused script, the event still goes out.
    host.window_present.store(false);
    status.emit_boot_status(events, &host, BootStatus::Starting);
    // Still four: with no main window the script never reaches the host.
    EXPECT_EQ(host.scripts.size(), 4u);
    host.window_present.store(true);
    host.refuse = true;
    status.emit_boot_status(events, &host, BootStatus::CheckingLibrary);
    status.emit_boot_status(events, nullptr, BootStatus::LoadingSources);
    // Four from the loop plus three: one without a window, one with a refused script and one with
    // a null host.
    EXPECT_EQ(events.sent.size(), 7u);
    EXPECT_EQ(status.current_boot_status(), BootStatus::LoadingSources);
}

TEST(BootStatus, TheOverlayScriptCallsSetStatusWithTheTextIntactAndNeverThrows) {
    const std::string script = boot_status_overlay_script(BootStatus::LoadingInterface);
    EXPECT_EQ(
        script,
        "(function(){try{var p=\"loading_interface\";var m=\"Loading interface…\";if(window.__VELMORA_BOOT_"
        "STATUS__){window.__VELMORA_BOOT_STATUS__.setStatus(p,m);}}catch(_e){}})();");
    // The same script runs three times in one page: with no status object its guard skips the
    // call, with a recording object it adds one pair, and with a throwing one its own catch
    // swallows the error. An error that escaped would stop Node before the result is printed.
    const auto out = velmora::test::run_node_script(R"JS(
globalThis.window = globalThis;
const seen = [];
)JS" + script + R"JS(
window.__VELMORA_BOOT_STATUS__ = { setStatus(p, m) { seen.push([p, m]); } };
)JS" + script + R"JS(
window.__VELMORA_BOOT_STATUS__ = { setStatus() { throw new Error("overlay gone"); } };
)JS" + script + R"JS(
process.stdout.write("\nNODE-RESULT " + JSON.stringify(seen));
)JS");
    auto parsed = core::parse_json(out);
    ASSERT_TRUE(parsed) << out;
    EXPECT_EQ(*parsed, core::Json::array({core::Json::array({"loading_interface", "Loading interface…"})}));
}

}  // namespace
}  // namespace velmora::webview_health
