#include "shell/dispatcher.hpp"

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/app_handle.hpp"
#include "commands/registry.hpp"
#include "commands/wrapper.hpp"
#include "shell/ipc_transport.hpp"

namespace velmora::shell {

namespace {

void ensure_shell_commands() {
    static std::once_flag once;
    std::call_once(once, [] { bind_ipc_transport_commands(); });
}

}  // namespace

void dispatch(core::Runtime& runtime, commands::AppHandle& app, commands::CommandInvocation inv) {
    ensure_shell_commands();
    if (!commands::dispatch_invocation(runtime, app, inv)) {
        inv.answer.answer(commands::Answer::error(commands::not_found_text(inv.name)));
    }
}

void dispatch_text(core::Runtime& runtime, commands::AppHandle& app, commands::CommandInvocation inv,
                   std::string_view payload_text) {
    ensure_shell_commands();
    const commands::CommandSpec* spec = commands::find_command(inv.name);
    if (!spec || !commands::is_bound(spec->name)) {
        inv.answer.answer(commands::Answer::error(commands::not_found_text(inv.name)));
        return;
    }
    auto parsed = core::parse_json(payload_text);
    if (!parsed) {
        inv.answer.answer(commands::Answer::error(parsed.error().text()));
        return;
    }
    inv.payload = std::move(*parsed);
    dispatch(runtime, app, std::move(inv));
}

}  // namespace velmora::shell
