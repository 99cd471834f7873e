/*
 * Answers questions about processes by joining text tables and links under /proc. A port leads to
 * socket inodes, and the inodes to the processes whose descriptor links name them; the search for
 * open files shares that same walk over the descriptor links. Processes come and go during a walk,
 * so an entry that cannot be read is passed over and does not fail the call. Results are therefore
 * a snapshot. Ending a process builds on the liveness check, which is polled after each signal.
 */
#include "platform/process/proc.hpp"

#include <algorithm>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/text.hpp"

namespace velmora::platform {
namespace fs = std::filesystem;

namespace {

// Socket inodes of TCP listeners on `port` from one /proc/net table.
void collect_listen_inodes(const char* table, std::uint16_t port, std::set<std::string>& out) {
    std::ifstream in(table);
    if (!in) return;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
        if (!(ls >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode))
            continue;
        if (st != "0A") continue;  // TCP_LISTEN
        auto colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        // The port is the hexadecimal part after the last colon: "0100007F:1F90" gives 0x1F90 =
        // 8080.
        auto p = core::parse_int<unsigned long>(std::string_view(local).substr(colon + 1), 16);
        if (!p) continue;
        // Inode 0 names no socket, so no descriptor link could match it.
        if (*p == port && inode != "0") out.insert(inode);
    }
}

std::set<std::string> listen_inodes(std::uint16_t port) {
    std::set<std::string> inodes;
    collect_listen_inodes("/proc/net/tcp", port, inodes);
    collect_listen_inodes("/proc/net/tcp6", port, inodes);
    return inodes;
}

// An empty file gives an empty string, not nullopt, so callers have to test for both.
std::optional<std::string> read_first_line(const fs::path& p) {
    std::ifstream in(p);
    if (!in) return std::nullopt;
    std::string s;
    std::getline(in, s);
    return s;
}

bool is_number(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

namespace {
// Processes with at least one open fd whose link target matches.
template <class Match>
std::vector<pid_t> pids_with_fd_target(Match match) {
    // Match gets the link's text, such as "socket:[12345]" or an absolute path. A process whose fd
    // folder cannot be opened sets fec, which skips the inner loop alone; the outer walk goes on.
    std::vector<pid_t> pids;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!is_number(name)) continue;
        std::error_code fec;
        for (fs::directory_iterator fd(it->path() / "fd", fec), fend; !fec && fd != fend; fd.increment(fec)) {
            std::error_code lec;
            auto target = fs::read_symlink(fd->path(), lec).string();
            if (!lec && match(target)) {
                if (auto pid = core::parse_int<pid_t>(name)) pids.push_back(*pid);
                // One match is enough, and stopping here keeps a pid from being listed twice.
                break;
            }
        }
    }
    return pids;
}
}  // namespace

std::vector<pid_t> find_port_listener_pids(std::uint16_t port) {
    auto inodes = listen_inodes(port);
    if (inodes.empty()) return {};
    return pids_with_fd_target([&](const std::string& target) {
        // The inode stands between the 8 characters of "socket:[" and the closing bracket, hence
        // size - 9: "socket:[12345]" has 14 characters, and 5 are taken from position 8.
        return target.starts_with("socket:[") && inodes.contains(target.substr(8, target.size() - 9));
    });
}

std::vector<pid_t> pids_with_open_file(const std::vector<fs::path>& files) {
    std::vector<std::string> targets;
    for (const auto& f : files) {
        std::error_code ec;
        // The links in /proc show resolved absolute paths, so a file given through a symlink or a
        // relative path would not compare equal without this. When resolving fails, the path is
        // compared as given.
        auto c = fs::weakly_canonical(f, ec);
        targets.push_back(ec ? f.string() : c.string());
    }
    return pids_with_fd_target([&](const std::string& target) {
        return std::find(targets.begin(), targets.end(), target) != targets.end();
    });
}

bool port_has_listener(std::uint16_t port) {
    return !listen_inodes(port).empty();
}

std::optional<fs::path> process_exe(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::error_code ec;
    auto p = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
    if (ec) return std::nullopt;
    std::string s = p.string();
    constexpr std::string_view kDeleted = " (deleted)";
    // The kernel adds this suffix once the program file has been unlinked, for example when an
    // update replaces it under a running process. The path returned may then name a newer file or
    // none.
    if (s.ends_with(kDeleted)) s.resize(s.size() - kDeleted.size());
    if (s.empty()) return std::nullopt;
    return fs::path(s);
}

core::Result<ProcessIdentity> process_identity(pid_t pid) {
    if (pid == 0) return core::fail("pid=0");
    std::vector<std::string> failures;
    ProcessIdentity id;
    auto base = fs::path("/proc") / std::to_string(pid);
    if (auto comm = read_first_line(base / "comm"); comm && !comm->empty())
        id.image_name = *comm;
    else
        failures.push_back("comm unreadable (pid=" + std::to_string(pid) + ")");
    if (auto exe = process_exe(pid))
        id.image_path = exe->string();
    else
        failures.push_back("exe unreadable (pid=" + std::to_string(pid) + ")");
    // One of the two is enough for a result: a kernel thread has a comm but no readable exe, and
    // still gets an identity with the path left empty.
    if (!id.image_name && !id.image_path) {
        if (failures.empty()) return core::fail("unknown");
        std::string joined;
        for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
        return core::fail(joined);
    }
    return id;
}

std::optional<uid_t> process_uid(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::ifstream in(fs::path("/proc") / std::to_string(pid) / "status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("Uid:")) {
            // The line holds the real, effective, saved and filesystem uids in that order; only
            // the first is read.
            std::istringstream ls(line.substr(4));
            unsigned long uid = 0;
            if (ls >> uid) return static_cast<uid_t>(uid);
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Signal 0 sends nothing and only tests for the pid. EPERM means that the process exists but
// belongs to someone else, so it counts as alive.
bool is_pid_alive(pid_t pid) {
    if (pid <= 0) return false;
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    // A zombie holds no resources any more; treat it as gone.
    std::ifstream in(fs::path("/proc") / std::to_string(pid) / "stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    // The state letter comes two characters after the parenthesis that closes the command name.
    // The name may itself contain ")", so the last one is searched for: in "42 (a) b) Z 1" the
    // first would give "b", the last gives "Z".
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return false;
    return true;
}

// With the default timings the process gets 20 polls of 250 ms, about 5 s, to end by itself, and
// up to 5 s more after SIGKILL. The results of kill are not looked at, only whether the process is
// gone: one that may not be signalled runs through both waits and gives true. Blocks the calling
// thread throughout.
bool terminate_process(pid_t pid, const TerminateTimings& t) {
    // To kill(), 0 means the caller's own process group and negative values mean groups or all
    // processes, so they must not get through.
    if (pid <= 0) return false;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < t.polite_polls; ++i) {
        if (!is_pid_alive(pid)) return false;
        std::this_thread::sleep_for(t.polite_poll);
    }
    if (!is_pid_alive(pid)) return false;
    ::kill(pid, SIGKILL);
    auto deadline = std::chrono::steady_clock::now() + t.forced_wait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!is_pid_alive(pid)) return false;
        std::this_thread::sleep_for(t.forced_poll);
    }
    return is_pid_alive(pid);
}

}  // namespace velmora::platform
