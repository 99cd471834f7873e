#include "commands/builtin_commands.hpp"

#include "commands/bind_or_warn.hpp"
#include "commands/registry.hpp"

namespace velmora::commands {

void bind_builtin_commands(CommandBindings& bindings, std::atomic<bool>& auto_reload_flag) {
    // Arguments are decoded (and refused) before these bodies run.
    bind_or_warn(bindings, "set_device_sample_rate",
                 [](const CallArgs&, CallContext&) -> core::Result<core::OrderedJson> {
                     return core::fail(kSampleRateUnsupportedText);
                 });
    bind_or_warn(bindings, "set_audio_output_device",
                 [](const CallArgs&, CallContext&) -> core::Result<core::OrderedJson> {
                     return core::fail(kOutputDeviceUnsupportedText);
                 });
    bind_or_warn(bindings, "frontend_freshness_note_auto_reload_flag",
                 [&auto_reload_flag](const CallArgs& a, CallContext&) -> core::Result<core::OrderedJson> {
                     auto_reload_flag.exchange(a.get<bool>("enabled"));
                     return nullptr;
                 });
}

}  // namespace velmora::commands
