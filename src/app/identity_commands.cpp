/*
 * Binds the page's identity queries from one table of names and handlers; each answer is worked
 * out when the command is called, not when it is bound.
 */
#include "app/identity_commands.hpp"

#include "commands/registry.hpp"
#include "core/log.hpp"
#include "core/machine_id.hpp"
#include "remote/identity.hpp"

namespace velmora::app {

using commands::CallArgs;
using commands::CallContext;
using commands::CommandResult;

void bind_identity_commands(commands::CommandBindings& bindings, std::filesystem::path route_table) {
    // A new command needs only a new row here. The route table's path is captured by value because
    // the handlers outlive this call.
    const std::pair<const char*, commands::CommandBody> bodies[] = {
        {"get_network_id",
         [route_table](const CallArgs&, CallContext&) -> CommandResult {
             return remote::network_id_record(route_table);
         }},
        {"get_machine_id",
         [](const CallArgs&, CallContext&) -> CommandResult {
             return core::OrderedJson(core::get_or_create_machine_id());
         }},
        {"get_connector_info",
         [](const CallArgs&, CallContext&) -> CommandResult { return remote::connector_info(); }},
        {"get_environment",
         [](const CallArgs&, CallContext&) -> CommandResult {
             return core::OrderedJson(remote::deployment_environment());
         }},
    };
    // A name that cannot be bound is logged and skipped, so the remaining commands are still
    // bound.
    for (const auto& [name, body] : bodies)
        if (auto st = bindings.bind(name, body); !st)
            VLOG_WARN("velmora_connector_core::commands", "[Setup] {}", st.error().message);
}

}  // namespace velmora::app
