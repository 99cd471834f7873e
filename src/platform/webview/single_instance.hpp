#pragma once
// One desktop program per user: a lock file (flock) and a Unix socket in the
// per-user runtime folder. The first process holds the lock and listens; a
// later start connects, hands over its argument list and working directory
// and is told to exit. Only peers of the same user are accepted.
//
// The callback runs on the listener's own thread, one hand-over at a time.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/timings.hpp"

namespace velmora::platform::webview {

struct SingleInstanceTimings {
    core::Millis connect_retry{50};
    core::Millis connect_budget{3000};  // the first process may still be binding its socket
    core::Millis io_timeout{2000};
    // How long a start waits for a running process to let go of the lock
    // before it hands its launch over (a relaunch waits for the process that
    // started it to end).
    core::Millis lock_wait{0};
};

using SecondLaunchCallback = std::function<void(std::vector<std::string> args, std::string cwd)>;

class SingleInstance {
  public:
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    struct Claim {
        std::unique_ptr<SingleInstance> primary;  // set when this process is the first
        bool handed_over = false;                 // a running process took the launch
    };
    static constexpr std::string_view kHandOverFailedCode = "hand_over_failed";
    // `dir`: a 0700 folder of this user. Errors: the OS's text when the lock
    // file cannot be opened, "hand-over failed: <reason>" (code
    // kHandOverFailedCode) when another process holds the lock but did not
    // answer.
    static core::Result<Claim> claim(const std::filesystem::path& dir, const std::string& name,
                                     const std::vector<std::string>& args, const std::string& cwd,
                                     SecondLaunchCallback on_second_launch,
                                     SingleInstanceTimings timings = {});

  private:
    SingleInstance() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::platform::webview
