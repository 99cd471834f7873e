#pragma once
// What the boot Parts of the web view share: the facts recorded as the page
// boots (each set once; cloud_shell_launched and bundle_sha_reported may be
// cleared again by their owners), the two instants the boot watchdog
// measures from, and the boot-retry flag of the command line with the paths
// of the web view's data and the deferred cache-clear marker.
//
// One BootState is owned by the desktop program's application object and
// lent to the page-load hook, the boot watchdog, the cloud-shell launch and
// the script heal. Any thread: atomics and once-set instants, no lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::webview_health {

using SteadyTime = std::chrono::steady_clock::time_point;

// A monotonic instant set at most once; of two concurrent first writers
// exactly one value survives.
class OnceInstant {
  public:
    // True when this call set it.
    bool set_once(SteadyTime t) noexcept;
    std::optional<SteadyTime> get() const noexcept;

  private:
    static constexpr std::int64_t kUnset = INT64_MIN;
    std::atomic<std::int64_t> ticks_{kUnset};
};

struct BootFlags {
    // A page load of a trusted front-end origin started.
    std::atomic<bool> navigation_started{false};
    // A page of a trusted front-end origin finished loading.
    std::atomic<bool> page_load_finished{false};
    // The page or the native page-load hook reported a boot paint.
    std::atomic<bool> boot_paint_reported{false};
    // The front end reported its bundle identity.
    std::atomic<bool> bundle_sha_reported{false};
    // The main window's navigation to the web application was launched;
    // cleared again when a launch found no main window.
    std::atomic<bool> cloud_shell_launched{false};
    // The first cloud-shell launch.
    OnceInstant cloud_shell_launch_instant;
    // Process start, the boot deadline's reference.
    OnceInstant process_start;
};

inline constexpr std::string_view kBootRetryPrefix = "--velmora-webview-boot-retry=";

// The count of the first boot-retry argument that parses (an optional "+"
// then decimal digits, at most 255); 0 when none does.
std::uint8_t boot_retry_count(std::span<const std::string> args) noexcept;
// That argument as received, when there is one.
std::optional<std::string> boot_retry_argument(std::span<const std::string> args);

// Where the web view keeps its data and where the deferred cache-clear
// marker lives: both under the shell's per-application local data folder,
// which may be unresolvable (every path is then nothing).
class BootPaths {
  public:
    explicit BootPaths(std::optional<std::filesystem::path> app_local_data_dir)
        : dir_(std::move(app_local_data_dir)) {}
    const std::optional<std::filesystem::path>& app_local_data_dir() const noexcept { return dir_; }
    // The web view's data folder (WebKit keeps its profile directly in the
    // application's local data folder).
    std::optional<std::filesystem::path> webview2_user_data_dir() const { return dir_; }
    std::optional<std::string> webview2_user_data_text() const;
    std::optional<std::filesystem::path> pending_webview_cache_clear_path() const;

  private:
    std::optional<std::filesystem::path> dir_;
};

}  // namespace velmora::webview_health
