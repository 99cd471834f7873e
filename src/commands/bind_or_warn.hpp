#pragma once
// Binds a page command body; a refused binding (a name not in the table,
// bound twice) is a set-up fault, logged and not fatal.
#include <string_view>

#include "commands/registry.hpp"
#include "core/log.hpp"

namespace velmora::commands {

inline constexpr const char* kCommandsTarget = "velmora_connector_core::commands";

template <class Body>
void bind_or_warn(CommandBindings& bindings, std::string_view name, Body body) {
    if (auto st = bindings.bind(name, std::move(body)); !st)
        VLOG_WARN(kCommandsTarget, "[Setup] {}", st.error().message);
}

}  // namespace velmora::commands
