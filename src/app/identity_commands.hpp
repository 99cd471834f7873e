#pragma once
// The page's identity and environment commands: get_network_id,
// get_machine_id, get_connector_info and get_environment.
#include <filesystem>

namespace velmora::commands {
class CommandBindings;
}

namespace velmora::app {

// `route_table` is the kernel's IPv4 route table (a fixture in tests).
void bind_identity_commands(commands::CommandBindings& bindings,
                            std::filesystem::path route_table = "/proc/net/route");

}  // namespace velmora::app
