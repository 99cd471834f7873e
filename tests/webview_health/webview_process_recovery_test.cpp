// Process-failure recovery: reloads up to the limit, the exits with their
// messages, and kinds that are only recorded.
#include "webview_health/webview_process_recovery.hpp"

#include <gtest/gtest.h>

#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "webview_health/webview_reload.hpp"
#include "webview_health_fakes.hpp"

namespace velmora::webview_health {
namespace {

using test::FakeDialogs;
using test::WebviewHost;

// Drives the recovery object with simulated process failures and checks what reaches the fake
// host, the fake dialogs, the reload accounting and the logs. A failure passes from
// on_process_failed to a page reload, to a message followed by exit code 1, or to a log record
// alone. The hook must be installed on a host before failures are reported, and a cause left by a
// renderer failure is counted only when a later navigation is noted. Reloads and messages are
// checked straight after the call, while exits are polled for because they come after a delay or
// an answer.
TEST(ProcessFailedKind, NamesByValue) {
    const std::pair<std::uint32_t, const char*> rows[] = {{0, "browser"},
                                                          {1, "renderer"},
                                                          {2, "renderer_unresponsive"},
                                                          {3, "frame_renderer"},
                                                          {4, "utility"},
                                                          {5, "sandbox_helper"},
                                                          {6, "gpu"},
                                                          {7, "ppapi_plugin"},
                                                          {8, "ppapi_broker"},
                                                          {9, "unknown"},
                                                          {10, "other"},
                                                          {4000000000u, "other"}};
    // Values past the table, such as 10 and 4000000000, must give "other" and not fail. The last
    // one also exceeds a signed 32-bit integer, so the kind has to stay unsigned.
    for (const auto& [kind, name] : rows) EXPECT_EQ(process_failed_kind_name(kind), name) << kind;
}

// Members are built in declaration order, so the runtime, reload accounting and dialogs must stay
// above the recovery object that is constructed from them. Destruction runs in reverse, which
// takes the recovery object down first.
class Recovery : public ::testing::Test {
  protected:
    void SetUp() override { recovery.install_process_failed_hook(host); }
    core::Runtime rt{"recovery-test", 2, 1};
    WebviewReload reload;
    FakeDialogs dialogs;
    WebviewHost host;
    // The one-millisecond exit delay lets an unanswered message run out almost at once, so tests
    // that expect an exit need not answer the dialog.
    ProcessRecovery recovery{rt, reload, dialogs, ProcessRecoverySettings{},
                             ProcessRecoveryTimings{std::chrono::milliseconds(1)}};
};

TEST_F(Recovery, RendererFailuresReloadThreeTimesThenTheFourthEndsTheProgram) {
    for (int i = 1; i <= 3; ++i) {
        recovery.on_process_failed("main", kRendererProcessExited, std::nullopt);
        EXPECT_EQ(host.reloads.load(), i);
        EXPECT_EQ(recovery.reloads_issued(), static_cast<std::uint32_t>(i));
    }
    // No reload's navigation was recorded yet: the issued reloads count all the same.
    EXPECT_EQ(reload.crash_recovery_reload_count(), 0u);
    EXPECT_TRUE(dialogs.shown().empty());
    // The limit is three issued reloads. With three already counted, this failure issues none, so
    // the host stays at 3 and the message appears instead.
    recovery.on_process_failed("main", kRendererProcessExited, std::nullopt);
    EXPECT_EQ(host.reloads.load(), 3);
    ASSERT_TRUE(velmora::test::eventually([&] { return host.exit_code.has_value(); }));
    EXPECT_EQ(host.exit_code, 1);
    // Stops the test here if no message was shown, since the next step indexes the first one.
    ASSERT_EQ(dialogs.shown().size(), 1u);
    const auto d = dialogs.shown()[0];
    EXPECT_EQ(d.title, "Velmora interface failed repeatedly");
    EXPECT_EQ(d.kind, platform::webview::DialogKind::Warning);
    // Only the start and the end of the message are compared, because the diagnostic details
    // between them are not fixed by this test.
    EXPECT_TRUE(
        d.message.starts_with("Velmora's interface component failed repeatedly and could not recover "
                              "(kind=renderer reloads>=3).\n\nReinstall the WebKitGTK package "
                              "libwebkit2gtk-4.1-0:\n"
                              "https://packages.debian.org/bookworm/libwebkit2gtk-4.1-0\n\n"
                              "Diagnostic details: "))
        << d.message;
    EXPECT_TRUE(d.message.ends_with("\n\nQuit Velmora, reinstall libwebkit2gtk-4.1-0, then launch again."))
        << d.message;
    const auto log = velmora::test::captured_text_log();
    EXPECT_NE(log.find("[exit] reason=webview2_renderer_reload_exhausted detail=kind=renderer reloads>=3"),
              std::string::npos);
    EXPECT_NE(log.find("[WebView] renderer ProcessFailed — Reload() issued (kind=renderer)"),
              std::string::npos);
    // The failure was reported without an exit code, and the diagnostic event then carries 0.
    EXPECT_NE(velmora::test::captured_diagnostic_log().find(
                  R"("data":{"event":"webview2_process_failed","exit_code":0,"kind":"renderer"})"),
              std::string::npos);
}

// The message stays until it is answered (the program then exits), or for
// five minutes when no one answers it.
TEST(RecoveryExit, WaitsForTheMessageToBeAnswered) {
    EXPECT_EQ(ProcessRecoveryTimings{}.exit_delay, std::chrono::minutes(5));
    core::Runtime rt{"recovery-test", 2, 1};
    WebviewReload reload;
    FakeDialogs dialogs;
    WebviewHost host;
    // With a delay of one hour the timer cannot cause the exit during the test, so an exit seen
    // below must come from the answer.
    ProcessRecovery recovery{rt, reload, dialogs, ProcessRecoverySettings{},
                             ProcessRecoveryTimings{std::chrono::hours(1)}};
    recovery.install_process_failed_hook(host);
    // Counts from 0 to 3, which makes four failures: three use up the reloads and the fourth shows
    // the message.
    for (int i = 0; i <= 3; ++i) recovery.on_process_failed("main", kRendererProcessExited, std::nullopt);
    ASSERT_EQ(dialogs.shown().size(), 1u);
    EXPECT_EQ(dialogs.shown()[0].title, "Velmora interface failed repeatedly");
    EXPECT_FALSE(host.exit_code);
    dialogs.answer(0, true);
    ASSERT_TRUE(velmora::test::eventually([&] { return host.exit_code.has_value(); }));
    EXPECT_EQ(host.exit_code, 1);
}

TEST_F(Recovery, TheReloadIsCountedUnderTheCrashCause) {
    // Uses up the initial launch first. Without it, the navigation after the failure would be
    // recorded as the launch and the crash cause would still be waiting.
    reload.note_navigation_started("https://app.velmora.example/");
    recovery.on_process_failed("main", 1, -1);
    reload.note_navigation_started("https://app.velmora.example/");
    EXPECT_EQ(reload.webview_reload_cause_counts().at("renderer_crash"), 1u);
    EXPECT_EQ(reload.crash_recovery_reload_count(), 1u);
    // The count in the log line is the session total, launch included, so it reads 2 although
    // renderer_crash itself stands at 1. The detail joins the kind name and the exit code that was
    // passed in.
    EXPECT_NE(velmora::test::captured_text_log().find("reload cause=renderer_crash count=2 this session "
                                                      "detail=renderer exit_code=-1"),
              std::string::npos);
}

// Kind 0 skips the reload allowance: the first failure already shows the message and leads to exit
// code 1, with no reload issued.
TEST_F(Recovery, ABrowserFailureEndsTheProgramAtOnce) {
    recovery.on_process_failed("main", 0, std::nullopt);
    ASSERT_TRUE(velmora::test::eventually([&] { return host.exit_code.has_value(); }));
    EXPECT_EQ(host.exit_code, 1);
    EXPECT_EQ(host.reloads.load(), 0);
    ASSERT_EQ(dialogs.shown().size(), 1u);
    EXPECT_EQ(dialogs.shown()[0].title, "Velmora interface component failed");
    const std::string message = dialogs.shown()[0].message;
    EXPECT_TRUE(
        message.starts_with("Velmora's web engine (WebKitGTK) exited unexpectedly (kind=browser).\n\n"
                            "Reinstall the libwebkit2gtk-4.1-0 package:\n"))
        << message;
    EXPECT_TRUE(message.ends_with("\n\nFrom Help → Save Logs to Desktop… you can send logs to support."))
        << message;
}

TEST_F(Recovery, OtherKindsAndOtherWindowsAreOnlyRecordedOrIgnored) {
    // Seven failures are more than the limit of three, so counting these kinds as renderer
    // failures would show up both as reloads and as a message.
    for (std::uint32_t kind : {4u, 5u, 6u, 7u, 8u, 9u, 12u})
        recovery.on_process_failed("main", kind, std::nullopt);
    // Kind 1 would reload the page under the label "main". Here the label alone makes the
    // difference.
    recovery.on_process_failed("other", 1, std::nullopt);
    EXPECT_EQ(host.reloads.load(), 0);
    EXPECT_TRUE(dialogs.shown().empty());
    EXPECT_FALSE(host.exit_code);
    // Kind 12 lies past the named values and is written as "other", whereas kind 9 has its own
    // name, "unknown".
    EXPECT_NE(velmora::test::captured_diagnostic_log().find(R"("kind":"other")"), std::string::npos);
}

TEST_F(Recovery, WithoutAMainWindowTheCauseIsLeftButNothingReloads) {
    // The hook was installed in SetUp while the window was present, so the failure is still
    // handled and only the reload drops out.
    host.window_present.store(false);
    recovery.on_process_failed("main", 1, std::nullopt);
    EXPECT_EQ(host.reloads.load(), 0);
    // The first navigation counts as the launch and leaves the cause waiting. The second one takes
    // it, which gives renderer_crash its count of 1.
    reload.note_navigation_started("https://app.velmora.example/");
    reload.note_navigation_started("https://app.velmora.example/");
    EXPECT_EQ(reload.webview_reload_cause_counts().at("renderer_crash"), 1u);

    // A program whose main window was missing at start handles nothing.
    WebviewHost none;
    none.window_present.store(false);
    ProcessRecovery later(rt, reload, dialogs);
    later.install_process_failed_hook(none);
    // The window returns before the failure is reported, so what differs from the case above is
    // its absence at the time the hook was installed.
    none.window_present.store(true);
    later.on_process_failed("main", 0, std::nullopt);
    EXPECT_FALSE(none.exit_code);
}

}  // namespace
}  // namespace velmora::webview_health
