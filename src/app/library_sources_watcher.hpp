#pragma once
// Notices when "library_sources.json" changes on disk, whoever changed it
// (this process, the background service, an editor), reloads it into the
// shared source list and tells its owner through the callback. One signal
// for the file's many writers: a rewrite with the same bytes, or a burst of
// events from one rewrite, gives at most one reload.
//
// The watch is an inotify descriptor on the support folder, read by a
// coroutine on the runtime; the settle pause is a timer of that coroutine.
// start() once; stop() closes the descriptor and the task ends at its next
// step (the owner stops the runtime before it goes away).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "library/catalog/catalog_services.hpp"

namespace velmora::core {
class Runtime;
}

namespace velmora::app {

class LibrarySourcesFile;

struct SourcesWatcherTimings {
    std::chrono::milliseconds settle{200};
};

// The list the watcher replaces as a whole; readers take the shared lock.
// `version` moves on with every replacement (read without the lock).
struct SharedSourceList {
    std::shared_mutex m;
    std::vector<library::LibrarySourceEntry> sources;
    std::atomic<std::uint64_t> version{0};
};

class LibrarySourcesWatcher {
  public:
    // Called with the new content hash and the list just loaded, on the
    // watcher's task, while the list's write lock is held: it must not take
    // that lock.
    using Callback = std::function<void(std::uint64_t, const std::vector<library::LibrarySourceEntry>&)>;
    LibrarySourcesWatcher(core::Runtime& runtime, LibrarySourcesFile& file,
                          std::shared_ptr<SharedSourceList> list, Callback on_reload,
                          SourcesWatcherTimings t = {});
    ~LibrarySourcesWatcher();
    // Sets up the watch (logged when it fails) and spawns the task.
    void start();
    void stop();
    // Whether the watch is set up and its task has not ended.
    bool watching() const noexcept { return watching_.load(); }

  private:
    boost::asio::awaitable<void> run(int fd);

    core::Runtime& runtime_;
    LibrarySourcesFile& file_;
    std::shared_ptr<SharedSourceList> list_;
    Callback on_reload_;
    SourcesWatcherTimings t_;
    struct Io;
    std::shared_ptr<Io> io_;
    std::atomic<bool> watching_{false};
};

}  // namespace velmora::app
