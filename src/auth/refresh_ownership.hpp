#pragma once
// Which process refreshes the account token: the background service while
// it runs or while a hand-off is latched, otherwise the desktop program.
// Decided afresh on every call from the service lock file and /proc.
#include <string_view>

namespace velmora::daemon {
class ServiceWatch;
}

namespace velmora::auth {

class RefreshOwnership {
  public:
    explicit RefreshOwnership(const daemon::ServiceWatch& service) : service_(service) {}

    // This process is the background service (service.lock names it).
    bool running_as_service() const;
    // The latch is raised, or service.lock names a live service process.
    bool service_owns_refresh() const;
    // "service", "gui_readonly" or "gui_legacy", for the refresh beacon.
    std::string_view owner_role() const;
    // The service owns refresh and this process is not the service.
    bool refresh_belongs_elsewhere() const { return service_owns_refresh() && !running_as_service(); }

  private:
    const daemon::ServiceWatch& service_;
};

}  // namespace velmora::auth
