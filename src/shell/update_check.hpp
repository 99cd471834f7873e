#pragma once
// The on-demand update check: asks the cloud for the latest release tag,
// compares it with the running version and tells the page through one of the
// velmora://update-* events. Downloads nothing. Each check is an independent
// task; concurrent checks share nothing.
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "core/version.hpp"

namespace velmora::commands {
class AppHandle;
class CommandBindings;
}  // namespace velmora::commands
namespace velmora::core {
class Runtime;
}

namespace velmora::shell {

inline constexpr std::string_view kRunningVersion = core::kVelmoraVersion;
inline constexpr const char* kUpdateCheckFailedText = "Couldn't check for updates right now.";

enum class UpdateCheckTrigger { Manual };

struct UpdateCheckConfig {
    // The cloud API base (scheme and host, no trailing slash); by default
    // $VELMORA_CLOUD_API_BASE, else the configured API origin.
    std::string cloud_api_base;
    std::string running_version{kRunningVersion};
    std::chrono::milliseconds request_timeout{15000};
};
UpdateCheckConfig default_update_check_config();

struct ParsedVersion {
    std::uint32_t major = 0, minor = 0, patch = 0;
    auto operator<=>(const ParsedVersion&) const = default;
};
core::Result<ParsedVersion> parse_version(std::string_view text);

enum class VersionOrder { Older, Equal, Newer };  // the running version relative to the remote
struct VersionCompareError {
    std::string side;  // "current" or "remote"
    std::string message;
};
std::variant<VersionOrder, VersionCompareError> compare_versions(std::string_view current,
                                                                 std::string_view remote);

// base + "/api/velmora/updates/download/Velmora_<major>.<minor>.<patch>_x64-setup.exe";
// the file name is rebuilt from the parsed version, never from the raw tag.
core::Result<std::string> update_download_url(std::string_view base, std::string_view tag);

// The tag in a response body; nullopt when there is none.
std::optional<std::string> extract_tag(std::string_view body);

// Runs one check to its outcome event on the calling thread.
void run_update_check(commands::AppHandle& app, UpdateCheckTrigger trigger, const UpdateCheckConfig& config);
// Starts one check on the blocking pool and returns at once; `app` lives
// for the whole process.
void check_for_updates(core::Runtime& runtime, commands::AppHandle& app, UpdateCheckTrigger trigger,
                       UpdateCheckConfig config = default_update_check_config());
void report_update_check_failure(commands::AppHandle& app, std::string_view detail);

// Binds check_for_updates_manual.
void bind_update_check_commands(commands::CommandBindings& bindings);

}  // namespace velmora::shell
