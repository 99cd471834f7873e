/*
 * Looks up decoded arguments by key and keeps the table that joins command names to bodies. Both
 * public bind overloads wrap their body in a BoundBody and pass it to the private one, which
 * checks name, body and kind before it takes the lock. Lookups hand out shared pointers, so a body
 * runs without the mutex being held.
 */
#include "commands/registry.hpp"

#include "commands/builtin_commands.hpp"

namespace velmora::commands {

const ArgValue& CallArgs::find(std::string_view key) const {
    // decode_args stores an entry for every declared key, given or not, so falling through means
    // the key is undeclared.
    for (const auto& [k, v] : values_)
        if (k == key) return v;
    throw std::logic_error("argument `" + std::string(key) + "` is not declared by this command");
}

CommandBindings::CommandBindings() {
    bind_builtin_commands(*this, auto_reload_flag_);
}

core::Status CommandBindings::bind(std::string_view name, BoundBody body, bool coroutine) {
    const CommandSpec* spec = find_command(name);
    if (!spec) return core::fail("unknown command `" + std::string(name) + "`");
    if (!body.plain && !body.coroutine)
        return core::fail("command `" + std::string(name) + "` bound without a body");
    if (coroutine && spec->kind == CommandKind::Sync)
        return core::fail("command `" + std::string(name) + "` is sync");
    std::lock_guard lk(mutex_);
    // Keyed by spec->name because the map holds a string_view, and the caller's `name` may not
    // outlive this call.
    auto [it, inserted] = bodies_.try_emplace(spec->name, std::make_shared<const BoundBody>(std::move(body)));
    if (!inserted) return core::fail("command `" + std::string(name) + "` is already bound");
    return {};
}

core::Status CommandBindings::bind(std::string_view name, CommandBody body) {
    return bind(name, BoundBody{std::move(body), {}}, false);
}

core::Status CommandBindings::bind(std::string_view name, CoroutineBody body) {
    return bind(name, BoundBody{{}, std::move(body)}, true);
}

std::shared_ptr<const BoundBody> CommandBindings::body(std::string_view name) const {
    std::lock_guard lk(mutex_);
    auto it = bodies_.find(name);
    return it == bodies_.end() ? nullptr : it->second;
}

bool CommandBindings::is_bound(std::string_view name) const {
    return body(name) != nullptr;
}

}  // namespace velmora::commands
