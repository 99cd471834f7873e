#pragma once
// Registry operations: id resolution for commands, id remapping with names,
// settings and the active zone carried across, re-registration of a device
// under one id, loss of the active renderer, and the small per-process
// tables (active listening renderer, command attempts).
//
// Every operation takes `RendererState::tables` itself and must not be
// called with it held.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "renderers/renderer_state.hpp"

namespace velmora::renderers {

struct RendererResolution {
    std::string canonical_id;
    Renderer renderer;
    std::optional<std::string> stale_id;
};

// Trimmed, one leading "uuid:" removed, ASCII lower-cased.
std::string normalize_renderer_id(std::string_view id);
// Whether two normalised ids name one device: equal, or one is the other's
// full UDN followed by a "::" USN suffix.
bool normalized_ids_match(std::string_view a, std::string_view b) noexcept;
// "udn:...", "hw:...", "ip:..." or "id:...".
std::string renderer_durable_key(const Renderer& r);
// The hardware key of a device, "" when it has none.
std::string hardware_key(std::string_view manufacturer, std::string_view model, std::string_view suffix,
                         std::string_view name);

core::Result<RendererResolution> resolve_renderer_id(RendererState& state, std::string_view id);
void remap_renderer(RendererState& state, std::string_view old_id, std::string_view new_id,
                    std::string_view reason);
void durable_reregistration(RendererState& state, std::string_view id);
void mark_renderer_lost(RendererState& state, std::string_view id, std::string_view reason);
void report_registry_orphan(std::string_view stale_id, std::string_view reason);

// Copies of every registered record, in the registry's order (empty when the
// lock is poisoned). Written for the page with renderers::renderers_compact.
std::vector<Renderer> registry_snapshot(RendererState& state);

std::optional<std::string> active_listening_renderer(RendererState& state);
void set_active_listening_renderer(RendererState& state, std::string_view id);

struct CommandAttempt {
    bool repeated = false;
    std::uint64_t wait_ms = 500;
    bool operator==(const CommandAttempt&) const = default;
};
CommandAttempt record_command_in_flight(RendererState& state, std::string_view id, std::string_view command);
void clear_command_in_flight(RendererState& state, std::string_view id, std::string_view command);

// The diagnostic context object {machine_id, session} put under "ctx".
core::Json diagnostic_context();

}  // namespace velmora::renderers
