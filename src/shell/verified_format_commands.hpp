#pragma once
// Binds `save_device_verified_format` to the exclusive-audio verified formats
// store.
namespace velmora::commands {
class CommandBindings;
}
namespace velmora::shell {

void bind_verified_format_commands(commands::CommandBindings& bindings);

}  // namespace velmora::shell
