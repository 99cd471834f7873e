#include "renderers/renderer_state.hpp"

#include <fmt/format.h>

namespace velmora::renderers {

core::Result<LockedTables> RendererState::lock_or_error(std::source_location loc) {
    auto g = tables.lock_or_error();
    if (!g) return std::unexpected(g.error());
    return LockedTables(std::move(*g), holder, loc);
}

LockedTables RendererState::lock_or_terminate(const char* expect, std::source_location loc) {
    if (tables.poisoned()) throw core::BrokenInvariant(expect);
    auto g = tables.lock_or_error();
    if (!g) throw core::BrokenInvariant(expect);
    return LockedTables(std::move(*g), holder, loc);
}

std::optional<LockedTables> RendererState::lock_or_skip(std::source_location loc) {
    auto g = tables.lock_or_error();
    if (!g) return std::nullopt;
    return LockedTables(std::move(*g), holder, loc);
}

core::Result<Renderer> RendererState::copy_renderer(const std::string& id, std::source_location loc) {
    auto t = lock_or_error(loc);
    if (!t) return std::unexpected(t.error());
    auto it = (*t)->renderers.find(id);
    if (it == (*t)->renderers.end()) return core::fail(fmt::format("Renderer {} not found", id));
    return it->second;
}

}  // namespace velmora::renderers
