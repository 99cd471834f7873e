#pragma once
// Waking a network share whose NAS sleeps or whose mapping was lost: the
// share is mapped again, attempt after attempt, until it answers or the
// deadline passes, and the page is told that a wake is under way. A play of
// a file on such a share wakes it through play_time_remount, one wake per
// share at a time while other callers of that share wait for its end.
//
// Owned by the desktop library object; any thread. The wake itself runs on
// the runtime (the mounting program is awaited without holding a thread);
// the blocking forms wait for it and must not run on a runtime worker. The
// per-share slots live as long as this object; entries are never removed.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/deadline_runner.hpp"
#include "core/error.hpp"
#include "library/catalog/catalog_services.hpp"

namespace velmora::core {
class EventSink;
class Runtime;
}  // namespace velmora::core

namespace velmora::library {

struct NasWakeTimings {
    // From the start of a wake; checked after each failed attempt.
    std::chrono::milliseconds deadline{35000};
    std::chrono::milliseconds pause{3000};
    // The check after a wake that the file answers, like every other probe.
    std::chrono::milliseconds probe_bound{5000};
};

// How a share is mapped: this program with these leading arguments, then
// "smb://{server}/{share}". Exit status 0 is a mapped share.
struct ShareMountCommand {
    std::vector<std::string> argv{"gio", "mount"};
};

inline constexpr const char* kNasWakeProgressEvent = "velmora://nas-wake-progress";

class NasWake {
  public:
    // `events` drops what it is sent until the page exists.
    // Its reachability probes go through `probes` (the deadline runner).
    NasWake(core::Runtime& runtime, core::IoHelpers probes, LibrarySourcesStore& sources,
            core::EventSink& events, ShareMountCommand mount = {}, NasWakeTimings timings = {});
    ~NasWake();

    // {"active", "message", "server", "share"} to the page.
    void emit_nas_wake_progress(bool active, const std::string& server, const std::string& share);
    // Maps the share again until it answers (success) or the deadline has
    // passed after a failed attempt ("Could not remount …").
    boost::asio::awaitable<core::Status> nas_wake_remount(std::string server, std::string share);
    // The same, driven on the runtime while the calling thread waits.
    core::Status nas_wake_remount_blocking(const std::string& server, const std::string& share);
    // For a file whose read failed: wakes the share that holds it (or waits
    // for the wake of it already running), then checks the file is reachable;
    // its own successful wake also refreshes the sources' mount status.
    // Blocking.
    bool play_time_remount(const std::string& file_path);

  private:
    struct Slot;
    std::shared_ptr<Slot> slot_for(const std::string& key);

    core::Runtime& runtime_;
    core::IoHelpers probes_;
    LibrarySourcesStore& sources_;
    core::EventSink& events_;
    ShareMountCommand mount_;
    NasWakeTimings timings_;
    std::mutex slots_m_;
    std::map<std::string, std::shared_ptr<Slot>> slots_;
};

}  // namespace velmora::library
