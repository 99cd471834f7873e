#pragma once
// A child program run for its exit status only: standard input, output and
// error go to /dev/null, and the caller's coroutine waits for the exit
// without holding a thread (the child's pidfd is watched by the caller's
// executor). Stands in for the Windows habit of running a system command
// and reading its exit code.
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace velmora::platform {

// `argv[0]` is looked up on PATH. The child's exit status (128 + signal
// number when a signal ended it); an error text when it cannot be started
// or waited for.
boost::asio::awaitable<core::Result<int>> run_child_for_status(std::vector<std::string> argv);

}  // namespace velmora::platform
