#pragma once
// AppState: the desktop program's long-lived shared state. Created once by
// load_device_stores at setup and shared as std::shared_ptr<AppStateLock>
// (managed state "AppStateLock"). Plain members are read and changed only
// under the AppStateLock; "shared" members carry their own lock so a task can
// keep the reference and use it after the state's lock is released (state's
// lock first when both are held).
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "proxy/server.hpp"
#include "shell/device_state.hpp"

namespace velmora::proxy {
struct ProxySession;  // the stream proxy's session record
}
namespace velmora::diagnostics {
class FieldReportRegistry;  // per-device playback outcomes
}
namespace velmora::multizone {
class DriftSender;  // wakes and ends the group's drift monitor when dropped
}
namespace velmora::upnp {
class ControlUrlResolverMap;  // handed to the control-URL resolver
}

namespace velmora::shell {

using ProxySessions = proxy::ProxySessions;
using TunnelUrlSlot = proxy::TunnelUrlSlot;

struct SourceCanonEntry {
    std::string path;
    core::Json companion;  // defined by source canonicalisation
};

struct AppState {
    std::array<std::uint8_t, 32> stream_signing_secret{};
    // The renderer registry, the id remaps, the active renderer and the
    // device names and settings: the registry's tables, behind their own
    // recorded lock (taken after this state's lock when both are held), so
    // that discovery and transport code below the shell can reach them.
    std::shared_ptr<renderers::RendererState> renderer_state;
    std::shared_ptr<SharedSyncProfiles> device_sync_profiles = std::make_shared<SharedSyncProfiles>();
    std::shared_ptr<ProxySessions> proxy_sessions = std::make_shared<ProxySessions>();
    std::map<std::string, std::string> local_file_sessions;
    std::shared_ptr<TunnelUrlSlot> tunnel_url = std::make_shared<TunnelUrlSlot>();
    std::vector<SourceCanonEntry> source_canon_registry;
    std::optional<std::filesystem::path> calibration_audio_path;
    // The page's library folders, canonical, as set_library_paths last gave them.
    std::vector<std::string> library_paths;
    // Made by the subsystems that own them (AppStateMembers); null when the
    // program has no such subsystem.
    std::shared_ptr<diagnostics::FieldReportRegistry> field_reports;
    std::shared_ptr<upnp::ControlUrlResolverMap> control_url_resolver_map;
    // The running multi-room group's drift-monitor sender (one at a time).
    std::shared_ptr<multizone::DriftSender> drift_monitor_cancel;
    std::uint16_t proxy_port = 0;
    bool force_pcm_for_dsd = false;
};

// The shared members whose types other subsystems define, made by the
// application object for the setup step.
struct AppStateMembers {
    std::shared_ptr<diagnostics::FieldReportRegistry> field_reports;
    std::shared_ptr<upnp::ControlUrlResolverMap> control_url_resolver_map;
};

class AppStateLock;

// Creates the application state with the device names, settings and sync
// profiles loaded from state_dir(), the given members and a fresh
// stream-signing secret.
std::shared_ptr<AppStateLock> load_device_stores(AppStateMembers members = {});

// Stores the strategy text (JSON string with quotes) for a renderer in the
// live record and the settings file. Errors: the poisoned-lock text, or the
// save's error.
core::Status record_last_successful_strategy(AppStateLock& state, const std::string& renderer_id,
                                             const std::string& strategy);

}  // namespace velmora::shell
