/*
 * Writes an smb.conf, starts smbd through the harness and finds leftover Samba processes by
 * scanning /proc. The constructor returns as soon as smbd is launched, so a test calls
 * wait_ready() before it connects. The harness hands out references to the processes and only
 * their addresses are kept here, so the harness must outlive the server. The destructor stops
 * those processes first, then signals whatever the scan still finds in the same network namespace.
 */
#include "support/samba_server.hpp"
#include "support/eventually.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "support/text_files.hpp"

namespace velmora::test {

namespace fs = std::filesystem;

namespace {
// "net:[<inode>]" of a namespace made by `ip netns add`.
std::string namespace_link(const std::string& name) {
    struct stat st {};
    // `ip netns add` mounts the namespace at this path, so the inode found here is the number that
    // /proc/<pid>/ns/net shows for its members. An empty result means that there is no such
    // namespace.
    if (::stat(("/run/netns/" + name).c_str(), &st) != 0) return {};
    return fmt::format("net:[{}]", st.st_ino);
}

// Live processes of namespace `link` whose program name passes `keep`.
template <class Keep>
std::vector<pid_t> processes_of(const std::string& link, Keep keep) {
    std::vector<pid_t> out;
    // Needed, not a shortcut: read_symlink gives an empty path for a process that has gone or may
    // not be inspected, and an empty `link` would match all of those.
    if (link.empty()) return out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const auto name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code lec;
        if (fs::read_symlink(e.path() / "ns" / "net", lec).string() != link) continue;
        const std::string stat = read_text(e.path() / "stat");
        // The name may itself hold spaces and parentheses, so it runs from the first '(' to the
        // last ')'. In "812 (a) b) S 1" the name is "a) b", and the state letter S stands two
        // characters after the last ')'.
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) continue;
        if (stat[close + 2] == 'Z') continue;
        if (keep(stat.substr(open + 1, close - open - 1))) out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return out;
}

bool is_samba_program(const std::string& comm) {
    // Names as the kernel keeps them: at most 15 characters.
    return comm == "smbd" || comm == "nmbd" || comm.starts_with("samba-dcerpcd") ||
           comm.starts_with("rpcd_") || comm.starts_with("samba-bgqd");
}

bool port_445_answers(const std::string& ip) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(445);
    ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}
}  // namespace

SambaServer::SambaServer(NetnsHarness& ns, const fs::path& dir, SambaOptions o)
    : ns_(ns), conf_(dir / "smb.conf") {
    for (const char* sub : {"state", "cache", "lock", "private", "pid", "ncalrpc", "log", "binddns"})
        fs::create_directories(dir / sub);
    std::ofstream c(conf_);
    c << "[global]\n"
      << fmt::format("netbios name = {}\n", o.netbios_name) << "workgroup = VMTEST\n"
      << "server role = standalone server\n"
      << fmt::format("interfaces = {}\n", ns.ns_interface()) << "bind interfaces only = yes\n"
      << "map to guest = Bad User\nguest account = nobody\n"
      << "load printers = no\nprinting = bsd\nprintcap name = /dev/null\ndisable spoolss = yes\n"
      << "smb ports = 445\n"
      << "dns proxy = no\nwins support = no\nlocal master = no\ndomain master = no\npreferred master = no\n"
      << fmt::format("state directory = {}\n", (dir / "state").string())
      << fmt::format("cache directory = {}\n", (dir / "cache").string())
      << fmt::format("lock directory = {}\n", (dir / "lock").string())
      << fmt::format("private dir = {}\n", (dir / "private").string())
      << fmt::format("pid directory = {}\n", (dir / "pid").string())
      << fmt::format("ncalrpc dir = {}\n", (dir / "ncalrpc").string())
      << fmt::format("binddns dir = {}\n", (dir / "binddns").string())
      << fmt::format("log file = {}\n", (dir / "log" / "%m.log").string());
    // Appends one section to the open configuration and makes its folder, named after the share,
    // under dir/shares.
    auto share = [&](const std::string& name) {
        const auto path = dir / "shares" / name;
        fs::create_directories(path);
        c << fmt::format("[{}]\npath = {}\nguest ok = yes\nread only = yes\nbrowseable = yes\n", name,
                         path.string());
    };
    for (const auto& s : o.shares) share(s);
    share("backup$");
    // Closed before smbd starts, since text still in the stream's buffer would be absent from the
    // file smbd reads.
    c.close();
    smbd_ = &ns.run({"smbd", "--foreground", "--no-process-group", "--debug-stdout", "-s", conf_.string()});
}

SambaServer::~SambaServer() {
    if (nmbd_) nmbd_->stop();
    if (smbd_) smbd_->stop();
    // What smbd started in sessions of their own: asked to end, then killed.
    for (const int sig : {SIGTERM, SIGKILL}) {
        // The list is read anew for each signal, so SIGKILL goes only to what outlived the five
        // seconds after SIGTERM. The loop ends early once nothing is left.
        for (pid_t pid : samba_processes(ns_)) ::kill(pid, sig);
        if (eventually([&] { return samba_processes(ns_).empty(); },
                       std::chrono::seconds(sig == SIGTERM ? 5 : 60)))
            break;
    }
}

std::vector<pid_t> SambaServer::samba_processes(const NetnsHarness& ns) {
    return processes_of(namespace_link(ns.name()), is_samba_program);
}

std::vector<pid_t> SambaServer::processes_in(const NetnsHarness& ns) {
    return processes_of(namespace_link(ns.name()), [](const std::string&) { return true; });
}

bool SambaServer::wait_ready(std::chrono::seconds limit) const {
    bool ready = false;
    // Also stops waiting when smbd has exited, so a rejected configuration fails at once and not
    // after the whole limit. `ready` keeps the result of the last probe, which tells the two
    // endings apart.
    eventually_polled([&] { return (ready = port_445_answers(ns_.ns_address())) || !smbd_->running(); },
                      limit);
    return ready;
}

void SambaServer::start_nmbd() {
    nmbd_ = &ns_.run({"nmbd", "--foreground", "--no-process-group", "--debug-stdout", "-s", conf_.string()});
}

std::string SambaServer::log() const {
    return smbd_->log() + (nmbd_ ? nmbd_->log() : std::string());
}

}  // namespace velmora::test
