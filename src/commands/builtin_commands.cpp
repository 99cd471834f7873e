#include "commands/builtin_commands.hpp"

#include <atomic>

#include "commands/registry.hpp"

namespace velmora::commands {

namespace {
std::atomic<bool> g_auto_reload_flag{false};
}

bool frontend_auto_reload_flag() noexcept {
    return g_auto_reload_flag.load();
}

void bind_builtin_commands() {
    // Arguments are decoded (and refused) before these bodies run.
    (void)bind_command("set_device_sample_rate",
                       [](const CallArgs&, CallContext&) -> core::Result<core::OrderedJson> {
                           return core::fail(kSampleRateUnsupportedText);
                       });
    (void)bind_command("set_audio_output_device",
                       [](const CallArgs&, CallContext&) -> core::Result<core::OrderedJson> {
                           return core::fail(kOutputDeviceUnsupportedText);
                       });
    (void)bind_command("frontend_freshness_note_auto_reload_flag",
                       [](const CallArgs& a, CallContext&) -> core::Result<core::OrderedJson> {
                           g_auto_reload_flag.exchange(a.get<bool>("enabled"));
                           return nullptr;
                       });
}

}  // namespace velmora::commands
