#include "remote/tunnel_client_search.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/process/group_child.hpp"
#include "remote/tunnel_registration.hpp"
#include "remote/tunnel_supervisor.hpp"

namespace velmora::remote {
namespace fs = std::filesystem;

namespace {
// A version line is short; more is not read.
constexpr std::size_t kVersionOutputCap = 4096;

// Copies the judged file (through its descriptor, not its name again) to
// `to`, replacing what is there only once the copy is complete.
core::Status copy_checked(const TunnelClientFile& from, const fs::path& to) {
    const std::string self = fmt::format("/proc/self/fd/{}", from.fd());
    const int in = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return core::fail(std::strerror(errno));
    const fs::path tmp = to.string() + ".copying";
    ::unlink(tmp.c_str());
    const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        return core::fail(std::strerror(err));
    }
    char buf[64 * 1024];
    int err = 0;
    for (ssize_t n; (n = ::read(in, buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                err = errno;
                break;
            }
            done += w;
        }
        if (err) break;
    }
    if (!err && (::fchmod(out, 0755) != 0 || ::fsync(out) != 0)) err = errno;
    ::close(in);
    if (::close(out) != 0 && !err) err = errno;
    if (!err && ::rename(tmp.c_str(), to.c_str()) != 0) err = errno;
    if (err) {
        ::unlink(tmp.c_str());
        return core::fail(std::strerror(err));
    }
    return {};
}

// Each `cloudflared` on `search_path` that the lookup could run, in order:
// in an absolute folder, an executable file of that name.
std::vector<fs::path> found_on_path(const std::string& search_path) {
    std::vector<fs::path> out;
    std::size_t start = 0;
    while (start <= search_path.size()) {
        const auto end = std::min(search_path.find(':', start), search_path.size());
        const fs::path dir = search_path.substr(start, end - start);
        start = end + 1;
        // An empty or relative entry names the working folder: never a program's home.
        if (!dir.is_absolute()) continue;
        const fs::path candidate = dir / kTunnelClientName;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            out.push_back(candidate);
    }
    return out;
}

// A version run's end: its trimmed standard output when it exited with 0.
struct VersionAnswer {
    std::optional<std::string> version;
    bool in_time = true;
};

// Runs the judged file with --version, for at most `wait` (polled in short
// slices so that an abandoned search ends it at once).
VersionAnswer version_of(const TunnelClientFile& file, const fs::path& path, std::chrono::milliseconds wait,
                         const std::function<bool()>& abandoned) {
    auto child = platform::spawn_group_child({path.string(), "--version"}, file.fd(),
                                             platform::GroupChildPipe::standard_output);
    if (!child) return {};
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::string out;
    bool timed_out = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || (abandoned && abandoned())) {
            timed_out = true;
            break;
        }
        pollfd p{child->stderr_fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) continue;
        if (r < 0) break;
        char buf[512];
        const ssize_t n = ::read(child->stderr_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (out.size() < kVersionOutputCap) out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(child->stderr_fd);
    if (timed_out) platform::kill_group(child->pid);
    int status = 0;
    while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out) return {.version = std::nullopt, .in_time = false};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return {.version = std::string(core::trim_unicode(out))};
}

// The first client on PATH that passes the checks and answers --version.
std::optional<std::string> system_client(const std::string& search_path, std::chrono::milliseconds wait,
                                         const std::function<bool()>& abandoned) {
    for (const fs::path& found : found_on_path(search_path)) {
        if (abandoned && abandoned()) return std::nullopt;
        auto checked = open_tunnel_client(found.string());
        if (!checked) {
            VLOG_WARN(kTunnelLogTarget, "[Tunnel] {} — trying the next PATH entry", checked.error().text());
            continue;
        }
        const auto answer = version_of(*checked, found, wait, abandoned);
        if (answer.version) {
            VLOG_INFO(kTunnelLogTarget, "[Tunnel] using system cloudflared: {}", *answer.version);
            return found.string();
        }
        if (!answer.in_time)
            VLOG_WARN(kTunnelLogTarget, "[Tunnel] {} did not answer --version within {} ms", found.string(),
                      wait.count());
    }
    return std::nullopt;
}

// The sidecar beside the program, copied to `extracted`: whether it is there now.
bool extract_sidecar(const fs::path& source, const fs::path& extracted) {
    VLOG_INFO(kTunnelLogTarget, "[Tunnel] extracting cloudflared: {} -> {}", source.string(),
              extracted.string());
    auto checked = open_tunnel_client(source.string());
    if (!checked) {
        VLOG_ERROR(kTunnelLogTarget, "[Tunnel] failed to copy {} -> {}: {}", source.string(),
                   extracted.string(), checked.error().text());
        return false;
    }
    std::error_code ec;
    fs::create_directories(extracted.parent_path(), ec);
    if (ec) {
        VLOG_ERROR(kTunnelLogTarget, "[Tunnel] failed to create dir {}: {}", extracted.parent_path().string(),
                   ec.message());
        return false;
    }
    if (auto copied = copy_checked(*checked, extracted); !copied) {
        VLOG_ERROR(kTunnelLogTarget, "[Tunnel] failed to copy {} -> {}: {}", source.string(),
                   extracted.string(), copied.error().text());
        return false;
    }
    VLOG_INFO(kTunnelLogTarget, "[Tunnel] extraction complete: {}", extracted.string());
    return true;
}
}  // namespace

core::Result<std::string> resolve_tunnel_client(const TunnelClientSearch& search,
                                                std::chrono::milliseconds version_wait,
                                                const std::function<bool()>& abandoned) {
    const fs::path extracted = search.data_dir.empty() ? fs::path() : search.data_dir / kTunnelClientName;
    auto use_extracted = [&] {
        VLOG_INFO(kTunnelLogTarget, "[Tunnel] using extracted binary: {}", extracted.string());
        return extracted.string();
    };
    std::error_code ec;
    if (!extracted.empty() && fs::symlink_status(extracted, ec).type() != fs::file_type::not_found && !ec)
        return use_extracted();
    bool sidecar = false;
    for (const fs::path& dir : search.program_dirs) {
        const fs::path beside = dir / kTunnelClientName;
        if (extracted.empty() || !fs::exists(beside, ec)) continue;
        sidecar = true;
        if (extract_sidecar(beside, extracted)) return use_extracted();
        break;
    }
    if (!sidecar)
        VLOG_DEBUG(kTunnelLogTarget, "[Tunnel] no bundled sidecar found — will fall back to system PATH");
    if (auto found = system_client(search.search_path, version_wait, abandoned)) return *found;
    std::string folders;
    for (const fs::path& dir : search.program_dirs) folders += (folders.empty() ? "" : ", ") + dir.string();
    VLOG_ERROR(
        kTunnelLogTarget,
        "[Tunnel] cloudflared binary not found — checked Application Support, bundled sidecar ({}), and "
        "system PATH. Run download-cloudflared before building.",
        folders.empty() ? std::string("unknown") : folders);
    return core::fail(kTunnelClientNotFoundText);
}

}  // namespace velmora::remote
