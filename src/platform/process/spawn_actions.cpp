/*
 * Collects file actions that posix_spawn carries out in the child in the order they were added, so
 * the order of calls on SpawnActions matters.
 */
#include "platform/process/spawn_actions.hpp"

#include <fcntl.h>

namespace velmora::platform {

void close_on_exec(int fd) noexcept {
    if (fd < 0) return;
    // The flags are read first so that setting this one keeps the others.
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

SpawnActions::SpawnActions() noexcept {
    posix_spawn_file_actions_init(&fa_);
}

SpawnActions::~SpawnActions() {
    posix_spawn_file_actions_destroy(&fa_);
}

SpawnActions& SpawnActions::null_input() noexcept {
    posix_spawn_file_actions_addopen(&fa_, 0, "/dev/null", O_RDONLY, 0);
    return *this;
}

SpawnActions& SpawnActions::null_output(bool with_error) noexcept {
    posix_spawn_file_actions_addopen(&fa_, 1, "/dev/null", O_WRONLY, 0);
    // Copies descriptor 1, so it has to follow the open above.
    if (with_error) posix_spawn_file_actions_adddup2(&fa_, 1, 2);
    return *this;
}

SpawnActions& SpawnActions::give(int from, int to) noexcept {
    posix_spawn_file_actions_adddup2(&fa_, from, to);
    return *this;
}

// Has to come last: a descriptor passed to give() must still be open when it is copied.
const posix_spawn_file_actions_t* SpawnActions::only_up_to(int first_closed) noexcept {
    posix_spawn_file_actions_addclosefrom_np(&fa_, first_closed);
    return &fa_;
}

}  // namespace velmora::platform
