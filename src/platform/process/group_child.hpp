#pragma once
// A long-running child in a process group of its own, whose standard error
// (or output) the caller reads; the rest goes to /dev/null. Stopping it
// kills the whole group, so helpers the child started go too. The child
// also dies when the thread that started it ends (the process killed, the
// OOM killer included), so spawn from a thread that lives as long as the
// program: a runtime worker, never a thread of one task. The exit is
// awaited through the child's pidfd without holding a thread.
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace velmora::platform {

struct GroupChild {
    int pid = -1;        // also the group id
    int stderr_fd = -1;  // read end of the piped stream, owned by the caller
};

// Which of the child's streams the caller reads; the other goes to /dev/null.
enum class GroupChildPipe { standard_error, standard_output };

// `argv[0]` is run as given (no PATH lookup), or, when `program_fd` is an
// open descriptor of the program (O_PATH will do), that file itself
// (argv[0] is then its name only). The child gets descriptors 0-2 only (and
// 3, the program, with `program_fd`).
core::Result<GroupChild> spawn_group_child(const std::vector<std::string>& argv, int program_fd = -1,
                                           GroupChildPipe pipe = GroupChildPipe::standard_error);
// SIGKILL to the child's group; only for a group this program made.
void kill_group(int pid) noexcept;
// Waits for the child to exit and reaps it: its exit status (128 + signal
// when a signal ended it). A cancelled wait kills the group first.
boost::asio::awaitable<core::Result<int>> wait_group_child(int pid);

}  // namespace velmora::platform
