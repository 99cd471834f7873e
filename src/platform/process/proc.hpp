#pragma once
// Process facts read from /proc, and signals. Stands in for netstat, tasklist,
// OpenProcess and taskkill. Every function is synchronous, blocks only for
// file reads (or its stated waits) and is safe from any thread.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace velmora::platform {

// Process ids listening on a TCP port (IPv4 or IPv6), from /proc/net/tcp{,6}
// and the socket inodes in /proc/<pid>/fd. Processes whose fd folder cannot
// be read (other users) are not found.
std::vector<pid_t> find_port_listener_pids(std::uint16_t port);
// Whether anything listens on the port at all (also sockets of other users).
bool port_has_listener(std::uint16_t port);
// Process ids (this process included) with one of the files open, from the
// links in /proc/<pid>/fd. Processes of other users are not seen.
std::vector<pid_t> pids_with_open_file(const std::vector<std::filesystem::path>& files);

struct ProcessIdentity {
    std::optional<std::string> image_name;  // /proc/<pid>/comm
    std::optional<std::string> image_path;  // /proc/<pid>/exe, " (deleted)" removed
    std::optional<std::string> failure_detail;
};

// Errors: "pid=0", or the failures joined with "; " when neither name nor path
// could be read.
core::Result<ProcessIdentity> process_identity(pid_t pid);
// Real uid from /proc/<pid>/status.
std::optional<uid_t> process_uid(pid_t pid);
// Executable path; nullopt when unreadable.
std::optional<std::filesystem::path> process_exe(pid_t pid);
// Alive and not a zombie.
bool is_pid_alive(pid_t pid);

struct TerminateTimings {
    std::chrono::milliseconds polite_poll{250};
    int polite_polls = 20;
    std::chrono::milliseconds forced_poll{100};
    std::chrono::milliseconds forced_wait{5000};
};
// SIGTERM, wait, then SIGKILL and wait. True when the process is still alive.
bool terminate_process(pid_t pid, const TerminateTimings& t = {});

}  // namespace velmora::platform
