#include "support/samba_server.hpp"
#include "support/eventually.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

namespace velmora::test {

namespace fs = std::filesystem;

namespace {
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
    auto share = [&](const std::string& name) {
        const auto path = dir / "shares" / name;
        fs::create_directories(path);
        c << fmt::format("[{}]\npath = {}\nguest ok = yes\nread only = yes\nbrowseable = yes\n", name,
                         path.string());
    };
    for (const auto& s : o.shares) share(s);
    share("backup$");
    c.close();
    smbd_ = &ns.run({"smbd", "--foreground", "--no-process-group", "--debug-stdout", "-s", conf_.string()});
}

bool SambaServer::wait_ready(std::chrono::seconds limit) const {
    bool ready = false;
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
