#pragma once
// The background service's side of the shared catalog: the catalog thread
// that opens it without blocking the task runtime (stale locks broken, a
// peer's migration waited out, the engine opened with retries, then the
// quiet-open pass), and the hand-off that gives the catalog back to the
// desktop program before the service stops.
//
// Owned by the service's application object. start() and stop() from its
// thread; the catalog thread "catalog-preloop" runs its waits as timers of
// its own io_context and is joined by stop() (a walk it runs is cancelled
// by the library's own stop first). prepare_for_handoff() is blocking and
// may run on any thread.
#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string_view>
#include <thread>

#include <boost/asio/awaitable.hpp>

namespace velmora::app {

class DesktopLibrary;

struct ServiceCatalogTimings {
    std::chrono::milliseconds init_retry{2000};
    std::chrono::milliseconds migration_poll{100};
};

class ServiceCatalog {
  public:
    ServiceCatalog(DesktopLibrary& library, ServiceCatalogTimings t = {}) : library_(library), t_(t) {}
    ~ServiceCatalog() { stop(); }
    ServiceCatalog(const ServiceCatalog&) = delete;
    ServiceCatalog& operator=(const ServiceCatalog&) = delete;

    void start();
    void stop();
    // Writes the boot snapshot, releases the engine and removes this
    // process's catalog lock files.
    void prepare_for_handoff();

  private:
    boost::asio::awaitable<void> preloop();
    std::filesystem::path db_path() const;

    DesktopLibrary& library_;
    ServiceCatalogTimings t_;
    std::jthread thread_;
};

}  // namespace velmora::app
