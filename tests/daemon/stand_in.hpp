#pragma once
// Test helpers around the stand-in service builds: where they are, a
// program folder that ships one, a plain child process that is not a
// service, and running a coroutine to its end.
#include <sys/types.h>

#include <filesystem>
#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "daemon/service_control.hpp"
#include "daemon/service_watch.hpp"

namespace velmora::daemon::test {

inline std::filesystem::path stand_in_a() {
    return STAND_IN_SERVICE_A;
}
inline std::filesystem::path stand_in_b() {
    return STAND_IN_SERVICE_B;
}

// <root>/app/velmora with <root>/app/binaries/velmora-service copied from
// `service`; returns the program path.
std::filesystem::path ship_program(const std::filesystem::path& root, const std::filesystem::path& service);

// A `sleep` child of this process (same user, not a service).
class Sleeper {
  public:
    Sleeper();
    ~Sleeper();
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = 0;
};

// Short waits for a test; spawns may still take long on a busy machine.
ServiceControlTimings quick_timings();
// Force-ends every service process of this user started from under `root`.
void end_stand_ins(const ServiceWatch& watch, const std::filesystem::path& root);

template <class T>
T run_on(core::Runtime& rt, boost::asio::awaitable<T> aw) {
    return boost::asio::co_spawn(rt.io(), std::move(aw), boost::asio::use_future).get();
}
inline void run_on(core::Runtime& rt, boost::asio::awaitable<void> aw) {
    boost::asio::co_spawn(rt.io(), std::move(aw), boost::asio::use_future).get();
}

}  // namespace velmora::daemon::test
