// The web view's boot commands as the page reaches them through the
// dispatcher.
#include "app/desktop_webview.hpp"

#include <gtest/gtest.h>

#include "commands/registry.hpp"
#include "core/idle_paint_gate.hpp"
#include "core/runtime.hpp"
#include "desktop_harness.hpp"
#include "diagnostics/log_export.hpp"
#include "page_call.hpp"
#include "shell/dispatcher.hpp"
#include "support/captured_log.hpp"
#include "support/temp_env.hpp"
#include "webview_health/webview_reload.hpp"

namespace velmora::app {
namespace {

// Drives webview_report_boot_paint through a real dispatcher twice against one web view: first
// with no arguments, then with a reason and data. The order carries meaning, because the flag can
// only be seen staying false before the accepted report sets it. The second call is then checked
// in three places: the answer, the flag and the captured log.
TEST(DesktopWebview, ThePagesBootPaintReportReachesTheWatchdogsFlag) {
    velmora::test::TempEnv env;
    // Declared ahead of the objects built on it, so it is destroyed after all of them.
    core::Runtime rt("webview-cmd-test", 2, 1);
    core::IdlePaintGate gate(rt);
    webview_health::WebviewReload reload;
    diagnostics::LogExporter exporter(rt, diagnostics::LogExportHooks{});
    DesktopWebview webview(rt, reload, gate, exporter);
    commands::CommandBindings bindings;
    webview.bind_commands(bindings);
    shell::Dispatcher dispatcher(rt, bindings);
    test::PageApp page;

    // A report without its reason never reaches the body.
    auto refused = test::page_call(dispatcher, page, "webview_report_boot_paint", core::Json::object()).get();
    EXPECT_FALSE(refused.ok);
    EXPECT_FALSE(webview.flags().boot_paint_reported.load());

    auto answer =
        test::page_call(dispatcher, page, "webview_report_boot_paint",
                        core::Json{{"reason", "paint_or_content"}, {"data", {{"pass", "immediate"}}}})
            .get();
    EXPECT_TRUE(answer.ok);
    EXPECT_TRUE(answer.value.is_null());
    EXPECT_TRUE(webview.flags().boot_paint_reported.load());
    // The nested data is logged as compact JSON, without spaces, and find() needs this exact run
    // of text.
    EXPECT_NE(
        velmora::test::captured_text_log().find(
            R"([WebViewBoot] boot paint reported (js) reason=paint_or_content data={"pass":"immediate"})"),
        std::string::npos);
}

}  // namespace
}  // namespace velmora::app
