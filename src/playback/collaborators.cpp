#include "playback/collaborators.hpp"

#include <condition_variable>
#include <mutex>

namespace velmora::playback {

core::SteadyTime RealSteadyClock::now() {
    return std::chrono::steady_clock::now();
}

bool RealSteadyClock::sleep_until(core::SteadyTime t, std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    cv.wait_until(lk, stop, t, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace velmora::playback
