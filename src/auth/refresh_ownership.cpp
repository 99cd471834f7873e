#include "auth/refresh_ownership.hpp"

#include <unistd.h>

#include "daemon/service_watch.hpp"

namespace velmora::auth {

bool RefreshOwnership::running_as_service() const {
    auto pid = service_.read_service_lock_pid();
    return pid && *pid == ::getpid();
}

bool RefreshOwnership::service_owns_refresh() const {
    if (service_.handoff_latch().active()) return true;
    auto pid = service_.read_service_lock_pid();
    return pid && service_.is_pid_alive(*pid) && service_.is_service_pid(*pid);
}

std::string_view RefreshOwnership::owner_role() const {
    if (running_as_service()) return "service";
    if (service_owns_refresh()) return "gui_readonly";
    return "gui_legacy";
}

}  // namespace velmora::auth
