#pragma once
// The renderer list as the page sees it, for the support export: the
// registry copied under the state lock (released before anything else),
// each record with its device settings, the discovery face and the display
// names applied, encoded as JSON indented by two blanks. Any thread.
#include <string>

namespace velmora::renderers {
class RendererState;
}

namespace velmora::discovery {

// "[]" when the lock is poisoned or the list cannot be encoded.
std::string renderer_snapshot_json(renderers::RendererState& state) noexcept;

}  // namespace velmora::discovery
