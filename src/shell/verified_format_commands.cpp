// The page's command for the exclusive-audio verified formats store.
#include "shell/verified_format_commands.hpp"
#include "commands/bind_or_warn.hpp"
#include "commands/registry.hpp"
#include "exclusive_audio/verified_device_formats.hpp"

namespace velmora::shell {

using exclusive_audio::VerifiedDeviceFormat;

void bind_verified_format_commands(commands::CommandBindings& bindings,
                                   exclusive_audio::VerifiedFormatStore& store) {
    bind_or_warn(
        bindings, "save_device_verified_format",
        [&store](const commands::CallArgs& a, commands::CallContext&) -> core::Result<core::OrderedJson> {
            VerifiedDeviceFormat f;
            f.device_key = a.get<std::string>("deviceKey");
            f.sample_rate = a.get<std::uint32_t>("sampleRate");
            f.bit_depth = a.get<std::uint32_t>("bitDepth");
            f.format_type = a.get<std::string>("formatType");
            f.layout = a.opt<std::string>("layout");
            f.dsd_rate = a.opt<std::string>("dsdRate");
            auto st = store.save(std::move(f));
            if (!st) return std::unexpected(st.error());
            return nullptr;
        });
}

}  // namespace velmora::shell
