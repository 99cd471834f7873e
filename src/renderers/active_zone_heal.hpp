#pragma once
// Keeps the page's zone alive while the renderer in use is gone: a tombstone
// per lost active renderer, a retry loop that looks for the device under a
// new id, and settlement by re-registration or remap. Takes the tombstone
// lock and the tables lock one at a time, never together.
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "renderers/renderer_state.hpp"

namespace velmora::renderers {

void record_tombstone(RendererState& state, std::string_view stale_id, const Renderer& lost,
                      std::string_view reason);
void lookup_miss_heal(RendererState& state, std::string_view stale_id);
std::optional<std::string> find_tombstone_successor(RendererState& state, std::string_view stale_id);
void heal_reregistration(RendererState& state, std::string_view id, const Renderer& r);
void on_renderer_remapped(RendererState& state, std::string_view old_id, std::string_view new_id);
// Runs until the tombstone is settled or given up (blocking; waits between
// tries), or until `stop` is requested (the tombstone stays).
void heal_loop(RendererState& state, std::string stale_id, std::stop_token stop = {});
// Wait after attempt n before the next one: base x 2^min(n, 4).
core::Millis heal_retry_delay(std::uint32_t attempts, core::Millis base) noexcept;
void report_zone_heal_outcome(std::string_view outcome, std::string_view stale_id,
                              const std::optional<std::string>& canonical_id, std::uint32_t attempts,
                              const ZoneTombstone* tombstone);

}  // namespace velmora::renderers
