#pragma once
// A renderer the harness started, as the program reads it: its device
// description fetched over the test network.
#include "core/error.hpp"
#include "renderers/renderer_record.hpp"
#include "support/netns.hpp"

namespace velmora::test {

// Fetches `started`'s description until it answers (a hang's bound).
core::Result<renderers::Renderer> describe(const Renderer& started);

// Starts gmediarender in `ns` with `options` and describes it.
core::Result<renderers::Renderer> start_described_renderer(NetnsHarness& ns, const RendererOptions& options);

}  // namespace velmora::test
