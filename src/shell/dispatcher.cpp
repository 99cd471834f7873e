/*
 * Routes page calls by name to the bound command bodies. Both entry points end in
 * commands::dispatch_invocation, which is given the binding table, the runtime and this object's
 * call pool; names that do not resolve are answered here with an error. bind_shell_commands fills
 * a binding table and runs no command itself.
 */
#include "shell/dispatcher.hpp"

#include "commands/app_handle.hpp"
#include "commands/registry.hpp"
#include "commands/wrapper.hpp"
#include "core/elastic_pool.hpp"
#include "shell/ipc_transport.hpp"
#include "shell/power.hpp"
#include "shell/update_check.hpp"
#include "shell/verified_format_commands.hpp"

namespace velmora::shell {

namespace {
// Two threads stay; beyond the page's busiest moments (a multizone start on a
// dozen renderers, a burst of transport taps) calls queue.
constexpr unsigned kCallCoreThreads = 2;
constexpr unsigned kCallMaxThreads = 64;
}  // namespace

Dispatcher::Dispatcher(core::Runtime& runtime, const commands::CommandBindings& bindings)
    : runtime_(runtime),
      bindings_(bindings),
      calls_(std::make_unique<core::ElasticPool>("command-call", kCallCoreThreads, kCallMaxThreads)) {}

// Defined here because the header only forward-declares ElasticPool, and unique_ptr needs the full
// type to destroy it.
Dispatcher::~Dispatcher() = default;

void Dispatcher::dispatch(commands::AppHandle& app, commands::CommandInvocation inv) const {
    // A false return is answered here, so inv is passed without a move and its channel is still
    // usable.
    if (!commands::dispatch_invocation(bindings_, runtime_, *calls_, app, inv)) {
        inv.answer.answer(commands::Answer::error(commands::not_found_text(inv.name)));
    }
}

void Dispatcher::dispatch_text(commands::AppHandle& app, commands::CommandInvocation inv,
                               std::string_view payload_text) const {
    // The name is checked before the text is parsed, so an unknown command with broken JSON is
    // reported as not found.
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
