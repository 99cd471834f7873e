/*
 * Holds the process's one Clock and reads the wall time through its now member, so that a
 * replacement made in a testing build reaches both now_unix_millis and now_unix_seconds.
 */
#include "core/clock.hpp"

namespace velmora::core {

namespace {
Clock& process_clock() {
    static Clock clock;
    return clock;
}
}  // namespace

const Clock& default_clock() {
    return process_clock();
}

#ifdef VELMORA_TESTING_BUILD
Clock& replaceable_default_clock() {
    return process_clock();
}
#endif

std::int64_t unix_millis(SystemTime t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::int64_t now_unix_millis() {
    return unix_millis(default_clock().now());
}

std::int64_t now_unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(default_clock().now().time_since_epoch()).count();
}

}  // namespace velmora::core
