#include "commands/registry.hpp"

#include <mutex>
#include <unordered_map>

#include "commands/builtin_commands.hpp"

namespace velmora::commands {

namespace {

struct Bindings {
    std::mutex mutex;
    std::unordered_map<std::string_view, std::shared_ptr<const BoundBody>>
        bodies;  // keys point into the table
};

Bindings& bindings() {
    static Bindings* b = new Bindings();  // never destroyed: tasks may still dispatch during exit
    return *b;
}

void ensure_builtins() {
    static std::once_flag once;
    std::call_once(once, [] { bind_builtin_commands(); });
}

}  // namespace

const ArgValue& CallArgs::find(std::string_view key) const {
    for (const auto& [k, v] : values_)
        if (k == key) return v;
    throw std::logic_error("argument `" + std::string(key) + "` is not declared by this command");
}

namespace {
core::Status bind(std::string_view name, BoundBody body, bool coroutine) {
    const CommandSpec* spec = find_command(name);
    if (!spec) return core::fail("unknown command `" + std::string(name) + "`");
    if (!body.plain && !body.coroutine)
        return core::fail("command `" + std::string(name) + "` bound without a body");
    if (coroutine && spec->kind == CommandKind::Sync)
        return core::fail("command `" + std::string(name) + "` is sync");
    auto& b = bindings();
    std::lock_guard lk(b.mutex);
    auto [it, inserted] =
        b.bodies.try_emplace(spec->name, std::make_shared<const BoundBody>(std::move(body)));
    if (!inserted) return core::fail("command `" + std::string(name) + "` is already bound");
    return {};
}
}  // namespace

core::Status bind_command(std::string_view name, CommandBody body) {
    return bind(name, BoundBody{std::move(body), {}}, false);
}

core::Status bind_command(std::string_view name, CoroutineBody body) {
    return bind(name, BoundBody{{}, std::move(body)}, true);
}

std::shared_ptr<const BoundBody> bound_body(std::string_view name) {
    ensure_builtins();
    auto& b = bindings();
    std::lock_guard lk(b.mutex);
    auto it = b.bodies.find(name);
    return it == b.bodies.end() ? nullptr : it->second;
}

bool is_bound(std::string_view name) {
    return bound_body(name) != nullptr;
}

}  // namespace velmora::commands
