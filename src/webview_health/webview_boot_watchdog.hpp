#pragma once
// The boot watchdog of the main window's page: from process start it waits
// for a boot paint (45 s, or 20 s after the cloud-shell launch once there
// was one); when none comes it classifies what went wrong, records it, and
// relaunches the program with the boot-retry flag (at most twice in a row,
// each time after leaving the marker that asks the next start to clear the
// web view's caches) or, once the relaunches are used up, shows the boot
// failure dialog and keeps running. It never closes the main window.
//
// Also the two reports around the boot: at setup, whether this process is a
// watchdog relaunch; right before the cloud-shell launch, the pending cache
// clear and the pre-webview boot beacon.
//
// Owned by the desktop program's application object; the setup step
// attaches the window host and spawns the task. The task runs on the
// runtime and ends after the healthy sighting or its one decision; the
// probe runs on the UI thread and is awaited at most 2 s. The dialog is
// posted and never waited for.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/timings.hpp"
#include "webview_health/boot_state.hpp"

namespace velmora::core {
class Runtime;
}
namespace velmora::platform::webview {
class Dialogs;
class WindowHost;
}  // namespace velmora::platform::webview

namespace velmora::webview_health {

class WebviewReload;

enum class BootFailureCause : std::uint8_t {
    Webview2Unavailable = 0,
    NavigationNeverStarted = 1,
    PageNeverFinished = 2,
    NoFirstPaint = 3,
    MainWindowMissing = 4,
};
std::string_view boot_failure_cause_name(BootFailureCause cause) noexcept;

inline constexpr std::uint8_t kBootRetryLimit = 2;

struct BootWatchdogTimings {
    core::Millis boot_deadline{45000};
    core::Millis cloud_shell_grace{20000};
    core::Millis poll{250};
    core::Millis probe_timeout{2000};
    core::Millis heal_settle{500};
};

// What the watchdog needs of the operating system and of other subsystems.
struct BootWatchdogPeers {
    // The running program's own executable.
    std::function<std::optional<std::filesystem::path>()> current_exe;
    // Starts `exe` with the one argument (environment, working folder and
    // standard handles inherited), not waited for; the system's error text
    // when it cannot.
    std::function<std::optional<std::string>(const std::filesystem::path& exe, const std::string& arg)> spawn;
    // The support export to the Desktop: the archive's path, "" while
    // another export runs, or an error.
    std::function<boost::asio::awaitable<core::Result<std::string>>()> export_logs;
    // The folder that export writes to, for the dialog to name; none: unknown.
    std::function<std::optional<std::filesystem::path>()> export_folder;
    // The known causes of a navigation that never started, for the report.
    std::vector<std::string> navigation_never_started_triggers;
    // The web view's runtime health report, run at setup.
    std::function<void()> report_runtime_health;
    // Clears the web view's caches when a failed boot left the marker; awaited
    // before the cloud-shell launch.
    std::function<boost::asio::awaitable<void>()> apply_pending_webview_cache_clear;
};

// This process's own executable, and a start of it with one argument.
std::optional<std::filesystem::path> own_executable();
std::optional<std::string> spawn_detached(const std::filesystem::path& exe, const std::string& arg);
// This process's argument list (/proc/self/cmdline).
std::vector<std::string> own_arguments();

class BootWatchdog {
  public:
    BootWatchdog(core::Runtime& runtime, BootFlags& flags, WebviewReload& reload, const BootPaths& paths,
                 platform::webview::Dialogs& dialogs, std::vector<std::string> process_args,
                 BootWatchdogPeers peers, BootWatchdogTimings timings = {}, core::Clock clock = {});
    BootWatchdog(const BootWatchdog&) = delete;
    BootWatchdog& operator=(const BootWatchdog&) = delete;

    // Early at process start: records the start instant (first call wins).
    void arm_boot_watchdog();
    // The shell's window host; set once by the setup step before the task.
    void attach(platform::webview::WindowHost& host) noexcept { host_ = &host; }
    // Starts the task once per process.
    void spawn_boot_watchdog();
    bool watchdog_fired() const noexcept { return fired_.load(); }
    bool relaunch_pending() const noexcept { return relaunch_pending_.load(); }
    std::uint8_t retry_count() const noexcept { return retry_count_; }

    // Whether a check at `now` fires: the cloud-shell grace after the
    // launch once there is one (none while its instant is unrecorded), else
    // the boot deadline after process start.
    bool deadline_passed(SteadyTime now) const noexcept;
    boost::asio::awaitable<void> boot_watchdog_task();
    boost::asio::awaitable<BootFailureCause> classify_boot_failure();
    boost::asio::awaitable<void> decide_boot_failure(BootFailureCause cause);
    // Posts the dialog; does not wait for the user.
    void show_boot_failure_dialog(const std::string& log_path, std::string_view cause);

    // At setup: whether this start is a watchdog relaunch, and which web
    // view data folder it uses.
    void apply_webview_boot_retry_flag();
    // Right before the cloud-shell launch: the pending cache clear, the
    // launch instant and the pre-webview boot beacon.
    boost::asio::awaitable<void> record_cloud_shell_launch(const std::string& address);

  private:
    core::Runtime& runtime_;
    BootFlags& flags_;
    WebviewReload& reload_;
    const BootPaths& paths_;
    platform::webview::Dialogs& dialogs_;
    const std::uint8_t retry_count_;
    const std::optional<std::string> retry_argument_;
    BootWatchdogPeers peers_;
    const BootWatchdogTimings t_;
    const core::Clock clock_;
    platform::webview::WindowHost* host_ = nullptr;
    std::atomic<bool> spawned_{false};
    std::atomic<bool> fired_{false};
    std::atomic<bool> relaunch_pending_{false};
};

}  // namespace velmora::webview_health
