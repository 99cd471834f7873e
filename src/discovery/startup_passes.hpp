#pragma once
// The start-up searches a start soon after another does not run again. With
// no web application reachable the watchdog restarts the program twice
// within its first minute, and a user may kill and start it again as often;
// each start-up sweep of the /24 and the first direct probe cost a connect
// to every host, and the process before made them seconds earlier on the
// same network. Every process records when it runs them (and drops the
// record when they found something: the next start then finds it again at
// once); every start reads what was recorded before it started and skips
// what ran within the window, going on with the back-off as after a search
// that found nothing.
//
// One small JSON file in the support folder; thread-safe.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "core/clock.hpp"
#include "core/timings.hpp"

namespace velmora::discovery {

enum class StartupSearch : std::uint8_t { BluosSweeps, DirectProbe };

class StartupPasses {
  public:
    explicit StartupPasses(std::filesystem::path file, core::Millis window = core::Millis{60000},
                           const core::Clock& clock = core::default_clock());

    // Whether `search` ran its start-up passes within the window before this
    // process started.
    bool ran_recently(StartupSearch search) const;
    // This process runs the start-up passes of `search` now.
    void record(StartupSearch search);
    // The start-up passes of `search` found something.
    void found(StartupSearch search);

  private:
    void update(StartupSearch search, bool ran);

    std::filesystem::path file_;
    const core::Clock& clock_;
    std::map<std::string, std::int64_t> before_;  // what the record held at start
    std::int64_t started_ms_;
    core::Millis window_;
    std::mutex mutex_;
};

}  // namespace velmora::discovery
