#pragma once
// The files through which the desktop program and the background service
// find each other, all in the support folder, and how each is read. Both
// programs build their paths here so the two sides cannot drift apart.
//
//   service.lock           the running service's pid, decimal text, written
//                          by the service once it holds the instance lock and
//                          removed when it exits.
//   service.instance.lock  the service's single-instance lock: the holder keeps
//                          flock(LOCK_EX) on it for its whole life and writes
//                          its pid there (truncated first, no line end). Never
//                          deleted. Readers probe with flock(LOCK_EX|LOCK_NB).
//   velmora.sock           marker the liveness probe looks for; the request
//                          socket itself lives in the private runtime folder.
//   velmora-service        the installed copy of the service executable.
//   velmora-service.source the shipped executable the copy was staged from.
//   daemon_installed       install marker ("installed").
//   instance_handoff.json  the instance hand-off record of a replacement.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace velmora::daemon {

inline constexpr const char* kServiceExecutableName = "velmora-service";
// The service's XDG autostart entry name.
inline constexpr const char* kServiceAutostartName = "velmora-service";
// The size rule: a service executable counts only when larger than this.
inline constexpr std::uintmax_t kServiceBinaryMinBytes = 99'999;

std::filesystem::path service_lock_path();
std::filesystem::path service_instance_lock_path();
std::filesystem::path ipc_socket_marker_path();
std::filesystem::path installed_service_binary_path();
std::filesystem::path daemon_installed_marker_path();
std::filesystem::path instance_handoff_path();
// The tunnel client children the service started, one pid a line.
std::filesystem::path service_tunnel_pid_file();

// A pid as the lock files hold it: white space trimmed, one optional '+',
// decimal. None for anything else, and for 0 and values that are no valid
// pid_t (kill() with 0 or -1 would reach a whole group or every process).
std::optional<pid_t> parse_lock_pid(std::string_view text) noexcept;
// parse_lock_pid over the file's content; none when it cannot be read.
std::optional<pid_t> read_lock_pid_file(const std::filesystem::path& file);

// The folders a shipped service executable is looked for in, in this order,
// from the desktop program's own folder: resources/binaries, binaries, the
// folder itself, and resources/binaries beside it. Install and staging both
// search these; the build and the install put it in binaries/.
std::vector<std::filesystem::path> shipped_service_folders(const std::filesystem::path& program_dir);

// Exists and is larger than kServiceBinaryMinBytes.
bool service_binary_usable(const std::filesystem::path& exe) noexcept;

}  // namespace velmora::daemon
