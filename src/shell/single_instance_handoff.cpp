#include "shell/single_instance_handoff.hpp"

#include <thread>

#include "core/log.hpp"
#include "core/process_exit.hpp"
#include "shell/main_window_events.hpp"
#include "shell/setup.hpp"

namespace velmora::shell {
namespace {
constexpr const char* kTarget = "velmora_connector_core::single_instance_handoff";
}  // namespace

void on_second_launch(WindowHost& host, const SetupRecord& record, const HandoffTimings& timings) {
    for (int k = 1; k <= timings.attempts; ++k) {
        if (host.has_window("main")) {
            VLOG_INFO(kTarget, "[SingleInstance] Second launch — raising existing main window (attempt={})",
                      k);
            (void)host.unminimize("main");
            (void)host.show("main");
            (void)host.set_focus("main");
            return;
        }
        if (k < timings.attempts) std::this_thread::sleep_for(timings.step * k);
    }
    if (record.main_window_destroyed()) {
        VLOG_WARN(kTarget, "[SingleInstance] Main window destroyed — exiting stale GUI instance for handoff");
        core::record_process_exit(core::ExitReason::SingleInstanceStaleHandoff, "main_window_destroyed");
        host.request_exit(0);
        return;
    }
    VLOG_WARN(kTarget,
              "[SingleInstance] Second launch while main window not raised — continuing (ever_seen={} "
              "destroyed={})",
              record.main_window_ever_seen() ? "true" : "false",
              record.main_window_destroyed() ? "true" : "false");
}

}  // namespace velmora::shell
