#pragma once
// Whether a process's listening TCP socket would reach the programs it
// starts: its descriptor's open flags as the kernel reports them.
#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace velmora::test {

// Whether the descriptor through which `pid` listens on IPv4 `port` is
// close-on-exec; nullopt when `pid` has no such listener.
std::optional<bool> listener_close_on_exec(pid_t pid, std::uint16_t port);

}  // namespace velmora::test
