#include "daemon/service_watch.hpp"

#include <unistd.h>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/state_file.hpp"
#include "core/text.hpp"
#include "platform/process/proc.hpp"

namespace velmora::daemon {

namespace {
constexpr const char* kHandoffTarget = "velmora_connector_core::daemon_manager";
}

void AuthHandoffLatch::raise() noexcept {
    if (count_.fetch_add(1) == 0)
        VLOG_INFO(kHandoffTarget, "[AuthHandoff] handoff started — refresh ownership latched to service");
}

void AuthHandoffLatch::lower() noexcept {
    auto cur = count_.load();
    while (cur != 0 && !count_.compare_exchange_weak(cur, cur - 1)) {
    }
    if (cur == 1) VLOG_INFO(kHandoffTarget, "[AuthHandoff] handoff ended — refresh ownership normal");
}

ServiceWatch::ServiceWatch(std::string service_executable_name)
    : exe_name_(std::move(service_executable_name)) {}

std::optional<pid_t> ServiceWatch::read_service_lock_pid() const {
    auto text = core::read_file_text(core::support_dir() / "service.lock");
    if (!text || !*text) return std::nullopt;
    auto digits = core::trim(**text);
    auto pid = core::parse_int_plus<pid_t>(digits);
    if (!pid || *pid <= 0) return std::nullopt;
    return pid;
}

bool ServiceWatch::is_pid_alive(pid_t pid) const {
    return pid > 0 && platform::is_pid_alive(pid);
}

bool ServiceWatch::is_service_pid(pid_t pid) const {
    if (pid <= 0) return false;
    auto uid = platform::process_uid(pid);
    if (!uid || *uid != ::getuid()) return false;
    auto exe = platform::process_exe(pid);
    return exe && exe->filename() == exe_name_;
}

}  // namespace velmora::daemon
