#pragma once
// The start-up setup step of the desktop program: records the boot, creates
// the managed states, corrects the window, and spawns every long-lived task
// without awaiting any of them. Called once by the shell when the application
// is built, on the main thread.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::commands {
class AppHandle;
}
namespace velmora::core {
class Runtime;
}

namespace velmora::shell {

class SetupHost;

// What the setup step keeps for others: the boot time, whether the main
// window was there (and whether it was destroyed since), the order in which its points ran (diagnostics and
// tests), and the latches that keep a task from starting twice. Owned by
// the application object; any thread.
class SetupRecord {
  public:
    std::uint64_t app_boot_unix_ms() const noexcept { return boot_ms_.load(); }
    bool main_window_ever_seen() const noexcept { return main_window_seen_.load(); }
    // Set when the main window reported Destroyed; never cleared.
    bool main_window_destroyed() const noexcept { return main_window_destroyed_.load(); }
    void note_main_window_destroyed() noexcept { main_window_destroyed_.store(true); }
    std::vector<std::string> trace() const;

    // The setup step's own side.
    void set_boot_time();
    void note_main_window() noexcept { main_window_seen_.store(true); }
    void add_trace(std::string_view point);
    // True when the latch was already set.
    bool boot_watchdog_started_exchange() noexcept { return boot_watchdog_started_.exchange(true); }
    bool boot_heal_started_exchange() noexcept { return boot_heal_started_.exchange(true); }
    bool audio_poll_started_exchange() noexcept { return audio_poll_started_.exchange(true); }
    void clear_audio_poll_started() noexcept { audio_poll_started_.store(false); }

  private:
    std::atomic<std::uint64_t> boot_ms_{0};
    std::atomic<bool> boot_set_{false};
    std::atomic<bool> main_window_seen_{false};
    std::atomic<bool> main_window_destroyed_{false};
    std::atomic<bool> boot_watchdog_started_{false};
    std::atomic<bool> boot_heal_started_{false};
    std::atomic<bool> audio_poll_started_{false};
    mutable std::mutex trace_mutex_;
    std::vector<std::string> trace_;
};

// `runtime`, `host` and `record` belong to the application object and
// outlive every task the step starts.
void setup(commands::AppHandle& app, core::Runtime& runtime, SetupHost& host, SetupRecord& record);

}  // namespace velmora::shell
