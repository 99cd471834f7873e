#include "shell/dispatcher.hpp"

#include "commands/app_handle.hpp"
#include "commands/registry.hpp"
#include "commands/wrapper.hpp"
#include "shell/ipc_transport.hpp"
#include "shell/power.hpp"
#include "shell/update_check.hpp"
#include "shell/verified_format_commands.hpp"

namespace velmora::shell {

void Dispatcher::dispatch(commands::AppHandle& app, commands::CommandInvocation inv) const {
    if (!commands::dispatch_invocation(bindings_, runtime_, app, inv)) {
        inv.answer.answer(commands::Answer::error(commands::not_found_text(inv.name)));
    }
}

void Dispatcher::dispatch_text(commands::AppHandle& app, commands::CommandInvocation inv,
                               std::string_view payload_text) const {
    const commands::CommandSpec* spec = commands::find_command(inv.name);
    if (!spec || !bindings_.is_bound(spec->name)) {
        inv.answer.answer(commands::Answer::error(commands::not_found_text(inv.name)));
        return;
    }
    auto parsed = core::parse_json(payload_text);
    if (!parsed) {
        inv.answer.answer(commands::Answer::error(parsed.error().text()));
        return;
    }
    inv.payload = std::move(*parsed);
    dispatch(app, std::move(inv));
}

void bind_shell_commands(commands::CommandBindings& bindings, KeepAwake& keep_awake,
                         exclusive_audio::VerifiedFormatStore& verified_formats) {
    bind_ipc_transport_commands(bindings);
    bind_keep_awake_commands(bindings, keep_awake);
    bind_update_check_commands(bindings);
    bind_verified_format_commands(bindings, verified_formats);
}

}  // namespace velmora::shell
