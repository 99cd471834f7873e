#pragma once
// Binds `save_device_verified_format` to the exclusive-audio verified formats
// store.
namespace velmora::commands {
class CommandBindings;
}
namespace velmora::exclusive_audio {
class VerifiedFormatStore;
}
namespace velmora::shell {

// `store` outlives the table.
void bind_verified_format_commands(commands::CommandBindings& bindings,
                                   exclusive_audio::VerifiedFormatStore& store);

}  // namespace velmora::shell
