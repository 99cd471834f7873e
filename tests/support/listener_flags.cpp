#include "support/listener_flags.hpp"

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace velmora::test {
namespace {
namespace fs = std::filesystem;

// The inode of the socket listening on `port`, from /proc/net/tcp.
std::optional<std::string> listening_inode(std::uint16_t port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string slot, local, remote, state, queues, timer, retrans, uid, timeout, inode;
        row >> slot >> local >> remote >> state >> queues >> timer >> retrans >> uid >> timeout >> inode;
        const auto colon = local.find(':');
        if (state != "0A" || colon == std::string::npos) continue;
        if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) return inode;
    }
    return std::nullopt;
}

}  // namespace

std::optional<bool> listener_close_on_exec(pid_t pid, std::uint16_t port) {
    const auto inode = listening_inode(port);
    if (!inode) return std::nullopt;
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    const std::string target = "socket:[" + *inode + "]";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(proc / "fd", ec)) {
        std::error_code lec;
        if (fs::read_symlink(e.path(), lec).string() != target) continue;
        std::ifstream info(proc / "fdinfo" / e.path().filename());
        std::string key;
        while (info >> key) {
            std::string value;
            info >> value;
            if (key == "flags:") return (std::stoul(value, nullptr, 8) & O_CLOEXEC) != 0;
        }
    }
    return std::nullopt;
}

}  // namespace velmora::test
