#pragma once
// The page's discovery commands: warm_local_network_access and
// probe_device_ip over the running discovery, get_pinned_ips and
// set_pinned_ips over the per-user state file.
#include <functional>

namespace velmora::commands {
class CommandBindings;
}
namespace velmora::discovery {
class Discovery;
}

namespace velmora::app {

// `current` answers the discovery once the setup step started it (null
// before); `refreshed` runs after a refresh that the recovery admitted (the
// sweeps that back off outside discovery start over).
void bind_discovery_commands(commands::CommandBindings& bindings,
                             std::function<discovery::Discovery*()> current,
                             std::function<void()> refreshed = {});

// get_pinned_ips and set_pinned_ips over the per-user state file; only IP
// literals and host names are stored, since discovery probes each entry.
void bind_pinned_address_commands(commands::CommandBindings& bindings);

}  // namespace velmora::app
