#pragma once
// Binds `save_device_verified_format` to the exclusive-audio verified formats
// store; the setup step calls it once per process.
namespace velmora::shell {

void bind_verified_format_commands();

}  // namespace velmora::shell
