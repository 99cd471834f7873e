#pragma once
// Process exit records: every end of a process that the program itself
// initiates is recorded first (text log, diagnostic log, per-process
// counters). Both programs use them, so they live in core. Any thread.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::core {

enum class ExitReason : std::uint8_t {
    UserCloseMainWindow = 0,
    SingleInstanceStaleHandoff = 1,
    UpdaterInstallTakeover = 2,
    UpdaterRestartMacos = 3,
    BootWatchdogRelaunch = 4,
    WebviewBootFailure = 5,
    Webview2BrowserProcessFailed = 6,
    Webview2RendererReloadExhausted = 7,
    DaemonRestartOldProcess = 8,
    DaemonRestartSpawnFailed = 9,
    ServiceNormalShutdown = 10,
    InstanceGuardTerminated = 11,
    ServiceDuplicateInstanceExit = 12,
};

// "user_close_main_window", ... as written in the records.
std::string_view exit_reason_name(ExitReason reason) noexcept;

// Records an exit that is about to happen; never fails.
void record_process_exit(ExitReason reason, std::string_view detail) noexcept;
// (reason name, detail) of the last record in this process.
std::optional<std::pair<std::string, std::string>> last_process_exit();
std::map<std::string, std::uint32_t> process_exit_counts();
inline std::optional<std::pair<std::string, std::string>> last_exit_reason() {
    return last_process_exit();
}
inline std::map<std::string, std::uint32_t> exit_reason_counts() {
    return process_exit_counts();
}

}  // namespace velmora::core
