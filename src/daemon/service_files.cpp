#include "daemon/service_files.hpp"

#include <climits>
#include <fstream>
#include <iterator>
#include <string>

#include "core/paths.hpp"
#include "core/text.hpp"

namespace velmora::daemon {
namespace fs = std::filesystem;

fs::path service_lock_path() {
    return core::support_dir() / "service.lock";
}
fs::path service_instance_lock_path() {
    return core::support_dir() / "service.instance.lock";
}
fs::path ipc_socket_marker_path() {
    return core::support_dir() / "velmora.sock";
}
fs::path installed_service_binary_path() {
    return core::support_dir() / kServiceExecutableName;
}
fs::path daemon_installed_marker_path() {
    return core::support_dir() / "daemon_installed";
}
fs::path instance_handoff_path() {
    return core::support_dir() / "instance_handoff.json";
}
fs::path service_tunnel_pid_file() {
    return core::support_dir() / "service-tunnel-client.pids";
}

std::vector<fs::path> shipped_service_folders(const fs::path& program_dir) {
    std::vector<fs::path> out{program_dir / "resources" / "binaries", program_dir / "binaries", program_dir};
    if (const fs::path up = program_dir.parent_path(); !up.empty() && up != program_dir)
        out.push_back(up / "resources" / "binaries");
    return out;
}

std::optional<pid_t> parse_lock_pid(std::string_view text) noexcept {
    auto v = core::parse_int_plus<std::uint32_t>(core::trim(text));
    if (!v || *v == 0 || *v > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
    return static_cast<pid_t>(*v);
}

std::optional<pid_t> read_lock_pid_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return parse_lock_pid(text);
}

bool service_binary_usable(const fs::path& exe) noexcept {
    std::error_code ec;
    auto size = fs::file_size(exe, ec);
    return !ec && size > kServiceBinaryMinBytes;
}

}  // namespace velmora::daemon
