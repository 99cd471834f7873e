#pragma once
// The descriptors a child of this program gets: 0-2 as the caller sets them
// up, and none else. Asio opens its sockets without close-on-exec, so a
// child that inherited them would keep this program's listening ports (and
// the service's socket) taken after it exits.
#include <spawn.h>

namespace velmora::platform {

// Marks a descriptor close-on-exec, for those opened by libraries that do
// not (Asio's sockets): a program started by any other road does not get it.
void close_on_exec(int fd) noexcept;

class SpawnActions {
  public:
    SpawnActions() noexcept;
    ~SpawnActions();
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    // Standard input from /dev/null.
    SpawnActions& null_input() noexcept;
    // Standard output (and error when `with_error`) to /dev/null.
    SpawnActions& null_output(bool with_error = true) noexcept;
    // `from` becomes descriptor `to` in the child.
    SpawnActions& give(int from, int to) noexcept;
    // The actions, closing every descriptor from `first_closed` up after the
    // ones above: the last call before posix_spawn.
    const posix_spawn_file_actions_t* only_up_to(int first_closed = 3) noexcept;

  private:
    posix_spawn_file_actions_t fa_;
};

}  // namespace velmora::platform
