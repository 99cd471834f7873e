/*
 * Polls for a reported paint and, past a deadline, settles on a cause, records it and either
 * starts the program again or shows a dialog. The task goes through deadline_passed,
 * classify_boot_failure and decide_boot_failure in that order, reading the shared BootFlags. The
 * retry count passes from one process to the next as a command-line argument, which the
 * constructor reads once. Arming must come before the task for the boot deadline to count, and the
 * host must be attached before it for the window to be found.
 */
#include "webview_health/webview_boot_watchdog.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/process_exit.hpp"
#include "core/program_file.hpp"
#include "core/runtime.hpp"
#include "core/text_log.hpp"
#include "core/utf8.hpp"
#include "platform/webview/choice_dialog.hpp"
#include "platform/webview/window_host.hpp"
#include "webview_health/boot_state.hpp"
#include "webview_health/one_signal.hpp"
#include "webview_health/webview_reload.hpp"

extern char** environ;

namespace velmora::webview_health {
namespace asio = boost::asio;

namespace {
constexpr const char* kTarget = "velmora_connector_core::webview_boot_watchdog::win";
constexpr const char* kReportTarget = "velmora_connector_core::webview_boot_watchdog";
constexpr const char* kMainWindow = "main";

constexpr std::string_view kDialogTitle = "Velmora's display couldn't start";

// `folder`: where Save Logs will write, named as it is (many machines have no Desktop folder).
std::string boot_failure_message(std::string_view cause, std::string_view log_path,
                                 const std::optional<std::filesystem::path>& folder) {
    // With a folder such as /tmp/d the sentence reads "writes a zip to /tmp/d to send to support";
    // without one it reads "writes a zip to send to support". The trailing space belongs to the
    // inserted part, so neither form doubles it.
    return fmt::format(
        "Velmora's display couldn't start ({}).\n\nVelmora retried after clearing its display cache and "
        "still could not open the window.\n\nDiagnostic details:\n{}\n\nSave Logs writes a zip {}to send "
        "to support. The window will stay open — Velmora will not quit on its own.",
        cause, log_path, folder ? fmt::format("to {} ", folder->string()) : std::string());
}

// Suspends the coroutine on its own executor, so the runtime's thread stays free for other work
// meanwhile.
asio::awaitable<void> pause(core::Millis d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// The one byte "1", created or replaced; the error text when it cannot.
std::optional<std::string> write_marker(const std::filesystem::path& path) {
    // Close-on-exec keeps the descriptor out of a program that another thread starts at this
    // moment.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, "1", 1) != 1) {
        // Copied before close, which may overwrite errno.
        const std::string err = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return fmt::format("write({}): {}", path.string(), err);
    }
    ::close(fd);
    return std::nullopt;
}
}  // namespace

// The names end up in log lines, event records, the exit record and the dialog's text, so changing
// one changes all of these.
std::string_view boot_failure_cause_name(BootFailureCause cause) noexcept {
    switch (cause) {
        case BootFailureCause::Webview2Unavailable:
            return "webview2_unavailable";
        case BootFailureCause::NavigationNeverStarted:
            return "navigation_never_started";
        case BootFailureCause::PageNeverFinished:
            return "page_never_finished";
        case BootFailureCause::NoFirstPaint:
            return "no_first_paint";
        case BootFailureCause::MainWindowMissing:
            return "main_window_missing";
    }
    // Reached only by a value outside the enumerators. The switch has no default, which lets the
    // compiler warn when a new cause lacks a name.
    return "no_first_paint";
}

std::optional<std::filesystem::path> own_executable() {
    // Its path, which holds the new version once an upgrade replaced it; a
    // removed program is not started again.
    auto p = core::current_exe();
    // Both nullopt cases mean there is nothing to start; decide_boot_failure answers a missing
    // path from its peer with the dialog.
    if (p.empty()) return std::nullopt;
    if (core::current_exe_gone()) {
        VLOG_WARN(kTarget, "[WebViewBoot] the program at {} is gone (removed): no relaunch", p.string());
        return std::nullopt;
    }
    return p;
}

std::optional<std::string> spawn_detached(const std::filesystem::path& exe, const std::string& arg) {
    // argv takes pointers to mutable characters, so both strings are copied into locals that live
    // until posix_spawn returns.
    std::string program = exe.string();
    std::string argument = arg;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    // The new program gets only the standard streams: an inherited listening
    // socket would keep its ports taken (its stream proxy moved to the next
    // port at every relaunch), and web engine descriptors would outlive us.
    posix_spawn_file_actions_t actions;
    // The posix_spawn family returns the error number itself, so the text comes from rc and not
    // from errno.
    if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) return std::string(std::strerror(rc));
    int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (rc == 0) rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    // rc holds the failure of whichever call went wrong, adding the close action or the spawn; the
    // actions are destroyed before this in both cases.
    if (rc != 0) return std::string(std::strerror(rc));
    return std::nullopt;
}

// Each argument ends with a NUL byte: "app\0\0x\0" gives "app", "" and "x", so empty arguments
// keep their place. A file that cannot be read gives an empty list.
std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::string cur;
    for (char c : all) {
        if (c == '\0') {
            args.push_back(std::move(cur));
            // A moved-from string has an unspecified value, so it is emptied before the next
            // argument is collected.
            cur.clear();
        } else {
            cur += c;
        }
    }
    // Keeps a last argument that lacks its closing NUL.
    if (!cur.empty()) args.push_back(std::move(cur));
    return args;
}

// process_args is parsed here for the count and the raw retry argument and is not kept. Both are
// const, so every later decision and report in this process sees the same values.
BootWatchdog::BootWatchdog(core::Runtime& runtime, BootFlags& flags, WebviewReload& reload,
                           const BootPaths& paths, platform::webview::Dialogs& dialogs,
                           std::vector<std::string> process_args, BootWatchdogPeers peers,
                           BootWatchdogTimings timings, core::Clock clock)
    : runtime_(runtime),
      flags_(flags),
      reload_(reload),
      paths_(paths),
      dialogs_(dialogs),
      retry_count_(boot_retry_count(process_args)),
      retry_argument_(boot_retry_argument(process_args)),
      peers_(std::move(peers)),
      t_(timings),
      clock_(std::move(clock)) {}

// Without this call deadline_passed takes the elapsed time as zero, and the boot deadline does not
// pass.
void BootWatchdog::arm_boot_watchdog() {
    flags_.process_start.set_once(clock_.steady());
    VLOG_INFO(kTarget, "[WebViewBoot] watchdog armed at process start");
}

void BootWatchdog::spawn_boot_watchdog() {
    // The exchange lets one caller through even when two arrive together.
    if (spawned_.exchange(true)) return;
    // The detached task uses this object through its plain this pointer, so the object must
    // outlive the runtime's work.
    asio::co_spawn(runtime_.io(), boot_watchdog_task(), asio::detached);
}

bool BootWatchdog::deadline_passed(SteadyTime now) const noexcept {
    if (flags_.cloud_shell_launched.load()) {
        // The boot deadline does not apply once the cloud shell is launched.
        const auto at = flags_.cloud_shell_launch_instant.get();
        // The grace replaces the boot deadline and is not added to it: with the defaults, a launch
        // at 30 s fires at 50 s, and one at 10 s already at 30 s. A launched flag without an
        // instant yields false, so the task keeps polling.
        return at && now - *at >= t_.cloud_shell_grace;
    }
    const auto start = flags_.process_start.get();
    return (start ? now - *start : SteadyTime::duration::zero()) >= t_.boot_deadline;
}

asio::awaitable<void> BootWatchdog::boot_watchdog_task() {
    for (;;) {
        if (flags_.boot_paint_reported.load()) {
            VLOG_INFO(kTarget, "[WebViewBoot] boot healthy — paint/navigation success reported");
            co_return;
        }
        // Looked at after the paint flag, so a painted page wins however late this round runs.
        // With the default poll the deadline is noticed roughly 250 ms late at most, unless the
        // runtime is busy.
        if (deadline_passed(clock_.steady())) break;
        co_await pause(t_.poll);
    }
    // Catches a paint reported between the loop's flag check and the deadline check, which would
    // otherwise end in a needless relaunch.
    if (flags_.boot_paint_reported.load()) {
        VLOG_INFO(kTarget, "[WebViewBoot] boot healthy — paint/navigation success reported");
        co_return;
    }
    // A host that was never attached also counts as a missing window, so the task does not reach
    // the null check in classify_boot_failure.
    const bool has_main = host_ && host_->has_window(kMainWindow);
    const auto cause = has_main ? co_await classify_boot_failure() : BootFailureCause::MainWindowMissing;
    co_await decide_boot_failure(cause);
}

// Tests the stages in the order a boot passes them and returns the first one not reached, so
// NoFirstPaint means that the web view answered, navigation started and the page finished loading.
asio::awaitable<BootFailureCause> BootWatchdog::classify_boot_failure() {
    if (!host_) co_return BootFailureCause::Webview2Unavailable;
    auto signal = std::make_shared<OneSignal>(co_await asio::this_coro::executor);
    // The step may run after the wait has timed out and this coroutine is gone, so it captures the
    // host pointer and a share of the signal by value, nothing from the frame by reference.
    host_->run_on_ui([host = host_, signal] {
        auto alive = host->web_view_alive(kMainWindow);
        signal->send(alive && *alive);
    });
    const auto answer = co_await signal->wait_for(t_.probe_timeout);
    // An unanswered probe counts like a dead web view, so a UI thread blocked beyond probe_timeout
    // gives this cause too.
    if (!answer || !*answer) co_return BootFailureCause::Webview2Unavailable;
    if (!flags_.navigation_started.load()) co_return BootFailureCause::NavigationNeverStarted;
    if (!flags_.page_load_finished.load()) co_return BootFailureCause::PageNeverFinished;
    co_return BootFailureCause::NoFirstPaint;
}

asio::awaitable<void> BootWatchdog::decide_boot_failure(BootFailureCause cause) {
    const std::string log_path = core::utf8_lossy(core::current_log_file_path().string());
    const std::string user_data = paths_.webview2_user_data_text().value_or("unknown");
    const std::uint8_t retry_count = retry_count_;
    const bool boot_retry = retry_count != 0;
    // Counts of 0, 1 and 2 give attempts 1, 2 and 3; the first two relaunch and the third shows
    // the dialog. A count of 255 stays 255, which keeps the attempt within the count's own 8-bit
    // range.
    const unsigned attempt = retry_count == 255 ? 255u : retry_count + 1u;
    const bool relaunch = retry_count < kBootRetryLimit;
    const std::string_view action = relaunch ? "relaunch" : "visible_error";
    const std::string_view cleared_scope = relaunch ? "deferred_corruptible_cache" : "none";
    const auto name = boot_failure_cause_name(cause);

    // Set ahead of both outcomes, so watchdog_fired() is true whether a relaunch or the dialog
    // follows.
    fired_.exchange(true);
    const std::string failure = fmt::format(
        "[WebViewBoot] boot failure reason={} retry={} retry_count={} attempt={} close_main_window=false "
        "action={} log={} webview2_user_data={}",
        name, boot_retry, retry_count, attempt, action, log_path, user_data);
    VLOG_ERROR(kTarget, "{}", failure);
    core::write_diagnostic_event(
        "error", "system", failure,
        core::Json{{"action", action},
                   {"attempt", attempt},
                   {"boot_retry", boot_retry},
                   {"close_main_window", false},
                   {"cloud_shell_launched", flags_.cloud_shell_launched.load()},
                   {"log_path", log_path},
                   {"navigation_never_started_triggers", peers_.navigation_never_started_triggers},
                   {"reason", name},
                   {"retry_count", retry_count},
                   {"webview2_user_data", user_data}});
    core::append_log_line_direct(failure);
    // Logged before the marker is written, so cleared_scope names what is planned; a failure to
    // write it shows up only in the later warning.
    const std::string fired =
        fmt::format("[WebViewBoot] webview_boot_watchdog_fired attempt={} cause={} cleared_scope={}", attempt,
                    name, cleared_scope);
    VLOG_ERROR(kTarget, "{}", fired);
    core::write_diagnostic_event("error", "system", fired,
                                 core::Json{{"attempt", attempt},
                                            {"boot_retry", boot_retry},
                                            {"cause", name},
                                            {"cleared_scope", cleared_scope},
                                            {"event", "webview_boot_watchdog_fired"}});

    if (!relaunch) {
        show_boot_failure_dialog(log_path, name);
        VLOG_ERROR(kTarget,
                   "[WebViewBoot] final boot failure stay_alive=true — visible error shown, no silent exit");
        co_return;
    }

    VLOG_INFO(kTarget, "[WebViewBoot] leaving main window open during heal (close_main_window=false — #535)");
    co_await pause(t_.heal_settle);
    const auto marker = paths_.pending_webview_cache_clear_path();
    const auto marker_error =
        marker ? write_marker(*marker) : std::optional<std::string>("app_local_data_dir unavailable");
    // A missing marker does not stop the relaunch; the next start then merely has no request to
    // clear the caches.
    if (marker_error)
        VLOG_WARN(kTarget, "[WebViewBoot] deferred cache clear schedule failed: {}", *marker_error);
    else
        VLOG_INFO(
            kTarget,
            "[WebViewBoot] scheduled deferred WebView2 cache clear before retry (cookies/auth preserved)");
    // Raised before the start is tried and lowered again on both failure paths, so it stays true
    // only when the new process was started.
    relaunch_pending_.exchange(true);
    reload_.set_pending_reload_cause(ReloadCause::WatchdogRetry, std::string(name));

    const auto exe = peers_.current_exe ? peers_.current_exe() : std::nullopt;
    if (!exe) {
        VLOG_ERROR(kTarget, "[WebViewBoot] relaunch failed — current_exe unavailable");
        relaunch_pending_.exchange(false);
        show_boot_failure_dialog(log_path, name);
        co_return;
    }
    // Passes on the attempt, not this process's own count. That makes the count grow by one per
    // relaunch until it reaches kBootRetryLimit; passing retry_count instead would relaunch
    // without end.
    const std::string arg = fmt::format("{}{}", kBootRetryPrefix, attempt);
    if (auto err =
            peers_.spawn ? peers_.spawn(*exe, arg) : std::optional<std::string>("no process starter")) {
        VLOG_ERROR(kTarget, "[WebViewBoot] relaunch spawn failed: {}", *err);
        relaunch_pending_.exchange(false);
        show_boot_failure_dialog(log_path, name);
        co_return;
    }
    VLOG_INFO(kTarget, "[WebViewBoot] relaunching with {}", arg);
    // Recorded once the new process exists and before the exit is requested. A failed start
    // returns earlier, leaving this process alive to show the dialog.
    core::record_process_exit(core::ExitReason::WebviewBootFailure,
                              fmt::format("relaunch_spawned attempt={} cause={}", attempt, name));
    if (host_) host_->request_exit(0);
}

void BootWatchdog::show_boot_failure_dialog(const std::string& log_path, std::string_view cause) {
    const auto folder = peers_.export_folder ? peers_.export_folder() : std::nullopt;
    // The answer can come long after this function returned, so the callback captures just this
    // and not the arguments, which are references. The object must still exist when the user
    // answers.
    dialogs_.ask(std::string(kDialogTitle), boot_failure_message(cause, log_path, folder),
                 platform::webview::DialogKind::Error, "Save Logs to Desktop", "OK", [this](bool save) {
                     // OK, or an export peer that was not supplied, ends here without a log line.
                     if (!save || !peers_.export_logs) return;
                     // The export runs as its own task on the runtime, so the dialog's callback
                     // returns at once.
                     asio::co_spawn(
                         runtime_.io(),
                         [this]() -> asio::awaitable<void> {
                             auto r = co_await peers_.export_logs();
                             // An empty path means another export is already running; it is
                             // neither an error nor a saved archive, so nothing is logged.
                             if (!r)
                                 VLOG_ERROR(kTarget, "[WebViewBoot] boot-failure Save Logs failed: {}",
                                            r.error().text());
                             else if (!r->empty())
                                 VLOG_INFO(kTarget, "[WebViewBoot] boot-failure Save Logs → {}", *r);
                         },
                         asio::detached);
                 });
}

// Only reports; the retry count was settled in the constructor. A plain start shows arg=none in
// the text log and a null boot_retry_arg in the event record.
void BootWatchdog::apply_webview_boot_retry_flag() {
    const bool boot_retry = retry_count_ > 0;
    const std::string folder = paths_.webview2_user_data_text().value_or("unknown");
    if (peers_.report_runtime_health) peers_.report_runtime_health();
    // The argument this process received, not a fixed one.
    VLOG_INFO(kReportTarget,
              "[WebViewBoot] deferred cloud shell boot context retry={} retry_count={} arg={} "
              "webview2_user_data={}",
              boot_retry, retry_count_, retry_argument_.value_or("none"), folder);
    core::write_diagnostic_event(
        "info", "system", "[WebViewBoot] deferred cloud shell boot context",
        core::Json{{"boot_retry", boot_retry},
                   {"boot_retry_arg", retry_argument_ ? core::Json(*retry_argument_) : core::Json(nullptr)},
                   {"webview2_user_data", folder}});
}

// The coroutine holds address by reference across the await below, so the caller must keep the
// string alive until this completes.
asio::awaitable<void> BootWatchdog::record_cloud_shell_launch(const std::string& address) {
    if (peers_.apply_pending_webview_cache_clear) co_await peers_.apply_pending_webview_cache_clear();
    // Taken after the cache clear, so a slow clear does not use up the cloud-shell grace. Until it
    // is set, deadline_passed stays false once the launched flag is up.
    flags_.cloud_shell_launch_instant.set_once(clock_.steady());
    const bool retry = retry_count_ > 0;
    const std::string folder = paths_.webview2_user_data_text().value_or("unknown");
    // Reported as found; this function does not set the flag.
    const bool launched = flags_.cloud_shell_launched.load();
    const std::string beacon = fmt::format(
        "[WebViewBoot] pre-webview boot beacon url={} retry={} cloud_shell_launched={} "
        "webview2_user_data={}",
        address, retry, launched, folder);
    VLOG_INFO(kReportTarget, "{}", beacon);
    core::write_diagnostic_event("info", "system", beacon,
                                 core::Json{{"boot_retry", retry},
                                            {"cloud_shell_launched", launched},
                                            {"url", address},
                                            {"webview2_user_data", folder}});
    core::append_log_line_direct(beacon);
}

}  // namespace velmora::webview_health
