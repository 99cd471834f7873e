#pragma once
// The stand-in background service as the desktop program's tests ship it:
// a program folder with the service beside it, and service-control timings
// short enough for a test.
#include <chrono>
#include <filesystem>

#include "daemon/service_control.hpp"

namespace velmora::app::test {

// <root>/app/velmora with <root>/app/binaries/velmora-service (a build of
// the stand-in); returns the program path.
inline std::filesystem::path ship_stand_in(const std::filesystem::path& root,
                                           const std::filesystem::path& build = STAND_IN_SERVICE_A) {
    std::filesystem::create_directories(root / "app" / "binaries");
    std::filesystem::copy_file(build, root / "app" / "binaries" / "velmora-service");
    return root / "app" / "velmora";
}

inline daemon::ServiceControlTimings quick_service_timings() {
    using namespace std::chrono_literals;
    daemon::ServiceControlTimings t;
    t.install_settle = 20ms;
    t.spawn_poll = 50ms;
    t.spawn_polls = 400;
    return t;
}

}  // namespace velmora::app::test
